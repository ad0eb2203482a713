/*
 * Blocking waits and speaker tones built on the platform layer; a beep holds up its caller until
 * the tone ends.
 */
#include "hw/timing.h"

#include "platform/platform.h"

namespace {
constexpr std::uint16_t kSystemControlPort = 0x61;
constexpr std::uint8_t kRefreshToggle = 0x10;
constexpr std::uint32_t kToneHz = 4000;

void tone(std::uint32_t ms) {
    plat::sound(kToneHz);
    plat::delay_ms(ms);
    plat::nosound();
}
}  // namespace

void wait15microsec(std::uint32_t count) {
    // The first change may come at once, hence one extra; widening first keeps a count of
    // 0xFFFFFFFF from wrapping to 0.
    plat::wait_bit_changes(kSystemControlPort, kRefreshToggle, std::uint64_t{count} + 1);
}

void delay(std::uint32_t ms) {
    plat::delay_ms(ms);
}

void beep(std::uint32_t duration_msecs) {
    tone(duration_msecs);
}

void beep_progress(std::uint32_t duration_msecs) {
    tone(duration_msecs);
}

void multibeep_err(int numbeeps, std::uint32_t duration_msecs, std::uint32_t separation_msecs) {
    for (int i = 0; i < numbeeps; ++i) {
        tone(duration_msecs);
        // The pause follows the last beep too: 3 beeps of 100 ms with 50 ms between take 450 ms.
        plat::delay_ms(separation_msecs);
    }
}
