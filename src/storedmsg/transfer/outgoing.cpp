// The stored message the export makes of a board message: its header from
// the board record, the control lines, the board's text without its own
// control lines, the "To:" lines at the top, and the closing lines.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "msgbase/msgbase.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/transfer.h"

namespace {

// The stored message header for board record hdrRecord: from the node to
// the gateway, to "uucp".
MsgHeader outgoing_header(const MsgHdrRecord& hdrRecord) {
    MsgHeader header;
    set_field(header.fromUserName, pstring_text(hdrRecord.whoFrom));
    set_field(header.toUserName, "uucp");
    set_field(header.subject, pstring_text(hdrRecord.subject));
    post_to_date(hdrRecord.postDate, hdrRecord.postTime, header.dateTime);
    header.attribute = attr::crash | attr::killSent | attr::local;
    if (settings.holdOutbound) header.attribute |= attr::hold;
    header.origZone = settings.systemAddress.zone;
    header.origNet = settings.systemAddress.net;
    header.origNode = settings.systemAddress.node;
    header.origPoint = settings.systemAddress.point;
    header.destZone = settings.gateAddress.zone;
    header.destNet = settings.gateAddress.net;
    header.destNode = settings.gateAddress.node;
    header.destPoint = settings.gateAddress.point;
    return header;
}

// The text of the blocks at the start of bytes, as MSGTXT.BBS holds them,
// in their place: each block's counted characters behind the previous
// block's, the rest cut off.
void text_of_blocks(std::string& bytes) {
    std::size_t length = 0;
    for (std::size_t at = 0; at + msgTxtSize <= bytes.size(); at += msgTxtSize) {
        MsgTxtBytes image;
        std::copy_n(bytes.data() + at, msgTxtSize, image.begin());
        const MsgTxtBlock block = decode_msg_txt(image);
        const std::size_t count = std::min<std::size_t>(block.length, block.text.size());
        std::copy_n(block.text.data(), count, bytes.data() + length);
        length += count;
    }
    bytes.resize(length);
}

// Room for the control lines put in front of the text, beside its header.
constexpr std::size_t controlLineRoom = 1024;
// Room for "To:" lines that grow a little in their new form.
constexpr std::size_t recipientRoom = 4096;

}  // namespace

std::span<std::uint8_t> outgoing_blocks(const MsgHdrRecord& hdrRecord, OutgoingMessage& message) {
    const std::size_t blocks = std::size_t{hdrRecord.numBlocks} * msgTxtSize;
    // Everything the message adds to its text goes into the same room: the
    // header and the control lines in front, the closing lines behind.
    message.bytes.clear();
    message.bytes.reserve(msgHeaderSize + controlLineRoom + blocks + signature_lines().size() + recipientRoom);
    message.bytes.resize(blocks);
    return {reinterpret_cast<std::uint8_t*>(message.bytes.data()), blocks};
}

void outgoing_message(const MsgHdrRecord& hdrRecord, std::int16_t number, std::int64_t t, OutgoingMessage& message) {
    message.header = outgoing_header(hdrRecord);
    // The message is made whole in its own room, where the text blocks
    // were read; the text is held once.
    std::string& bytes = message.bytes;
    text_of_blocks(bytes);
    // The board counts a zero byte behind the last block's text; in a
    // stored message a zero byte ends the text, and the origin and tear
    // lines behind it would be lost to every reader. The CHRS line carried
    // along must have none either.
    std::erase(bytes, '\0');
    std::string charset;
    filter_control_lines(bytes, &charset);
    // The control lines, the text, the closing lines; then the "To: " lines
    // to the top, and the header in front.
    if (settings.kludgesEnabled) bytes.insert(0, kludge_lines(message.header, number, t, charset));
    bytes += signature_lines();
    message.rewritten = false;
    message.hasRecipient = fix_recipient_line(bytes, message.rewritten);
    if (!message.hasRecipient) message.header.attribute |= attr::hold | attr::sent;
    const MsgHeaderBytes head = encode_msg_header(message.header);
    bytes.insert(0, reinterpret_cast<const char*>(head.data()), head.size());
}

std::string kludge_lines(const MsgHeader& header, std::int16_t number, std::int64_t t, std::string_view charset) {
    char line[128];
    std::string lines;
    const std::uint32_t serial = static_cast<std::uint32_t>(number + 1) * static_cast<std::uint32_t>(t);
    std::snprintf(line, sizeof line, "%cMSGID: %d:%d/%d.%d %08lx%c%c", 1, header.origZone, header.origNet,
                  header.origNode, header.origPoint, static_cast<unsigned long>(serial), '\r', '\n');
    lines += line;
    if (settings.immediateFlag) {
        std::snprintf(line, sizeof line, "%cFLAGS IMM, DIR%c%c", 1, '\r', '\n');
        lines += line;
    }
    if (settings.systemAddress.point != 0) {
        std::snprintf(line, sizeof line, "%cFMPT %d%c%c", 1, header.origPoint, '\r', '\n');
        lines += line;
    }
    if (header.destPoint != 0) {
        std::snprintf(line, sizeof line, "%cTOPT %d%c%c", 1, header.destPoint, '\r', '\n');
        lines += line;
    }
    if (settings.systemAddress.zone != header.destZone) {
        const FidoAddress& s = settings.systemAddress;
        std::snprintf(line, sizeof line, "%cINTL %d:%d/%d.%d %d:%d/%d.%d%c%c", 1, header.destZone, header.destNet,
                      header.destNode, header.destPoint, s.zone, s.net, s.node, s.point, '\r', '\n');
        lines += line;
    }
    // The character set of the text travels with it, so that the gateway
    // labels the mail as what it is.
    if (!charset.empty()) {
        lines += '\x01';
        lines += charset;
        lines += "\r\n";
    }
    return lines;
}

std::string signature_lines() {
    std::string lines = "\r";
    if (!settings.originLines.empty()) {
        for (const std::string& origin : settings.originLines) lines += origin + "\r";
        lines += "\r";
    }
    lines += "--- TALVORN 1.4\r";
    return lines;
}

void filter_control_lines(std::string& text, std::string* charset) {
    // The text kept moves up over the lines left out, in its place.
    std::size_t kept = 0;
    for (std::size_t at = 0;;) {
        const std::size_t start = text.find('\x01', at);
        const std::size_t textEnd = start == std::string::npos ? text.size() : start;
        std::memmove(text.data() + kept, text.data() + at, textEnd - at);
        kept += textEnd - at;
        if (start == std::string::npos) break;
        const std::string_view rest = std::string_view(text).substr(start + 1);
        // A control line without its CR runs to the end of the text.
        const std::size_t cr = rest.find('\r');
        // The charset line carried is one line: it ends at its CR or at the
        // next 0x01, whichever comes first; what follows is left out like
        // every other control line.
        const std::size_t end = rest.find_first_of("\r\x01");
        const std::string_view line = rest.substr(0, end);
        const bool isCharset = starts_with_nocase(line, "CHRS:") || starts_with_nocase(line, "CHARSET:");
        if (charset != nullptr && charset->empty() && isCharset && end != std::string_view::npos) *charset = line;
        if (cr == std::string_view::npos) break;
        at = start + 1 + cr + 1;
    }
    text.resize(kept);
}
