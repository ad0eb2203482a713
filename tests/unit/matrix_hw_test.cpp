// Failure rows of the hardware layer that no command line reaches.
#include <gtest/gtest.h>

#include "hw/dpmi.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace {

// A window released twice, or one that was refused, is no mapping the host can release: the
// result says so and nothing else happens (the callers ignore it).
TEST(MatrixHw, RomUnmapOfAWindowNotMappedGivesZero) {
    simtest::Scratch s;
    std::string err;
    auto m = simtest::load(simtest::kTwoBoards, s, &err);
    ASSERT_NE(m, nullptr) << err;
    sim::install(m.get());
    plat::Window w = RomMap(0xfe000000);
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(RomUnmap(w), 1);
    EXPECT_EQ(RomUnmap(w), 0);
    EXPECT_EQ(RomUnmap(plat::Window{}), 0);
    sim::install(nullptr);
}

}  // namespace
