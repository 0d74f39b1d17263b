#include "common.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

std::string_view skip_white(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_white(text[i])) ++i;
    return text.substr(i);
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool starts_with_nocase(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[i]) != lower(word[i])) return false;
    return true;
}

namespace {

// The digits of a number in the manner of atoi: white space and a sign
// passed over; what follows up to the first other character.
std::string_view number_digits(std::string_view text, bool& negative) {
    text = skip_white(text);
    negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // One sign is passed over and no blank after it, so "- 5" gives no digits and reads as 0.
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    return text.substr(0, n);
}

}  // namespace

std::int32_t read_long(std::string_view text) {
    bool negative = false;
    std::int64_t value = 0;
    // Growth stops once the value reaches 2^32, beyond the clamp's range but far from overflowing
    // 64 bits: 99999999999 stops at 9999999999 and clamps to 2147483647.
    for (char c : number_digits(text, negative))
        if (value < (std::int64_t{1} << 32)) value = value * 10 + (c - '0');
    if (negative) value = -value;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

std::int16_t read_number(std::string_view text) {
    // Worked in 16 bits, as the number is kept: 70000 reads as 4464.
    bool negative = false;
    std::uint16_t value = 0;
    for (char c : number_digits(text, negative))
        value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(c - '0'));
    // Unsigned negation wraps, so 1 becomes 65535, which is returned as -1.
    if (negative) value = static_cast<std::uint16_t>(0u - value);
    return static_cast<std::int16_t>(value);
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t before) {
    // The CRC of each byte value, made once: a stored message of megabytes
    // is checked at every toss and export. Table k gives the CRC of a byte
    // followed by k zero bytes, so eight bytes are taken at a time.
    static const std::array<std::array<std::uint32_t, 256>, 8> table = [] {
        std::array<std::array<std::uint32_t, 256>, 8> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t[0][n] = c;
        }
        for (std::size_t k = 1; k < 8; ++k)
            for (std::uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFFu];
        return t;
    }();
    const auto byte = [&bytes](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i]));
    };
    std::uint32_t crc = ~before;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        const std::uint32_t low = crc ^ (byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24);
        crc = table[7][low & 0xFFu] ^ table[6][(low >> 8) & 0xFFu] ^ table[5][(low >> 16) & 0xFFu] ^
              table[4][low >> 24] ^ table[3][byte(i + 4)] ^ table[2][byte(i + 5)] ^ table[1][byte(i + 6)] ^
              table[0][byte(i + 7)];
    }
    for (; i < bytes.size(); ++i) crc = table[0][(crc ^ byte(i)) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}
