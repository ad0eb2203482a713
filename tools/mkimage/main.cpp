// hvburn-mkimage: writes a BIOS image (ATI or NV), a copy of a saved ROM for the board it came
// from, or a bundle file of images, from options; and shows what an image or a bundle holds.
//
//   hvburn-mkimage [IMAGE OPTIONS] -o FILE
//   hvburn-mkimage --nv [IMAGE OPTIONS] -o FILE
//   hvburn-mkimage --like SAVED.ROM [EDITS] -o FILE
//   hvburn-mkimage --bundle -o FILE SLOT=IMAGEFILE...
//   hvburn-mkimage --show FILE
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/options.h"
#include "imagebuild/image.h"
#include "imagebuild/nv.h"
#include "mkimage/inspect.h"

namespace {

// The image options marked * have to be those that like() leaves out of its refuse_with() list. A
// new option also needs an entry in main()'s parser table and a branch in parse().
const char* kUsage =
    "usage: hvburn-mkimage [options] -o FILE              an ATI BIOS image\n"
    "       hvburn-mkimage --nv [options] -o FILE         an NV BIOS image\n"
    "       hvburn-mkimage --like SAVED [edits] -o FILE   the saved ROM of a board (what hvburn "
    "-s\n"
    "                                                     writes), for that board: every field\n"
    "                                                     its checks compare is kept\n"
    "       hvburn-mkimage --bundle -o FILE SLOT=IMAGE... a bundle file (slots 0-7) of ATI or NV\n"
    "                                                     images\n"
    "       hvburn-mkimage --show FILE                    what an image or a bundle holds: ids,\n"
    "                                                     card number, part number, version,\n"
    "                                                     length, checksum (each slot of a "
    "bundle)\n"
    "image options (numbers decimal or 0x hex; with --like only those marked * may be given):\n"
    "  --length N         length byte, 512-byte units (default 0x40: 32 KiB)\n"
    "  --size N           bytes written (default length x 512)\n"
    "* --vendor ID        PCI vendor id (default 0x1002, NV 0x10DE)\n"
    "* --device ID        PCI device id (default 0x5159, NV 0x0141)\n"
    "* --part TEXT        ATI part-number text (default 113-12345-101; with --like no longer\n"
    "                     than the saved one)\n"
    "  --sign-on TEXT     sign-on text (ATI at 80h)\n"
    "* --model NAME       model name in the maker tag, up to 16 characters (8 + continuation)\n"
    "* --bios-version LNS BIOS version in the maker tag: letter, number, optional suffix\n"
    "                     (default F2a, NV F3b); was --version, which now prints the tool's own\n"
    "  --revision N       maker-tag revision (default 22)\n"
    "* --card N           card number in the maker tag (default 0)\n"
    "  --no-tag           no maker tag\n"
    "* --text OFF:TEXT    place a text at an offset\n"
    "* --no-checksum      leave the checksum byte as it is\n"
    "  -h, --help         this text\n"
    "  --version          the tool's version and the board maker's id it was built for\n";

// What the command line asked for. An empty optional means not given, so the builder's default or
// the saved ROM's field stays, while --card 0 is a real value. slots is indexed by slot number,
// with an empty string for a slot not named.
struct Args {
    std::string out;
    bool bundle = false, nv = false, tag = true, checksum = true;
    std::string like, show;
    std::vector<std::string> slots;
    std::optional<unsigned> length, revision, vendor, device, card;
    std::optional<std::size_t> size;
    std::optional<std::string> part, sign_on, model;
    std::optional<imagebuild::MakerTag> version;  // letter, number and suffix only
    std::vector<imagebuild::Placed> texts;
    std::vector<std::string> given;  // the options given, for the combinations refused
};

// Appends to *out, so callers hand in an empty vector. Reading stops at most one 4096-byte block
// past 16 MiB, and the size test at the end then refuses the file; exactly 16 MiB is accepted. On
// false, *out may hold part of the file.
bool read_file(const std::string& path, imagebuild::Bytes* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::uint8_t buf[4096];
    std::size_t n;
    // No image is larger than the largest part: a bound on what a wrong path can make us read.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() <= (16u << 20))
        out->insert(out->end(), buf, buf + n);
    bool ok = std::ferror(f) == 0 && out->size() <= (16u << 20);
    std::fclose(f);
    return ok;
}

// Callers set errno to 0 before reading, so that an old error is not printed as the reason. A file
// refused for its size brings no errno of its own.
[[noreturn]] void cannot_read(const std::string& path) {
    std::fprintf(stderr, "hvburn-mkimage: cannot read '%s'%s%s\n", path.c_str(),
                 errno != 0 ? ": " : "", errno != 0 ? std::strerror(errno) : "");
    std::exit(1);
}

// Records the options and checks each value by itself; whether they go together is decided later,
// when all are known. The code after a p.fail() counts on that call not returning.
Args parse(int argc, char** argv, opts::Parser& p) {
    Args a;
    p.parse(argc, argv, [&](const std::string& opt, const std::string& v) {
        a.given.push_back(opt);
        if (opt == "-o") {
            a.out = v;
        } else if (opt == "--bundle") {
            a.bundle = true;
        } else if (opt == "--nv") {
            a.nv = true;
        } else if (opt == "--like") {
            a.like = v;
        } else if (opt == "--show") {
            a.show = v;
        } else if (opt == "--length") {
            a.length = static_cast<unsigned>(p.number(opt, v, 0xFF));
        } else if (opt == "--size") {
            a.size = p.number(opt, v, 16u << 20);
        } else if (opt == "--vendor") {
            a.vendor = static_cast<unsigned>(p.number(opt, v, 0xFFFF));
        } else if (opt == "--device") {
            a.device = static_cast<unsigned>(p.number(opt, v, 0xFFFF));
        } else if (opt == "--part") {
            a.part = v;
        } else if (opt == "--sign-on") {
            a.sign_on = v;
        } else if (opt == "--model") {
            if (v.size() > 16) p.fail("--model: at most 16 characters");
            a.model = v;
        } else if (opt == "--bios-version") {
            char* end = nullptr;
            const char* s = v.c_str();
            unsigned long n = v.empty() ? 256 : std::strtoul(s + 1, &end, 10);
            // v.empty() has to be tested first, as end is still null then. The digit test refuses
            // a sign or blank that strtoul would accept, as in F-2. F2a gives n = 2 and leaves "a"
            // at end; F2ab leaves two characters and F300 exceeds a byte, so both are refused.
            if (v.empty() || end == s + 1 || s[1] < '0' || s[1] > '9' || n > 255 ||
                std::strlen(end) > 1)
                p.fail("--bios-version: letter and number, as F2 or F2a");
            imagebuild::MakerTag t;
            t.version_letter = s[0];
            t.version_number = static_cast<std::uint8_t>(n);
            t.version_suffix = *end;  // NUL: no suffix given
            a.version = t;
        } else if (opt == "--revision") {
            a.revision = static_cast<unsigned>(p.number(opt, v, 0xFF));
        } else if (opt == "--card") {
            a.card = static_cast<unsigned>(p.number(opt, v, 0xFF));
        } else if (opt == "--no-tag") {
            a.tag = false;
        } else if (opt == "--text") {
            // Only the first colon splits, so the text may hold more: 0x2C0:A:B places "A:B" at
            // 2C0h.
            const std::size_t colon = v.find(':');
            if (colon == std::string::npos) p.fail("--text: OFF:TEXT");
            a.texts.push_back({p.number(opt, v.substr(0, colon), 0xFFFFFF), v.substr(colon + 1)});
        } else if (opt == "--no-checksum") {
            a.checksum = false;
        }
    });
    // Operands wait until the options are in, because only --bundle allows them. At least one
    // character must follow the '=', which leaves the empty string free to mean a slot not named:
    // 3=a.rom fills slot 3, 3= is refused.
    for (const std::string& w : p.operands()) {
        if (!a.bundle || w.size() < 3 || w[1] != '=' || w[0] < '0' || w[0] > '7')
            p.fail("unknown argument '" + w + "'");
        const std::size_t s = static_cast<std::size_t>(w[0] - '0');
        if (a.slots.size() <= s) a.slots.resize(s + 1);
        if (!a.slots[s].empty()) p.fail("slot " + w.substr(0, 1) + " given twice");
        a.slots[s] = w.substr(2);
    }
    return a;
}

bool given(const Args& a, const char* opt) {
    return std::find(a.given.begin(), a.given.end(), opt) != a.given.end();
}

// Options that only one way of making a file takes.
void refuse_with(const Args& a, const opts::Parser& p, const char* mode,
                 std::initializer_list<const char*> refused) {
    for (const char* o : refused)
        if (given(a, o)) p.fail(std::string(o) + " cannot be combined with " + mode);
}

// The maker tag's version fields, written where the revision has them.
void put_version(imagebuild::MakerTag* t, const imagebuild::MakerTag& v) {
    // parse() filled only these three fields of v. Without a suffix the target keeps its own: F5
    // over a tag that says F2a becomes F5a.
    t->version_letter = v.version_letter;
    t->version_number = v.version_number;
    if (v.version_suffix != '\0') t->version_suffix = v.version_suffix;
}

// The layout checks a fresh image needs before it is built (the builder aborts on a store outside
// the image).
void check_room(const opts::Parser& p, std::size_t have, std::size_t need,
                const std::vector<imagebuild::Placed>& texts) {
    if (have < need)
        p.fail(
            "an image this small cannot hold its ROM header, PCI structure and tag; give --size " +
            std::to_string(need) + " or more");
    for (const auto& t : texts)
        if (t.offset > have || t.text.size() > have - t.offset)
            p.fail("--text: past the end of the image");
}

// The fields both engines' images have, under the same names.
template <typename Spec>
void common_fields(const Args& a, Spec* s) {
    if (a.length) s->length_blocks = static_cast<std::uint8_t>(*a.length);
    if (a.size) s->size = *a.size;
    if (a.vendor) s->vendor_id = static_cast<std::uint16_t>(*a.vendor);
    if (a.device) s->device_id = static_cast<std::uint16_t>(*a.device);
    if (a.sign_on) s->sign_on = *a.sign_on;
    // The first eight characters and the rest go to separate fields: HX-7000 Pro 128 splits into
    // "HX-7000 " and "Pro 128". The empty string for a short name clears any continuation the spec
    // had.
    if (a.model) {
        s->maker.model = a.model->substr(0, 8);
        s->maker.model_more = a.model->size() > 8 ? a.model->substr(8) : "";
    }
    if (a.version) put_version(&s->maker, *a.version);
    if (a.revision) s->maker.revision = static_cast<std::uint8_t>(*a.revision);
    if (a.card) s->maker.card_no = static_cast<std::uint8_t>(*a.card);
    s->tag = a.tag;
    s->texts = a.texts;
    s->checksum = a.checksum;
}

imagebuild::Bytes ati(const Args& a, const opts::Parser& p) {
    imagebuild::AtiImageSpec s;
    common_fields(a, &s);
    if (a.part) s.part_text = *a.part;
    // The default layout: sign-on 80h-FFh, part text 100h, table 140h, PCIR 180h, tag 200h.
    const std::size_t need =
        s.tag ? s.tag_offset + imagebuild::maker_tag_size(s.maker.revision) : s.pcir_offset + 24u;
    // A size of 0 counts as not given, and the length byte then decides, with 512 bytes as the
    // least: 0x40 gives 32768. Without a tag the need is 180h + 24 = 408 bytes, so a length of 1
    // is enough.
    check_room(p, s.size ? s.size : std::max<std::size_t>(s.length_blocks * 512u, 512), need,
               s.texts);
    // 127 characters from 80h end at FEh, below the part text at 100h; 63 from 100h end at 13Eh,
    // below the table at 140h.
    if (s.sign_on.size() > 0x7F) p.fail("--sign-on: at most 127 characters");
    if (s.part_text.size() > 0x3F) p.fail("--part: at most 63 characters");
    return imagebuild::ati_image(s);
}

imagebuild::Bytes nv(const Args& a, const opts::Parser& p) {
    imagebuild::NvImageSpec s;
    common_fields(a, &s);
    // The default layout ends with the control block at 300h and the BIT data at 380h.
    const std::size_t need = s.bit_data_offset + 5u;
    // With the BIT data at 380h the need is 385h = 901 bytes, so a length of 1 (512 bytes) is
    // refused and 2 (1024 bytes) passes.
    check_room(p, s.size ? s.size : std::max<std::size_t>(s.length_blocks * 512u, 512), need,
               s.texts);
    if (s.sign_on.size() > s.second_line_nul - s.sign_on_offset - 1u)
        p.fail("--sign-on: at most " + std::to_string(s.second_line_nul - s.sign_on_offset - 1u) +
               " characters");
    return imagebuild::nv_image(s);
}

// The saved ROM with the edits asked for: every field the program compares stays as the board
// has it unless an option names it.
imagebuild::Bytes like(const Args& a, const opts::Parser& p) {
    refuse_with(a, p, "--like",
                {"--length", "--size", "--sign-on", "--revision", "--no-tag", "--nv", "--bundle"});
    imagebuild::Bytes saved;
    errno = 0;
    if (!read_file(a.like, &saved)) cannot_read(a.like);
    // A bundle would fail the ROM header test below anyway; asking first gives a message that says
    // what to pass instead.
    if (!mkimage::bundle_slots(saved).empty())
        p.fail("--like: '" + a.like + "' is a bundle; give one image (what hvburn -s saved)");
    const mkimage::ImageInfo in = mkimage::inspect(saved);
    if (!in.rom_header || in.length == 0 || in.pcir == 0)
        p.fail("--like: '" + a.like + "' is no BIOS image (no ROM header, length or PCI data)");
    if (in.length > saved.size())
        p.fail("--like: '" + a.like + "' holds " + std::to_string(saved.size()) + " bytes of its " +
               std::to_string(in.length) + "-byte image");
    // An ATI board takes the image alone (a whole part saved with "-s FILE 128" would be too
    // large); the NV engine reads a file whole, its configuration blocks behind the image too.
    imagebuild::Bytes b = saved;
    if (!in.nv) b.resize(in.length);

    if (a.vendor) imagebuild::put16(b, in.pcir + 4, static_cast<std::uint16_t>(*a.vendor));
    if (a.device) imagebuild::put16(b, in.pcir + 6, static_cast<std::uint16_t>(*a.device));
    if ((a.card || a.version || a.model) && in.tag < 0)
        p.fail("--like: '" + a.like + "' has no maker tag for --card, --bios-version or --model");
    // Without a tag this is -1 turned into a huge offset, but it is not used then: the test above
    // has refused the three options that call tag_field().
    const std::size_t t = static_cast<std::size_t>(in.tag);
    // Turns a field's place in the tag into an offset in b, once its n bytes are known to be
    // there, so a cut-off tag ends in a message and not in put8()'s abort. The numbers passed in
    // repeat the kTag constants of inspect.cpp and must change with them.
    auto tag_field = [&](std::size_t off, std::size_t n) {
        if (t + off + n > b.size()) p.fail("--like: the maker tag runs past the image's end");
        return t + off;
    };
    if (a.card) imagebuild::put8(b, tag_field(14, 1), static_cast<std::uint8_t>(*a.card));
    if (a.version) {
        imagebuild::put8(b, tag_field(12, 1), static_cast<std::uint8_t>(a.version->version_letter));
        imagebuild::put8(b, tag_field(13, 1), a.version->version_number);
        // A suffix is stored only where inspect() reads one, from revision 22 on; for an older tag
        // it is dropped. With none given, the saved suffix stays.
        if (a.version->version_suffix != '\0' && in.revision >= 22)
            imagebuild::put8(b, tag_field(189, 1),
                             static_cast<std::uint8_t>(a.version->version_suffix));
    }
    if (a.model) {
        if (a.model->size() > 8 && in.revision < 18)
            p.fail("--model: the saved tag (revision " + std::to_string(in.revision) +
                   ") holds 8 characters");
        for (std::size_t i = 0; i < 8; ++i)
            b[tag_field(4, 8) + i] =
                i < a.model->size() ? static_cast<std::uint8_t>((*a.model)[i]) : 0;
        if (in.revision >= 18)
            for (std::size_t i = 0; i < 8; ++i)
                b[tag_field(32, 8) + i] =
                    i + 8 < a.model->size() ? static_cast<std::uint8_t>((*a.model)[i + 8]) : 0;
    }
    if (a.part) {
        if (in.nv || in.part_offset == 0)
            p.fail("--part: '" + a.like + "' has no ATI part-number text");
        // The new text may only take the bytes of the old one, since what follows them is unknown.
        // in.part has one character for each byte, 40 at most. Over 113-12345-101 (13 bytes),
        // 113-9X writes six characters and seven NULs.
        if (a.part->size() > in.part.size())
            p.fail("--part: at most " + std::to_string(in.part.size()) +
                   " characters, as the saved text");
        for (std::size_t i = 0; i < in.part.size(); ++i)
            b[in.part_offset + i] =
                i < a.part->size() ? static_cast<std::uint8_t>((*a.part)[i]) : 0;
    }
    // Texts go in after the named fields, so a --text that covers one of them wins, and a later
    // text wins over an earlier one.
    for (const auto& x : a.texts) {
        if (x.offset > b.size() || x.text.size() > b.size() - x.offset)
            p.fail("--text: past the end of the image");
        imagebuild::put_text(b, x.offset, x.text);
    }
    // This comes last, as the edits above change the sum. It covers the image's own length, so
    // whatever an NV file holds behind the image stays out of it. With --no-checksum the saved
    // byte remains, whatever the edits did.
    if (a.checksum) imagebuild::fix_checksum(b, std::min(in.length, b.size()));
    return b;
}

int show(const Args& a, const opts::Parser& p) {
    // given holds --show itself, so a count above 1 means another option or a second --show.
    if (a.given.size() > 1) p.fail("--show takes no other option");
    imagebuild::Bytes f;
    errno = 0;
    if (!read_file(a.show, &f)) cannot_read(a.show);
    const std::vector<std::uint32_t> slots = mkimage::bundle_slots(f);
    if (slots.empty()) {
        std::printf("%s: an image, %zu bytes\n", a.show.c_str(), f.size());
        std::fputs(mkimage::describe(mkimage::inspect(f), "  ").c_str(), stdout);
        // Output is buffered, so a write error such as a full disk may surface only at this flush.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::printf("%s: a bundle, %zu bytes\n", a.show.c_str(), f.size());
    for (std::size_t s = 0; s < slots.size(); ++s) {
        if (slots[s] == 0) continue;
        // An image runs to the next one in the file, or to its end.
        std::size_t end = f.size();
        // Slots need not be in file order, so all offsets are searched for the nearest one above
        // this. With 1000h and 9000h in a file of 11000h bytes, both images get 8000h bytes. Slots
        // that share an offset do not cut each other short.
        for (std::uint32_t o : slots)
            if (o > slots[s] && o < end) end = o;
        // This has to come before the span is made: end is at most the file's size, so end -
        // slots[s] would wrap.
        if (slots[s] >= f.size()) {
            std::printf("  slot %zu at %Xh: past the file's end\n", s, slots[s]);
            continue;
        }
        std::printf("  slot %zu at %Xh:\n", s, slots[s]);
        std::span<const std::uint8_t> img(f.data() + slots[s], end - slots[s]);
        std::fputs(mkimage::describe(mkimage::inspect(img), "    ").c_str(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// Takes one way through: --show prints and returns without needing -o; otherwise one branch fills
// bytes, and a single write at the end makes the file. A refused option or unreadable input thus
// ends the run before the output is touched.
int main(int argc, char** argv) {
    opts::Parser p("hvburn-mkimage", kUsage,
                   {{"-o", true},
                    {"--bundle", false},
                    {"--nv", false},
                    {"--like", true},
                    {"--show", true},
                    {"--length", true},
                    {"--size", true},
                    {"--vendor", true},
                    {"--device", true},
                    {"--part", true},
                    {"--sign-on", true},
                    {"--model", true},
                    {"--bios-version", true},
                    {"--revision", true},
                    {"--card", true},
                    {"--no-tag", false},
                    {"--text", true},
                    {"--no-checksum", false}});
    // --version once named the BIOS version: a script still giving it a value must not get the
    // tool's version and status 0 without the image it asked for.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0 && std::strcmp(argv[i + 1], "--") != 0)
            p.fail("--version takes nothing more (the BIOS version is --bios-version)");
    const Args a = parse(argc, argv, p);
    if (!a.show.empty()) return show(a, p);
    if (a.out.empty()) p.fail("no output file (-o FILE)");

    imagebuild::Bytes bytes;
    if (a.bundle) {
        // --bundle and -o account for two entries, so a third is a repeat or an option that does
        // not belong. This also turns away --like and --nv, whose branches come later.
        if (a.given.size() > 2) p.fail("--bundle takes only -o and SLOT=IMAGE arguments");
        if (a.slots.empty()) p.fail("--bundle needs SLOT=IMAGE arguments");
        std::vector<imagebuild::Bytes> images(a.slots.size());
        for (std::size_t s = 0; s < a.slots.size(); ++s) {
            if (a.slots[s].empty()) continue;
            errno = 0;
            // An empty file is refused because an empty entry in images already stands for a slot
            // not named, and the two could not be told apart.
            if (!read_file(a.slots[s], &images[s]) || images[s].empty()) cannot_read(a.slots[s]);
        }
        bytes = imagebuild::bundle(images);
    } else if (!a.like.empty()) {
        bytes = like(a, p);
    } else if (a.nv) {
        // nv() does not look at a.part, so without this test the text would be dropped silently.
        if (a.part) p.fail("--part: NV images carry no part-number text");
        bytes = nv(a, p);
    } else {
        bytes = ati(a, p);
    }
    std::string error;
    if (!imagebuild::write_file(a.out, bytes, &error)) {
        std::fprintf(stderr, "hvburn-mkimage: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "hvburn-mkimage: wrote %zu bytes to %s\n", bytes.size(), a.out.c_str());
    return 0;
}
