// The stored message header, the numbering of the gateway folder and the
// date conversions between stored messages and the message base.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "storedmsg/storedmsg.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// A folder of its own for one test or one case, made by the constructor and removed with its
// contents by the destructor. Keep it as a local and don't copy it: the end of a copy's life would
// delete the folder the original still uses.
struct TempDir {
    std::string dir;
    TempDir() {
        dir = make_temp_dir("talvorn-storedmsg-");
    }
    ~TempDir() { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void write(const std::string& name, const Bytes& bytes) const {
        // Binary mode keeps a 0x0A byte from becoming CR LF on hosts that translate text files.
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

// Builds a fixed-width header field from text. The size of the string counts, not a zero byte in
// it, so cases can place zero bytes in the middle of a field.
template <std::size_t N>
std::array<char, N> field(const std::string& text) {
    std::array<char, N> f{};
    // The smaller of both sizes bounds the copy: longer text is cut at N with no NUL behind it,
    // shorter text leaves the zeros from the initialisation. "23 Nov 91  09:15:42" has 19
    // characters, so field<20> ends in one zero byte.
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), N)), f.begin());
    return f;
}

// Keeps all N bytes, zeros included, so a comparison also sees padding and leftovers that
// field_text would stop short of.
template <std::size_t N>
std::string text_of(const std::array<char, N>& f) {
    return std::string(f.begin(), f.end());
}

// A header image written by hand from the layout: bytes behind the NUL of
// a name kept, a subject of 72 characters and no NUL, high bits in words.
MsgHeaderBytes golden_header_bytes() {
    MsgHeaderBytes b{};
    // The count of 5 takes in the literal's own NUL, which ends the name at byte 4.
    const std::string from = std::string("uucp", 5);
    std::copy(from.begin(), from.end(), b.begin());
    // Bytes 5 to 35 become 0xA5 to 0xC3, a different value at each place, so a shifted or cleared
    // tail shows up.
    for (std::size_t i = 5; i < 36; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::string to = "J\xF6rg M\xFCller";
    std::copy(to.begin(), to.end(), b.begin() + 36);
    // The name fills bytes 36 to 46. Byte 47 stays zero as its end, and the filler starts at 48.
    for (std::size_t i = 36 + 11 + 1; i < 72; ++i) b[i] = 0x55;
    for (std::size_t i = 0; i < 72; ++i) b[72 + i] = static_cast<std::uint8_t>('a' + i % 26);
    // Replaces the last letter of the subject, so its final byte has the high bit set and can't be
    // taken for the start of the date at 144.
    b[143] = 0xFF;
    const std::string date = "23 Nov 91  09:15:42";
    std::copy(date.begin(), date.end(), b.begin() + 144);
    // Thirteen words, low byte first: 0x34, 0x12 is 0x1234 = 4660, and 0x00, 0x80 is 0x8000, which
    // is -32768 as a signed word. They fill bytes 164 to 189, the end of the 190-byte header.
    const std::uint8_t words[26] = {
        0xFF, 0xFF,  // 164 timesRead  -1
        0x00, 0x80,  // 166 destNode   -32768
        0x34, 0x12,  // 168 origNode   4660
        0xFE, 0xFF,  // 170 cost       -2
        0xFF, 0x7F,  // 172 origNet    32767
        0x00, 0xFF,  // 174 destNet    -256
        0x02, 0x01,  // 176 destZone   258
        0xFE, 0xFF,  // 178 origZone   -2
        0xFF, 0x00,  // 180 destPoint  255
        0x80, 0x01,  // 182 origPoint  384
        0x01, 0x80,  // 184 replyTo    -32767
        0xFF, 0xFE,  // 186 attribute  0xFEFF
        0x01, 0x01,  // 188 nextReply  257
    };
    std::copy(std::begin(words), std::end(words), b.begin() + 164);
    return b;
}

// Decoding and encoding are each checked against the hand-written bytes, then chained. A round
// trip alone would pass if both swapped the same two words.
TEST(MsgHeader, CodecMatchesHandWrittenBytes) {
    const MsgHeaderBytes bytes = golden_header_bytes();
    const MsgHeader h = decode_msg_header(bytes);
    EXPECT_EQ(field_text(h.fromUserName), "uucp");
    // The cast is needed where plain char is signed: there 0xC3 would compare as -61 and not as
    // 195.
    EXPECT_EQ(static_cast<std::uint8_t>(h.fromUserName[35]), 0xA0 + 35);
    EXPECT_EQ(field_text(h.toUserName), "J\xF6rg M\xFCller");
    // With no NUL in the subject, the field's width has to end the text; reading on would run into
    // the date.
    EXPECT_EQ(field_text(h.subject).size(), 72u);
    EXPECT_EQ(static_cast<std::uint8_t>(h.subject[71]), 0xFF);
    EXPECT_EQ(field_text(h.dateTime), "23 Nov 91  09:15:42");
    EXPECT_EQ(h.timesRead, -1);
    EXPECT_EQ(h.destNode, -32768);
    EXPECT_EQ(h.origNode, 4660);
    EXPECT_EQ(h.cost, -2);
    EXPECT_EQ(h.origNet, 32767);
    EXPECT_EQ(h.destNet, -256);
    EXPECT_EQ(h.destZone, 258);
    EXPECT_EQ(h.origZone, -2);
    EXPECT_EQ(h.destPoint, 255);
    EXPECT_EQ(h.origPoint, 384);
    EXPECT_EQ(h.replyTo, -32767);
    // Taken as a signed word, the bytes 0xFF, 0xFE would give -257 and fail here.
    EXPECT_EQ(h.attribute, 0xFEFF);
    EXPECT_EQ(h.nextReply, 257);

    MsgHeader in;
    // The names and the subject come from the image byte by byte, because the bytes behind each
    // NUL must match too when the result is compared.
    for (std::size_t i = 0; i < 36; ++i) in.fromUserName[i] = static_cast<char>(bytes[i]);
    for (std::size_t i = 0; i < 36; ++i) in.toUserName[i] = static_cast<char>(bytes[36 + i]);
    for (std::size_t i = 0; i < 72; ++i) in.subject[i] = static_cast<char>(bytes[72 + i]);
    in.dateTime = field<20>("23 Nov 91  09:15:42");
    in.timesRead = -1;
    in.destNode = -32768;
    in.origNode = 4660;
    in.cost = -2;
    in.origNet = 32767;
    in.destNet = -256;
    in.destZone = 258;
    in.origZone = -2;
    in.destPoint = 255;
    in.origPoint = 384;
    in.replyTo = -32767;
    in.attribute = 0xFEFF;
    in.nextReply = 257;
    const MsgHeaderBytes out = encode_msg_header(in);
    EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(bytes.begin(), bytes.end()));
    const MsgHeaderBytes again = encode_msg_header(h);
    EXPECT_EQ(Bytes(again.begin(), again.end()), Bytes(bytes.begin(), bytes.end()));
}

TEST(FindLastMsgNumber, HighestNumberAmongTheMsgNames) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        std::int16_t expected;
    };
    const Case cases[] = {
        {{"1.MSG", "17.MSG", "5.MSG"}, {}, 17},
        {{}, {}, 0},
        {{"0012.MSG"}, {}, 12},
        {{"3.MSG", "ABC.MSG", "-5.MSG"}, {}, 3},
        {{"-5.MSG", "ABC.MSG"}, {}, 0},
        {{"2.MSG"}, {"40.MSG"}, 40},  // a folder whose name matches counts
        {{"7.msg"}, {}, 7},           // any case of the extension
        {{"3.Msg", " 8.MSG", "+9.MSG"}, {}, 9},  // read as atoi reads
        {{"2.MSG", "99.TXT", "98.MSG.BAK", "97"}, {"96"}, 2},
    };
    for (const Case& c : cases) {
        // A new folder for each case, otherwise the 40 of one case would still be the highest
        // number in the next.
        TempDir dir;
        for (const std::string& name : c.files) dir.write(name, Bytes(190, 0));
        for (const std::string& name : c.dirs) fs::create_directory(dir.path(name));
        std::string path = dir.dir + "/";
        EXPECT_EQ(find_last_msg_number(path), c.expected) << c.files.size() << " " << c.expected;
        EXPECT_EQ(path, dir.dir + "/");  // the caller's separator is kept
    }
}

// The toss takes mail in the order it was numbered, repeatably.
TEST(FindLastMsgNumber, ListsTheMessagesByLeadingNumberThenName) {
    TempDir dir;
    std::vector<std::string> names{"10.MSG", "9.MSG", "12.MSG", "0012.MSG", "-5.MSG", "ABC.MSG", "2.MSG", "+3.MSG",
                                   " 4.MSG", "100.msg", "1.MSG"};
    for (const std::string& name : names) dir.write(name, Bytes(190, 0));
    std::string path = dir.dir + "/";
    // Called for its effect on the list: gateway_messages() takes no folder and is read after this
    // scan.
    find_last_msg_number(path);
    std::vector<std::string> found;
    for (const platform::DirEntry& e : gateway_messages()) found.push_back(e.name);
    // Order by number, not by text: 9 stands before 10. ABC.MSG reads as 0 and so falls between -5
    // and 1. 0012.MSG and 12.MSG are both 12, and the name decides, '0' sorting before '1'.
    EXPECT_EQ(found, (std::vector<std::string>{"-5.MSG", "ABC.MSG", "1.MSG", "2.MSG", "+3.MSG", " 4.MSG", "9.MSG",
                                               "10.MSG", "0012.MSG", "12.MSG", "100.msg"}));
}

TEST(FindLastMsgNumber, CountsAFileItCannotRead) {
    TempDir dir;
    dir.write("2.MSG", Bytes(190, 0));
    dir.write("40.MSG", Bytes(190, 0));
    // Stops the test if the mode can't be changed, since a readable file would prove nothing. The
    // number has to come from the name, without opening the file.
    ASSERT_EQ(chmod(dir.path("40.MSG").c_str(), 0), 0);
    std::string path = dir.dir + "/";
    EXPECT_EQ(find_last_msg_number(path), 40);
    fs::permissions(dir.path("40.MSG"), fs::perms::owner_read | fs::perms::owner_write);
}

// The hundred years hold each two-digit year once: 80 to 99 stand for 1980 to 1999, and 0 to 79
// for 2000 to 2079.
TEST(DayOfWeek, AgreesWithTheCivilCalendarFrom1980To2079) {
    using namespace std::chrono;
    const sys_days first = year{1980} / January / 1;
    const sys_days last = year{2079} / December / 31;
    for (sys_days d = first; d <= last; d += days{1}) {
        const year_month_day ymd{d};
        const int y = static_cast<int>(ymd.year());
        const auto day = static_cast<std::int16_t>(static_cast<unsigned>(ymd.day()));
        const auto month = static_cast<std::int16_t>(static_cast<unsigned>(ymd.month()));
        const auto twoDigit = static_cast<std::int16_t>(y % 100);
        // c_encoding counts from Sunday = 0 to Saturday = 6, the numbering day_of_week has to
        // follow. ASSERT ends the test at the first wrong day; a broken formula could otherwise
        // report thousands of the 36525 days.
        ASSERT_EQ(day_of_week(day, month, twoDigit), static_cast<int>(weekday{d}.c_encoding()))
            << y << "-" << month << "-" << day;
    }
}

TEST(DayOfWeek, StaysInRangeForMonthsOutsideTheYear) {
    using S = std::int16_t;
    // Years 79 and 80 lie on both sides of the century change. The range matters to post_to_date,
    // which is expected to write a weekday name even for month 99.
    for (S month : {S{-9}, S{-1}, S{0}, S{13}, S{99}})
        for (S day : {S{-9}, S{0}, S{1}, S{31}, S{99}})
            for (S year : {S{-9}, S{0}, S{79}, S{80}, S{99}}) {
                const int w = day_of_week(day, month, year);
                EXPECT_TRUE(w >= 0 && w <= 6) << day << " " << month << " " << year << " gives " << w;
            }
}

// The first three characters decide, in exact case: "Decimal" is December, while "nov" and the too
// short "No" are unknown.
TEST(MonthNumber, CaseCountsAndAnUnknownNameIsJanuary) {
    struct Case {
        const char* text;
        int month;
        // An unknown name gives 1 just as "Jan" does, so the warning is what tells the two apart.
        bool warns;
    };
    const Case cases[] = {
        {"Jan", 1, false}, {"Feb", 2, false}, {"Mar", 3, false}, {"Apr", 4, false},
        {"May", 5, false}, {"Jun", 6, false}, {"Jul", 7, false}, {"Aug", 8, false},
        {"Sep", 9, false}, {"Oct", 10, false}, {"Nov 91  09:15:42", 11, false}, {"Decimal", 12, false},
        {"NOV 91", 1, true}, {"nov", 1, true}, {"No", 1, true}, {"", 1, true}, {"xDec", 1, true},
    };
    for (const Case& c : cases) {
        // Google Test allows one capture of stdout at a time, so each must be fetched before the
        // next round begins.
        testing::internal::CaptureStdout();
        const int month = month_number(c.text);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(month, c.month) << c.text;
        EXPECT_EQ(out, c.warns ? "Warning: Unable to determine what month this is: " + std::string(c.text) + "\n"
                               : std::string())
            << c.text;
    }
}

// In the plain form the day is at 0, the month at 3, the year at 7 and the time at 11. Behind a
// weekday name and a blank, the first three move by 4 and the time by 3: in "Mon  1 Jan 86 02:34"
// they stand at 4, 7, 11 and 14.
TEST(DateToPost, TakesTheFieldsAtTheirPositions) {
    struct Case {
        std::string dateTime;  // the 20 bytes, zero-filled
        std::string postDate, postTime, warning;
    };
    const Case cases[] = {
        {"23 Nov 91  09:15:42", "11-23-91", "09:15", ""},
        {"01 Jan 00  00:00:00", "01-01-00", "00:00", ""},
        {"23 NOV 91  09:15:42", "01-23-91", "09:15",
         "Warning: Unable to determine what month this is: NOV 91  09:15:42\n"},
        {"23 Nov 1991 09:15:4", "11-23-19", " 09:1", ""},  // four-digit year: 11-23-1991 cut to 8
        {"-5 Nov 91  09:15:42", "11--5-91", "09:15", ""},
        {"xx Dec 91  23:59", "12-00-91", "23:59", ""},
        // text ending before position 11: the bytes held there up to a zero byte
        {std::string("23 Nov 91\0\0AB\0CD\0\0\0\0", 20), "11-23-91", std::string("AB\0\0\0", 5), ""},
        {std::string("23 Nov 91", 9), "11-23-91", std::string(5, '\0'), ""},
        // each part is read at its position, also behind an early zero byte
        {std::string("2\0\0Nov 91  09:15:42", 19), "11-02-91", "09:15", ""},
        // weekday first, the day padded with a blank or a zero, no seconds
        {"Mon  1 Jan 86 02:34", "01-01-86", "02:34", ""},
        {"Sat 23 Nov 91 09:15", "11-23-91", "09:15", ""},
        {"Thu  7 Mar 96", "03-07-96", std::string(5, '\0'), ""},
        {"Wed  5 NOV 03 12:00", "01-05-03", "12:00", "Warning: Unable to determine what month this is: NOV 03 12:00\n"},
        // only a weekday name of the table and a blank make that form
        {"mon  1 Jan 86 02:34", "01-00-00", "86 02",
         "Warning: Unable to determine what month this is:   1 Jan 86 02:34\n"},
        {"Mon,  1 Jan 86 02:34", "01-00-00", " 86 0",
         "Warning: Unable to determine what month this is: ,  1 Jan 86 02:34\n"},
        {std::string("Mon\0 1 Jan 86 02:34", 19), "01-00-00", "86 02",
         "Warning: Unable to determine what month this is: \n"},
    };
    for (const Case& c : cases) {
        PString<8> postDate;
        PString<5> postTime;
        // Lengths and characters start with values no case expects, so a byte that date_to_post
        // leaves unwritten fails the comparison.
        postDate.length = 0xEE;
        postDate.chars.fill('?');
        postTime.length = 0xEE;
        postTime.chars.fill('?');
        testing::internal::CaptureStdout();
        date_to_post(field<20>(c.dateTime), postDate, postTime);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.warning) << c.dateTime;
        EXPECT_EQ(postDate.length, 8) << c.dateTime;
        EXPECT_EQ(text_of(postDate.chars), c.postDate) << c.dateTime;
        // The length is 5 even when the field held no time and the characters are five zero bytes.
        EXPECT_EQ(postTime.length, 5) << c.dateTime;
        EXPECT_EQ(text_of(postTime.chars), c.postTime) << c.dateTime;
    }
}

TEST(PostToDate, WritesWeekdayDayMonthYearAndTime) {
    struct Case {
        const char* postDate;  // 8 characters
        const char* postTime;  // 5 characters
        std::string dateTime;  // all 20 bytes
    };
    // A full text has 19 characters and one zero byte. Without a month name it has 16, and four
    // zeros must fill the rest. The explicit count of 20 keeps those zeros in the expected string.
    const Case cases[] = {
        {"11-23-91", "09:15", std::string("Sat 23 Nov 91 09:15\0", 20)},
        {"01-01-80", "00:00", std::string("Tue 01 Jan 80 00:00\0", 20)},
        {"12-31-79", "23:59", std::string("Sun 31 Dec 79 23:59\0", 20)},  // 2079
        {"01-01-00", "12:00", std::string("Sat 01 Jan 00 12:00\0", 20)},
        {"02-29-00", "12:00", std::string("Tue 29 Feb 00 12:00\0", 20)},
        {"11--9--9", "09:15", std::string("Tue -9 Nov -9 09:15\0", 20)},  // the widest numbers
        // no month of that number: no month name; the weekday still in range
        {"00-23-91", "09:15", std::string("Sun 23  91 09:15\0\0\0\0", 20)},
        {"13-23-91", "09:15", std::string("Thu 23  91 09:15\0\0\0\0", 20)},
        {"99-23-91", "09:15", std::string("Thu 23  91 09:15\0\0\0\0", 20)},
        {"-1-23-91", "09:15", std::string("Fri 23  91 09:15\0\0\0\0", 20)},
    };
    for (const Case& c : cases) {
        PString<8> postDate;
        PString<5> postTime;
        // Exactly 8 characters go in, without the literal's NUL, as the text in a PString has no
        // terminator.
        std::copy(c.postDate, c.postDate + 8, postDate.chars.begin());
        std::copy(c.postTime, c.postTime + 5, postTime.chars.begin());
        postDate.length = 0;  // the length bytes are not looked at
        postTime.length = 0xFF;
        for (char junk : {'\xAA', '\0'}) {  // the same bytes whatever the field held before
            std::array<char, 20> dateTime;
            dateTime.fill(junk);
            testing::internal::CaptureStdout();
            post_to_date(postDate, postTime, dateTime);
            // A month number outside the year passes silently here, unlike an unknown month name
            // in date_to_post.
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.postDate;
            EXPECT_EQ(text_of(dateTime), c.dateTime) << c.postDate;
        }
    }
}

}  // namespace
