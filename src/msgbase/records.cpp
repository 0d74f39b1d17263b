// The five record kinds of the message base, coded field by field in
// little-endian order.
#include "msgbase/msgbase.h"

namespace {

// Record codecs. Each put_ function returns the bytes it wrote, so the
// checks below stop the build when a field is left out or has the wrong width.
constexpr std::size_t put_msg_info(const MsgInfoRecord& r, MsgInfoBytes& bytes) {
    ByteWriter out{bytes.data()};
    out.i16(r.lowMsgNum);
    out.i16(r.highMsgNum);
    out.i16(r.totalMsgs);
    // The three numbers before take 6 of the record's 406 bytes, so the board counts fill the
    // other 400: 200 counts of 2 bytes each.
    for (std::int16_t count : r.boardMsgs) out.i16(count);
    return out.count;
}

constexpr std::size_t put_msg_idx(const MsgIdxRecord& r, MsgIdxBytes& bytes) {
    ByteWriter out{bytes.data()};
    // Signed, because index_of gives a deleted message the number -1, stored as the bytes FF FF.
    out.i16(r.msgNum);
    out.u8(r.board);
    return out.count;
}

constexpr std::size_t put_msg_to_idx(const MsgToIdxRecord& r, MsgToIdxBytes& bytes) {
    ByteWriter out{bytes.data()};
    out.pstring(r.toName);
    return out.count;
}

constexpr std::size_t put_msg_hdr(const MsgHdrRecord& r, MsgHdrBytes& bytes) {
    ByteWriter out{bytes.data()};
    out.i16(r.msgNum);
    out.i16(r.prevReply);
    out.i16(r.nextReply);
    out.i16(r.timesRead);
    // Block numbers are unsigned, unlike most 16-bit fields here: block 40000 written and read as
    // signed would come back as -25536.
    out.u16(r.startBlock);
    out.u16(r.numBlocks);
    out.i16(r.destNet);
    out.i16(r.destNode);
    out.i16(r.origNet);
    out.i16(r.origNode);
    out.u8(r.destZone);
    out.u8(r.origZone);
    out.i16(r.cost);
    out.u8(r.msgAttr);
    out.u8(r.netAttr);
    out.u8(r.board);
    // The fields before this one take 27 bytes. glance_msg_hdr looks for whoTo at byte 42, so the
    // time and date must keep filling bytes 27 to 41 between them.
    out.pstring(r.postTime);
    out.pstring(r.postDate);
    out.pstring(r.whoTo);
    out.pstring(r.whoFrom);
    out.pstring(r.subject);
    return out.count;
}

// Each lambda runs its writer at compile time on a zeroed buffer. Only the total is compared: two
// fields of equal width that change places still pass, though the file layout would differ.
static_assert([] { MsgInfoBytes b{}; return put_msg_info({}, b); }() == msgInfoSize);
static_assert([] { MsgIdxBytes b{}; return put_msg_idx({}, b); }() == msgIdxSize);
static_assert([] { MsgToIdxBytes b{}; return put_msg_to_idx({}, b); }() == msgToIdxSize);
static_assert([] { MsgHdrBytes b{}; return put_msg_hdr({}, b); }() == msgHdrSize);
static_assert(1 + MsgTxtBlock{}.text.size() == msgTxtSize);

}  // namespace

// The checks above cover the writers alone. Each decode function has to read the same fields, in
// the same order and widths, as its put_ counterpart, since every read starts where the one before
// it ended.
MsgInfoRecord decode_msg_info(const MsgInfoBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgInfoRecord r;
    r.lowMsgNum = in.i16();
    r.highMsgNum = in.i16();
    r.totalMsgs = in.i16();
    for (std::int16_t& count : r.boardMsgs) count = in.i16();
    return r;
}

MsgInfoBytes encode_msg_info(const MsgInfoRecord& record) {
    MsgInfoBytes bytes{};
    put_msg_info(record, bytes);
    return bytes;
}

MsgIdxRecord decode_msg_idx(const MsgIdxBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgIdxRecord r;
    r.msgNum = in.i16();
    r.board = in.u8();
    return r;
}

MsgIdxBytes encode_msg_idx(const MsgIdxRecord& record) {
    MsgIdxBytes bytes{};
    put_msg_idx(record, bytes);
    return bytes;
}

MsgToIdxRecord decode_msg_to_idx(const MsgToIdxBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgToIdxRecord r;
    in.pstring(r.toName);
    return r;
}

MsgToIdxBytes encode_msg_to_idx(const MsgToIdxRecord& record) {
    MsgToIdxBytes bytes{};
    put_msg_to_idx(record, bytes);
    return bytes;
}

MsgHdrRecord decode_msg_hdr(const MsgHdrBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgHdrRecord r;
    r.msgNum = in.i16();
    r.prevReply = in.i16();
    r.nextReply = in.i16();
    r.timesRead = in.i16();
    r.startBlock = in.u16();
    r.numBlocks = in.u16();
    r.destNet = in.i16();
    r.destNode = in.i16();
    r.origNet = in.i16();
    r.origNode = in.i16();
    r.destZone = in.u8();
    r.origZone = in.u8();
    r.cost = in.i16();
    r.msgAttr = in.u8();
    r.netAttr = in.u8();
    r.board = in.u8();
    in.pstring(r.postTime);
    in.pstring(r.postDate);
    in.pstring(r.whoTo);
    in.pstring(r.whoFrom);
    in.pstring(r.subject);
    return r;
}

MsgHdrBytes encode_msg_hdr(const MsgHdrRecord& record) {
    MsgHdrBytes bytes{};
    put_msg_hdr(record, bytes);
    return bytes;
}

// Reads a few header fields straight from a raw record, skipping the full decode. The offsets 8,
// 24 and 42 repeat the layout of put_msg_hdr by hand, so a change there must be carried over here.
// record must point at the start of a header with its bytes readable through whoTo.
HeaderGlance glance_msg_hdr(const std::uint8_t* record) {
    HeaderGlance g;
    ByteReader blocks{record + 8};
    g.startBlock = blocks.u16();
    g.numBlocks = blocks.u16();
    ByteReader attributes{record + 24};
    g.msgAttr = attributes.u8();
    attributes.u8();  // netAttr
    g.board = attributes.u8();
    ByteReader recipient{record + 42};
    recipient.pstring(g.whoTo);
    return g;
}

MsgTxtBlock decode_msg_txt(const MsgTxtBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgTxtBlock b;
    // The length byte is passed on as stored, and the text is read without regard to it.
    b.length = in.u8();
    in.chars(b.text);
    return b;
}

// Translates one 16-bit attribute word into the two attribute bytes of a header. Private, crash
// and kill-sent together give msgAttr 0x08 and netAttr 0x08 | 0x01 = 0x09. Bits without a row in
// the table are dropped.
void map_attributes(std::uint16_t attribute, std::uint8_t& msgAttr, std::uint8_t& netAttr) {
    struct Mapping { std::uint16_t bit; bool toMsgAttr; std::uint8_t sets; };
    static constexpr Mapping mappings[] = {
        {attr::privateMsg, true, 0x08},      {attr::crash, false, 0x08},      {attr::received, true, 0x10},
        {attr::sent, false, 0x02},           {attr::fileAttached, false, 0x04}, {attr::killSent, false, 0x01},
        {attr::receiptRequest, false, 0x10}, {attr::isReceipt, false, 0x40},  {attr::auditRequest, false, 0x20},
    };
    // Both bytes start from zero, so whatever the caller held in them is lost; further bits have
    // to be set after the call.
    msgAttr = 0;
    netAttr = 0;
    // The conditional yields a reference to one of the two bytes, so the |= changes the caller's
    // variable. The same value 0x08 means private in one byte and crash in the other.
    for (const Mapping& m : mappings)
        if (attribute & m.bit) (m.toMsgAttr ? msgAttr : netAttr) |= m.sets;
}

