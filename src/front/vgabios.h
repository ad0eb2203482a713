// Which vendor's display controller is installed.
#pragma once

#include <array>
#include <cstdint>

extern int DualVGA;
extern std::int32_t ID;
extern std::uint8_t host_clk_override_flag;
extern const std::array<std::int32_t, 161> host_clk_override;

// 0 ATI, 1 NVIDIA, 2 ST, 3 SiS, 9 not recognised or none.
int CheckVGABIOS();
