// Port-timed waits, the millisecond wait and the speaker signals.
#pragma once

#include <cstdint>

// Waits for count + 1 changes of the refresh toggle: at least count x 15 us.
void wait15microsec(std::uint32_t count);
void delay(std::uint32_t ms);
void beep(std::uint32_t duration_msecs);
void beep_progress(std::uint32_t duration_msecs);
void multibeep_err(int numbeeps, std::uint32_t duration_msecs, std::uint32_t separation_msecs);
