// The live capture as the command runs it: capture, write the copy, and say what happened, with
// the exit status. Kept apart from main so that it runs on the simulated machine too, where a
// register that does not come back can be made to happen.
#include <cstdio>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace capture {

int run_live(LiveCapture* c, const std::string& out, const std::string& part, std::FILE* so,
             std::FILE* se) {
    std::string error;
    if (!capture_live(c, &error)) {
        std::fprintf(se, "hvburn-capture: %s\n", error.c_str());
        return 1;
    }
    // A copy without an adapter rehearses nothing: refused as a dump without one is, and no
    // machine file is left to be taken for a copy of the boards.
    bool adapter = false;
    for (const Function& f : c->functions) adapter |= std::string(type_of(f)) != "pci";
    if (!adapter) {
        std::fprintf(se, "hvburn-capture: no ATI or NV display adapter on this machine\n");
        return 1;
    }
    if (!part.empty())
        for (AdapterExtra& x : c->extras) {
            x.part = part;
            x.wiring.clear();
        }
    std::vector<std::string> warnings = c->warnings;
    const bool ok = write_machine(out, c->functions, c->extras, c->images, &warnings, &error);
    for (const std::string& w : warnings)
        std::fprintf(se, "hvburn-capture: warning: %s\n", w.c_str());
    if (!ok) {
        std::fprintf(se, "hvburn-capture: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(so, "Machine file %s written.\n", out.c_str());
    if (!c->unrestored.empty()) {
        for (const std::string& u : c->unrestored)
            std::fprintf(so, "Not as it was before the capture: %s.\n", u.c_str());
        return 1;
    }
    std::fprintf(so,
                 "Nothing on this machine was changed: no flash cell was written, and every "
                 "register and configuration word touched reads back as it was.\n");
    return 0;
}

}  // namespace capture
