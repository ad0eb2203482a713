// Fuzz target: hvburn-sim's own command line may hold anything. The reader either takes its
// options or names one error in one line; what it takes leaves hvburn's command line untouched:
// the words it passes on are the end of the command line as given, and the first of them is no
// option of the simulator's unless "--" stood before it.
//
// Input: the words, each ended by a NUL byte.
// Seeds (tests/fuzz/corpus/simcli/): the command lines of the README and the tests, from
// make-seeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_simcli: %s: '%s'\n", what, detail.c_str());
    std::abort();
}

bool is_option(const std::string& w) {
    // Every word of ours starts with "--" (or is -h); none may ever be passed on.
    return w.rfind("--", 0) == 0 || w == "-h";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string w;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(w);
            w.clear();
        } else {
            w += static_cast<char>(data[i]);
        }
    }
    if (!w.empty()) args.push_back(w);

    simcli::Options o;
    std::string err;
    if (!simcli::parse(args, &o, &err)) {
        if (err.empty()) fail("a refusal must say why", err);
        return 0;
    }
    // Help and version end the reading where they stand: nothing after them is looked at.
    if (o.help || o.version) {
        if (!o.words.empty()) fail("words passed on with help or version", o.words[0]);
        return 0;
    }
    const std::size_t n = o.words.size();
    if (n > args.size()) fail("more words than were given", std::to_string(n));
    const std::size_t first = args.size() - n;
    for (std::size_t k = 0; k < n; ++k)
        if (o.words[k] != args[first + k]) fail("a word of hvburn's changed", o.words[k]);
    if (n > 0 && is_option(o.words[0]) && (first == 0 || args[first - 1] != "--"))
        fail("an option of the simulator's passed on", o.words[0]);
    // A file option names a file: "--trace ''" is refused, not taken as no trace.
    for (std::size_t k = 0; k + 1 < first; ++k)
        if (args[k] == "--trace" && args[k + 1].empty()) fail("an empty file name taken", "");
    if (o.max_virtual_ms > 18000000000ull) fail("a time bound out of range", "");
    return 0;
}
