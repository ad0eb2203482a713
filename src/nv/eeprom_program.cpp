// Writing a BIOS image into the NV adapter's EEPROM: the card-number check, the erase where the
// part needs one, and the programming method of each part.
#include <cstdio>

#include "hw/flags.h"
#include "hw/flash_opcodes.h"
#include "hw/timing.h"
#include "image/image.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "nv/print.h"
#include "platform/platform.h"

// Programs a BIOS image into the EEPROM, with a method chosen by part, after comparing the card
// number in the image with the one on the card. WriteFileToFlash loads the file if needed, checks
// the card number and passes the buffer to ZephLow_ProgramBuffer, which opens the PROM window,
// picks the method and closes the window again. The serial methods erase the chip themselves;
// parts written byte by byte over the parallel window need chip_erase first. Success is judged by
// the returned byte count. user_update_frequency is shared by the methods and carries over from
// one call to the next.
std::int32_t user_update_frequency = 0;
BYTE bSuccess = 0;
std::int32_t nAttempts = 0;

namespace {

constexpr DWORD kCardNoSearchStart = 0x80;
// The unit of both the serial and the parallel page methods; addresses, counts and the final
// polling position derive from it.
constexpr DWORD kPageSize = 128;
constexpr int kPageAttempts = 3;
constexpr std::uint32_t kThreeSeconds = 66666;  // about 1 s of 15 us ticks, taken three times
// 13333 ticks of 15 us are about 0.2 s, so five of them make a second in chip_erase.
constexpr std::uint32_t kFifthOfSecond = 13333;
constexpr int kMaxProgramWaits = 1000;
// Used only in the error text, and tied to the polling there: 1000 waits of 13 ticks of 15 us are
// 195 ms. Change it together with those numbers.
constexpr unsigned kPageWaitMsec = 195;

const char kWriteWarning[] =
    "\nThe screen will go *BLANK* for several seconds during EEPROM write.\n";

BYTE prom_read(DWORD a) {
    return plat::read8(nv_base_char, kPromWindow + a);
}

void prom_write(DWORD a, BYTE v) {
    plat::write8(nv_base_char, kPromWindow + a, v);
}

void progress_mark() {
    ZEPHLOW_PRINTF(".");
    // The dot ends no line, so a buffered stdout could otherwise hold it back until the write is
    // over.
    std::fflush(stdout);
    user_signal(US_update);
}

void wait_three_seconds() {
    for (int i = 0; i < 3; ++i) wait15microsec(kThreeSeconds);
}

void unlock() {
    // The two writes must come in this order and directly before the command write; the part
    // ignores a command without them.
    prom_write(jedec::kCommandCell, jedec::kUnlock1);
    prom_write(jedec::kUnlockCell, jedec::kUnlock2);
}

// Window addresses carry the PROM window's base in their top byte; the low byte is the part's own.
void send_address(DWORD address) {
    // Address 1F280h becomes 31F280h and goes out as 31h, F2h, 80h. The base has a zero low byte,
    // so taking that byte from address gives the same result.
    DWORD a = address + kPromWindow;
    SendSerialData(static_cast<BYTE>(a >> 16));
    SendSerialData(static_cast<BYTE>(a >> 8));
    SendSerialData(static_cast<BYTE>(address));
}

// One command without address or data: chip select on, the opcode, chip select off.
void serial_command(BYTE op) {
    // The chip select frames the command: the part takes the first byte after it as the opcode,
    // and releasing it ends the command.
    AssertChipSelect();
    SendSerialData(op);
    DeassertChipSelect();
}

// The card number behind the first "$HX" from 80h on whose card-number byte still lies in the
// 64 KiB: `at` reads one byte. FFh when there is no such tag.
template <typename Read>
BYTE find_card_number(Read at) {
    // The same search serves a memory buffer and the PROM window. Testing '$' first costs one read
    // per position until a candidate turns up.
    for (DWORD p = kCardNoSearchStart; p + kTagCardNo < kFileBufferSize; ++p)
        if (at(p) == '$' && at(p + 1) == 'H' && at(p + 2) == 'X') return at(p + kTagCardNo);
    return kCardNoUnknown;
}

void update_every_2048() {
    // Counts before testing, so from 0 the first mark comes at the 2048th call. As the counter is
    // never reset, a later run may mark earlier.
    ++user_update_frequency;
    if ((user_update_frequency & 0x7FF) == 0) progress_mark();
}

// A mark at the first call and at every sixteenth after it.
void update_every_16() {
    // Reducing first also brings a large value left by another method into range. A 64 KiB image
    // of 512 pages gives 32 marks.
    user_update_frequency %= 16;
    if (user_update_frequency == 0) progress_mark();
    ++user_update_frequency;
}

// Clears the block protection, erases the chip, then streams the data with the address sent only
// once. The result counts bytes sent; nothing is read back here.
DWORD program_serial_auto_increment(const BYTE* inbuf, DWORD start_offset, int byte_count) {
    DWORD buff_count = 0;
    BypassEnable();
    // A write enable precedes the status write and again the erase, because the part drops its
    // write-enable state after such an operation.
    serial_command(spi::kWriteEnable);
    serial_command(spi::kEnableWriteStatus);
    AssertChipSelect();
    SendSerialData(spi::kWriteStatus);
    SendSerialData(0x00);  // the new status: no block protected
    DeassertChipSelect();
    WaitForReady(5000, 2000);
    BypassDisable();

    BypassEnable();
    serial_command(spi::kWriteEnable);
    serial_command(spi::kChipEraseSst);
    // A chip erase takes far longer than a byte write, hence the much larger delays than the 20
    // and 2 used for data.
    WaitForReady(50000, 30000);
    BypassDisable();

    // Stops before inbuf[0] is touched. The chip has been erased by now even when there is nothing
    // to write.
    if (byte_count <= 0) return buff_count;
    BypassEnable();
    serial_command(spi::kWriteEnable);
    AssertChipSelect();
    // The first frame carries the start address and the first byte. Later frames are opcode and
    // data alone, the part advancing the address itself, so the bytes must go out in order without
    // a gap.
    SendSerialData(spi::kAutoIncrement);
    send_address(start_offset);
    SendSerialData(inbuf[0]);
    DeassertChipSelect();
    WaitForReady(20, 2);
    ++buff_count;
    for (int i = 1; i < byte_count; ++i) {
        AssertChipSelect();
        SendSerialData(spi::kAutoIncrement);
        SendSerialData(inbuf[i]);
        DeassertChipSelect();
        WaitForReady(20, 2);
        update_every_2048();
        ++buff_count;
    }
    // The part stays in auto-increment mode until it gets a write disable, so this must follow the
    // last byte.
    serial_command(spi::kWriteDisable);
    BypassDisable();
    return buff_count;
}

// Erases the chip, then sends an address with each byte, unlike the auto-increment method. This
// method polls with WaitForReady1 throughout, and its result counts bytes sent.
DWORD program_serial_byte(const BYTE* inbuf, DWORD start_offset, int byte_count) {
    DWORD buff_count = 0;
    BypassEnable();
    serial_command(spi::kWriteEnable);
    AssertChipSelect();
    // One frame under a single chip select, of the same six-byte shape as the program command
    // below: opcode, three address bytes, one more byte and a closing zero.
    static const BYTE kErase[] = {spi::kChipEraseSst, 0x00, 0x00, 0x00, spi::kEraseConfirm45, 0x00};
    for (BYTE b : kErase) SendSerialData(b);
    DeassertChipSelect();
    WaitForReady1(50000, 30000);
    // 6666 ticks of 15 us add about 0.1 s after the part reports ready.
    wait15microsec(6666);
    BypassDisable();

    BypassEnable();
    for (int i = 0; i < byte_count; ++i) {
        AssertChipSelect();
        SendSerialData(spi::kByteProgram45);
        send_address(start_offset + static_cast<DWORD>(i));
        SendSerialData(inbuf[i]);
        SendSerialData(0x00);
        DeassertChipSelect();
        WaitForReady1(20, 2);
        update_every_2048();
        ++buff_count;
    }
    BypassDisable();
    return buff_count;
}

// Erases the chip once, then writes and verifies page by page with up to three attempts each.
// Whole pages are sent, so inbuf must hold byte_count rounded up to 128: a count of 200 sends 256
// bytes and returns 256.
DWORD program_serial_page(const BYTE* inbuf, DWORD start_offset, int byte_count, BYTE erase_code) {
    DWORD buff_count = 0;
    BypassEnable();
    serial_command(spi::kWriteEnable);
    serial_command(erase_code);
    WaitForReady(50000, 30000);
    BypassDisable();

    // A negative count becomes 0 before the cast, which would otherwise turn it into a huge end
    // address.
    const DWORD end = start_offset + static_cast<DWORD>(byte_count < 0 ? 0 : byte_count);
    for (DWORD page = start_offset; page < end; page += kPageSize) {
        const BYTE* data = inbuf + (page - start_offset);
        bSuccess = 0;
        // A retry sends the same data without a new erase. The increment also runs after the last
        // attempt, leaving nAttempts at 2 after a first-try success and at 4 after three failures.
        for (nAttempts = 1; nAttempts <= kPageAttempts && bSuccess == 0; ++nAttempts) {
            BypassEnable();
            serial_command(spi::kWriteEnable);
            AssertChipSelect();
            SendSerialData(spi::kPageProgram);
            send_address(page);
            for (DWORD i = 0; i < kPageSize; ++i) SendSerialData(data[i]);
            // Counts attempts rather than pages, so retries bring the next mark closer.
            update_every_16();
            DeassertChipSelect();
            WaitForReady(5000, 2000);
            BypassDisable();

            // Assumes success and lets a differing byte clear it. The readback uses the PROM
            // window, so it comes after BypassDisable.
            bSuccess = 1;
            for (DWORD i = 0; i < kPageSize; ++i) {
                if (prom_read(page + i) == data[i]) continue;
                bSuccess = 0;
                // Earlier attempts fail silently because a retry follows; the last one prints the
                // message once for each differing byte.
                if (nAttempts == kPageAttempts)
                    std::printf("Mismatch in byte page-mode programming");
            }
        }
        // A page that never verified is left to the compare of the whole image.
        buff_count += kPageSize;
    }
    return buff_count;
}

// The result alone cannot tell closed pins from a short count, so *enabled is cleared when the
// window cannot be opened. Otherwise it is left as the caller set it, which must be true.
DWORD program_parallel_page(TX_EEPROM_ID flash_type, int nvchip_type, const BYTE* inbuf,
                            DWORD start_offset, int byte_count, bool* enabled) {
    DWORD buff_count = 0;
    ZEPHLOW_PRINTF(kWriteWarning);
    beep_progress(60);
    wait_three_seconds();
    if (enable_prom(nvchip_type) == NVBOOL_False) {
        *enabled = false;
        return 1;
    }
    // Refuses a partial page before anything is written: 65535 leaves a remainder of 127 and
    // returns 0. The early return leaves closing the window to the caller.
    if (byte_count % static_cast<int>(kPageSize) != 0) {
        std::printf("ERROR! Call to program a buffer NOT on 128 byte boundary ... Aborting.\n");
        return buff_count;
    }
    while (buff_count < static_cast<DWORD>(byte_count)) {
        if (Zephlow_Program128ByteSector(flash_type, nvchip_type, inbuf + buff_count,
                                         start_offset + buff_count) == NVBOOL_False) {
            std::printf("ERROR! 128 byte Sector programming failed ... Aborting.\n");
            // Returns the bytes finished so far, which falls short of byte_count and so signals
            // the failure.
            return buff_count;
        }
        buff_count += kPageSize;
        update_every_16();
    }
    return buff_count;
}

// Programs and checks one byte at a time and stops at the first that fails, returning how many
// went in before it. The cells must have been erased, as programming only turns 1 bits into 0.
DWORD program_parallel_byte(TX_EEPROM_ID flash_type, int nvchip_type, const BYTE* inbuf,
                            DWORD start_offset, int byte_count) {
    DWORD buff_count = 0;
    while (buff_count < static_cast<DWORD>(byte_count)) {
        if (Zephlow_ProgramByte(flash_type, nvchip_type, start_offset + buff_count,
                                inbuf[buff_count]) == NVBOOL_False) {
            std::printf("ERROR! Byte programming failed ... Aborting.\n");
            return buff_count;
        }
        ++buff_count;
        // Reduced before the test, so from 0 the first byte gives a mark and then every 2048th
        // after it; 64 KiB make 32 marks.
        user_update_frequency %= 2048;
        if (user_update_frequency == 0) progress_mark();
        ++user_update_frequency;
    }
    return buff_count;
}

}  // namespace

// The hook's body is empty, so progress shows only through the printed dots and the beeps.
void user_signal(TX_USERSIGNAL /*sig*/) {}

TX_NVBOOL check_cardno(int nvchip_type, const BYTE* buf) {
    // An image without a tag yields kCardNoUnknown. On a card numbered 12h that counts as a
    // mismatch and is refused unless uncheck is 1.
    BYTE file_card = find_card_number([buf](DWORD p) { return buf[p]; });
    if (enable_prom(nvchip_type) == NVBOOL_False) return NVBOOL_False;
    // Reads the card's number through the window, so it has to sit between the enable and disable
    // calls. If either of them fails, the image is refused as well.
    BYTE card = find_card_number(prom_read);
    if (disable_prom(nvchip_type) == NVBOOL_False) return NVBOOL_False;
    // A card that carries no tag (or a blank EEPROM) takes any image.
    if (file_card != card && uncheck != 1 && card != kCardNoUnknown) {
        std::printf("\nThe VGA BIOS file does not match with VGA card!\n");
        return NVBOOL_False;
    }
    return NVBOOL_True;
}

// NVBOOL_True does not always mean the chip is blank: page-write parts that are not forced, and
// serial parts, return it without an erase.
TX_NVBOOL chip_erase(TX_EEPROM_ID flash_type, int nvchip_type, TX_NVBOOL forced) {
    switch (flash_type) {
        case EEPROM_ID_unknown:
        case EEPROM_ID_ATMEL_29LV_BV010A:
            return NVBOOL_False;
        case EEPROM_ID_SST_29EE512:
        case EEPROM_ID_SST_29LE_VE512:
        case EEPROM_ID_SST_29EE010:
        case EEPROM_ID_SST_29LE_VE010:
        case EEPROM_ID_ATMEL_29C512:
        case EEPROM_ID_ATMEL_29LV512:
            // Page writes erase each page themselves.
            if (forced == NVBOOL_False) {
                ZEPHLOW_PRINTF("Software EEPROM erase unnecessary.\n");
                return NVBOOL_True;
            }
            break;
        default:
            break;
    }
    // Serial parts are erased by the programming method itself.
    if (chip_flag == 1) return NVBOOL_True;

    ZEPHLOW_PRINTF(
        "\nThe screen will go *BLANK* for about 10 seconds during software EEPROM erase\n");
    beep_progress(60);
    wait_three_seconds();
    if (enable_prom(nvchip_type) == NVBOOL_False) return NVBOOL_False;
    // Chip erase takes six writes in a fixed order: unlock, setup, unlock again, then the erase
    // command. The part does not start if the sequence is broken.
    unlock();
    prom_write(jedec::kCommandCell, jedec::kEraseSetup);
    unlock();
    prom_write(jedec::kCommandCell, jedec::kChipErase);
    // A fixed wait long enough for the slowest part; completion is not polled.
    for (int second = 0; second < 10; ++second) {
        // Five waits of about 0.2 s make one second per dot, ten seconds in all, while the hook is
        // called at each step.
        for (int i = 0; i < 5; ++i) {
            user_signal(US_update);
            wait15microsec(kFifthOfSecond);
        }
        ZEPHLOW_PRINTF(".");
        std::fflush(stdout);
        beep_progress(5);
    }
    if (disable_prom(nvchip_type) == NVBOOL_False) return NVBOOL_False;
    ZEPHLOW_PRINTF("\nSoftware EEPROM erase finished.\n");
    return NVBOOL_True;
}

DWORD ZephLow_ProgramBuffer(TX_EEPROM_ID flash_type, int nvchip_type, const BYTE* inbuf,
                            DWORD start_offset, int byte_count) {
    DWORD buff_count = 0;
    if (flash_type == EEPROM_ID_unknown) return 1;
    // Depends on the order of TX_EEPROM_ID: parts after EEPROM_ID_AMD_29LV001B are not written.
    // They return 0, which WriteFileToFlash reports as an error, so a new part's place in the
    // enumeration matters.
    const bool writes =
        flash_type <= EEPROM_ID_AMD_29LV001B && flash_type != EEPROM_ID_ATMEL_29LV_BV010A;
    if (writes) {
        if (enable_prom(nvchip_type) == NVBOOL_False) return 1;
        ZEPHLOW_PRINTF(kWriteWarning);
        beep_progress(60);
        switch (flash_type) {
            case EEPROM_ID_SST_25VF512:
                buff_count = program_serial_auto_increment(inbuf, start_offset, byte_count);
                break;
            case EEPROM_ID_SST_45LF010:
                buff_count = program_serial_byte(inbuf, start_offset, byte_count);
                break;
            case EEPROM_ID_ATMEL_AT25F512:
            case EEPROM_ID_ATMEL_AT25F1024:
                buff_count =
                    program_serial_page(inbuf, start_offset, byte_count, spi::kChipEraseAtmel);
                break;
            case EEPROM_ID_PMC_PM25LV512:
            case EEPROM_ID_PMC_PM25LV010:
            case EEPROM_ID_TENX_ICE25P05:
            case EEPROM_ID_ST_M25P05:
            case EEPROM_ID_ST_M25P10:
                buff_count = program_serial_page(inbuf, start_offset, byte_count, spi::kChipErase);
                break;
            case EEPROM_ID_SST_29EE512:
            case EEPROM_ID_SST_29LE_VE512:
            case EEPROM_ID_SST_29EE010:
            case EEPROM_ID_SST_29LE_VE010:
            case EEPROM_ID_WINBOND_W29C011A_W29EE011:
            case EEPROM_ID_ATMEL_29C512:
            case EEPROM_ID_ATMEL_29LV512: {
                bool enabled = true;
                buff_count = program_parallel_page(flash_type, nvchip_type, inbuf, start_offset,
                                                   byte_count, &enabled);
                // Leaves at once with the failure value 1, as the window could not be opened.
                if (!enabled) return 1;
                break;
            }
            // A writable part not named above is programmed byte by byte over the parallel window,
            // so adding a part to the enumeration may also need a case here.
            default:
                buff_count =
                    program_parallel_byte(flash_type, nvchip_type, inbuf, start_offset, byte_count);
                break;
        }
    }
    // A window that does not close turns even a complete write into the failure value 1.
    if (disable_prom(nvchip_type) == NVBOOL_False) return 1;
    return buff_count;
}

// The caller must have opened the PROM window and erased the cell.
TX_NVBOOL Zephlow_ProgramByte(TX_EEPROM_ID flash_type, int /*nvchip_type*/, DWORD adr,
                              BYTE data_byte) {
    if (flash_type == EEPROM_ID_unknown) return NVBOOL_False;
    unlock();
    prom_write(jedec::kCommandCell, jedec::kByteProgram);
    prom_write(adr, data_byte);
    wait15microsec(3);
    BYTE got = prom_read(adr);
    // While programming, the part answers reads with status bits instead of the data, so reading
    // back the expected value marks completion. After the first 45 us this polls at most 1000
    // times, 15 us apart, about 15 ms.
    for (int waits = 0; got != data_byte && waits < kMaxProgramWaits; ++waits) {
        wait15microsec(1);
        got = prom_read(adr);
    }
    if (got != data_byte) {
        std::printf("failure at 0x%04x, expected 0x%02x, got 0x%02x\n", adr, data_byte,
                    prom_read(adr));
        return NVBOOL_False;
    }
    return NVBOOL_True;
}

// Writes one 128-byte page, which the part erases itself. The window must be open, inbuf must hold
// 128 bytes and adr should lie on a page boundary.
TX_NVBOOL Zephlow_Program128ByteSector(TX_EEPROM_ID flash_type, int /*nvchip_type*/,
                                       const BYTE* inbuf, DWORD adr) {
    if (flash_type == EEPROM_ID_unknown) return NVBOOL_False;
    unlock();
    prom_write(jedec::kCommandCell, jedec::kByteProgram);
    // The part starts its write cycle on its own when the next byte is late, so nothing slow, such
    // as output or a wait, may go into this loop.
    for (DWORD i = 0; i < kPageSize; ++i) prom_write(adr + i, inbuf[i]);
    BYTE last = prom_read(adr + kPageSize - 1);
    // Polls the last byte loaded, which reads back correctly only when the page's write cycle is
    // done.
    for (int waits = 0; last != inbuf[kPageSize - 1] && waits < kMaxProgramWaits; ++waits) {
        wait15microsec(13);
        last = prom_read(adr + kPageSize - 1);
    }
    if (last != inbuf[kPageSize - 1]) {
        std::printf("\nError: Exceeded Max wait time to program a single page: %u msec\n",
                    kPageWaitMsec);
        return NVBOOL_False;
    }
    // The polling looked at one byte only; the other cells are verified here.
    for (DWORD i = 0; i < kPageSize; ++i) {
        if (prom_read(adr + i) != inbuf[i]) {
            std::printf("\nError: Miscompare in 128 byte page-mode programming.\n");
            return NVBOOL_False;
        }
    }
    return NVBOOL_True;
}

// An image already in file_buffer is used as it is, and fp is then not read.
TX_NVBOOL WriteFileToFlash(TX_EEPROM_ID flash_type, int nvchip_type, FILE* fp) {
    if (bytes_read_from_file == 0 &&
        get_romfile_to_buffer(flash_type, file_buffer, fp) == NVBOOL_False)
        return NVBOOL_False;
    if (check_cardno(nvchip_type, file_buffer) == NVBOOL_False) return NVBOOL_False;
    // The image goes to EEPROM address 0. The length passed is what was read from the file, not
    // the padded buffer size.
    DWORD n = ZephLow_ProgramBuffer(flash_type, nvchip_type, file_buffer, 0, bytes_read_from_file);
    // Failure values and short counts both differ from the file length. The page methods work in
    // whole pages, so the length should be a multiple of 128 for those parts.
    if (n != static_cast<DWORD>(bytes_read_from_file)) {
        std::printf("Error: Programming cycle had an error ... Aborting.\n");
        return NVBOOL_False;
    }
    return NVBOOL_True;
}
