/*
 * Turns steps of the record into lines of text and back. Writing runs from append_journal_line
 * through the put_body overload for the value's type, which lays down the fields with the put
 * helpers. Reading runs from decode_journal_line, which tests the CRC first, through split_fields
 * to decode_fields, which tests the count, form and range of the fields. The two directions share
 * no table of fields, so a change to a put_body needs the same change in the matching branch of
 * decode_fields. No state is kept between calls, and a line that can't be read comes back as a
 * DamagedLine.
 */
#include "storedmsg/transfer/journal_lines.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "common.h"

namespace {

// What a field of a line may hold at most: a length of a base file, a
// header record's index (16 bits: the add never plans a record past
// 32767, and a higher one would be written as another), the size of a
// stored message (the most a board message holds, 65,535 blocks, and more
// than any header and control lines add to it): a later run reads one
// whole.
constexpr std::int64_t mostLength = std::int64_t{1} << 32;
constexpr std::int64_t mostRecords = 32767;
constexpr std::int64_t mostMessageBytes = std::int64_t{1} << 25;

// decode_journal_line compares this text character by character, so the lower case and the leading
// zeros are part of the format.
std::string crc_text(std::uint32_t crc) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08lx", static_cast<unsigned long>(crc));
    return digits;
}

// The fields of a line, each appended to its text behind a blank.
void put(std::string& text, std::string_view word) { (text += ' ') += word; }
void put(std::string& text, std::int64_t value) {
    // The longest 64-bit value takes 20 characters with its sign, so to_chars can't run out of
    // room and its error code is not looked at.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(text, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}
void put_hex(std::string& text, std::span<const std::uint8_t> bytes) {
    text += ' ';
    append_hex(text, bytes);
}
void put_crc(std::string& text, std::uint32_t crc) {
    // High byte first, so that the digits read as the number: 0x0012ABCD becomes "0012abcd".
    // crc_field puts the bytes together in the same order.
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                            static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    put_hex(text, bytes);
}

void put_body(std::string& text, const BoardLine& l) {
    text += "board";
    put(text, l.board);
    // The folder goes last because it may hold blanks itself: the reader takes everything from the
    // third field on as one name.
    put(text, l.folder);
}
void put_body(std::string& text, const TossOpen& l) {
    const BaseImage& b = l.before;
    text += "toss-open";
    put(text, b.idxLength);
    put(text, b.toIdxLength);
    put(text, b.hdrLength);
    put(text, b.txtLength);
    put_hex(text, b.info);
}
void put_body(std::string& text, const TossLine& l) {
    text += "toss";
    put(text, l.index);
    put(text, l.size);
    put_crc(text, l.crc);
    put_hex(text, l.header);
    put(text, l.name);
}
void put_body(std::string& text, const TossDone& l) {
    text += "toss-done";
    put(text, l.count);
}
void put_body(std::string& text, const ExportLine& l) {
    text += "export";
    put(text, l.index);
    put(text, l.slot);
    put(text, l.bounced ? "1" : "0");
    put_hex(text, l.header);
    put(text, l.number);
    put(text, l.size);
    put_crc(text, l.crc);
}
// Needed for std::visit, which must find an overload for every alternative of JournalLine.
void put_body(std::string&, const DamagedLine&) {}

// The fields are views into text, which must outlive them. Two blanks in a row inside a name leave
// an empty field between them, from which joined restores both.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::size_t blank = text.find(' ');
        fields.push_back(text.substr(0, blank));
        if (blank == std::string_view::npos) break;
        text.remove_prefix(blank + 1);
    }
    return fields;
}

// A decimal number from least to most, as the run that wrote it put it.
bool number_up_to(std::string_view text, std::int64_t& value, std::int64_t most, std::int64_t least = 0) {
    // Eighteen digits stay below 10^18, which fits 64 bits, so the sum below can't overflow before
    // the range is tested. A sign is refused as no digit.
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value >= least && value <= most;
}

bool crc_field(std::string_view text, std::uint32_t& crc) {
    std::array<std::uint8_t, 4> bytes{};
    if (!from_hex(text, bytes)) return false;
    crc = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
    return true;
}

// The fields from the first on, as they were parted: a folder's or a
// file's name, blanks and all.
std::string joined(const std::vector<std::string_view>& f, std::size_t first) {
    std::string text(f[first]);
    for (std::size_t i = first + 1; i < f.size(); ++i) (text += ' ') += f[i];
    return text;
}

JournalLine decode_fields(const std::vector<std::string_view>& f) {
    // There is a first field: decode_journal_line passes on at least one character behind the
    // CRC's blank.
    const std::string_view kind = f[0];
    if (kind == "board") {
        BoardLine l;
        if (f.size() >= 3 && number_up_to(f[1], l.board, 200, 1)) {
            l.folder = joined(f, 2);
            return l;
        }
    } else if (kind == "toss-open") {
        TossOpen l;
        BaseImage& b = l.before;
        if (f.size() == 6 && number_up_to(f[1], b.idxLength, mostLength) &&
            number_up_to(f[2], b.toIdxLength, mostLength) && number_up_to(f[3], b.hdrLength, mostLength) &&
            number_up_to(f[4], b.txtLength, mostLength) && from_hex(f[5], b.info))
            return l;
    } else if (kind == "toss") {
        TossLine l;
        // Six fields or more, since a name with blanks is parted too: "a b" arrives as f[5] "a"
        // and f[6] "b". from_hex holds the header to its exact length, 374 digits for 187 bytes.
        if (f.size() >= 6 && number_up_to(f[1], l.index, mostRecords) &&
            number_up_to(f[2], l.size, mostMessageBytes) && crc_field(f[3], l.crc) && from_hex(f[4], l.header) &&
            !f[5].empty()) {
            l.name = joined(f, 5);
            return l;
        }
    } else if (kind == "toss-done") {
        TossDone l;
        if (f.size() == 2 && number_up_to(f[1], l.count, 64)) return l;
    } else if (kind == "export") {
        ExportLine l;
        // Read into wide variables and narrowed below, after the ranges hold: 32767 is the most a
        // 16-bit index or number can take.
        std::int64_t index = 0, slot = 0, number = 0;
        if (f.size() == 8 && number_up_to(f[1], index, 32767) && number_up_to(f[2], slot, 63) &&
            (f[3] == "0" || f[3] == "1") && from_hex(f[4], l.header) && number_up_to(f[5], number, 32767, 1) &&
            number_up_to(f[6], l.size, mostMessageBytes) && crc_field(f[7], l.crc)) {
            l.index = static_cast<std::int16_t>(index);
            l.slot = static_cast<int>(slot);
            l.bounced = f[3] == "1";
            l.number = static_cast<std::int16_t>(number);
            return l;
        }
    }
    // An unknown kind, a wrong number of fields or a field out of range ends here with crcFails
    // false, which journal_lines takes as damage and not as a page lost in a power failure.
    return DamagedLine{};
}

}  // namespace

void append_journal_line(std::string& text, const JournalLine& line) {
    // The CRC goes in front of the body once the body is there.
    const std::size_t start = text.size();
    // Eight places for the CRC's digits and the blank that stays behind them. text may already
    // hold earlier lines, so places are counted from start.
    text.append(9, ' ');
    std::visit([&text](const auto& l) { put_body(text, l); }, line);
    // Taken before the line feed is added, since the reader cuts that off before it checks the
    // CRC.
    const std::string crc = crc_text(crc32(std::string_view(text).substr(start + 9)));
    text.replace(start, 8, crc);
    text += '\n';
}

JournalLine decode_journal_line(std::string_view text) {
    // The length test comes first: eight digits, a blank and one character of body make 10, and
    // without them text[8] and substr(9) could reach past the end.
    const bool crcHolds = text.size() >= 10 && text[8] == ' ' && text.substr(0, 8) == crc_text(crc32(text.substr(9)));
    if (!crcHolds) return DamagedLine{true};
    return decode_fields(split_fields(text.substr(9)));
}

void append_hex(std::string& text, std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
}

// Takes lower case digits alone, as append_hex writes them: "7f" gives 7 * 16 + 15 = 127. On a bad
// digit the bytes before it are already overwritten, so the caller must drop them when this
// returns false.
bool from_hex(std::string_view text, std::span<std::uint8_t> bytes) {
    if (text.size() != bytes.size() * 2) return false;
    const auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = value(text[2 * i]), low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}
