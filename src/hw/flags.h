// Process-wide switches and findings: the front end sets them from the command line and from the
// vendor scan, the engines read them. Kept below the engines so that an engine needs nothing of
// the front end.
#pragma once

#include <cstdint>

extern int force;      // -f: go on past the checks that would refuse the adapter or the image
extern int uncheck;    // -u confirmed: skip the card-number check of the image
extern int debugMode;  // -d: the debug lines of dprintf are shown

// The vendor scan's findings that the NV engine acts on.
extern int DualVGA;                          // two or more display controllers on a link
extern std::uint8_t host_clk_override_flag;  // the NV device found needs its host clock override

// Debug lines: printf to standard output while debugMode is set, else nothing.
void dprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
