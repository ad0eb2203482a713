// The save command's argument checks, including the adapter numbers the command line never
// passes (it always gives "0").
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ati_bench.h"

namespace {

// Each case builds a fresh bench of one or two simulated boards, calls ComLnSave directly and
// checks its captured output, its return value and the file left in a temporary directory.
TEST(AtiSaveArguments, UsageAndAdapterNumber) {
    struct Case {
        const char* name;
        const char* num;
        const char* fn;
        std::string out;
        // A negative value marks the case that must succeed: out is then unused and the call has
        // to return 0.
        int status;
    };
    const std::string usage = "Format : hvburn -s <filename> [kbytes]\n";
    const Case cases[] = {
        {"no file name", "0", nullptr, usage, 1},
        {"adapter number not a digit", "x", "out.rom", usage, 1},
        {"a sign is not a digit", "-1", "out.rom", usage, 1},
        {"past the table", "1", "out.rom", "Adapter 1 not found.\n", 1},
        {"far past the table", "40", "out.rom", "Adapter 40 not found.\n", 1},
        {"second adapter", "1x", "out.rom", "", -1},  // "1x" reads as 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        atitest::Bench b;
        b.image("a.rom", imagebuild::ati_image(imagebuild::AtiImageSpec{}));
        imagebuild::AtiImageSpec second;
        second.length_blocks = 0x20;  // tells the second board's ROM from the first's
        b.image("b.rom", imagebuild::ati_image(second));
        std::string machine = atitest::board(1, "", "a.rom");
        // Refused cases get a single board, so index 1 is already past the table; only "1x" has a
        // second adapter to find.
        if (c.status < 0) machine += atitest::board(2, "", "b.rom");
        ASSERT_TRUE(b.start(machine));
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char dir[] = "/tmp/hvsave-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string fn = c.fn ? std::string(dir) + "/" + c.fn : "";
        testing::internal::CaptureStdout();
        int r = ComLnSave(c.num, c.fn ? fn.c_str() : nullptr, nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.status < 0) {
            EXPECT_EQ(r, 0);
            // Searching backwards from position 0 can match only there, which makes this a
            // starts-with test.
            EXPECT_EQ(out.rfind("File '" + fn + "':\n", 0), 0u) << out;
            // 0x20 blocks of 512 bytes make 16384, the second board's length.
            EXPECT_EQ(std::filesystem::file_size(fn), 16384u);
        } else {
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(r, c.status);
            EXPECT_FALSE(std::filesystem::exists(fn));
        }
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
