#include "common.h"

#include <algorithm>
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
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    return text.substr(0, n);
}

}  // namespace

std::int32_t read_long(std::string_view text) {
    bool negative = false;
    std::int64_t value = 0;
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
    if (negative) value = static_cast<std::uint16_t>(0u - value);
    return static_cast<std::int16_t>(value);
}
