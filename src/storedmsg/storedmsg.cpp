/*
 * Turns a stored message's header into its fixed run of bytes and back, where the order of the
 * calls is the layout, so writer and reader must change together.
 */
#include "storedmsg/storedmsg.h"

namespace {

constexpr std::size_t put_msg_header(const MsgHeader& h, MsgHeaderBytes& bytes) {
    ByteWriter out{bytes.data()};
    out.chars(h.fromUserName);
    out.chars(h.toUserName);
    out.chars(h.subject);
    out.chars(h.dateTime);
    out.i16(h.timesRead);
    out.i16(h.destNode);
    out.i16(h.origNode);
    out.i16(h.cost);
    // The net pair goes origin first, unlike node, zone and point, which go destination first.
    out.i16(h.origNet);
    out.i16(h.destNet);
    out.i16(h.destZone);
    out.i16(h.origZone);
    out.i16(h.destPoint);
    out.i16(h.origPoint);
    out.i16(h.replyTo);
    out.u16(h.attribute);
    out.i16(h.nextReply);
    return out.count;
}

// Encodes an empty header at compile time: a field dropped or added changes the count and stops
// the build, but two swapped fields of equal size pass.
static_assert([] { MsgHeaderBytes b{}; return put_msg_header({}, b); }() == msgHeaderSize);

}  // namespace

// The assertion covers the writer only, so a slip in this order still compiles.
MsgHeader decode_msg_header(const MsgHeaderBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgHeader h;
    in.chars(h.fromUserName);
    in.chars(h.toUserName);
    in.chars(h.subject);
    in.chars(h.dateTime);
    h.timesRead = in.i16();
    h.destNode = in.i16();
    h.origNode = in.i16();
    h.cost = in.i16();
    h.origNet = in.i16();
    h.destNet = in.i16();
    h.destZone = in.i16();
    h.origZone = in.i16();
    h.destPoint = in.i16();
    h.origPoint = in.i16();
    h.replyTo = in.i16();
    h.attribute = in.u16();
    h.nextReply = in.i16();
    return h;
}

MsgHeaderBytes encode_msg_header(const MsgHeader& header) {
    MsgHeaderBytes bytes{};
    put_msg_header(header, bytes);
    return bytes;
}
