/*
 * Walks the command line once from left to right, handing each listed option to the caller's
 * callback as it is met and gathering operands for the caller to read afterwards. When a later
 * word is refused, the callback has already run for the options before it. Refusals leave through
 * fail(), which does not return, so the code after such a check relies on it having passed.
 */
#include "common/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#ifndef HVBURN_REVISION
#error "HVBURN_REVISION (the program's version text) comes from the build"
#endif

// Two steps are needed: the outer macro expands its argument before the inner one applies #. With
// one step the version text would show the macro's name instead of its value.
#define HV_STR2(x) #x
#define HV_STR(x) HV_STR2(x)

namespace opts {

Parser::Parser(std::string program, std::string usage, std::vector<Option> options,
               bool stop_at_operand)
    : program_(std::move(program)),
      usage_(std::move(usage)),
      options_(std::move(options)),
      stop_at_operand_(stop_at_operand) {}

const Option* Parser::find(const std::string& name) const {
    for (const Option& o : options_)
        if (o.name == name) return &o;
    return nullptr;
}

void Parser::fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), why.c_str());
    std::exit(2);
}

std::string Parser::version_text() const {
    return program_ + " (hvburn " HVBURN_REVISION ") board maker " HV_STR(HVBURN_BOARD_VENDOR_ID);
}

std::uint64_t Parser::number(const std::string& opt, const std::string& value,
                             std::uint64_t max) const {
    char* end = nullptr;
    // Cleared first because strtoull sets errno on overflow but does not reset it on success.
    errno = 0;
    const unsigned long long v = std::strtoull(value.c_str(), &end, 0);
    // strtoull takes a sign and leading blanks; a number here is digits only.
    if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || v > max)
        fail(opt + ": '" + value + "' is not a number from 0 to " + std::to_string(max));
    return v;
}

void Parser::parse(int argc, char** argv, const Handler& on_option) {
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A lone "-" is shorter than two characters and so counts as an operand.
        if (options_end || a.size() < 2 || a[0] != '-') {
            operands_.push_back(a);
            if (stop_at_operand_) options_end = true;
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(usage_.c_str(), stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        }
        if (a == "--version") {
            std::printf("%s\n", version_text().c_str());
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        }
        // --opt=value; a short option's value is always the next word.
        std::string name = a, value;
        bool inline_value = false;
        if (const std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            // The split is at the first '=', so "--rom=01:00.0=a.rom" keeps "01:00.0=a.rom" as its
            // value.
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        const Option* o = find(name);
        if (o == nullptr) fail("unknown option '" + name + "' (see " + program_ + " --help)");
        if (!o->takes_value && inline_value) fail("option '" + name + "' takes no value");
        if (o->takes_value && !inline_value) {
            if (i + 1 >= argc) fail("option '" + name + "' needs a value");
            // The next word is taken whatever it looks like: in "--out --help" the value is
            // "--help".
            value = argv[++i];
        }
        on_option(name, value);
    }
}

}  // namespace opts
