// The card-number check (CheckCardNo): does the file image fit the installed board?
#include <cstdlib>

#include "ati/aticmd.h"
#include "hw/flags.h"
#include "image/image.h"

namespace {

// Read access to an adapter whose flash kind no configured family covers: no family record
// exists, so the ROM is read with no init, end or presence entries at all.
ASICINFO no_family = [] {
    ASICINFO a{};
    a.flreg = 0xFFFF;
    return a;
}();

// The card number at the maker tag of `found`, or FFh without a tag.
BYTE tag_card_no(long found, std::span<const BYTE> buf) {
    return found < 0 ? kCardNoUnknown
                     : ImageByte(buf, static_cast<std::size_t>(found) + kTagCardNo);
}

}  // namespace

std::int32_t CheckCardNo(std::span<const BYTE> buf, BYTE* CardNo, int anum) {
    FindAdapter();
    SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);

    // The installed ROM's card number, of the adapter the image is meant for: another board's
    // card number says nothing about whether the image fits this one.
    BYTE installed = kCardNoUnknown;
    if (anum >= 0 && anum < na) {
        ASICINFO* info = AdapterFamily(anum);
        plat::Window reg, rom;
        const char* err =
            SetupAccess(bus[anum], dev[anum], info != nullptr ? info : &no_family, &reg, &rom, 2);
        if (err != nullptr) {
            std::printf("%s.\n", err);
            std::exit(1);
        }
        std::size_t length = plat::read8(rom, kImageLength) * kImageBlock;
        long found = FindMakerTagRom(rom, kTagStart, length);
        if (found >= 0)
            installed = plat::read8(rom, static_cast<std::uint32_t>(found + kTagCardNo));

        rtype = CheckParSer(bus[anum], dev[anum]);
        if (rtype == 0) SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
    }

    // The file image's card number: its tag within its length and the bytes held, else the
    // no-tag table.
    std::size_t end = ImageLength(buf);
    if (end > buf.size()) end = buf.size();
    long found = FindMakerTag(buf, kTagStart, end);
    BYTE file = found >= 0 ? tag_card_no(found, buf) : GetCardNoForNoTable(buf);

    BYTE verdict = (uncheck == 1 || installed == kCardNoUnknown || installed == file) ? 0 : 1;
    *CardNo = verdict;
    return verdict;
}
