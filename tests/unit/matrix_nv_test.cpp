// Failure rows of the NV engine's image operations that no command line reaches: the command
// handler has already identified the part (with the PROM window open) and loaded the file head
// before these operations run, so their own checks are exercised here.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../scenario/texts.h"
#include "imagebuild/nv.h"
#include "nv_fixture.h"

namespace {

using imagebuild::Bytes;
using nvtest::board;
using scenario::kPromRefused;

using MatrixNv = nvtest::NvBoard;

// Saving, comparing and showing the version each stop at a PROM window that will not open: the
// window's own message only, nothing written to the file.
TEST_F(MatrixNv, ImageOperationsStopWhenThePromWillNotOpen) {
    boot(board("sst39vf512", "prom_enable_fails = true\n"), imagebuild::nv_image({}));
    const std::string refused = kPromRefused;
    const std::string out = save_path();
    capture();
    EXPECT_EQ(read_rom_to_file(EEPROM_ID_SST_39VF512, chip, out.c_str()), NVBOOL_False);
    EXPECT_EQ(captured(), refused);
    EXPECT_FALSE(std::filesystem::exists(out));
    std::FILE* f = std::tmpfile();
    std::int32_t offset = 7;
    capture();
    EXPECT_EQ(compare_rom_to_file(EEPROM_ID_SST_39VF512, chip, f, &offset), NVBOOL_False);
    EXPECT_EQ(captured(), refused);
    capture();
    EXPECT_EQ(display_rom_rev_and_crc(EEPROM_ID_SST_39VF512, chip), NVBOOL_False);
    EXPECT_EQ(captured(), refused);
    std::fclose(f);
}

// A copy that falls short (an unidentified part copies nothing: the copy's result is 1) fails
// the save with one line, and the compare with a second line that gives both counts.
TEST_F(MatrixNv, ShortCopyFailsTheSaveAndTheCompareWithTheCounts) {
    boot(board("sst39vf512"), imagebuild::nv_image({}));
    const std::string out = save_path();
    capture();
    EXPECT_EQ(read_rom_to_file(EEPROM_ID_unknown, chip, out.c_str()), NVBOOL_False);
    EXPECT_EQ(captured(), "ROM size = 32768 bytes\nError: did not copy entire ROM.\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    std::FILE* f = std::tmpfile();
    std::int32_t offset = 7;
    capture();
    EXPECT_EQ(compare_rom_to_file(EEPROM_ID_unknown, chip, f, &offset), NVBOOL_False);
    EXPECT_EQ(captured(),
              "ROM size = 32768 bytes\nError: did not copy entire ROM.\n"
              "       bytes copied=1, bytes from ROM[2] = 32768.\n");
    std::fclose(f);
    EXPECT_FALSE(adapter()->prom_open()) << "window closed after the failure";
}

// The write loads the image itself when nothing is loaded yet; a file with nothing to read ends
// it before the card-number check and before anything is programmed.
TEST_F(MatrixNv, WriteFileToFlashStopsWhenTheImageCannotBeLoaded) {
    const Bytes old = imagebuild::nv_image({});
    boot(board("sst39vf512"), old);
    std::FILE* empty = std::tmpfile();
    capture();
    EXPECT_EQ(WriteFileToFlash(EEPROM_ID_SST_39VF512, chip, empty), NVBOOL_False);
    EXPECT_EQ(captured(), "ERROR! Error reading file into buffer.\n");
    std::fclose(empty);
    EXPECT_EQ(bytes_read_from_file, 0);
    EXPECT_EQ(eeprom().substr(0, old.size()), std::string(old.begin(), old.end()));
}

}  // namespace
