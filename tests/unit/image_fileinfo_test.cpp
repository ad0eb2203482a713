// Choosing the image of a BIOS file and judging its card number (GetFileInfo,
// CheckCardNo) on a simulated PC whose ATI boards carry images from the image builder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ati/asicinfo.h"
#include "ati/aticmd.h"
#include "front/config.h"
#include "hw/flags.h"
#include "image/image.h"
#include "imagebuild/image.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace ib = imagebuild;
using ib::Bytes;

namespace {

const char* kCfg = "asic 5159 FFFF RV100 FFFF 0 0\nasic_sf 5159 FFFF RV100-SF FFFF 0 0\n";

// An ATI board on `bus` whose parallel part (or serial part, with a serial strap) holds `image`.
std::string board(unsigned bus, const char* image, unsigned strap = 4,
                  const char* part = "sst39sf010", const std::string& extra = "") {
    char b[400];
    std::snprintf(b, sizeof b,
                  "\n[[device]]\ntype = \"ati\"\nbus = %u\ndevice = 0\ndevice_id = 0x5159\n"
                  "link = \"agp\"\nstrap = %u\n%s\n[device.flash]\npart = \"%s\"\n"
                  "image = \"%s\"\n",
                  bus, strap, extra.c_str(), part, image);
    return b;
}

// A tagged image with a card number (or none when card < 0).
Bytes image(int card, std::uint16_t device = 0x5159) {
    ib::AtiImageSpec s;
    s.device_id = device;
    s.tag = card >= 0;
    if (card >= 0) s.maker.card_no = static_cast<std::uint8_t>(card);
    return ib::ati_image(s);
}

class FileInfo : public testing::Test {
  protected:
    void TearDown() override {
        SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
        plat::disable_pointer_access();
        sim::install(nullptr);
        asicinfo = nullptr;
        nasic = 0;
        uncheck = 0;
    }

    // The machine, its flash images and the configuration; the module state as at program start.
    void start(const std::string& machine_text,
               const std::vector<std::pair<const char*, Bytes>>& roms = {}) {
        for (const auto& [name, bytes] : roms) write(name, bytes);
        std::string err;
        m_ = sim::load_machine_text(machine_text, s_.dir, "m.toml", &err);
        ASSERT_NE(m_, nullptr) << err;
        sim::install(m_.get());
        plat::enable_pointer_access();
        asicinfo = asics_.data();
        nasic = 0;
        std::string cfg = kCfg;
        FILE* f = fmemopen(cfg.data(), cfg.size(), "r");
        readconfig(f);
        std::fclose(f);
        lPtr = 0;
        iSize = 0;
        cCardNo = 0;
        iNewest = 0;
        uncheck = 0;
        std::memset(&FileHeader, 0, sizeof FileHeader);
    }
    // One board on bus 1 with a parallel part holding `installed`.
    void start_one(const Bytes& installed) { start(board(1, "ati.rom"), {{"ati.rom", installed}}); }

    void write(const char* name, const Bytes& bytes) {
        ASSERT_TRUE(ib::write_file((s_.dir / name).string(), bytes));
    }
    std::string path(const char* name) const { return (s_.dir / name).string(); }

    // GetFileInfo on a file holding `bytes`, as the program command calls it; its output.
    std::string choose(const Bytes& bytes) {
        write("bios.bin", bytes);
        FILE* fp = std::fopen(path("bios.bin").c_str(), "rb");
        EXPECT_NE(fp, nullptr);
        testing::internal::CaptureStdout();
        GetFileInfo(&lPtr, &iSize, &cCardNo, fp, 0);
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        std::fclose(fp);
        return out;
    }

    // A fresh set-up attempt tells whether CheckCardNo left an access in force.
    bool access_in_force() {
        plat::Window r, w;
        const char* e = SetupAccess(bus[0], dev[0], &asicinfo[0], &r, &w, 2);
        if (e == nullptr) {
            SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
            return false;
        }
        return std::strcmp(e, "SetupAccess() fail") == 0;
    }

    static std::uint32_t slot(const Bytes& file, int i) {
        std::size_t o = 4 + 4 * static_cast<std::size_t>(i);
        return file[o] | file[o + 1] << 8 | file[o + 2] << 16 |
               static_cast<std::uint32_t>(file[o + 3]) << 24;
    }

    simtest::Scratch s_;
    std::unique_ptr<sim::Machine> m_;
    std::vector<ASICINFO> asics_ = std::vector<ASICINFO>(kMaxAsic);
};

constexpr const char* kNewest = "\nThe current BIOS version is the newest.\n";

// ---- plain images ----------------------------------------------------------------------------

TEST_F(FileInfo, PlainImageWithTheInstalledCardNumberFits) {
    start_one(image(2));
    Bytes f = image(2);
    EXPECT_EQ(choose(f), "");  // no "newest" line for a plain image, tag or not
    EXPECT_EQ(lPtr, 0u);
    EXPECT_EQ(iSize, 0x40 * 512);
    EXPECT_EQ(cCardNo, 0);
    EXPECT_EQ(iNewest, 0);
    EXPECT_EQ(std::memcmp(FileHeader.ID, "\x55\xAA\x40\xCB", 4), 0);
    EXPECT_EQ(rtype, 1);
    EXPECT_TRUE(access_in_force());  // parallel ROM: read access to adapter 0 stays
}

TEST_F(FileInfo, PlainImageWithAnotherCardNumberDoesNotFit) {
    start_one(image(2));
    EXPECT_EQ(choose(image(3)), "");
    EXPECT_EQ(lPtr, 0u);
    EXPECT_EQ(iSize, 0x40 * 512);
    EXPECT_EQ(cCardNo, 1);
}

TEST_F(FileInfo, PlainImageEvenWhenItHoldsABundleIdLater) {
    start_one(image(2));
    ib::AtiImageSpec s;
    s.maker.card_no = 2;
    s.length_blocks = 0x10;
    s.texts = {{0x24, "$HX0"}, {0x1000, "$HX0"}};
    lPtr = 0x1234;
    choose(ib::ati_image(s));
    EXPECT_EQ(lPtr, 0u);
    EXPECT_EQ(iSize, 0x10 * 512);
    EXPECT_EQ(cCardNo, 0);
}

TEST_F(FileInfo, InstalledRomWithoutTagAcceptsEveryFile) {
    start_one(image(-1));
    EXPECT_EQ(choose(image(7)), "");
    EXPECT_EQ(cCardNo, 0);
    choose(image(-1, 0x514C));
    EXPECT_EQ(cCardNo, 0);
}

TEST_F(FileInfo, UncheckAcceptsEveryFile) {
    start_one(image(2));
    uncheck = 1;
    choose(image(9));
    EXPECT_EQ(cCardNo, 0);
}

TEST_F(FileInfo, FileWithoutTagUsesTheNoTagTable) {
    start_one(image(1));
    choose(image(-1, 0x514C));  // 514Ch: card number 1
    EXPECT_EQ(cCardNo, 0);
    choose(image(-1, 0x5046));  // 5046h: 0
    EXPECT_EQ(cCardNo, 1);
    choose(image(-1, 0x5159));  // no marker: unknown, which differs from 1
    EXPECT_EQ(cCardNo, 1);
}

TEST_F(FileInfo, TagsBeyondTheImageLengthDoNotCount) {
    // The installed ROM's only tag lies past its length: installed card number FFh.
    ib::AtiImageSpec s;
    s.length_blocks = 0x01;
    s.size = 0x400;
    s.tag_offset = 0x300;
    s.maker.card_no = 5;
    start_one(ib::ati_image(s));
    choose(image(6));
    EXPECT_EQ(cCardNo, 0);
}

TEST_F(FileInfo, FileTagBeyondItsLengthFallsBackToTheTable) {
    start_one(image(0));
    ib::AtiImageSpec s;
    s.device_id = 0x514C;  // no-tag card number 1
    s.length_blocks = 0x01;
    s.size = 0x400;
    s.tag_offset = 0x300;
    s.maker.card_no = 0;  // would fit, but lies outside the 512-byte image
    choose(ib::ati_image(s));
    EXPECT_EQ(cCardNo, 1);
}

TEST_F(FileInfo, InstalledRomOfLengthZeroHasNoCardNumber) {
    ib::AtiImageSpec s;
    s.length_blocks = 0;
    s.size = 0x8000;
    s.maker.card_no = 4;
    start_one(ib::ati_image(s));
    choose(image(5));
    EXPECT_EQ(cCardNo, 0);
}

TEST_F(FileInfo, ShortAndOddFilesAreReadInsideTheirBuffer) {
    start_one(image(2));
    // Three bytes: a plain image of 64 KB whose rest reads FFh: no tag, no "PCI": FFh, refused.
    choose(Bytes{0x55, 0xAA, 0x80});
    EXPECT_EQ(lPtr, 0u);
    EXPECT_EQ(iSize, 0x80 * 512);
    EXPECT_EQ(cCardNo, 1);
    // A file image of 64 KB whose tag starts at FFFDh: the card number byte lies outside.
    Bytes b = ib::erased(0x10000);
    ib::put_rom_header(b, 0x80);
    ib::put_text(b, 0xFFFD, "$HX");
    choose(b);
    EXPECT_EQ(cCardNo, 1);
    // A file longer than 64 KB whose length byte says 255 blocks: only 64 KB are looked at.
    Bytes big = ib::erased(0x20000);
    ib::put_rom_header(big, 0xFF);
    ib::MakerTag far;
    far.card_no = 2;
    ib::put_maker_tag(big, 0x10100, far);
    choose(big);
    EXPECT_EQ(iSize, 0xFF * 512);
    EXPECT_EQ(cCardNo, 1);
}

// ---- bundle files ----------------------------------------------------------------------------

TEST_F(FileInfo, BundleSlotsAreTriedInIndexOrder) {
    start_one(image(2));
    Bytes small = image(2);
    ib::AtiImageSpec s;
    s.length_blocks = 0x20;
    s.maker.card_no = 2;
    Bytes f = ib::bundle({{}, image(1), {}, image(3), {}, ib::ati_image(s), small, {}});
    EXPECT_EQ(choose(f), kNewest);
    EXPECT_EQ(lPtr, slot(f, 5));  // slot 5 chosen over the fitting slot 6
    EXPECT_EQ(iSize, 0x20 * 512);
    EXPECT_EQ(cCardNo, 0);
    EXPECT_EQ(iNewest, 1);
    EXPECT_EQ(std::memcmp(FileHeader.ID, "$HX0", 4), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(FileHeader.MemTypeOffset[i], slot(f, i)) << i;
}

TEST_F(FileInfo, BundleWithoutFittingSlotReportsTheLastNonEmptySlot) {
    start_one(image(2));
    ib::AtiImageSpec s;
    s.length_blocks = 0x30;
    s.maker.card_no = 4;
    Bytes f = ib::bundle({image(1), {}, {}, ib::ati_image(s), {}, {}, {}, {}});
    EXPECT_EQ(choose(f), "");
    EXPECT_EQ(lPtr, slot(f, 3));
    EXPECT_EQ(iSize, 0x30 * 512);
    EXPECT_EQ(cCardNo, 1);
    EXPECT_EQ(iNewest, 0);
}

TEST_F(FileInfo, BundleWithAllSlotsEmptyLeavesTheResults) {
    start_one(image(2));
    EXPECT_EQ(choose(ib::bundle({})), "");
    EXPECT_EQ(lPtr, 0u);  // as at program start
    EXPECT_EQ(iSize, 0);
    EXPECT_EQ(cCardNo, 0);
    lPtr = 0x1234;
    iSize = 77;
    cCardNo = 9;
    choose(ib::bundle({}));
    EXPECT_EQ(lPtr, 0x1234u);
    EXPECT_EQ(iSize, 77);
    EXPECT_EQ(cCardNo, 9);
    EXPECT_FALSE(access_in_force());  // CheckCardNo never ran
}

TEST_F(FileInfo, UncheckChoosesTheFirstNonEmptySlot) {
    start_one(image(2));
    uncheck = 1;
    Bytes f = ib::bundle({{}, {}, image(7), image(2)});
    EXPECT_EQ(choose(f), kNewest);
    EXPECT_EQ(lPtr, slot(f, 2));
    EXPECT_EQ(cCardNo, 0);
}

TEST_F(FileInfo, NewestOnlyWhenTheChosenBundleImageCarriesATag) {
    start_one(image(1));
    Bytes f = ib::bundle({image(-1, 0x514C)});  // no tag, table card number 1: fits
    EXPECT_EQ(choose(f), "");
    EXPECT_EQ(lPtr, slot(f, 0));
    EXPECT_EQ(cCardNo, 0);
    EXPECT_EQ(iNewest, 0);
}

TEST_F(FileInfo, BundleSlotsPointingAnywhere) {
    start_one(image(2));
    Bytes good = image(2);
    // Slot 0 past the end of the file, slot 1 into the middle of slot 2's image (past its tag and
    // PCI structure), slot 2 the image itself.
    Bytes f = ib::file_header({0x7FFFFFF0, 48 + 0x300, 48, 0, 0, 0, 0, 0});
    f.resize(48, 0xFF);
    f.insert(f.end(), good.begin(), good.end());
    EXPECT_EQ(choose(f), kNewest);
    EXPECT_EQ(lPtr, 48u);
    EXPECT_EQ(cCardNo, 0);
    // Only the unreadable slot: it reads FFh throughout (length byte FFh), verdict 1.
    Bytes g = ib::file_header({0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0});
    choose(g);
    EXPECT_EQ(lPtr, 0xFFFFFFFFu);
    EXPECT_EQ(iSize, 0xFF * 512);
    EXPECT_EQ(cCardNo, 1);
}

TEST_F(FileInfo, AShortBundleHeaderReadsZeroSlots) {
    start_one(image(2));
    // Slot 0 holds 30h (its other bytes and every other slot are missing: zero); the image at
    // 30h lies past the end of the file and reads FFh throughout.
    choose(Bytes{'$', 'H', 'X', '0', 0x30});
    EXPECT_EQ(FileHeader.MemTypeOffset[0], 0x30u);
    EXPECT_EQ(FileHeader.MemTypeOffset[1], 0u);
    EXPECT_EQ(lPtr, 0x30u);
    EXPECT_EQ(iSize, 0xFF * 512);
    EXPECT_EQ(cCardNo, 1);
}

// ---- foreign files ---------------------------------------------------------------------------

TEST_F(FileInfo, ForeignFileEndsTheProgram) {
    start_one(image(2));
    for (const Bytes& f : {Bytes{'M', 'Z', 0x90, 0}, Bytes{'$', 'H', 'X', '1'}, Bytes{0x55},
                           Bytes{0xAA, 0x55}, Bytes{}}) {
        write("bios.bin", f);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                FILE* fp = std::fopen(path("bios.bin").c_str(), "rb");
                GetFileInfo(&lPtr, &iSize, &cCardNo, fp, 0);
                std::fprintf(stderr, "returned\n");
                std::exit(0);
            },
            testing::ExitedWithCode(1), "^The file is not for Halvorn VGA BIOS !!!\n$");
    }
}

// ---- the card-number check itself ------------------------------------------------------------

// The image is judged by the card number of the board it is meant for, not by the first board's.
TEST_F(FileInfo, CheckCardNoAsksTheAdapterItIsGiven) {
    start(board(1, "a.rom") + board(2, "b.rom"), {{"a.rom", image(2)}, {"b.rom", image(5)}});
    const struct {
        int anum;
        int card;
        BYTE verdict;
    } cases[] = {{0, 2, 0}, {0, 5, 1}, {1, 5, 0}, {1, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "adapter " << c.anum << ", card " << c.card);
        BYTE v = 9;
        Bytes f = image(c.card);
        EXPECT_EQ(CheckCardNo(f, &v, c.anum), c.verdict);
        EXPECT_EQ(v, c.verdict);
        EXPECT_EQ(na, 2);
    }
}

TEST_F(FileInfo, CheckCardNoReplacesTheAccessInForce) {
    start(board(1, "a.rom") + board(2, "b.rom"), {{"a.rom", image(2)}, {"b.rom", image(2)}});
    FindAdapter();
    plat::Window r, w;
    ASSERT_EQ(SetupAccess(bus[1], dev[1], &asicinfo[0], &r, &w, 1), nullptr);
    BYTE v = 9;
    Bytes f = image(2);
    EXPECT_EQ(CheckCardNo(f, &v, 0), 0);
    // Adapter 1's access is gone; adapter 0 is set up for reading.
    EXPECT_TRUE(access_in_force());
}

TEST_F(FileInfo, SerialRomLeavesNoAccessInForce) {
    start(board(1, "s.rom", 7, "sst25vf512"), {{"s.rom", image(2)}});
    BYTE v = 9;
    Bytes f = image(3);
    EXPECT_EQ(CheckCardNo(f, &v, 0), 1);
    EXPECT_EQ(rtype, 0);
    EXPECT_FALSE(access_in_force());
    f = image(2);
    EXPECT_EQ(CheckCardNo(f, &v, 0), 0);
}

TEST_F(FileInfo, AdapterZeroWithoutAFamilyOfItsKindIsStillRead) {
    // Serial strap, but only a parallel family for 5159h: asictype[0] = nasic, no record.
    start(board(1, "s.rom", 7, "sst25vf512"), {{"s.rom", image(2)}});
    nasic = 1;
    BYTE v = 9;
    Bytes f = image(3);
    EXPECT_EQ(CheckCardNo(f, &v, 0), 1);
    EXPECT_EQ(asictype[0], nasic);
    f = image(2);
    EXPECT_EQ(CheckCardNo(f, &v, 0), 0);
}

TEST_F(FileInfo, NoAtiAdapterTouchesNothing) {
    start(
        "[[device]]\ntype = \"pci\"\nbus = 0\ndevice = 0\nvendor_id = 0x8086\n"
        "device_id = 0x2562\nclass = 0x060000\n");
    BYTE v = 9;
    Bytes f = image(3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckCardNo(f, &v, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(v, 0);
    EXPECT_EQ(na, 0);
}

TEST_F(FileInfo, ReadAccessThatCannotBeSetUpEndsTheProgram) {
    start(board(1, "a.rom", 4, "sst39sf010", "refuse_map = [\"regs\"]"), {{"a.rom", image(2)}});
    Bytes f = image(2);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            BYTE v = 9;
            CheckCardNo(f, &v, 0);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "^Reg mapping error\\.\n$");
}

}  // namespace
