// Which vendor's display controller is installed.
#pragma once

#include <cstdint>
#include <span>

// The scan's findings for the NV engine (DualVGA, host_clk_override_flag) are in hw/flags.h.
extern std::int32_t ID;
// NVIDIA devices whose host clock register is overridden while the NV engine works on them:
// (device ID << 16) | 10DEh each, ended by -1.
extern const std::span<const std::int32_t> host_clk_override;

// 0 ATI, 1 NVIDIA, 2 ST, 3 SiS, 9 not recognised or none.
int CheckVGABIOS();
