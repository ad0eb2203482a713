// The one file of the simulator that the build's board maker id reaches: the system test's
// programs, made with another id, compile only this one again.
#include "sim/machine.h"

#ifndef HVBURN_BOARD_VENDOR_ID
#error "HVBURN_BOARD_VENDOR_ID must name the board maker's PCI subsystem vendor id"
#endif

namespace sim {

std::uint16_t board_vendor_id() {
    return static_cast<std::uint16_t>(HVBURN_BOARD_VENDOR_ID);
}

}  // namespace sim
