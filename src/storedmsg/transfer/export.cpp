// The outbound export: board messages that wait to be sent out and are
// addressed to "uucp" become stored messages from the node to the gateway.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
    } while (gateway_name_taken(std::to_string(settings.lastMsgNumber) + platform::newMsgExtension));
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

// Returns the message to its author inside the board: hdrRecord is changed
// here, the records are written with the rest of its batch.
void bounce() {
    if (settings.diagMode) std::printf("DIAG: No to: address found!\n");
    const std::string author(pstring_text(hdrRecord.whoFrom));
    replace_pstring(hdrRecord.whoTo, author);
    hdrRecord.whoTo.length = hdrRecord.whoFrom.length;
    replace_pstring(hdrRecord.whoFrom, "TALVORN");
    replace_pstring(hdrRecord.subject, "TO: ADDRESS MISSING!");
}

// The text of the record in hdrRecord, read from MSGTXT.BBS in pieces of a
// fixed size, control lines and zero bytes left out; handed to take a block
// at a time.
template <typename Take>
void read_board_text(Take&& take) {
    constexpr std::uint32_t pieceBlocks = 256;
    const std::int64_t start = static_cast<std::int64_t>(hdrRecord.startBlock) * static_cast<std::int64_t>(msgTxtSize);
    std::vector<std::uint8_t> piece(std::min<std::uint32_t>(hdrRecord.numBlocks, pieceBlocks) * msgTxtSize);
    bool inControlLine = false;
    std::string text;
    for (std::uint32_t done = 0; done < hdrRecord.numBlocks;) {
        const std::uint32_t count = std::min<std::uint32_t>(hdrRecord.numBlocks - done, pieceBlocks);
        const std::size_t wanted = std::size_t{count} * msgTxtSize;
        const std::int64_t offset = start + static_cast<std::int64_t>(std::size_t{done} * msgTxtSize);
        const std::size_t got = platform::read_at(txtFile, offset, std::span(piece.data(), wanted));
        if (got != wanted) fatal(27, "Copy of message incompleate!\n");
        for (std::uint32_t b = 0; b < count; ++b) {
            MsgTxtBytes image;
            std::copy_n(piece.data() + std::size_t{b} * msgTxtSize, msgTxtSize, image.begin());
            const MsgTxtBlock block = decode_msg_txt(image);
            text.clear();
            filter_control_lines(std::string_view(block.text.data(), block.length), inControlLine, text);
            // The board counts a zero byte behind the last block's text; in a
            // stored message a zero byte ends the text, and the origin and tear
            // lines behind it would be lost to every reader.
            if (text.find('\0') != std::string::npos) std::erase(text, '\0');
            take(std::string_view(text));
        }
        done += count;
    }
}

// A message is made in memory and written with one call when its text fits
// in a piece of this size; a larger one is read twice (once to find its
// "to:" lines) and written in pieces, so memory stays flat.
constexpr std::size_t messagePiece = 256 * 1024;

// The new stored message's file, written in pieces of messagePiece.
struct MessageWriter {
    platform::File* file;
    const std::string& path;
    std::string out;
    void write_out() {
        // A message cut short by a full disk would go out as if complete.
        if (!platform::write_through(file, std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()))) {
            report_failure(path);
            platform::close_file(file);
            fatal(25, "I was unable to write message file!\n");
        }
        out.clear();
    }
    void put(std::string_view text) {
        out += text;
        if (out.size() >= messagePiece) write_out();
    }
};

// A stored message given its name, whose board record still waits: the
// record is rewritten as sent once the message is safe on the disk.
struct SentMessage {
    std::int16_t index;
    MsgHdrRecord header;
    bool bounced;
    platform::File* file;  // open until synced; nullptr with sync off
    std::string path;
};
std::vector<SentMessage> batch;
constexpr std::size_t batchSize = 64;

bool finishHookSet = false;

void export_record(std::int16_t n) {
    std::int16_t number = next_free_number();
    std::string path = msg_path(number);
    if (settings.diagMode) std::printf("DIAG: Created: %s\n", path.c_str());
    fill_header();

    // The text is read once to find its "to:" lines, kept when it fits in
    // a piece; the message is made from the pieces in order: the header, the
    // "To: " lines at the top, the control lines, the text without the lines
    // moved, the closing lines.
    const std::string kludges = settings.kludgesEnabled ? kludge_lines(number, platform::now()) : std::string();
    const std::string closing = signature_lines();
    RecipientLines scan;
    scan.feed(kludges);
    std::string held;
    bool heldWhole = true;
    read_board_text([&](std::string_view text) {
        scan.feed(text);
        if (!heldWhole) return;
        if (held.size() + text.size() <= messagePiece) {
            held += text;
        } else {
            heldWhole = false;
            held = std::string();
        }
    });
    scan.feed(closing);
    scan.finish();
    const bool hasRecipient = scan.found;
    const bool rewritten = scan.found && scan.rewrite;
    if (!hasRecipient) msgHeader.attribute |= attr::hold | attr::sent;

    // The message is written where no other program sees it: a file with
    // no name yet where the system has one, else the temporary name.
    const std::string tempPath = temp_path();
    platform::File* file = platform::create_unnamed_file(settings.networkDir);
    const bool unnamed = file != nullptr;
    if (!unnamed) {
        file = platform::open_file(tempPath, "wxb");
        if (file == nullptr) {
            report_failure(tempPath);
            fatal(24, "I was unable to create message file!\n");
        }
        hold_temp(tempPath);
    }
    MessageWriter writer{file, unnamed ? path : tempPath, {}};
    const MsgHeaderBytes head = encode_msg_header(msgHeader);
    writer.put(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
    const auto each_piece = [&](auto&& take) {
        take(std::string_view(kludges));
        if (heldWhole)
            take(std::string_view(held));
        else
            read_board_text(take);
        take(std::string_view(closing));
    };
    if (rewritten) {
        writer.put(scan.toLines);
        RecipientLines again(&writer.out);
        each_piece([&](std::string_view text) {
            again.feed(text);
            if (writer.out.size() >= messagePiece) writer.write_out();
        });
        again.finish();
    } else {
        each_piece([&](std::string_view text) { writer.put(text); });
    }
    writer.write_out();
    if (!unnamed && !settings.syncEnabled) platform::close_file(file);
    ++settings.movedToUucp;
    if (rewritten && settings.diagMode) std::printf("DIAG: rewrite text: %s\n", path.c_str());

    // The gateway may have taken the number meanwhile: in the spelling
    // asked for, the rename tells; in any spelling, the watch on the folder
    // does, or where there is none, one look for capitals, as DOS programs
    // write them.
    for (;;) {
        const std::string name = std::to_string(number) + platform::newMsgExtension;
        const std::string capitals = std::to_string(number) + ".MSG";
        const bool watched = catch_up_gateway_names();
        if (!gateway_name_taken(name) && !watched && platform::path_exists(settings.networkDir + capitals)) {
            note_gateway_name(capitals);
        } else if (!gateway_name_taken(name)) {
            const platform::RenameResult result =
                unnamed ? platform::name_unnamed_file(file, path) : platform::rename_no_replace(tempPath, path);
            if (result == platform::RenameResult::done) {
                note_gateway_name(name);
                break;
            }
            if (result == platform::RenameResult::failed) {
                report_failure(path);
                fatal(24, "I was unable to create message file!\n");
            }
            note_gateway_name(name);
        }
        number = next_free_number();
        path = msg_path(number);
    }
    pendingTempPath.clear();
    if (unnamed && !settings.syncEnabled) platform::close_file(file);
    if (settings.logEnabled) log_transfer(msgHeader, path, static_cast<std::int64_t>(hdrRecord.numBlocks) * 255, true);

    if (!hasRecipient) bounce();
    hdrRecord.msgAttr = static_cast<std::uint8_t>(hdrRecord.msgAttr & ~waitingBit);
    batch.push_back({n, hdrRecord, !hasRecipient, file, path});
    // Without syncs nothing is gained by waiting: the record is rewritten now.
    if (!settings.syncEnabled || batch.size() >= batchSize) complete_export_batch();
}

}  // namespace

void complete_export_batch() {
    if (batch.empty()) return;
    const std::vector<SentMessage> done = std::move(batch);
    batch.clear();
    // A record marked sent whose stored message a power cut could take
    // would be lost: the messages and their names reach the disk first.
    if (settings.syncEnabled) {
        bool synced = true;
        for (const SentMessage& m : done) {
            platform::File* file = m.file;
            if (file != nullptr && !platform::sync_file(file) && synced) {
                report_failure(m.path);
                synced = false;
            }
            platform::close_file(file);
        }
        if (synced && !platform::sync_folder(settings.networkDir)) {
            report_failure(settings.networkDir);
            synced = false;
        }
        // The records keep waiting: the messages go out again next run.
        if (!synced) fatal(25, "I was unable to write message file!\n");
    }
    for (const SentMessage& m : done) {
        hdrRecord = m.header;
        // A bounce whose recipient index can't be written stays waiting.
        if (m.bounced && !rewrite_to_index(m.index, pstring_text(hdrRecord.whoTo)))
            fatal(28, "Unable to reseek to msgtoidx!\n");
        access_header(m.index, false);
    }
}

// A new stored message gets its number only when complete.
std::string temp_path() { return settings.networkDir + "talvorn.tmp"; }

void remove_leftover_temp() {
    if (!gateway_name_taken("talvorn.tmp")) return;
    if (platform::remove_file(temp_path()))
        forget_gateway_name("talvorn.tmp");
    else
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
    while (!text.empty()) {
        if (inControlLine) {
            const std::size_t cr = text.find('\r');
            if (cr == std::string_view::npos) return;
            inControlLine = false;
            text.remove_prefix(cr + 1);
            continue;
        }
        const std::size_t start = text.find('\x01');
        out.append(text.substr(0, start));
        if (start == std::string_view::npos) return;
        inControlLine = true;
        text.remove_prefix(start + 1);
    }
}

void export_outbound() {
    std::printf("    Searching FidoNet -> %s\n", settings.raDir.c_str());
    if (!finishHookSet) finishHookSet = at_finish(complete_export_batch);
    remove_leftover_temp();
    const bool keys = platform::keyboard_attached();
    // The headers are read in pieces of many records. The index is counted
    // past 16 bits so that it never wraps: a base of 32768 records ends the
    // scan after its last record.
    constexpr std::int32_t pieceRecords = 512;
    std::vector<std::uint8_t> piece(std::size_t{pieceRecords} * msgHdrSize);
    for (std::int32_t i = 0; i <= highestRecordIndex;) {
        const std::size_t got = platform::read_at(hdrFile, static_cast<std::int64_t>(i) * std::int64_t{msgHdrSize}, piece);
        // A header that can't be read is no end of the base.
        if (platform::read_failed(hdrFile)) {
            report_failure(settings.raDir + "msghdr.bbs");
            fatal(28, "Unable to reseek to msgheader!\n");
        }
        const std::int32_t records = static_cast<std::int32_t>(got / msgHdrSize);
        for (std::int32_t r = 0; r < records && i <= highestRecordIndex; ++r, ++i) {
            if (keys && escape_pressed()) finish(0);
            stop_if_signalled();
            MsgHdrBytes image;
            std::copy_n(piece.data() + static_cast<std::size_t>(r) * msgHdrSize, msgHdrSize, image.begin());
            hdrRecord = decode_msg_hdr(image);
            const auto n = static_cast<std::int16_t>(i);
            // A message deleted on the board is not sent, though it still waits.
            const bool waiting = (hdrRecord.msgAttr & waitingBit) != 0 && (hdrRecord.msgAttr & deletedBit) == 0;
            const bool toGateway = starts_with_nocase(std::string_view(hdrRecord.whoTo.chars.data(), 4), "uucp");
            if (waiting && hdrRecord.board == settings.folderNumber && toGateway) export_record(n);
        }
        if (records < pieceRecords) break;
    }
    complete_export_batch();
}
