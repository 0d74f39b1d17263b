// The lines of the record of work in flight: each kind back as it was
// written, and the lines a later run must take for damage.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "storedmsg/transfer/journal_lines.h"

namespace {

// The text of a line as the record holds it, its end of line included.
std::string encode_journal_line(const JournalLine& line) {
    std::string text;
    append_journal_line(text, line);
    return text;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    append_hex(text, bytes);
    return text;
}

// Since 7 shares no factor with 256, i * 7 + 3 gives no value twice within 256 places: 3, 10, 17,
// up to 255 at i = 36, then 6 at i = 37. A header byte that is dropped, swapped or moved by the
// hex coding therefore shows in the comparison.
MsgHdrBytes header_bytes() {
    MsgHdrBytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// The text of a line, its end of line left off, behind a CRC that holds.
std::string with_crc(std::string_view body) {
    // Eight hex digits and the terminating zero that snprintf writes. The width is fixed, so a CRC
    // such as 0x0000000f keeps its leading zeros; the cast to unsigned long is there because %lx
    // takes that type.
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08lx", static_cast<unsigned long>(crc32(body)));
    return std::string(digits) + " " + std::string(body);
}

// A line decoded from its own text, its end of line taken off.
JournalLine round_trip(const JournalLine& line) {
    const std::string text = encode_journal_line(line);
    // The decoder takes a line without its '\n', so the last character must be one before it is
    // cut off below. EXPECT is used because a gtest ASSERT can't stand in a function that returns
    // a value.
    EXPECT_EQ(text.back(), '\n');
    return decode_journal_line(std::string_view(text).substr(0, text.size() - 1));
}

}  // namespace

TEST(JournalLines, CrcIsThatOfZip) {
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    // The second argument is the CRC of the bytes that came before, so a text taken in two pieces
    // gives the same value as the whole.
    EXPECT_EQ(crc32("56789", crc32("1234")), 0xCBF43926u);
    // Eight bytes are taken at a time: every length and start against the
    // CRC reckoned bit by bit.
    const auto bitwise = [](std::string_view bytes) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (char c : bytes) {
            // Without the cast, a character of 0x80 or more would be sign-extended where char is
            // signed, and would flip the upper 24 bits of the CRC too.
            crc ^= static_cast<std::uint8_t>(c);
            // 0 - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the
            // polynomial is applied only for a set bit, without a branch.
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    std::string text;
    for (int i = 0; i < 300; ++i) text += static_cast<char>(i * 37 + 11);
    // Starts 0 to 8 cover each offset within an eight-byte step and the first one of the next
    // step. The lengths run from 0 to the end of the text, so tails of 0 to 7 bytes are met at
    // each start.
    for (std::size_t start = 0; start < 9; ++start)
        for (std::size_t length = 0; start + length <= text.size(); ++length) {
            const std::string_view piece = std::string_view(text).substr(start, length);
            ASSERT_EQ(crc32(piece), bitwise(piece)) << start << " " << length;
        }
}

TEST(JournalLines, HexBothWays) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa5ff");
    std::uint8_t back[4] = {};
    ASSERT_TRUE(from_hex("000fa5ff", back));
    EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
    // Four bytes need exactly eight digits; here there are seven. The next two have the right
    // length but hold capitals or a character that is no hex digit, so a byte has just one
    // accepted spelling.
    EXPECT_FALSE(from_hex("000fa5f", back));
    EXPECT_FALSE(from_hex("000FA5FF", back));
    EXPECT_FALSE(from_hex("000fa5fg", back));
}

TEST(JournalLines, BoardLineRoundTrip) {
    const std::string text = encode_journal_line(BoardLine{12, "/var/spool/gate folder/"});
    // The expected body is spelled out by hand. A round trip alone would still pass if the encoder
    // and decoder both swapped the same two fields.
    EXPECT_EQ(text, with_crc("board 12 /var/spool/gate folder/") + "\n");
    // The decoded line needs a name of its own: get_if returns a pointer into the variant, which
    // must live as long as the pointer is used.
    const JournalLine back = round_trip(BoardLine{12, "/var/spool/gate folder/"});
    const BoardLine* board = std::get_if<BoardLine>(&back);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->board, 12);
    EXPECT_EQ(board->folder, "/var/spool/gate folder/");
}

TEST(JournalLines, TossOpenRoundTrip) {
    TossOpen open;
    // 4294967296 is 2^32, which would come back as 0 if a length were held in 32 bits anywhere on
    // the way.
    open.before = {1234, 0, 4294967296, 77, {}};
    open.before.info[0] = 0xab;
    open.before.info[msgInfoSize - 1] = 0x01;
    const std::string text = encode_journal_line(open);
    // Two digits stand for each byte of the counters record: "ab" for the first, zeros for the
    // msgInfoSize - 2 bytes between, "01" for the last. Bytes lost at either end would show.
    EXPECT_EQ(text, with_crc("toss-open 1234 0 4294967296 77 ab" + std::string(2 * (msgInfoSize - 2), '0') + "01") +
                        "\n");
    const JournalLine back = round_trip(open);
    const TossOpen* got = std::get_if<TossOpen>(&back);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->before.idxLength, 1234);
    EXPECT_EQ(got->before.toIdxLength, 0);
    EXPECT_EQ(got->before.hdrLength, 4294967296);
    EXPECT_EQ(got->before.txtLength, 77);
    EXPECT_EQ(got->before.info, open.before.info);
}

TEST(JournalLines, TossRoundTrip) {
    // Index and size are the largest accepted ones: DamagedLines has 32768 and 33554433 refused.
    // The CRC begins with a zero digit that must be kept, and the name holds two blanks in a row
    // that must not be merged.
    const TossLine toss{32767, 33554432, 0x0badf00d, header_bytes(), "name with  blanks.MSG"};
    const std::string text = encode_journal_line(toss);
    EXPECT_EQ(text, with_crc("toss 32767 33554432 0badf00d " + to_hex(header_bytes()) + " name with  blanks.MSG") +
                        "\n");
    const JournalLine back = round_trip(toss);
    const TossLine* got = std::get_if<TossLine>(&back);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->index, toss.index);
    EXPECT_EQ(got->size, toss.size);
    EXPECT_EQ(got->crc, toss.crc);
    EXPECT_EQ(got->header, toss.header);
    EXPECT_EQ(got->name, toss.name);
}

TEST(JournalLines, TossDoneRoundTrip) {
    EXPECT_EQ(encode_journal_line(TossDone{64}), with_crc("toss-done 64") + "\n");
    const JournalLine back = round_trip(TossDone{64});
    ASSERT_TRUE(std::holds_alternative<TossDone>(back));
    EXPECT_EQ(std::get<TossDone>(back).count, 64);
}

TEST(JournalLines, ExportRoundTrip) {
    // Index and slot are at their upper bounds here, number and size at their lower ones; the
    // second line below turns this round, with a size of 33554432 and a CRC of 0 that still takes
    // eight digits.
    const ExportLine sent{32767, 63, true, header_bytes(), 1, 0, 0xffffffffu};
    EXPECT_EQ(encode_journal_line(sent),
              with_crc("export 32767 63 1 " + to_hex(header_bytes()) + " 1 0 ffffffff") + "\n");
    const JournalLine back = round_trip(sent);
    const ExportLine* got = std::get_if<ExportLine>(&back);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->index, 32767);
    EXPECT_EQ(got->slot, 63);
    EXPECT_TRUE(got->bounced);
    EXPECT_EQ(got->header, sent.header);
    EXPECT_EQ(got->number, 1);
    EXPECT_EQ(got->size, 0);
    EXPECT_EQ(got->crc, 0xffffffffu);
    const JournalLine kept = round_trip(ExportLine{0, 0, false, header_bytes(), 32767, 33554432, 0});
    ASSERT_TRUE(std::holds_alternative<ExportLine>(kept));
    EXPECT_FALSE(std::get<ExportLine>(kept).bounced);
    EXPECT_EQ(std::get<ExportLine>(kept).number, 32767);
    EXPECT_EQ(std::get<ExportLine>(kept).size, 33554432);
}

TEST(JournalLines, DamagedLines) {
    const std::string hdr = to_hex(header_bytes());
    const std::string info(2 * msgInfoSize, '0');
    struct Case {
        std::string text;
        // True when the text doesn't agree with its CRC or has none in the right form; false when
        // the CRC holds but the body can't be read. Bodies of the second kind go through with_crc,
        // so that the fault in the field is what gets them refused.
        bool crcFails;
    };
    // "00000000 " counts as a failed CRC although the CRC of an empty body is 0, while a body of
    // one blank counts as an unknown kind. Most range cases lie one step past a bound: board 201,
    // count 65, slot 64.
    const Case cases[] = {
        // The CRC fails, or there is none.
        {"00000000 toss-done 1", true},
        {with_crc("toss-done 1").substr(1), true},
        {with_crc("toss-done 1") + "0", true},
        {"", true},
        {"00000000 ", true},
        {std::string(20, '\0'), true},
        {with_crc("toss-done 1").substr(0, 8) + "-toss-done 1", true},
        // An unknown kind, or none.
        {with_crc("tossed 1"), false},
        {with_crc(" "), false},
        // Wrong field counts.
        {with_crc("board 1"), false},
        {with_crc("toss-open 0 0 0 " + info), false},
        {with_crc("toss-open 0 0 0 0 " + info + " 0"), false},
        {with_crc("toss 0 0 00000000 " + hdr), false},
        {with_crc("toss 0 0 00000000 " + hdr + "  x.MSG"), false},
        {with_crc("toss-done"), false},
        {with_crc("toss-done 1 2"), false},
        {with_crc("export 0 0 0 " + hdr + " 1 0"), false},
        {with_crc("export 0 0 0 " + hdr + " 1 0 00000000 0"), false},
        // Numbers out of their range, or no numbers.
        {with_crc("board 0 /gate/"), false},
        {with_crc("board 201 /gate/"), false},
        {with_crc("toss-open 4294967297 0 0 0 " + info), false},
        {with_crc("toss-open 0 -1 0 0 " + info), false},
        {with_crc("toss-open 0 0 0 1234567890123456789 " + info), false},
        {with_crc("toss 32768 0 00000000 " + hdr + " x.MSG"), false},
        {with_crc("toss 0 33554433 00000000 " + hdr + " x.MSG"), false},
        {with_crc("toss 0 +1 00000000 " + hdr + " x.MSG"), false},
        {with_crc("toss-done 65"), false},
        {with_crc("toss-done "), false},
        {with_crc("export 32768 0 0 " + hdr + " 1 0 00000000"), false},
        {with_crc("export 0 64 0 " + hdr + " 1 0 00000000"), false},
        {with_crc("export 0 0 2 " + hdr + " 1 0 00000000"), false},
        {with_crc("export 0 0 0 " + hdr + " 0 0 00000000"), false},
        {with_crc("export 0 0 0 " + hdr + " 32768 0 00000000"), false},
        {with_crc("export 0 0 0 " + hdr + " 1 33554433 00000000"), false},
        // Hex of the wrong length or with other digits.
        {with_crc("toss-open 0 0 0 0 " + info.substr(1)), false},
        {with_crc("toss-open 0 0 0 0 A" + info.substr(1)), false},
        {with_crc("toss 0 0 0000000 " + hdr + " x.MSG"), false},
        {with_crc("toss 0 0 0000000g " + hdr + " x.MSG"), false},
        {with_crc("toss 0 0 00000000 " + hdr + "00 x.MSG"), false},
        {with_crc("export 0 0 0 " + hdr.substr(2) + " 1 0 00000000"), false},
        {with_crc("export 0 0 0 " + hdr + " 1 0 0000000G"), false},
    };
    for (const Case& c : cases) {
        const JournalLine line = decode_journal_line(c.text);
        const DamagedLine* damaged = std::get_if<DamagedLine>(&line);
        // ASSERT, since the next line reads through the pointer, which is null when a line was
        // decoded as some whole kind.
        ASSERT_NE(damaged, nullptr) << c.text;
        EXPECT_EQ(damaged->crcFails, c.crcFails) << c.text;
    }
}

// The counterpart of DamagedLines: board 200 is whole where 201 is damage, and a count of 0 or a
// name of one character is enough.
TEST(JournalLines, FieldsAtTheirBoundsAreWhole) {
    const std::string hdr = to_hex(header_bytes());
    EXPECT_TRUE(std::holds_alternative<BoardLine>(decode_journal_line(with_crc("board 200 /gate/"))));
    EXPECT_TRUE(std::holds_alternative<TossDone>(decode_journal_line(with_crc("toss-done 0"))));
    EXPECT_TRUE(std::holds_alternative<TossLine>(decode_journal_line(with_crc("toss 0 0 00000000 " + hdr + " x"))));
    // A name of one blank-ended piece keeps its pieces, as they were parted.
    const JournalLine named = decode_journal_line(with_crc("toss 0 0 00000000 " + hdr + " a  b"));
    ASSERT_TRUE(std::holds_alternative<TossLine>(named));
    // One blank parts the header from the name, and the blanks after the name's first character
    // belong to it. A second blank ahead of the name is damage, as DamagedLines shows with "
    // x.MSG".
    EXPECT_EQ(std::get<TossLine>(named).name, "a  b");
}
