// The outbound export: board messages that wait to be sent out and are
// addressed to "uucp" become stored messages from the node to the gateway.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "log/log.h"
#include "msgbase/msgbase.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/transfer.h"

namespace {

constexpr int escapeKey = 27;
constexpr std::int16_t highestMsgNumber = 32767;
constexpr std::int32_t highestRecordIndex = 32767;  // record indexes are 16 bits

// The temporary file of the message being written, empty when there is
// none. A run that ends before the message has its number (a fatal error
// anywhere) removes it, so no half-written message is left behind; the
// removal runs in exit, after finish has closed every file.
std::string pendingTempPath;

void remove_pending_temp() {
    if (!pendingTempPath.empty() && !platform::remove_file(pendingTempPath)) report_failure(pendingTempPath);
}

void hold_temp(const std::string& path) {
    static const bool registered = std::atexit(remove_pending_temp) == 0;
    static_cast<void>(registered);
    pendingTempPath = path;
}

std::string msg_path(std::int16_t number) {
    return settings.networkDir + std::to_string(number) + platform::newMsgExtension;
}

// The next number above lastMsgNumber that no file in the folder has, in
// any letter case; numbers do not go past 32767.
std::int16_t next_free_number() {
    do {
        if (settings.lastMsgNumber >= highestMsgNumber) {
            report_failure(settings.networkDir, "no message number is free above the highest, 32767");
            fatal(24, "I was unable to create message file!\n");
        }
        ++settings.lastMsgNumber;
    } while (platform::name_taken(settings.networkDir, std::to_string(settings.lastMsgNumber) + platform::newMsgExtension));
    return settings.lastMsgNumber;
}

void fill_header() {
    msgHeader = MsgHeader{};
    set_field(msgHeader.fromUserName, pstring_text(hdrRecord.whoFrom));
    set_field(msgHeader.toUserName, "uucp");
    set_field(msgHeader.subject, pstring_text(hdrRecord.subject));
    post_to_date(hdrRecord.postDate, hdrRecord.postTime, msgHeader.dateTime);
    msgHeader.attribute = attr::crash | attr::killSent | attr::local;
    if (settings.holdOutbound) msgHeader.attribute |= attr::hold;
    msgHeader.origZone = settings.systemAddress.zone;
    msgHeader.origNet = settings.systemAddress.net;
    msgHeader.origNode = settings.systemAddress.node;
    msgHeader.origPoint = settings.systemAddress.point;
    msgHeader.destZone = settings.gateAddress.zone;
    msgHeader.destNet = settings.gateAddress.net;
    msgHeader.destNode = settings.gateAddress.node;
    msgHeader.destPoint = settings.gateAddress.point;
}

// Puts text and its length into a field; a zero byte follows where there is
// room, and the other bytes of the field keep their values.
template <std::size_t N>
void replace_pstring(PString<N>& field, std::string_view text) {
    const std::size_t count = std::min(text.size(), N);
    text.copy(field.chars.data(), count);
    if (count < N) field.chars[count] = '\0';
    field.length = static_cast<std::uint8_t>(count);
}

// Returns the message to its author inside the board.
void bounce(std::int16_t n) {
    if (settings.diagMode) std::printf("DIAG: No to: address found!\n");
    const std::string author(pstring_text(hdrRecord.whoFrom));
    replace_pstring(hdrRecord.whoTo, author);
    hdrRecord.whoTo.length = hdrRecord.whoFrom.length;
    replace_pstring(hdrRecord.whoFrom, "TALVORN");
    replace_pstring(hdrRecord.subject, "TO: ADDRESS MISSING!");
    rewrite_to_index(n, pstring_text(hdrRecord.whoTo));
}

void export_record(std::int16_t n) {
    std::int16_t number = next_free_number();
    std::string path = msg_path(number);
    if (settings.diagMode) std::printf("DIAG: Created: %s\n", path.c_str());
    fill_header();

    const std::string tempPath = temp_path();
    remove_leftover_temp();
    platform::File* file = platform::open_file(tempPath, "wxb");
    if (file == nullptr) {
        report_failure(tempPath);
        fatal(24, "I was unable to create message file!\n");
    }
    hold_temp(tempPath);
    if (!write_msg_header(file)) {
        report_failure(tempPath);
        fatal(25, "I was unable to write message file!\n");
    }

    bool written = true;
    if (settings.kludgesEnabled) written = write_kludges(file, number);

    const std::int32_t offset = static_cast<std::int32_t>(hdrRecord.startBlock) * static_cast<std::int32_t>(msgTxtSize);
    if (!platform::seek_to(txtFile, offset)) {
        report_failure(settings.raDir + "msgtxt.bbs");
        fatal(26, "Unable to seek to: %ld!\n", static_cast<long>(offset));
    }
    bool inControlLine = false;
    std::string text;
    for (std::uint32_t block = 0; block < hdrRecord.numBlocks; ++block) {
        if (!read_txt_block()) fatal(27, "Copy of message incompleate!\n");
        text.clear();
        filter_control_lines(std::string_view(txtBlock.text.data(), txtBlock.length), inControlLine, text);
        // The board counts a zero byte behind the last block's text; in a
        // stored message a zero byte ends the text, and the origin and tear
        // lines behind it would be lost to every reader.
        std::erase(text, '\0');
        written = written && platform::write_text(file, text);
    }
    written = written && write_signature(file) && platform::flush_file(file);
    // A message cut short by a full disk would go out as if complete.
    if (!written) report_failure(tempPath);
    platform::close_file(file);
    if (!written) fatal(25, "I was unable to write message file!\n");
    ++settings.movedToUucp;

    const bool hasRecipient = fix_recipient_line(tempPath, path);

    // The gateway may have taken the number meanwhile, in any letter case.
    for (;;) {
        if (!platform::name_taken(settings.networkDir, std::to_string(number) + platform::newMsgExtension)) {
            const platform::RenameResult result = platform::rename_no_replace(tempPath, path);
            if (result == platform::RenameResult::done) break;
            if (result == platform::RenameResult::failed) {
                report_failure(path);
                fatal(24, "I was unable to create message file!\n");
            }
        }
        number = next_free_number();
        path = msg_path(number);
    }
    pendingTempPath.clear();
    if (settings.logEnabled) log_transfer(msgHeader, path, static_cast<std::int64_t>(hdrRecord.numBlocks) * 255, true);

    if (!hasRecipient) bounce(n);
    hdrRecord.msgAttr = static_cast<std::uint8_t>(hdrRecord.msgAttr & ~waitingBit);
    access_header(n, false);
}

}  // namespace

// A new stored message gets its number only when complete.
std::string temp_path() { return settings.networkDir + "talvorn.tmp"; }

void remove_leftover_temp() {
    if (platform::name_taken(settings.networkDir, "talvorn.tmp") && !platform::remove_file(temp_path()))
        report_failure(temp_path());
}

bool escape_pressed() {
    const int key = platform::read_waiting_key();
    return key == escapeKey;
}

std::string kludge_lines(std::int16_t number, std::int64_t t) {
    char line[128];
    std::string lines;
    const std::uint32_t serial = static_cast<std::uint32_t>(number + 1) * static_cast<std::uint32_t>(t);
    std::snprintf(line, sizeof line, "%cMSGID: %d:%d/%d.%d %08lx%c%c", 1, msgHeader.origZone, msgHeader.origNet,
                  msgHeader.origNode, msgHeader.origPoint, static_cast<unsigned long>(serial), '\r', '\n');
    lines += line;
    if (settings.immediateFlag) {
        std::snprintf(line, sizeof line, "%cFLAGS IMM, DIR%c%c", 1, '\r', '\n');
        lines += line;
    }
    if (settings.systemAddress.point != 0) {
        std::snprintf(line, sizeof line, "%cFMPT %d%c%c", 1, msgHeader.origPoint, '\r', '\n');
        lines += line;
    }
    if (msgHeader.destPoint != 0) {
        std::snprintf(line, sizeof line, "%cTOPT %d%c%c", 1, msgHeader.destPoint, '\r', '\n');
        lines += line;
    }
    if (settings.systemAddress.zone != msgHeader.destZone) {
        const FidoAddress& s = settings.systemAddress;
        std::snprintf(line, sizeof line, "%cINTL %d:%d/%d.%d %d:%d/%d.%d%c%c", 1, msgHeader.destZone,
                      msgHeader.destNet, msgHeader.destNode, msgHeader.destPoint, s.zone, s.net, s.node, s.point, '\r',
                      '\n');
        lines += line;
    }
    return lines;
}

bool write_kludges(platform::File* file, std::int16_t number) {
    return platform::write_text(file, kludge_lines(number, platform::now()));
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

bool write_signature(platform::File* file) { return platform::write_text(file, signature_lines()); }

void filter_control_lines(std::string_view text, bool& inControlLine, std::string& out) {
    for (char c : text) {
        if (inControlLine) {
            if (c == '\r') inControlLine = false;
        } else if (c == '\x01') {
            inControlLine = true;
        } else {
            out.push_back(c);
        }
    }
}

void export_outbound() {
    std::printf("    Searching FidoNet -> %s\n", settings.raDir.c_str());
    // The index is counted past 16 bits so that it never wraps: a base of
    // 32768 records ends the scan after its last record.
    for (std::int32_t i = 0; i <= highestRecordIndex; ++i) {
        const auto n = static_cast<std::int16_t>(i);
        if (platform::at_end(hdrFile)) break;
        if (escape_pressed()) finish(0);
        if (!access_header(n, true)) break;
        // A message deleted on the board is not sent, though it still waits.
        const bool waiting = (hdrRecord.msgAttr & waitingBit) != 0 && (hdrRecord.msgAttr & deletedBit) == 0;
        const bool toGateway =
            starts_with_nocase(std::string_view(hdrRecord.whoTo.chars.data(), 4), "uucp");
        if (waiting && hdrRecord.board == settings.folderNumber && toGateway) export_record(n);
    }
}
