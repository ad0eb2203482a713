// The NV engine's command handler.
#pragma once

#include "hvtypes.h"

void display_warning();
void display_usage();
void display_title();

extern DWORD dw_save_host_clk;

// Gives 0 when the command ran to its end, 1 on the usage text or a failure. `command`, when
// given, is set to the letter of the command asked for ('p', 'u', 's', 'v' or 'c'), or to 0 when
// none was (the usage, or no option letter at all).
int zephlow(int argc, char** argv, char* command = nullptr);
