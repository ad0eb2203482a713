// Choosing the image of a BIOS file: plain image or bundle file (GetFileInfo). Each candidate is
// judged by the card-number check, which reads the adapter, so this is the ATI engine's.
#include <cstdlib>
#include <cstring>

#include "ati/aticmd.h"
#include "image/image.h"

namespace {

[[noreturn]] void give_up(const char* msg, FILE* fp, BYTE* buffer) {
    std::printf("%s", msg);
    std::free(buffer);
    std::fclose(fp);
    std::exit(1);
}

// Up to 64 KB of the file from `off` into the work buffer, which reads FFh past what the file
// filled (also when the offset lies beyond the end of the file).
void read_image_head(FILE* fp, DWORD off, BYTE* buffer) {
    std::memset(buffer, 0xFF, kWorkBufferSize);
    if (std::fseek(fp, static_cast<long>(off), SEEK_SET) != 0) return;
    (void)std::fread(buffer, 1, kWorkBufferSize, fp);
}

DWORD dword_at(const BYTE* b) {
    return static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 |
           static_cast<DWORD>(b[2]) << 16 | static_cast<DWORD>(b[3]) << 24;
}

}  // namespace

void GetFileInfo(DWORD* ptr, std::int32_t* size, BYTE* cardno, FILE* fp, int anum) {
    auto* buffer = static_cast<BYTE*>(std::malloc(kWorkBufferSize));
    if (buffer == nullptr) give_up("Memory allocation error\n", fp, nullptr);
    std::memset(buffer, 0xFF, kWorkBufferSize);
    std::span<const BYTE> image(buffer, kWorkBufferSize);

    // The header as the file holds it; a file shorter than 36 bytes leaves the rest zero.
    BYTE head[kFileHeaderSize] = {};
    if (std::fseek(fp, 0, SEEK_SET) == 0) (void)std::fread(head, 1, kFileHeaderSize, fp);
    std::memcpy(FileHeader.ID, head, 4);
    for (int i = 0; i < 8; ++i) FileHeader.MemTypeOffset[i] = dword_at(head + 4 + 4 * i);

    if (head[0] == 0x55 && head[1] == 0xAA) {
        *ptr = 0;
        read_image_head(fp, 0, buffer);
        *size = static_cast<std::int32_t>(ImageLength(image));
        CheckCardNo(image, cardno, anum);
        std::free(buffer);
        return;
    }
    if (std::memcmp(FileHeader.ID, "$HX0", 4) != 0)
        give_up("The file is not for Halvorn VGA BIOS !!!\n", fp, buffer);

    // A bundle file: the first slot, in index order, whose image fits the board.
    for (int i = 0; i < 8; ++i) {
        DWORD off = FileHeader.MemTypeOffset[i];
        if (off == 0) continue;
        *ptr = off;
        read_image_head(fp, off, buffer);
        *size = static_cast<std::int32_t>(ImageLength(image));
        if (CheckCardNo(image, cardno, anum) == 1) continue;
        if (FindMakerTag(image, kTagStart, kWorkBufferSize - 2) >= 0) {
            iNewest = 1;
            std::printf("\nThe current BIOS version is the newest.\n");
        }
        break;
    }
    std::free(buffer);
}
