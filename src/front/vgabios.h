// Which vendor's display controller is installed.
#pragma once

#include <array>
#include <cstdint>

// The scan's findings for the NV engine (DualVGA, host_clk_override_flag) are in hw/flags.h.
extern std::int32_t ID;
extern const std::array<std::int32_t, 161> host_clk_override;

// 0 ATI, 1 NVIDIA, 2 ST, 3 SiS, 9 not recognised or none.
int CheckVGABIOS();
