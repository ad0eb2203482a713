// The command-line convention of the Linux-side tools (hvburn-mkimage, hvburn-soak, and any other
// tool that adopts it), so that each behaves as a Linux user expects:
//
//   --opt value and --opt=value     the same; a short option takes its value as the next word
//   -h, --help                      the tool's usage on standard output, exit status 0
//   --version                       "TOOL (hvburn V1.6) board maker 0x1C7A" on standard output, 0
//   an unknown option, a missing    one line on standard error, exit status 2, nothing on
//   value or a value given to a     standard output
//   flag that takes none
//   --                              ends the options: every word after it is an operand
//
// Adopting it: name the options, then loop over them. Operands (words not starting with '-', and
// everything after "--") are collected in order; with `stop_at_operand` the first operand ends
// the options instead, for a tool whose operands are another program's command line.
//
//     opts::Parser p("hvburn-soak", kUsage, {{"--seed", true}, {"--quiet", false}});
//     p.parse(argc, argv, [&](const std::string& opt, const std::string& value) {
//         if (opt == "--seed") o.seed = p.number(opt, value, UINT64_MAX);
//         else if (opt == "--quiet") o.quiet = true;
//     });
//     for (const std::string& w : p.operands()) ...
//
// The callback sees only options listed (by their long or short name as listed); help, version and
// the refusals never reach it. Refusals of the tool's own (a bad number, two outputs) go through
// fail(), so that they look and end the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace opts {

struct Option {
    std::string name;  // "--seed", or a short "-o"
    bool takes_value;
};

class Parser {
  public:
    Parser(std::string program, std::string usage, std::vector<Option> options,
           bool stop_at_operand = false);

    using Handler = std::function<void(const std::string& opt, const std::string& value)>;
    // Parses argv[1..argc-1]; ends the process for help, version and refusals.
    void parse(int argc, char** argv, const Handler& on_option);

    const std::vector<std::string>& operands() const { return operands_; }

    // "PROGRAM: why" on standard error, exit status 2.
    [[noreturn]] void fail(const std::string& why) const;
    // A number from 0 to max, decimal or 0x hexadecimal; anything else is refused through fail().
    std::uint64_t number(const std::string& opt, const std::string& value, std::uint64_t max) const;

    // The text --version prints (without its line end).
    std::string version_text() const;

  private:
    const Option* find(const std::string& name) const;

    std::string program_;
    std::string usage_;
    std::vector<Option> options_;
    bool stop_at_operand_;
    std::vector<std::string> operands_;
};

}  // namespace opts
