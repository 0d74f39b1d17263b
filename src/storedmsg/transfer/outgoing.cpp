// The stored message the export makes of a board message: its header from
// the board record, the control lines, the board's text without its own
// control lines, the "To:" lines at the top, and the closing lines.
#include <algorithm>
#include <cstdio>
#include <vector>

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

// The text of board record hdrRecord from MSGTXT.BBS, control lines and
// zero bytes left out; the first CHRS line goes to charset. False when the
// blocks the record claims can't all be read.
bool board_text(const MsgHdrRecord& hdrRecord, std::string& text, std::string& charset) {
    std::string raw;
    {
        std::vector<std::uint8_t> blocks;
        if (!read_text(hdrRecord, blocks)) return false;
        const std::size_t wanted = blocks.size();
        raw.reserve(wanted);
        for (std::size_t at = 0; at < wanted; at += msgTxtSize) {
            MsgTxtBytes image;
            std::copy_n(blocks.data() + at, msgTxtSize, image.begin());
            const MsgTxtBlock block = decode_msg_txt(image);
            raw.append(block.text.data(), std::min<std::size_t>(block.length, block.text.size()));
        }
    }
    // The board counts a zero byte behind the last block's text; in a
    // stored message a zero byte ends the text, and the origin and tear
    // lines behind it would be lost to every reader. The CHRS line carried
    // along must have none either.
    std::erase(raw, '\0');
    text = filter_control_lines(raw, &charset);
    return true;
}

}  // namespace

bool outgoing_message(const MsgHdrRecord& hdrRecord, std::int16_t number, std::int64_t t, OutgoingMessage& message) {
    message.header = outgoing_header(hdrRecord);

    // The message is made whole in memory: the header, the "To: " lines at
    // the top, the control lines, the text without the lines moved, the
    // closing lines.
    // A large text is held at most twice at a time.
    std::string charset, text;
    if (!board_text(hdrRecord, text, charset)) return false;
    const std::string kludges = settings.kludgesEnabled ? kludge_lines(message.header, number, t, charset) : "";
    const std::string closing = signature_lines();
    // Room for the header put in front at the end, and for "To:" lines
    // that grow a little in their new form.
    std::string& bytes = message.bytes;
    bytes.clear();
    bytes.reserve(msgHeaderSize + kludges.size() + text.size() + closing.size() + 4096);
    bytes += kludges;
    bytes += text;
    bytes += closing;
    text = std::string();
    message.rewritten = false;
    message.hasRecipient = fix_recipient_line(bytes, message.rewritten);
    if (!message.hasRecipient) message.header.attribute |= attr::hold | attr::sent;
    const MsgHeaderBytes head = encode_msg_header(message.header);
    bytes.insert(0, reinterpret_cast<const char*>(head.data()), head.size());
    return true;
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
    if (settings.originCount != 0) {
        for (const LineNode* node = settings.originLines.head; node != nullptr; node = node->next)
            lines += node->text + "\r";
        lines += "\r";
    }
    lines += "--- TALVORN 1.4\r";
    return lines;
}

std::string filter_control_lines(std::string_view text, std::string* charset) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const std::size_t start = text.find('\x01');
        out.append(text.substr(0, start));
        if (start == std::string_view::npos) break;
        text.remove_prefix(start + 1);
        // A control line without its CR runs to the end of the text.
        const std::size_t cr = text.find('\r');
        // The charset line carried is one line: it ends at its CR or at the
        // next 0x01, whichever comes first; what follows is left out like
        // every other control line.
        const std::size_t end = text.find_first_of("\r\x01");
        const std::string_view line = text.substr(0, end);
        const bool isCharset = starts_with_nocase(line, "CHRS:") || starts_with_nocase(line, "CHARSET:");
        if (charset != nullptr && charset->empty() && isCharset && end != std::string_view::npos) *charset = line;
        if (cr == std::string_view::npos) break;
        text.remove_prefix(cr + 1);
    }
    return out;
}
