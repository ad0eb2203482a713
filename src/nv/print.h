// The NV engine's output routine, shared by the command handler and the EEPROM operations.
#pragma once

#include "hvtypes.h"

constexpr int kZephlowLine = 81;  // 80 characters and the terminator

// Formats like printf and writes the text to standard output; returns the number of characters
// written. A line longer than 80 characters is written whole, never past the line buffer.
WORD ZEPHLOW_PRINTF(const char* msg, ...) __attribute__((format(printf, 1, 2)));
