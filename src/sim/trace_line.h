// One line of the bus trace, built with integer formatting in a fixed buffer and written with one
// call. Bus accesses are nearly all of a long trace, and printing them through the C library (the
// time above all, as floating point) cost more than simulating them. The bytes are those printf
// gives for the same fields: "%14.3f " of the time in microseconds, "%0*x", "%*u".
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace sim {

class TraceLine {
  public:
    // The line starts with the virtual time, nanoseconds shown as microseconds with three
    // decimals, right-aligned in 14 columns and followed by a space.
    explicit TraceLine(std::uint64_t ns) {
        char digits[24];
        char* end = std::to_chars(digits, digits + sizeof digits, ns / 1000).ptr;
        const auto whole = static_cast<std::size_t>(end - digits);
        for (std::size_t n = whole + 4; n < 14; ++n) *p_++ = ' ';
        std::memcpy(p_, digits, whole);
        p_ += whole;
        const auto frac = static_cast<unsigned>(ns % 1000);
        *p_++ = '.';
        *p_++ = static_cast<char>('0' + frac / 100);
        *p_++ = static_cast<char>('0' + frac / 10 % 10);
        *p_++ = static_cast<char>('0' + frac % 10);
        *p_++ = ' ';
    }

    TraceLine& text(std::string_view s) {
        const std::size_t n = s.size() < room() ? s.size() : room();
        std::memcpy(p_, s.data(), n);
        p_ += n;
        return *this;
    }

    // Lowercase hex with at least `digits` digits, zeros in front ("%0*x"); at most 16 of them.
    TraceLine& hex(std::uint64_t v, unsigned digits) {
        char tmp[16];
        char* end = std::to_chars(tmp, tmp + sizeof tmp, v, 16).ptr;
        const auto n = static_cast<unsigned>(end - tmp);
        for (unsigned k = n; k < digits && k < 16; ++k) put('0');
        return text(std::string_view(tmp, n));
    }

    // Decimal right-aligned in at least `columns` columns, spaces in front ("%*u").
    TraceLine& dec(std::uint64_t v, unsigned columns) {
        char tmp[20];
        char* end = std::to_chars(tmp, tmp + sizeof tmp, v).ptr;
        const auto n = static_cast<unsigned>(end - tmp);
        for (unsigned k = n; k < columns && k < 20; ++k) put(' ');
        return text(std::string_view(tmp, n));
    }

    // The access size in bits and the value in as many hex digits as it has nibbles, as every
    // bus line ends: " %2u %0*x".
    TraceLine& sized(unsigned width, std::uint32_t v) {
        put(' ');
        dec(width * 8, 2);
        put(' ');
        return hex(v, width * 2);
    }

    // A configuration address: "%02x:%02x.%u+%02x" of bus, device, function and register.
    TraceLine& config(unsigned bus, unsigned devfn, unsigned reg) {
        hex(bus, 2).text(":").hex(devfn >> 3, 2).text(".").dec(devfn & 7, 1);
        return text("+").hex(reg, 2);
    }

    // The line so far, without the newline.
    std::string_view view() const { return {buf_, static_cast<std::size_t>(p_ - buf_)}; }

    // The simulated PC runs on one thread, so the stream's lock is not taken for each line.
    void write(std::FILE* f) {
        *p_++ = '\n';  // room() keeps one byte for it
        fwrite_unlocked(buf_, 1, static_cast<std::size_t>(p_ - buf_), f);
    }

  private:
    std::size_t room() const { return static_cast<std::size_t>(buf_ + sizeof buf_ - 1 - p_); }
    void put(char c) {
        if (room() != 0) *p_++ = c;
    }

    char buf_[160];
    char* p_ = buf_;
};

}  // namespace sim
