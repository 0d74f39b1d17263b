// Types and helpers that more than one subsystem uses: FidoNet addresses,
// length-prefixed text fields, the little-endian byte codec, numbers
// and words read from text, and the CRC-32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <string>
#include <string_view>

// A FidoNet address zone:net/node.point, each part a signed 16-bit number.
struct FidoAddress {
    std::int16_t zone = 0;
    std::int16_t net = 0;
    std::int16_t node = 0;
    std::int16_t point = 0;
};

// A text field of capacity N in a message base record: one length byte, then
// exactly N character bytes of which `length` count. All N bytes are kept, so
// a record read and written back changes only the fields that were set.
template <std::size_t N>
struct PString {
    std::uint8_t length = 0;
    std::array<char, N> chars{};
};

// The counted characters, never more than N whatever the length byte says.
template <std::size_t N>
std::string_view pstring_text(const PString<N>& p) {
    const std::size_t count = p.length < N ? p.length : N;
    return {p.chars.data(), count};
}

// Builds the field from text cut to N characters; the bytes after it are zero.
template <std::size_t N>
void set_pstring(PString<N>& p, std::string_view text) {
    const std::size_t count = text.size() < N ? text.size() : N;
    p.chars.fill('\0');
    text.copy(p.chars.data(), count);
    p.length = static_cast<std::uint8_t>(count);
}

// Reads little-endian fields one after another from a byte image.
struct ByteReader {
    const std::uint8_t* at;
    constexpr std::uint8_t u8() { return *at++; }
    constexpr std::uint16_t u16() {
        auto v = static_cast<std::uint16_t>(at[0] | at[1] << 8);
        at += 2;
        return v;
    }
    constexpr std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    template <std::size_t N>
    constexpr void chars(std::array<char, N>& into) {
        if (std::is_constant_evaluated())
            for (std::size_t i = 0; i < N; ++i) into[i] = static_cast<char>(at[i]);
        else
            std::memcpy(into.data(), at, N);
        at += N;
    }
    template <std::size_t N>
    constexpr void pstring(PString<N>& into) {
        into.length = u8();
        chars(into.chars);
    }
};

// Writes little-endian fields one after another into a byte image; `count`
// tells how many bytes were written, which the size checks use.
struct ByteWriter {
    std::uint8_t* at;
    std::size_t count = 0;
    constexpr void u8(std::uint8_t v) {
        *at++ = v;
        ++count;
    }
    constexpr void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v & 0xFF));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    constexpr void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    template <std::size_t N>
    constexpr void chars(const std::array<char, N>& from) {
        // The characters are bytes already: copied as a run, not one by one.
        if (std::is_constant_evaluated())
            for (std::size_t i = 0; i < N; ++i) at[i] = static_cast<std::uint8_t>(from[i]);
        else
            std::memcpy(at, from.data(), N);
        at += N;
        count += N;
    }
    template <std::size_t N>
    constexpr void pstring(const PString<N>& from) {
        u8(from.length);
        chars(from.chars);
    }
};

// White space wherever the program skips it: bytes 0x09 to 0x0D and 0x20.
constexpr bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view skip_white(std::string_view text);

// text with its ASCII capitals made small.
std::string lower_ascii(std::string_view text);
// True when text begins with word, ASCII letters compared without case.
bool starts_with_nocase(std::string_view text, std::string_view word);

// A number read from text in the manner of atoi: leading white space, an
// optional sign, digits up to the first other character; 0 without digits.
// The full value (clamped to 32 bits) and its low 16 bits as kept by the
// records and settings.
std::int32_t read_long(std::string_view text);
std::int16_t read_number(std::string_view text);

// The characters of a fixed-width text field before its first zero byte.
template <std::size_t N>
std::string_view field_text(const std::array<char, N>& field) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return {field.data(), n};
}

// Stores text in a fixed-width field: at most N characters, then a zero byte
// when there is room; every byte after that is zero too.
template <std::size_t N>
void set_field(std::array<char, N>& field, std::string_view text) {
    field.fill('\0');
    text.substr(0, N).copy(field.data(), N);
}

// CRC-32 as zip computes it (reflected polynomial 0xEDB88320); before is
// the CRC of the bytes that come first, to go on from.
std::uint32_t crc32(std::string_view bytes, std::uint32_t before = 0);
