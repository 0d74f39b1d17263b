// The pieces of an exported stored message that can be checked without a
// message base: the control lines, the filter that drops the board's own
// control lines, the closing lines, and the recipient line fix-up run on a
// file in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/transfer.h"
#include "temp_dir.h"

using namespace std::string_literals;

namespace {

// The node's and the gateway's address as the export leaves them: in
// settings and, copied there, in the header of the message it writes.
MsgHeader set_addresses(const FidoAddress& system, const FidoAddress& gate) {
    settings.systemAddress = system;
    settings.gateAddress = gate;
    MsgHeader header;
    header.origZone = system.zone;
    header.origNet = system.net;
    header.origNode = system.node;
    header.origPoint = system.point;
    header.destZone = gate.zone;
    header.destNet = gate.net;
    header.destNode = gate.node;
    header.destPoint = gate.point;
    return header;
}

}  // namespace

TEST(KludgeLines, EachLineOnlyUnderItsCondition) {
    struct Case {
        const char* what;
        FidoAddress system, gate;
        bool immediate;
        std::string expected;
    };
    const std::string msgid0 = "\x01MSGID: 1:234/5.0 65a0bc00\r\n";
    const Case cases[] = {
        {"same zone, no points", {1, 234, 5, 0}, {1, 234, 99, 0}, false, msgid0},
        {"immediate", {1, 234, 5, 0}, {1, 234, 99, 0}, true, msgid0 + "\x01" "FLAGS IMM, DIR\r\n"},
        {"system point", {1, 234, 5, 7}, {1, 234, 99, 0}, false,
         "\x01MSGID: 1:234/5.7 65a0bc00\r\n\x01" "FMPT 7\r\n"},
        {"gate point", {1, 234, 5, 0}, {1, 234, 99, 3}, false, msgid0 + "\x01TOPT 3\r\n"},
        {"other zone, points 0", {2, 234, 5, 0}, {1, 345, 99, 0}, false,
         "\x01MSGID: 2:234/5.0 65a0bc00\r\n\x01INTL 1:345/99.0 2:234/5.0\r\n"},
        {"everything", {2, 234, 5, 7}, {1, 345, 99, 3}, true,
         "\x01MSGID: 2:234/5.7 65a0bc00\r\n"
         "\x01" "FLAGS IMM, DIR\r\n"
         "\x01" "FMPT 7\r\n"
         "\x01TOPT 3\r\n"
         "\x01INTL 1:345/99.3 2:234/5.7\r\n"},
    };
    for (const Case& c : cases) {
        init_settings();
        const MsgHeader header = set_addresses(c.system, c.gate);
        settings.immediateFlag = c.immediate;
        EXPECT_EQ(kludge_lines(header, 5, 1'000'000'000), c.expected) << c.what;
    }
}

TEST(KludgeLines, SerialIsNumberPlusOneTimesClockInLow32Bits) {
    struct Case {
        std::int16_t number;
        std::int64_t t;
        const char* serial;
    };
    const Case cases[] = {
        {5, 1'000'000'000, "65a0bc00"},
        {0, 1, "00000001"},             // leading zeros kept
        {0, 1'700'000'000, "6553f100"},
        {32767, 1'000'000'000, "65000000"},
        {2, (std::int64_t{1} << 32) + 5, "0000000f"},  // a clock past 32 bits wraps
    };
    init_settings();
    const MsgHeader header = set_addresses({1, 234, 5, 0}, {1, 234, 99, 0});
    for (const Case& c : cases)
        EXPECT_EQ(kludge_lines(header, c.number, c.t), "\x01MSGID: 1:234/5.0 "s + c.serial + "\r\n")
            << c.number << " " << c.t;
}

TEST(KludgeLines, CharsetOfTheTextComesLast) {
    init_settings();
    settings.systemAddress = {1, 234, 5, 0};
    settings.immediateFlag = true;
    MsgHeader header;
    header.origZone = 1;
    header.origNet = 234;
    header.origNode = 5;
    header.destZone = 1;
    EXPECT_EQ(kludge_lines(header, 5, 1, "CHRS: UTF-8 2"),
              "\x01MSGID: 1:234/5.0 00000006\r\n\x01" "FLAGS IMM, DIR\r\n\x01" "CHRS: UTF-8 2\r\n");
    init_settings();
}

TEST(FilterControlLines, DropsEachControlLineWithItsCr) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"ab\x01" "cd\rxy\r", "abxy\r"},
        {"\x01PID: x\rHello\r", "Hello\r"},
        {"\x01\x01" "a\rb\r", "b\r"},  // a second 0x01 inside changes nothing
        {"\ra\r\r", "\ra\r\r"},       // CR outside a control line is text
        {"a\0b\r"s, "a\0b\r"s},        // zero bytes are text
        {"text\x01no end", "text"},     // a control line runs to the end of the text
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        filter_control_lines(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(FilterControlLines, KeepsTheFirstCharsetLine) {
    struct Case {
        std::string in, charset;
    };
    const Case cases[] = {
        {"\x01MSGID: 1\r\x01" "CHRS: UTF-8 2\rHi\r", "CHRS: UTF-8 2"},
        {"\x01" "CHARSET: LATIN-1\rHi\r", "CHARSET: LATIN-1"},
        {"\x01" "chrs: CP437 2\r\x01" "CHRS: UTF-8 2\r", "chrs: CP437 2"},  // the first only
        {"\x01" "CHRSX UTF-8\rHi\r", ""},
        {"Hi \x01" "CHRS: UTF-8 2", ""},  // never ended by its CR
        {"CHRS: UTF-8 2\r", ""},         // text, no control line
        // The line ends at its CR or at the next 0x01, whichever comes first.
        {"\x01" "CHRS: LATIN-1 2\x01" "MSGID: 1:2/3 abc\rHi\r", "CHRS: LATIN-1 2"},
        {"\x01" "CHRS: LATIN-1 2\x01" "MSGID: 1:2/3 abc", "CHRS: LATIN-1 2"},
        {"\x01PID: x\x01" "CHRS: UTF-8 2\rHi\r", ""},  // inside another control line
    };
    for (const Case& c : cases) {
        std::string text = c.in, charset;
        filter_control_lines(text, &charset);
        EXPECT_EQ(charset, c.charset) << c.in;
    }
}

TEST(SignatureLines, OriginLinesStandAboveTheTearLine) {
    init_settings();
    EXPECT_EQ(signature_lines(), "\r--- TALVORN 1.4\r");

    init_settings();
    handle_origin(" * Origin: A board (1:234/5)\n");
    handle_origin("\n");  // an empty origin line is still a line
    handle_origin("Third\n");
    EXPECT_EQ(signature_lines(), "\r * Origin: A board (1:234/5)\r\rThird\r\r--- TALVORN 1.4\r");
    init_settings();
}

// --- recipient line fix-up ------------------------------------------------

namespace {

class FixRecipientLine : public testing::Test {
protected:
    void SetUp() override { init_settings(); }

    // The text as the fix-up leaves it; found tells whether it had a "to:"
    // line, rewritten whether the text changed.
    static std::string fixed(std::string text, bool* found = nullptr, bool* rewritten = nullptr) {
        bool changed = false;
        const bool hasTo = fix_recipient_line(text, changed);
        if (found != nullptr) *found = hasTo;
        if (rewritten != nullptr) *rewritten = changed;
        return text;
    }
};

}  // namespace

TEST_F(FixRecipientLine, MovesAndNormalisesToLines) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    const std::string as(396, 'a'), bs(399, 'B'), cs(400, 'C');
    const Case cases[] = {
        {"already first", "To: a@b\rHi\r", "To: a@b\rHi\r"},
        {"two blanks kept", "To:  a@b\rHi\r", "To:  a@b\rHi\r"},
        {"first but not the form", "TO: a@b\rHi\r", "To: a@b\rHi\r"},
        {"no blank after to:", "Hi\rto:a@b\r", "To: a@b\rHi\r"},
        {"blanks of every kind before", "Hi\r\t\x0b\x0c to:\t a@b\r", "To: a@b\rHi\r"},
        {"shorter: stale bytes cut off", "  to:    a@b\rHi\r", "To: a@b\rHi\r"},
        {"zero bytes kept", "A\0B\rto: x\0y\r"s, "To: x\0y\rA\0B\r"s},
        {"lines at the 400 limit", "Hi\r" + bs + "\r" + cs + "\r" + cs + cs + "\rto: x\r",
         "To: x\rHi\r" + bs + "\r" + cs + "\r" + cs + cs + "\r"},
        // Pieces of other long lines are still lines of their own.
        {"to: after a 400-character piece", "Hi\r" + cs + "to: x\r", "To: x\rHi\r" + cs},
        // One with an address counts; one with blanks only stays where it is.
        {"an empty one above it", "To: \rHi\rto: a@b\r", "To: a@b\rTo: \rHi\r"},
    };
    for (const Case& c : cases) {
        bool found = false;
        EXPECT_EQ(fixed(c.in, &found), c.out) << c.what;
        EXPECT_TRUE(found) << c.what;
    }
}

// The gateway takes the first "To: " line: the "to:" lines keep the order in
// which they stand in the text.
TEST_F(FixRecipientLine, ToLinesKeepTheirOrder) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    const Case cases[] = {
        {"two, other lines between", "Hi\rto: one\rMid\rTO: two\rEnd\r", "To: one\rTo: two\rHi\rMid\rEnd\r"},
        {"two in a row", "Hi\rto: one\rto: two\rEnd\r", "To: one\rTo: two\rHi\rEnd\r"},
        {"three, other lines between", "A\rto: one\rB\r  To: two\rC\rtO:three\rD\r",
         "To: one\rTo: two\rTo: three\rA\rB\rC\rD\r"},
        {"three in a row", "A\rTo: one\rTo: two\rTo: three\r", "To: one\rTo: two\rTo: three\rA\r"},
        {"first on top, the others below", "To: one\rA\rto: two\rB\rTo: three\r",
         "To: one\rTo: two\rTo: three\rA\rB\r"},
        {"a salutation later on", "To: hanna@example.org\rDear all,\rTo: whom it may concern\r",
         "To: hanna@example.org\rTo: whom it may concern\rDear all,\r"},
    };
    for (const Case& c : cases) {
        bool found = false;
        EXPECT_EQ(fixed(c.in, &found), c.out) << c.what;
        EXPECT_TRUE(found) << c.what;
    }
}

// "to:" lines already at the top, in their form and order, leave the text
// as it is, and no rewrite is reported.
TEST_F(FixRecipientLine, ToLinesAlreadyOnTopAreLeft) {
    const std::string texts[] = {"To: one\rTo: two\rHi\r", "To: one\rTo:  two\rTo: three\rHi\rBye\r",
                                 "To: one\rTo: two", "To: " + std::string(600, 'a') + "\rTo: b\rHi\r"};
    for (const std::string& text : texts) {
        bool found = false, rewritten = true;
        EXPECT_EQ(fixed(text, &found, &rewritten), text) << text;
        EXPECT_TRUE(found) << text;
        EXPECT_FALSE(rewritten) << text;
    }
}

// A "to:" line longer than the 400-character limit moves whole, with one
// CR; other long lines come back byte for byte.
TEST_F(FixRecipientLine, LongToLinesMoveWhole) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    std::string list;  // about 1,000 characters of addresses
    for (int i = 1; list.size() < 990; ++i)
        list += (i > 1 ? ", recipient" : "recipient") + std::to_string(i) + "@example.org";
    const std::string a396(396, 'a'), a397(397, 'a'), q(450, 'q');
    const Case cases[] = {
        {"400 and its CR", "Hi\rto: " + a396 + "\rBye\r", "To: " + a396 + "\rHi\rBye\r"},
        {"401 and its CR", "Hi\rto: " + a397 + "\r", "To: " + a397 + "\rHi\r"},
        {"401 without a CR, at the end", "Hi\rTo: " + a397, "To: " + a397 + "\rHi\r"},
        {"401 in the form, already first", "TO: " + a397 + "\rHi\r", "To: " + a397 + "\rHi\r"},
        {"about 1,000 with a CR", "Hi\r  to:  " + list + "\rBye\r", "To: " + list + "\rHi\rBye\r"},
        {"about 1,000 without a CR, at the end", "Hi\rto: " + list, "To: " + list + "\rHi\r"},
        {"about 1,000, then another", "Hi\rTo: " + list + "\rto: last@x\r" + q + "\rEnd\r",
         "To: " + list + "\rTo: last@x\rHi\r" + q + "\rEnd\r"},
    };
    for (const Case& c : cases) {
        bool found = false;
        EXPECT_EQ(fixed(c.in, &found), c.out) << c.what;
        EXPECT_TRUE(found) << c.what;
    }
}

TEST_F(FixRecipientLine, LastLineWithoutCr) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    // Another line stays without its CR, wherever it ends up; a "to:" line
    // gets one, as a line of its own at the top.
    const Case cases[] = {
        {"left as it is", "To: a@b\rHi", "To: a@b\rHi"},
        {"stays last without one", "TO: a@b\rHi", "To: a@b\rHi"},
        {"a to: line gets one at the top", "Hi\rto: a@b", "To: a@b\rHi\r"},
        {"its only line", "to: a@b", "To: a@b\r"},
        {"zero bytes kept", "Hi\rto: x\rA\0B"s, "To: x\rHi\rA\0B"s},
    };
    for (const Case& c : cases) {
        bool found = false;
        EXPECT_EQ(fixed(c.in, &found), c.out) << c.what;
        EXPECT_TRUE(found) << c.what;
    }
    bool found = true;
    EXPECT_EQ(fixed("Hi\rno address", &found), "Hi\rno address");
    EXPECT_FALSE(found);
}

// A "to:" line with nothing but blanks behind the colon names no address:
// it is no "to:" line, so such a message is bounced.
TEST_F(FixRecipientLine, WithoutToLineLeavesTheText) {
    const std::string texts[] = {"Hi\rTom: x\rsay to: y\r", "", "\x01MSGID: 1:1/1.0 1\r\nTo- x\r",
                                 "Hi\rto:\r", "To: \rHi\r", "\x01MSGID: 1:1/1.0 1\r\nTO:\t \x0b\x0c\rHi\r",
                                 "Hi\r  to:   ", "To: " + std::string(500, ' ') + "\rHi\r"};
    for (const std::string& text : texts) {
        bool found = true;
        EXPECT_EQ(fixed(text, &found), text) << text;
        EXPECT_FALSE(found) << text;
    }
}
