// The message base records, their byte images and the positioned access to
// the open base files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// A message base folder in a fresh temporary directory; settings.raDir
// points at it. Files opened by the base are closed when the test ends.
struct BaseDir {
    // Held without a trailing slash: path() and the expected death messages put their own "/"
    // between the folder and a file name.
    std::string dir;

    BaseDir() {
        dir = make_temp_dir("talvorn-msgbase-");
        init_settings();
        // Set after init_settings() so that resetting the settings cannot undo it. Here the folder
        // carries its trailing slash.
        settings.raDir = dir + "/";
    }
    ~BaseDir() {
        // The handles are globals that outlive a test, so one left open would carry over into the
        // next BaseDir. The list holds their addresses, so close_file works on the global itself.
        // A null handle was not opened or is closed already, as when a test closes one early to
        // look at the file.
        for (platform::File** f : {&infoFile, &idxFile, &toIdxFile, &hdrFile, &txtFile})
            if (*f != nullptr) platform::close_file(*f);
        fs::remove_all(dir);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Opening for output truncates, so a test can call this again to replace a file that
    // empty_base() made. An empty vector leaves a file of length 0.
    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A file of size bytes, zero everywhere but at the given offset.
    void write_sparse(const std::string& name, std::uintmax_t size, std::uintmax_t at = 0,
                      const Bytes& bytes = {}) const {
        // The file has to exist first: neither resize_file nor a stream opened with in and out
        // creates one.
        write(name, {});
        fs::resize_file(path(name), size);
        // Opening with in as well as out keeps the contents; out alone would cut the file back to
        // length 0 and undo the resize. With the default arguments nothing is written, and the
        // file stays all zero.
        std::fstream out(path(name), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(at));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Reads through a stream of its own, not the base's handle, so tests close that handle first.
    // A file that cannot be opened gives an empty vector.
    Bytes read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // MSGINFO.BBS of zero counts and four empty files: a valid empty base.
    void empty_base() const {
        // The 406 bytes are three counters and 200 board counts, two bytes each: 6 + 400. This
        // file needs its full length even in an empty base, while the other four may have length
        // 0.
        write("MSGINFO.BBS", Bytes(msgInfoSize, 0));
        for (const char* name : {"MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS", "MSGTXT.BBS"}) write(name, {});
    }
};

// Death tests match on stderr only; the program prints on stdout.
void stdout_to_stderr() { dup2(STDERR_FILENO, STDOUT_FILENO); }


// Turns a record image of any size into a vector, so that it can be compared with, or written as,
// the bytes of a file.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// One MSGHDR.BBS image, every byte written by hand from the record layout.
// Words carry their high bit where that shows sign handling; the PStrings
// hold bytes behind their length that are no text.
MsgHdrBytes golden_hdr_bytes() {
    MsgHdrBytes b{};
    // Words lie low byte first: 0x01, 0x80 is 0x8001, or 32769, which reads as -32767 in a signed
    // field. startBlock and numBlocks are unsigned, so 0x8000 stays 32768 there.
    const std::uint8_t head[27] = {
        0x01, 0x80,  //  0 msgNum      -32767
        0xFF, 0xFF,  //  2 prevReply   -1
        0xFE, 0x7F,  //  4 nextReply   32766
        0x02, 0x01,  //  6 timesRead   258
        0xFE, 0xFF,  //  8 startBlock  65534
        0x00, 0x80,  // 10 numBlocks   32768
        0xD4, 0xFE,  // 12 destNet     -300
        0x90, 0x01,  // 14 destNode    400
        0x50, 0xC3,  // 16 origNet     -15536
        0xFF, 0x00,  // 18 origNode    255
        0xFE,        // 20 destZone    254
        0x81,        // 21 origZone    129
        0xFE, 0xFF,  // 22 cost        -2
        0xA8,        // 24 msgAttr
        0xFF,        // 25 netAttr
        0xC8,        // 26 board       200
    };
    std::copy(std::begin(head), std::end(head), b.begin());
    // The literal is split because a hex escape takes every hex digit that follows; written in one
    // piece, the 09 of the time would become part of the escape.
    const std::string time = "\x05" "09:15";
    const std::string date = "\x08" "11-23-91";
    std::copy(time.begin(), time.end(), b.begin() + 27);
    std::copy(date.begin(), date.end(), b.begin() + 33);
    // Each string field is a length byte and then its full capacity. whoTo covers bytes 42 to 77,
    // so its 35 characters start at byte 43 and the junk runs up to the last of them.
    b[42] = 3;  // whoTo "Bo\xF6", then 32 bytes of junk
    b[43] = 'B';
    b[44] = 'o';
    b[45] = 0xF6;
    for (std::size_t i = 46; i < 78; ++i) b[i] = 0xEE;
    b[78] = 35;  // whoFrom: all 35 characters count
    for (std::size_t i = 0; i < 35; ++i) b[79 + i] = static_cast<std::uint8_t>('A' + i);
    // 0xC0 is 192. The 72 characters fill bytes 115 to 186, which ends the record at 187 bytes.
    b[114] = 0xC0;  // subject: a length byte beyond the capacity of 72
    for (std::size_t i = 0; i < 72; ++i) b[115 + i] = static_cast<std::uint8_t>(0x80 + i);
    return b;
}

TEST(MsgInfoRecord, CodecMatchesHandWrittenBytes) {
    MsgInfoBytes bytes{};
    const std::uint8_t head[6] = {0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80};  // -2, 4660, -32768
    std::copy(std::begin(head), std::end(head), bytes.begin());
    MsgInfoRecord expected;
    expected.lowMsgNum = -2;
    expected.highMsgNum = 4660;
    expected.totalMsgs = -32768;
    // Board i + 1 has its count at bytes 6 + 2i and 7 + 2i, low byte first. The low byte is i
    // itself, so no two counts are equal and a shifted or swapped index shows up.
    for (std::size_t i = 0; i < 200; ++i) {
        const std::size_t high = 0x80 | (i % 128);  // every count negative, each one different
        bytes[6 + 2 * i] = static_cast<std::uint8_t>(i);
        bytes[7 + 2 * i] = static_cast<std::uint8_t>(high);
        // The value goes through 16 unsigned bits before it becomes signed: for i = 4 the high
        // byte is 0x84, giving 0x8404, or 33796, which is stored as -31740.
        expected.boardMsgs[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | i));
    }

    const MsgInfoRecord r = decode_msg_info(bytes);
    EXPECT_EQ(r.lowMsgNum, -2);
    EXPECT_EQ(r.highMsgNum, 4660);
    EXPECT_EQ(r.totalMsgs, -32768);
    EXPECT_EQ(r.boardMsgs, expected.boardMsgs);
    EXPECT_EQ(r.boardMsgs[4], static_cast<std::int16_t>(0x8404));  // board 5 at bytes 14..15
    // Encodes the record filled in by hand, not the decoded one, so that the same mistake in both
    // directions cannot cancel out.
    EXPECT_EQ(bytes_of(encode_msg_info(expected)), bytes_of(bytes));
}

TEST(MsgIdxRecord, CodecMatchesHandWrittenBytes) {
    struct Case {
        MsgIdxBytes bytes;
        std::int16_t msgNum;
        std::uint8_t board;
    };
    const Case cases[] = {
        {{0xFE, 0xFF, 0xC8}, -2, 200},
        {{0x79, 0x00, 0x05}, 121, 5},
        {{0xFF, 0xFF, 0x01}, -1, 1},  // a deleted message's mark
        {{0x00, 0x80, 0xFF}, -32768, 255},
    };
    for (const Case& c : cases) {
        const MsgIdxRecord r = decode_msg_idx(c.bytes);
        EXPECT_EQ(r.msgNum, c.msgNum);
        EXPECT_EQ(r.board, c.board);
        // A fresh record, so the encoder is checked against the table and not against what the
        // decoder returned.
        MsgIdxRecord in;
        in.msgNum = c.msgNum;
        in.board = c.board;
        EXPECT_EQ(bytes_of(encode_msg_idx(in)), bytes_of(c.bytes)) << c.msgNum;
    }
}

TEST(MsgToIdxRecord, KeepsEveryByteBehindTheLength) {
    MsgToIdxBytes bytes{};
    bytes[0] = 4;
    bytes[1] = 'B';
    bytes[2] = 'o';
    bytes[3] = 'b';
    bytes[4] = 0xE9;
    // Each byte behind the name gets a value of its own, 0xA5 at byte 5 up to 0xC3 at byte 35, so
    // a byte that is lost or moved is noticed.
    for (std::size_t i = 5; i < 36; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);

    MsgToIdxRecord r = decode_msg_to_idx(bytes);
    EXPECT_EQ(r.toName.length, 4);
    EXPECT_EQ(pstring_text(r.toName), "Bob\xE9");
    // Character i comes from byte i + 1, because byte 0 is the length. The first one behind the
    // name, chars[4], is byte 5 and holds 0xA5.
    for (std::size_t i = 4; i < 35; ++i) EXPECT_EQ(static_cast<std::uint8_t>(r.toName.chars[i]), 0xA0 + i + 1) << i;
    EXPECT_EQ(bytes_of(encode_msg_to_idx(r)), bytes_of(bytes));

    // A length byte beyond the capacity is kept as it is; the text stops at 35.
    bytes[0] = 0xFF;
    r = decode_msg_to_idx(bytes);
    EXPECT_EQ(r.toName.length, 0xFF);
    EXPECT_EQ(pstring_text(r.toName).size(), 35u);
    EXPECT_EQ(bytes_of(encode_msg_to_idx(r)), bytes_of(bytes));
}

TEST(MsgHdrRecord, CodecMatchesHandWrittenBytes) {
    const MsgHdrBytes bytes = golden_hdr_bytes();
    const MsgHdrRecord r = decode_msg_hdr(bytes);
    EXPECT_EQ(r.msgNum, -32767);
    EXPECT_EQ(r.prevReply, -1);
    EXPECT_EQ(r.nextReply, 32766);
    EXPECT_EQ(r.timesRead, 258);
    EXPECT_EQ(r.startBlock, 65534);
    EXPECT_EQ(r.numBlocks, 32768);
    EXPECT_EQ(r.destNet, -300);
    EXPECT_EQ(r.destNode, 400);
    EXPECT_EQ(r.origNet, -15536);
    EXPECT_EQ(r.origNode, 255);
    EXPECT_EQ(r.destZone, 254);
    EXPECT_EQ(r.origZone, 129);
    EXPECT_EQ(r.cost, -2);
    EXPECT_EQ(r.msgAttr, 0xA8);
    EXPECT_EQ(r.netAttr, 0xFF);
    EXPECT_EQ(r.board, 200);
    EXPECT_EQ(r.postTime.length, 5);
    EXPECT_EQ(pstring_text(r.postTime), "09:15");
    EXPECT_EQ(r.postDate.length, 8);
    EXPECT_EQ(pstring_text(r.postDate), "11-23-91");
    EXPECT_EQ(r.whoTo.length, 3);
    EXPECT_EQ(pstring_text(r.whoTo), "Bo\xF6");
    EXPECT_EQ(static_cast<std::uint8_t>(r.whoTo.chars[34]), 0xEE);
    EXPECT_EQ(r.whoFrom.length, 35);
    EXPECT_EQ(pstring_text(r.whoFrom), "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abc");
    EXPECT_EQ(r.subject.length, 0xC0);
    EXPECT_EQ(pstring_text(r.subject).size(), 72u);
    EXPECT_EQ(static_cast<std::uint8_t>(r.subject.chars[71]), 0xC7);

    // The glance of a scan reads its fields from the same bytes.
    const HeaderGlance g = glance_msg_hdr(bytes.data());
    EXPECT_EQ(g.startBlock, 65534);
    EXPECT_EQ(g.numBlocks, 32768);
    EXPECT_EQ(g.msgAttr, 0xA8);
    EXPECT_EQ(g.board, 200);
    EXPECT_EQ(g.whoTo.length, 3);
    EXPECT_TRUE(g.whoTo.chars == r.whoTo.chars);

    // The other way, from fields set one by one.
    MsgHdrRecord in;
    in.msgNum = -32767;
    in.prevReply = -1;
    in.nextReply = 32766;
    in.timesRead = 258;
    in.startBlock = 65534;
    in.numBlocks = 32768;
    in.destNet = -300;
    in.destNode = 400;
    in.origNet = -15536;
    in.origNode = 255;
    in.destZone = 254;
    in.origZone = 129;
    in.cost = -2;
    in.msgAttr = 0xA8;
    in.netAttr = 0xFF;
    in.board = 200;
    set_pstring(in.postTime, "09:15");
    set_pstring(in.postDate, "11-23-91");
    set_pstring(in.whoTo, "Bo\xF6");
    for (std::size_t i = 3; i < 35; ++i) in.whoTo.chars[i] = static_cast<char>(0xEE);
    set_pstring(in.whoFrom, "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abc");
    in.subject.length = 0xC0;
    for (std::size_t i = 0; i < 72; ++i) in.subject.chars[i] = static_cast<char>(0x80 + i);
    EXPECT_EQ(bytes_of(encode_msg_hdr(in)), bytes_of(bytes));
    EXPECT_EQ(bytes_of(encode_msg_hdr(r)), bytes_of(bytes));
}

// Blocks are written by the add (AddToMsgbase below), read here.
TEST(MsgTxtBlock, DecodeMatchesHandWrittenBytes) {
    MsgTxtBytes bytes{};
    bytes[0] = 0xFF;
    for (std::size_t i = 0; i < 255; ++i) bytes[1 + i] = static_cast<std::uint8_t>(0x80 ^ i);
    MsgTxtBlock r = decode_msg_txt(bytes);
    EXPECT_EQ(r.length, 255);
    for (std::size_t i = 0; i < 255; ++i) ASSERT_EQ(static_cast<std::uint8_t>(r.text[i]), 0x80 ^ i) << i;

    // Bytes behind the counted characters travel too.
    bytes[0] = 0x5B;
    r = decode_msg_txt(bytes);
    EXPECT_EQ(r.length, 0x5B);
    for (std::size_t i = 0; i < 255; ++i) ASSERT_EQ(static_cast<std::uint8_t>(r.text[i]), 0x80 ^ i) << i;
}

TEST(MapAttributes, EachBitSetsItsOwnFlagOrNothing) {
    struct Case {
        std::uint16_t attribute;
        std::uint8_t msgAttr, netAttr;
    };
    // The single-bit rows show where each bit goes, and the combined rows that the flags add up:
    // 0x7FFF gives 0x08 + 0x10 = 0x18 in msgAttr and all seven lower bits in netAttr. 0x8000 adds
    // nothing, so 0xFFFF gives the same.
    const Case cases[] = {
        {0x0001, 0x08, 0x00},  // private
        {0x0002, 0x00, 0x08},  // crash
        {0x0004, 0x10, 0x00},  // received
        {0x0008, 0x00, 0x02},  // sent
        {0x0010, 0x00, 0x04},  // file attached
        {0x0020, 0x00, 0x00}, {0x0040, 0x00, 0x00},
        {0x0080, 0x00, 0x01},  // kill when sent
        {0x0100, 0x00, 0x00},  // local
        {0x0200, 0x00, 0x00},  // hold
        {0x0400, 0x00, 0x00}, {0x0800, 0x00, 0x00},
        {0x1000, 0x00, 0x10},  // receipt requested
        {0x2000, 0x00, 0x40},  // is a receipt
        {0x4000, 0x00, 0x20},  // audit requested
        {0x8000, 0x00, 0x00},
        {0x0000, 0x00, 0x00},
        {0x0101, 0x08, 0x00},
        {0x7FFF, 0x18, 0x7F},
        {0xFFFF, 0x18, 0x7F},
    };
    for (const Case& c : cases) {
        std::uint8_t msgAttr = 0xFF, netAttr = 0xFF;  // the mapping starts from zero
        map_attributes(c.attribute, msgAttr, netAttr);
        EXPECT_EQ(msgAttr, c.msgAttr) << std::hex << c.attribute;
        EXPECT_EQ(netAttr, c.netAttr) << std::hex << c.attribute;
    }
}

TEST(OpenMsgbase, FreeBlockCountsWholeBlocksOfTheTextFile) {
    struct Case {
        std::uintmax_t size;
        std::uint16_t freeBlock;
    };
    // The expected value is the size divided by 256, rounded down: 1000 bytes hold three whole
    // blocks, 768 bytes, and the 232 left over do not count. The last row reaches 65535, the
    // largest block number 16 bits can hold.
    const Case cases[] = {
        {0, 0}, {255, 0}, {256, 1}, {1000, 3},
        {65535ull * 256 + 255, 65535},  // a length past 16 bits
    };
    for (const Case& c : cases) {
        // A new base for each size, so that its destructor closes the files before the next
        // open_msgbase().
        BaseDir base;
        base.empty_base();
        base.write_sparse("MSGTXT.BBS", c.size);
        open_msgbase(false);
        EXPECT_EQ(freeBlock, c.freeBlock) << c.size;
    }
}

TEST(OpenMsgbase, ReadsTheCountersRecord) {
    BaseDir base;
    base.empty_base();
    Bytes info(msgInfoSize, 0);
    info[0] = 0x03;  // lowMsgNum 3
    info[2] = 0x78;  // highMsgNum 120
    info[4] = 0x76;  // totalMsgs 118
    info[6 + 2 * 4] = 0x1E;  // board 5: 30
    info[6 + 2 * 199] = 0xFF;  // board 200: -1
    info[7 + 2 * 199] = 0xFF;
    base.write("MSGINFO.BBS", info);
    open_msgbase(false);
    const MsgInfoRecord infoRecord = info_record();
    EXPECT_EQ(infoRecord.lowMsgNum, 3);
    EXPECT_EQ(infoRecord.highMsgNum, 120);
    EXPECT_EQ(infoRecord.totalMsgs, 118);
    EXPECT_EQ(infoRecord.boardMsgs[4], 30);
    EXPECT_EQ(infoRecord.boardMsgs[199], -1);
}

TEST(AccessHeader, Record20000LiesAtByte3740000) {
    BaseDir base;
    base.empty_base();
    const MsgHdrBytes golden = golden_hdr_bytes();
    base.write_sparse("MSGHDR.BBS", 3740000 + msgHdrSize, 3740000, bytes_of(golden));
    open_msgbase(false);

    EXPECT_EQ(bytes_of(read_header_bytes(20000)), bytes_of(golden));
    MsgHdrRecord hdrRecord = decode_msg_hdr(read_header_bytes(20000));
    hdrRecord.msgNum = 0x1357;
    hdrRecord.msgAttr = static_cast<std::uint8_t>(hdrRecord.msgAttr & ~waitingBit);
    testing::internal::CaptureStdout();
    access_header(20000, hdrRecord);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(decode_msg_hdr(read_header_bytes(19999)).msgNum, 0);  // reads and writes may alternate
    EXPECT_EQ(decode_msg_hdr(read_header_bytes(20000)).msgNum, 0x1357);
    platform::close_file(hdrFile);

    Bytes expected(3740000, 0);
    const Bytes record = bytes_of(golden);
    expected.insert(expected.end(), record.begin(), record.end());
    expected[3740000] = 0x57;
    expected[3740001] = 0x13;
    expected[3740000 + 24] = 0x88;  // msgAttr 0xA8 without 0x20
    EXPECT_TRUE(base.read("MSGHDR.BBS") == expected);
}

TEST(AccessHeaderDeathTest, NegativeIndexIsRefusedWithNothingWritten) {
    BaseDir base;
    base.empty_base();
    base.write("MSGHDR.BBS", Bytes(msgHdrSize, 0xAA));
    open_msgbase(false);
    // The reason line of standard error comes first, then the message.
    EXPECT_EXIT({ stdout_to_stderr(); access_header(-1, MsgHdrRecord{}); }, testing::ExitedWithCode(29),
                death_message("talvorn: " + base.dir + "/msghdr.bbs: " + reason_text(Reason::negativeSeek) +
                            "\nCan't update header file record message -1!\n", base.dir));
    EXPECT_TRUE(base.read("MSGHDR.BBS") == Bytes(msgHdrSize, 0xAA));
}

TEST(RewriteToIndex, WritesTheNameOverOneRecord) {
    BaseDir base;
    base.empty_base();
    // Three records of 36 bytes, all filled with 0xAA, so the zero bytes expected in record 2 can
    // only come from the rewrite.
    base.write("MSGTOIDX.BBS", Bytes(3 * msgToIdxSize, 0xAA));
    open_msgbase(false);
    const std::string name35 = "Abcdefghij Klmnopqrst Uvwxyz 012345";
    ASSERT_EQ(name35.size(), 35u);

    rewrite_to_index(0, name35 + "6789");  // cut to 35
    rewrite_to_index(1, name35);
    rewrite_to_index(2, "");
    platform::close_file(toIdxFile);

    const Bytes file = base.read("MSGTOIDX.BBS");
    // Writing over records in place must not make the file longer.
    ASSERT_EQ(file.size(), 3 * msgToIdxSize);
    Bytes full(name35.begin(), name35.end());
    // Puts the length byte in front, which makes the 36-byte record expected for both the cut name
    // and the one that fits exactly.
    full.insert(full.begin(), 35);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 36), full);
    EXPECT_EQ(Bytes(file.begin() + 36, file.begin() + 72), full);  // length 35, no zero byte
    EXPECT_EQ(file[72], 0);  // empty: length 0, then a zero byte
    EXPECT_EQ(file[73], 0);
}

TEST(OpenMsgbaseDeathTest, MissingFileEndsWithCode16AndItsPath) {
    {  // update mode: every file must exist
        BaseDir base;
        base.empty_base();
        fs::remove(base.path("MSGHDR.BBS"));
        // The statement runs in a child process, and its exit does not run the destructor of base,
        // so the folder is left for the parent to remove. The message spells the name in small
        // letters although the files here are in capitals.
        EXPECT_EXIT({ stdout_to_stderr(); open_msgbase(false); }, testing::ExitedWithCode(16),
                    death_message("talvorn: " + base.dir + "/msghdr.bbs: " + reason_text(Reason::missingFile) + "\nFile: " +
                                base.dir + "/msghdr.bbs could not be opened!\n", base.dir));
    }
    // Append mode makes no difference here: without the counters file both modes end with code 16.
    for (bool appendMode : {false, true}) {
        BaseDir base;
        base.empty_base();
        fs::remove(base.path("MSGINFO.BBS"));
        // Only the counters file is never made: the reason says how to begin.
        EXPECT_EXIT({ stdout_to_stderr(); open_msgbase(appendMode); }, testing::ExitedWithCode(16),
                    death_message("talvorn: " + base.dir + "/msginfo.bbs: " + reason_text(Reason::missingFile) +
                                " (a new message base needs a msginfo.bbs of 406 zero bytes)\nFile: " + base.dir +
                                "/msginfo.bbs could not be opened!\n", base.dir))
            << appendMode;
    }
}

TEST(OpenMsgbaseDeathTest, ShortCountersRecordEndsWithCode19) {
    for (bool appendMode : {false, true}) {
        BaseDir base;
        base.empty_base();
        // One byte short of 406. The file opens, so it is the read that fails, with code 19
        // instead of 16.
        base.write("MSGINFO.BBS", Bytes(msgInfoSize - 1, 0));
        EXPECT_EXIT({ stdout_to_stderr(); open_msgbase(appendMode); }, testing::ExitedWithCode(19),
                    death_message("talvorn: " + base.dir + "/msginfo.bbs: shorter than its 406 bytes\n"
                                "I was unable to read file: MSGINFO.BBS!\n", base.dir))
            << appendMode;
    }
}

// The files made are spelled as MSGINFO.BBS is: capitals when its name has
// no small letter, else small letters.
TEST(OpenMsgbase, AppendModeCreatesTheMissingFilesSpelledAsMsginfo) {
    const struct { const char* info; std::vector<std::string> names; } cases[] = {
        {"MSGINFO.BBS", {"MSGHDR.BBS", "MSGIDX.BBS", "MSGINFO.BBS", "MSGTOIDX.BBS", "MSGTXT.BBS"}},
        {"msginfo.bbs", {"msghdr.bbs", "msgidx.bbs", "msginfo.bbs", "msgtoidx.bbs", "msgtxt.bbs"}},
        {"MsgInfo.BBS", {"MsgInfo.BBS", "msghdr.bbs", "msgidx.bbs", "msgtoidx.bbs", "msgtxt.bbs"}},
    };
    for (const auto& c : cases) {
        BaseDir base;
        // Just the counters file is there; the four others have to come from open_msgbase(true).
        base.write(c.info, Bytes(msgInfoSize, 0));
        open_msgbase(true);
        EXPECT_EQ(freeBlock, 0);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(base.dir)) {
            names.push_back(entry.path().filename().string());
            // The counters file keeps its 406 bytes, and each file made has length 0.
            EXPECT_EQ(entry.file_size(), entry.path().filename() == c.info ? msgInfoSize : 0u) << names.back();
        }
        // A directory is listed in no fixed order. Sorting goes by byte value, capitals before
        // small letters, which is why MsgInfo.BBS comes first in its expected list.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.info;
    }
}

// The faulty text claims among a base's, each found once whatever the
// order of the records: past the 65,536 blocks a block number addresses,
// past the whole blocks of the text file, or sharing a block with another.
TEST(ClaimFaults, FindsClaimsThatAreNoHeadersOwn) {
    using F = ClaimFault;
    struct Case {
        const char* what;
        std::vector<TextClaim> claims;  // index, start, end
        std::uint32_t fileBlocks;
        std::vector<TextClaimFault> faults;  // index, fault, other
    };
    const Case cases[] = {
        {"none", {}, 0, {}},
        {"side by side", {{0, 0, 2}, {1, 2, 3}, {2, 3, 4}}, 4, {}},
        {"a block too many", {{0, 0, 3}, {1, 2, 4}}, 4, {{0, F::shared, 1}, {1, F::shared, 0}}},
        {"the same blocks", {{3, 5, 6}, {1, 5, 6}}, 6, {{1, F::shared, 3}, {3, F::shared, 1}}},
        // The first claim reaches past the second to the third.
        {"one inside another", {{0, 0, 10}, {1, 1, 2}, {2, 5, 6}, {3, 10, 11}}, 11,
         {{0, F::shared, 1}, {1, F::shared, 0}, {2, F::shared, 0}}},
        {"records out of block order", {{0, 8, 9}, {1, 0, 4}, {2, 3, 5}}, 9,
         {{1, F::shared, 2}, {2, F::shared, 1}}},
        {"past the end", {{0, 0, 1}, {1, 1, 3}}, 2, {{1, F::pastEnd, -1}}},
        {"past the end, in a part block", {{0, 0, 2}}, 1, {{0, F::pastEnd, -1}}},
        // 65,535 blocks from block 65,535: past the limit first, and past
        // the end; the one it reaches into shares a block with it.
        {"past the limit", {{0, 0, 1}, {1, 65535, 131070}, {2, 65535, 65536}}, 65536,
         {{1, F::pastLimit, -1}, {2, F::shared, 1}}},
        {"the last block", {{0, 65535, 65536}}, 65536, {}},
        {"an empty claim", {{0, 9, 9}, {1, 0, 1}}, 1, {}},
    };
    for (const Case& c : cases) {
        const std::vector<TextClaimFault> faults = claim_faults(c.claims, c.fileBlocks);
        ASSERT_EQ(faults.size(), c.faults.size()) << c.what;
        for (std::size_t i = 0; i < faults.size(); ++i) {
            EXPECT_EQ(faults[i].index, c.faults[i].index) << c.what;
            EXPECT_EQ(faults[i].fault, c.faults[i].fault) << c.what;
            EXPECT_EQ(faults[i].other, c.faults[i].other) << c.what;
        }
    }
}

}  // namespace

// --- text claims of the headers, as --check tells them --------------------

namespace {

MsgHdrRecord claiming(std::uint16_t start, std::uint16_t blocks, std::uint8_t msgAttr = 0) {
    MsgHdrRecord h;
    h.startBlock = start;
    h.numBlocks = blocks;
    h.msgAttr = msgAttr;
    return h;
}

}  // namespace

// Blocks that follow one another are no overlap, a claim that ends at the
// last block is inside the file, an empty text and a deleted message claim
// nothing; each kind of fault is one line with its count and first record.
TEST(TextClaimLines, OneLineForEachKindOfFault) {
    struct Case {
        const char* what;
        std::vector<MsgHdrRecord> headers;
        std::vector<std::string> lines;
    };
    const std::string past = "H: 1 record claims text past the end of msgtxt.bbs (4 blocks), the first record ";
    const std::string lost = ": its text is not all there";
    const std::string shows = ": one of them shows the other's text";
    const Case cases[] = {
        {"in a row, to the end", {claiming(0, 1), claiming(1, 2), claiming(3, 1)}, {}},
        {"out of order, no overlap", {claiming(3, 1), claiming(0, 3)}, {}},
        {"empty texts claim nothing", {claiming(2, 0), claiming(2, 0), claiming(0, 4), claiming(9, 0)}, {}},
        {"a deleted message claims nothing", {claiming(0, 4), claiming(1, 9, deletedBit)}, {}},
        {"one block past the end", {claiming(0, 1), claiming(3, 2)}, {past + "1" + lost}},
        {"past the 16 bits of a block number", {claiming(65535, 2)}, {past + "0" + lost}},
        {"the same start", {claiming(0, 2), claiming(2, 1), claiming(0, 1)},
         {"H: 2 records claim text blocks another record claims too, the first record 0, with record 2" + shows}},
        {"inside a long one, after it", {claiming(0, 4), claiming(1, 1), claiming(3, 1)},
         {"H: 3 records claim text blocks another record claims too, the first record 0, with record 1" + shows}},
    };
    for (const Case& c : cases) EXPECT_EQ(text_claim_lines(c.headers, 4, "H"), c.lines) << c.what;
}

namespace {

// A header record of board 5 whose text starts at block start and takes
// blocks blocks, its fields written by hand: number, blocks, board, whoTo.
MsgHdrBytes added_hdr(std::uint8_t number, std::uint8_t start, std::uint8_t blocks) {
    MsgHdrBytes b{};
    b[0] = number;
    b[8] = start;
    b[10] = blocks;
    b[26] = 5;
    b[42] = 3;
    b[43] = 'A';
    b[44] = 'n';
    b[45] = 0xE9;
    return b;
}

}  // namespace

TEST(PlanAdd, EachMessageIsPlannedBehindThoseAhead) {
    BaseDir base;
    base.empty_base();
    Bytes info(msgInfoSize, 0);
    info[2] = 120;  // highMsgNum
    base.write("MSGINFO.BBS", info);
    // One message of 3 blocks.
    const MsgHdrBytes old = added_hdr(120, 0, 3);
    base.write("MSGHDR.BBS", Bytes(old.begin(), old.end()));
    base.write("MSGIDX.BBS", {120, 0, 5});
    base.write("MSGTOIDX.BBS", Bytes(old.begin() + 42, old.begin() + 78));
    base.write("MSGTXT.BBS", Bytes(3 * msgTxtSize, 0));
    settings.folderNumber = 5;
    open_msgbase(true);
    AddsAhead ahead;
    MsgHeader header{};
    const std::string date = "23 Nov 91  09:15:42";
    std::copy(date.begin(), date.end(), header.dateTime.begin());
    MsgHdrRecord hdrRecord = plan_add(300, header, ahead);
    EXPECT_EQ(hdrRecord.msgNum, 121);
    EXPECT_EQ(hdrRecord.startBlock, 3);
    EXPECT_EQ(hdrRecord.numBlocks, 2);
    hdrRecord = plan_add(255, header, ahead);
    EXPECT_EQ(hdrRecord.msgNum, 122);
    EXPECT_EQ(hdrRecord.startBlock, 5);
    EXPECT_EQ(hdrRecord.numBlocks, 1);
    EXPECT_EQ(ahead.messages, 2);
    EXPECT_EQ(ahead.blocks, 3);
    // Nothing was written.
    EXPECT_EQ(base.read("MSGHDR.BBS").size(), msgHdrSize);
    EXPECT_EQ(base.read("MSGTXT.BBS").size(), 3 * msgTxtSize);
}

// The add's text blocks, every byte: 255 characters a block; a last block
// that is not full counts one zero byte behind its text, and the rest of it
// is zeros.
TEST(AddToMsgbase, WritesTheTextBlocksByteForByte) {
    BaseDir base;
    base.empty_base();
    settings.folderNumber = 5;
    open_msgbase(true);
    std::string second(256, 'x');
    second[255] = 'y';
    const std::string texts[] = {"\xE9t\r", second, std::string(255, 'z')};
    MsgHeader header{};
    for (const std::string& text : texts) {
        AddsAhead none;
        add_to_msgbase(plan_add(static_cast<std::int64_t>(text.size()), header, none), text, header);
    }
    close_msgbase();
    Bytes expected(4 * msgTxtSize, 0);
    expected[0] = 4;
    std::copy(texts[0].begin(), texts[0].end(), expected.begin() + 1);
    expected[256] = 255;
    std::copy(second.begin(), second.begin() + 255, expected.begin() + 257);
    expected[512] = 2;
    expected[513] = 'y';
    expected[768] = 255;
    std::fill(expected.begin() + 769, expected.end(), 'z');
    EXPECT_TRUE(base.read("MSGTXT.BBS") == expected);
}

// A text of more blocks than one write takes: the pieces join where the
// blocks of one write would, and the last block still counts its zero byte.
TEST(AddToMsgbase, WritesALargeTextInPiecesThatJoinByteForByte) {
    BaseDir base;
    base.empty_base();
    settings.folderNumber = 5;
    open_msgbase(true);
    constexpr std::size_t blocks = 2 * 4096 + 3;
    std::string text(blocks * 255 - 100, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    MsgHeader header{};
    AddsAhead none;
    const MsgHdrRecord record = plan_add(static_cast<std::int64_t>(text.size()), header, none);
    add_to_msgbase(record, text, header);
    close_msgbase();
    ASSERT_EQ(record.numBlocks, blocks);
    Bytes expected(blocks * msgTxtSize, 0);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t count = std::min<std::size_t>(255, text.size() - b * 255);
        expected[b * msgTxtSize] = static_cast<std::uint8_t>(count == 255 ? 255 : count + 1);
        const auto from = text.begin() + static_cast<std::ptrdiff_t>(b * 255);
        std::copy_n(from, count, expected.begin() + static_cast<std::ptrdiff_t>(b * msgTxtSize + 1));
    }
    EXPECT_TRUE(base.read("MSGTXT.BBS") == expected);
}

TEST(ReadTextBlocks, TheBlocksAskedForAndNoMore) {
    BaseDir base;
    base.empty_base();
    Bytes txt(3 * msgTxtSize, 0);
    txt[0] = 1;                   // block 0, not claimed
    txt[msgTxtSize] = 7;          // block 1: first claimed
    txt[3 * msgTxtSize - 1] = 9;  // last byte of block 2
    base.write("MSGTXT.BBS", txt);
    open_msgbase(false);
    Bytes blocks(2 * msgTxtSize);
    EXPECT_EQ(read_text_blocks(1, blocks), 2u);
    EXPECT_TRUE(blocks == Bytes(txt.begin() + msgTxtSize, txt.end()));
    blocks.clear();
    EXPECT_EQ(read_text_blocks(1, blocks), 0u);
    // A claim past the end of the file can't be read whole.
    blocks.resize(3 * msgTxtSize);
    EXPECT_EQ(read_text_blocks(1, blocks), 2u);
}

TEST(HoldsAddedMessages, EveryByteOfTheMessageCounts) {
    // Two messages as an add writes them, by hand: "\xE9t\r" (3 characters:
    // a length of 4, the zero behind it counted) in block 1, and 256
    // characters in blocks 2 and 3 (255, then 1 and its zero: length 2).
    const std::string first = "\xE9t\r";
    std::string second(256, 'x');
    second[255] = 'y';
    Bytes txt(4 * msgTxtSize, 0);
    txt[0] = 5;  // block 0: another message's, never read
    txt[256] = 4;
    std::copy(first.begin(), first.end(), txt.begin() + 257);
    txt[512] = 255;
    std::copy(second.begin(), second.begin() + 255, txt.begin() + 513);
    txt[768] = 2;
    txt[769] = 'y';
    const MsgHdrBytes h1 = added_hdr(7, 1, 1), h2 = added_hdr(8, 2, 2);
    Bytes hdr(187, 0xAA);  // record 0: another message's
    hdr.insert(hdr.end(), h1.begin(), h1.end());
    hdr.insert(hdr.end(), h2.begin(), h2.end());
    const Bytes idx = {0, 0, 0, 7, 0, 5, 8, 0, 5};
    Bytes toIdx(3 * msgToIdxSize, 0);
    for (std::size_t r : {1u, 2u}) std::copy(h1.begin() + 42, h1.begin() + 78, toIdx.begin() + static_cast<std::ptrdiff_t>(36 * r));

    struct Case {
        const char* what;
        const char* file;
        std::size_t at;  // the byte changed
        bool cut;        // the file cut there instead
        bool firstWhole, secondWhole;
    };
    const Case cases[] = {
        {"as written", "", 0, false, true, true},
        {"another message's block", "MSGTXT.BBS", 0, false, true, true},
        {"a header byte", "MSGHDR.BBS", 187 + 80, false, false, true},
        {"an index record", "MSGIDX.BBS", 6, false, true, false},
        {"a recipient index byte behind the name", "MSGTOIDX.BBS", 36 + 10, false, false, true},
        {"a block's length", "MSGTXT.BBS", 256, false, false, true},
        {"a character", "MSGTXT.BBS", 513 + 254, false, true, false},
        {"the counted zero byte", "MSGTXT.BBS", 256 + 4, false, false, true},
        {"a byte behind the text", "MSGTXT.BBS", 1023, false, true, false},
        {"the last block cut off", "MSGTXT.BBS", 768, true, true, false},
        {"the last header cut short", "MSGHDR.BBS", 3 * 187 - 1, true, true, false},
    };
    for (const Case& c : cases) {
        BaseDir base;
        base.empty_base();
        std::vector<std::pair<std::string, Bytes>> files = {
            {"MSGHDR.BBS", hdr}, {"MSGIDX.BBS", idx}, {"MSGTOIDX.BBS", toIdx}, {"MSGTXT.BBS", txt}};
        for (auto& [name, bytes] : files) {
            if (name == c.file && c.cut) bytes.resize(c.at);
            if (name == c.file && !c.cut) bytes[c.at] ^= 0x01;
            base.write(name, bytes);
        }
        open_msgbase(false);
        const std::vector<bool> whole = holds_added_messages({{1, h1, first}, {2, h2, second}});
        EXPECT_EQ(whole, (std::vector<bool>{c.firstWhole, c.secondWhole})) << c.what;
        close_msgbase();
        for (platform::File** f : {&infoFile, &idxFile, &toIdxFile, &hdrFile, &txtFile}) *f = nullptr;
    }
}
