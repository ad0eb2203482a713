#include "hw/timing.h"

#include "platform/platform.h"

namespace {
constexpr std::uint16_t kSystemControlPort = 0x61;
constexpr std::uint8_t kRefreshToggle = 0x10;
constexpr std::uint32_t kToneHz = 4000;

std::uint8_t refresh_bit() {
    return plat::in8(kSystemControlPort) & kRefreshToggle;
}

void wait_toggle() {
    std::uint8_t s = refresh_bit();
    while (refresh_bit() == s) {
    }
}

void tone(std::uint32_t ms) {
    plat::sound(kToneHz);
    plat::delay_ms(ms);
    plat::nosound();
}
}  // namespace

void wait15microsec(std::uint32_t count) {
    wait_toggle();
    while (count != 0) {
        wait_toggle();
        --count;
    }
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
        plat::delay_ms(separation_msecs);
    }
}
