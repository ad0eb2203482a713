// hvburn-mkimage: writes a test BIOS image, or a bundle file of images, from options.
//
//   hvburn-mkimage [IMAGE OPTIONS] -o FILE
//   hvburn-mkimage --bundle -o FILE SLOT=IMAGEFILE...
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagebuild/image.h"

namespace {

const char* kUsage =
    "usage: hvburn-mkimage [options] -o FILE          an ATI BIOS image\n"
    "       hvburn-mkimage --bundle -o FILE SLOT=IMAGE...  a bundle file (slots 0-7)\n"
    "image options (numbers decimal or 0x hex):\n"
    "  --length N      length byte, 512-byte units (default 0x40: 32 KiB)\n"
    "  --size N        bytes written (default length x 512)\n"
    "  --vendor ID     PCI vendor id (default 0x1002)\n"
    "  --device ID     PCI device id (default 0x5159)\n"
    "  --part TEXT     part-number text (default 113-12345-101)\n"
    "  --sign-on TEXT  sign-on text at 80h\n"
    "  --model NAME    model name, up to 16 characters (8 + continuation)\n"
    "  --version LNS   BIOS version: letter, number, optional suffix (default F2a)\n"
    "  --revision N    maker-tag revision (default 22)\n"
    "  --card N        card number (default 0)\n"
    "  --no-tag        no maker tag\n"
    "  --text OFF:TEXT place a text at an offset\n"
    "  --no-checksum   leave the checksum byte as it is\n";

[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "hvburn-mkimage: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

unsigned long number(const char* opt, const char* s, unsigned long max) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 0);
    if (*s == '\0' || *end != '\0' || errno != 0 || v > max || *s == '-')
        usage_error(std::string(opt) + ": '" + s + "' is not a number from 0 to " +
                    std::to_string(max));
    return v;
}

bool read_file(const std::string& path, imagebuild::Bytes* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::uint8_t buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    imagebuild::AtiImageSpec spec;
    std::string out;
    bool bundle = false;
    std::vector<std::string> slots;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "-o") {
            out = value();
        } else if (a == "--bundle") {
            bundle = true;
        } else if (a == "--length") {
            spec.length_blocks = static_cast<std::uint8_t>(number("--length", value(), 0xFF));
        } else if (a == "--size") {
            spec.size = number("--size", value(), 16u << 20);
        } else if (a == "--vendor") {
            spec.vendor_id = static_cast<std::uint16_t>(number("--vendor", value(), 0xFFFF));
        } else if (a == "--device") {
            spec.device_id = static_cast<std::uint16_t>(number("--device", value(), 0xFFFF));
        } else if (a == "--part") {
            spec.part_text = value();
        } else if (a == "--sign-on") {
            spec.sign_on = value();
        } else if (a == "--model") {
            std::string m = value();
            if (m.size() > 16) usage_error("--model: at most 16 characters");
            spec.maker.model = m.substr(0, 8);
            spec.maker.model_more = m.size() > 8 ? m.substr(8) : "";
        } else if (a == "--version") {
            const char* v = value();
            char* end = nullptr;
            if (v[0] == '\0') usage_error("--version: letter and number, as F2 or F2a");
            unsigned long n = std::strtoul(v + 1, &end, 10);
            if (end == v + 1 || n > 255 || std::strlen(end) > 1)
                usage_error("--version: letter and number, as F2 or F2a");
            spec.maker.version_letter = v[0];
            spec.maker.version_number = static_cast<std::uint8_t>(n);
            if (*end != '\0') spec.maker.version_suffix = *end;
        } else if (a == "--revision") {
            spec.maker.revision = static_cast<std::uint8_t>(number("--revision", value(), 0xFF));
        } else if (a == "--card") {
            spec.maker.card_no = static_cast<std::uint8_t>(number("--card", value(), 0xFF));
        } else if (a == "--no-tag") {
            spec.tag = false;
        } else if (a == "--text") {
            std::string t = value();
            std::size_t colon = t.find(':');
            if (colon == std::string::npos) usage_error("--text: OFF:TEXT");
            spec.texts.push_back(
                {number("--text", t.substr(0, colon).c_str(), 0xFFFFFF), t.substr(colon + 1)});
        } else if (a == "--no-checksum") {
            spec.checksum = false;
        } else if (bundle && a.size() > 2 && a[1] == '=' && a[0] >= '0' && a[0] <= '7') {
            std::size_t s = static_cast<std::size_t>(a[0] - '0');
            if (slots.size() <= s) slots.resize(s + 1);
            if (!slots[s].empty()) usage_error("slot " + a.substr(0, 1) + " given twice");
            slots[s] = a.substr(2);
        } else {
            usage_error("unknown argument '" + a + "'");
        }
    }
    if (out.empty()) usage_error("no output file (-o FILE)");

    imagebuild::Bytes bytes;
    if (bundle) {
        if (slots.empty()) usage_error("--bundle needs SLOT=IMAGE arguments");
        std::vector<imagebuild::Bytes> images(slots.size());
        for (std::size_t s = 0; s < slots.size(); ++s) {
            if (slots[s].empty()) continue;
            if (!read_file(slots[s], &images[s]) || images[s].empty()) {
                std::fprintf(stderr, "hvburn-mkimage: cannot read image '%s'\n", slots[s].c_str());
                return 1;
            }
        }
        bytes = imagebuild::bundle(images);
    } else {
        // The default layout: sign-on 80h-FFh, part text 100h, table 140h, PCIR 180h, tag 200h.
        std::size_t need = spec.tag
                               ? spec.tag_offset + imagebuild::maker_tag_size(spec.maker.revision)
                               : spec.pcir_offset + 24u;
        std::size_t have =
            spec.size ? spec.size : std::max<std::size_t>(spec.length_blocks * 512u, 512);
        if (have < need)
            usage_error(
                "an image this small cannot hold its ROM header, PCI structure and tag; "
                "give --size " +
                std::to_string(need) + " or more");
        if (spec.sign_on.size() > 0x7F) usage_error("--sign-on: at most 127 characters");
        for (const auto& p : spec.texts)
            if (p.offset + p.text.size() > have) usage_error("--text: past the end of the image");
        bytes = imagebuild::ati_image(spec);
    }
    std::string error;
    if (!imagebuild::write_file(out, bytes, &error)) {
        std::fprintf(stderr, "hvburn-mkimage: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "hvburn-mkimage: wrote %zu bytes to %s\n", bytes.size(), out.c_str());
    return 0;
}
