// The NV engine's command handler and its shared output routine.
#pragma once

#include "hvtypes.h"

constexpr int kZephlowLine = 81;  // 80 characters and the terminator

// Formats like printf and writes the text to standard output; returns the number of characters
// written. A line longer than 80 characters is written whole, never past the line buffer.
WORD ZEPHLOW_PRINTF(const char* msg, ...) __attribute__((format(printf, 1, 2)));

void display_warning();
void display_usage();
void display_title();

extern DWORD dw_save_host_clk;

// The first 36 bytes of the image file: "$HX0" and the file offsets of a bundle's eight images.
struct FILEHEADER1 {
    char ID[4];
    DWORD MemTypeOffset[8];
};
static_assert(sizeof(FILEHEADER1) == 36);
extern FILEHEADER1 FileHeader1;

// Gives 0 when the command ran to its end, 1 on the usage text or a failure. `command`, when
// given, is set to the letter of the command asked for ('p', 'u', 's', 'v' or 'c'), or to 0 when
// none was (the usage, or no option letter at all).
int zephlow(int argc, char** argv, char* command = nullptr);
