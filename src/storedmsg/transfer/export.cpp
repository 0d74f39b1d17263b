// The outbound export: board messages that wait to be sent out and are
// addressed to "uucp" become stored messages from the node to the gateway.
//
// A message is written whole under a temporary name and gets its number by
// a rename that never replaces a file; its board record is marked sent
// only after that. The record of work in flight says, for each message of
// the open batch, which record and which temporary name: a next run that
// finds the temporary file still there knows the message was never given
// to the gateway, and one that finds it gone knows it was, even when the
// gateway has taken it away since.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/config.h"
#include "finish.h"
#include "log/log.h"
#include "msgbase/msgbase.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/journal.h"
#include "storedmsg/transfer/transfer.h"

namespace {

constexpr int escapeKey = 27;
constexpr std::int16_t highestMsgNumber = 32767;
constexpr std::int32_t highestRecordIndex = 32767;  // record indexes are 16 bits

std::string msg_path(std::int16_t number) {
    return settings.networkDir + std::to_string(number) + platform::newMsgExtension;
}

// The next number above lastMsgNumber that no file in the folder has, in
// any letter case; numbers do not go past 32767. An empty folder starts at
// 2, as the gateway's own tosser does: it keeps 1 as its mark of the
// highest number and never sends it.
std::int16_t next_free_number() {
    if (settings.lastMsgNumber == 0) settings.lastMsgNumber = 1;
    do {
        if (settings.lastMsgNumber >= highestMsgNumber) {
            report_failure(settings.networkDir, "no message number is free above the highest, 32767");
            fatal(24, "I was unable to create message file!\n");
        }
        ++settings.lastMsgNumber;
    } while (gateway_name_taken(std::to_string(settings.lastMsgNumber) + platform::newMsgExtension));
    return settings.lastMsgNumber;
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

// A message written under its temporary name, whose board record still
// waits: it gets its number, then the record is rewritten as sent.
struct WrittenMessage {
    std::int16_t index;
    MsgHdrBytes waiting;  // the record as it was
    MsgHdrRecord sent;  // the record as it is to be written back
    bool bounced;
    int slot;
    std::int16_t number;  // the number it was written for
    MsgHeader header;     // for the log
    std::int64_t madeAt;  // the clock its control lines were made with
    std::size_t size = 0;       // the bytes written and their CRC-32, by which a
    std::uint32_t crc = 0;      // next run knows the message under its number
    std::uint32_t textCrc = 0;  // the CRC-32 of its text, behind the header
};
// The export's open batch: the messages written so far whose records wait.
struct ExportBatch {
    std::vector<WrittenMessage> messages;
};
// The batch export_outbound has open while it runs, for finish to complete
// when the run ends in the middle of it (complete_export_batch); nullptr
// outside it.
ExportBatch* openBatch = nullptr;

// The messages of a batch are written under their temporary names (on the
// disk, with sync on) before any gets its number, and their records are
// marked once every one has it and was looked at under it.
constexpr std::size_t batchSize = 64;
// How long a program that found a number free just before the batch's
// renames is given to make its file, before the messages are looked at.
constexpr int graceMilliseconds = 20;

// Makes a temporary file, empty, before anything is read for its message:
// a gateway folder that can't take a file is told before a damaged text.
// The file is made anew, never through a link: the first slot from first
// on whose name nothing has is the message's.
platform::File* create_temp(int first, int& slot) {
    slot = first;
    std::string path = temp_path(slot);
    platform::File* file = nullptr;
    while ((file = platform::open_file(path, "wxb")) == nullptr && slot < 99 && platform::path_exists(path))
        path = temp_path(++slot);
    if (file == nullptr) {
        report_failure(path);
        fatal(24, "I was unable to create message file!\n");
    }
    return file;
}

// Writes message into the temporary file of slot, whole, on the disk with
// sync on, and closes it: no handle stays open on a file the gateway may
// take once it has its number.
void write_temp(platform::File* file, int slot, const std::string& message) {
    const std::string path = temp_path(slot);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    // A message cut short by a full disk would go out as if complete.
    if (!platform::write_through(file, bytes) || (settings.syncEnabled && !platform::sync_file(file))) {
        report_failure(path);
        platform::close_file(file);
        platform::remove_file(path);
        fatal(25, "I was unable to write message file!\n");
    }
    platform::close_file(file);
}

// Gives a written message its number: the one it was written for, or the
// next free one when the gateway took that meanwhile. In the spelling asked
// for, the rename tells; one look finds the number taken in capitals, as
// DOS programs write it.
std::string publish(WrittenMessage& m) {
    for (std::int16_t number = m.number;; number = next_free_number()) {
        const std::string name = std::to_string(number) + platform::newMsgExtension;
        const std::string capitals = std::to_string(number) + ".MSG";
        if (gateway_name_taken(name)) continue;
        if (name != capitals && platform::path_exists(settings.networkDir + capitals)) {
            note_gateway_name(capitals);
            continue;
        }
        const std::string path = msg_path(number);
        const platform::RenameResult result = platform::rename_no_replace(temp_path(m.slot), path);
        note_gateway_name(name);
        if (result == platform::RenameResult::done) return path;
        if (result == platform::RenameResult::failed) {
            report_failure(path);
            fatal(24, "I was unable to create message file!\n");
        }
    }
}

// A board message that waits to be sent out to the gateway.
struct Waiting {
    std::int16_t index;  // its header record
    MsgHdrBytes bytes;   // the record as read
};

// The board texts read ahead: the text blocks of a waiting message and of
// those behind it whose texts follow on in MSGTXT.BBS, read with one call.
struct TextWindow {
    std::vector<std::uint8_t> blocks;  // as read
    std::uint32_t first = 0;           // the block they begin with
    std::uint32_t count = 0;           // how many arrived whole
};
// The most blocks read ahead at once (256 KiB): a text of more is read
// alone, straight into its message.
constexpr std::uint32_t windowBlocks = 1024;

// Reads the text blocks of board record hdrRecord, the first of the waiting
// messages ahead, into blocks: from the window when it holds them, else
// read into it with the texts of those behind it that follow on, as many
// as it holds. False when MSGTXT.BBS does not hold them all.
bool read_board_text(TextWindow& window, std::span<const Waiting> ahead, const MsgHdrRecord& hdrRecord,
                     std::span<std::uint8_t> blocks) {
    const std::uint32_t start = hdrRecord.startBlock, count = hdrRecord.numBlocks;
    const auto held = [&] { return start >= window.first && start + count <= window.first + window.count; };
    if (count > windowBlocks) return read_text_blocks(start, blocks) == count;
    if (!held()) {
        std::uint32_t end = start + count;
        for (const Waiting& w : ahead.subspan(1)) {
            const HeaderGlance next = glance_msg_hdr(w.bytes.data());
            if (next.startBlock != end || end - start + next.numBlocks > windowBlocks) break;
            end += next.numBlocks;
        }
        window.blocks.resize(std::size_t{end - start} * msgTxtSize);
        window.first = start;
        window.count = static_cast<std::uint32_t>(read_text_blocks(start, window.blocks));
        if (!held()) return false;
    }
    std::copy_n(window.blocks.data() + std::size_t{start - window.first} * msgTxtSize, blocks.size(), blocks.begin());
    return true;
}

// Makes a temporary file from slot first on and writes into it the stored
// message of board record hdrRecord (outgoing_message), the first of the
// waiting messages ahead, its text read through window; message gets the
// message, and the slot it took is returned.
int write_message(const MsgHdrRecord& hdrRecord, TextWindow& window, std::span<const Waiting> ahead, int first,
                  std::int16_t number, std::int64_t t, OutgoingMessage& message) {
    int slot = 0;
    platform::File* file = create_temp(first, slot);
    if (!read_board_text(window, ahead, hdrRecord, outgoing_blocks(hdrRecord, message))) {
        platform::close_file(file);
        platform::remove_file(temp_path(slot));
        fatal(27, "Copy of message incompleate!\n");
    }
    outgoing_message(hdrRecord, number, t, message);
    write_temp(file, slot, message.bytes);
    return slot;
}

// The size and CRC-32 of a stored message, which the record of work in
// flight names, and the CRC-32 of its text: what tells the message in the
// folder from another program's written over it.
void note_written(WrittenMessage& m, const std::string& message) {
    m.size = message.size();
    m.crc = crc32(message);
    m.textCrc = crc32(std::string_view(message).substr(msgHeaderSize));
}

void complete_batch(ExportBatch& batch);

// Exports the first of the waiting messages ahead, decoded as hdrRecord,
// into the open batch, its text read through window.
void export_record(ExportBatch& batch, TextWindow& window, std::span<const Waiting> ahead,
                   const MsgHdrRecord& hdrRecord) {
    const std::int16_t number = next_free_number();
    if (settings.diagMode) std::printf("DIAG: Created: %s\n", msg_path(number).c_str());
    const std::int64_t t = platform::now();
    OutgoingMessage message;
    const int slot =
        write_message(hdrRecord, window, ahead, static_cast<int>(batch.messages.size()), number, t, message);
    ++settings.movedToUucp;
    if (message.rewritten && settings.diagMode) std::printf("DIAG: rewrite text: %s\n", msg_path(number).c_str());
    if (!message.hasRecipient && settings.diagMode) std::printf("DIAG: No to: address found!\n");

    const bool bounced = !message.hasRecipient;
    const Waiting& w = ahead.front();
    batch.messages.push_back(
        {w.index, w.bytes, sent_record(hdrRecord, bounced), bounced, slot, number, message.header, t});
    note_written(batch.messages.back(), message.bytes);
    if (batch.messages.size() >= batchSize) complete_batch(batch);
}

// Whether the stored message at path is still the one written, its text
// as it was (the gateway's tosser marks a message it packed in its header),
// or was taken away by the gateway meanwhile. Not when another program
// wrote over it, or put another file in its place: a program that looked
// for a free number before the rename and made that file without asking
// again replaces what the rename gave the number to.
bool still_written(const std::string& path, const WrittenMessage& m) {
    platform::MessageOpen how;
    platform::File* file = platform::open_message(path, false, how);
    if (file == nullptr) return how == platform::MessageOpen::failed && !platform::path_exists(path);
    // One byte more than was written: a longer file gives it too.
    const std::int64_t length = static_cast<std::int64_t>(m.size) - static_cast<std::int64_t>(msgHeaderSize);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    const std::size_t got = platform::read_at(file, static_cast<std::int64_t>(msgHeaderSize),
                                              std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    const bool same = !platform::read_failed(file) && got == static_cast<std::size_t>(length) &&
                      crc32(std::string_view(text).substr(0, got)) == m.textCrc;
    platform::close_file(file);
    return same;
}

// Writes the message of m's board record again, byte for byte as before,
// under its temporary name, to get a new number: the record of work in
// flight tells it as it told the first. Its number is the one it was made
// for, as of a message whose number the gateway took before the rename.
void write_again(WrittenMessage& m) {
    OutgoingMessage message;
    const Waiting w{m.index, m.waiting};
    TextWindow window;
    m.slot = write_message(decode_msg_hdr(m.waiting), window, std::span(&w, 1), m.slot, m.number, m.madeAt, message);
    note_written(m, message.bytes);
}

// Gives every message its number, and writes again (then numbers again)
// each that another program wrote over meanwhile, until all are in the
// folder as written. The names reach the disk (with sync on) before each
// look, and the look is the last step before the records are marked, a
// moment after the renames: by then a program that found a number free
// just before one of them has made its file.
void publish_all(std::vector<WrittenMessage>& done) {
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < done.size(); ++i) pending.push_back(i);
    // The name each message had before another program wrote over it.
    std::vector<std::string> overwritten(done.size());
    while (!pending.empty()) {
        std::vector<std::string> paths;
        for (const std::size_t i : pending) {
            paths.push_back(publish(done[i]));
            if (settings.logEnabled)
                log_transfer(done[i].header, paths.back(),
                             static_cast<std::int64_t>(done[i].sent.numBlocks) * 255, true);
        }
        // A record marked sent whose stored message a power cut could take
        // would be lost: the names reach the disk first.
        if (settings.syncEnabled && !platform::sync_folder(settings.networkDir)) {
            report_failure(settings.networkDir);
            fatal(25, "I was unable to write message file!\n");
        }
        platform::pause_milliseconds(graceMilliseconds);
        std::vector<std::size_t> again;
        for (std::size_t k = 0; k < pending.size(); ++k) {
            const std::size_t i = pending[k];
            const WrittenMessage& m = done[i];
            if (!still_written(paths[k], m)) {
                overwritten[i] = paths[k];
                again.push_back(i);
                continue;
            }
            if (!overwritten[i].empty())
                std::printf("Warning: %s was written over by another program, exported again as %s!\n",
                            overwritten[i].c_str(), paths[k].c_str());
        }
        for (const std::size_t i : again) write_again(done[i]);
        // The temporary files written again are on the disk before their
        // renames, as the first ones were.
        if (!again.empty() && settings.syncEnabled && !platform::sync_folder(settings.networkDir)) {
            report_failure(settings.networkDir);
            fatal(25, "I was unable to write message file!\n");
        }
        pending = std::move(again);
    }
}

// A waiting message whose text blocks may not be its own is not sent:
// they may hold another message's text, or be missing. It stays waiting,
// for the sysop to put the base right; the blocks, on standard error.
// hdrRecord is the message's record, index its record index.
void leave_waiting(std::int64_t index, const MsgHdrRecord& hdrRecord, const TextClaimFault& fault) {
    const char* claim = fault.fault == ClaimFault::shared    ? "of another message"
                        : fault.fault == ClaimFault::pastEnd ? "past the end of MSGTXT.BBS"
                                                             : "past the 65536 blocks MSGTXT.BBS can hold";
    std::printf("Warning: message %d claims text %s, left waiting!\n", hdrRecord.msgNum, claim);
    const std::uint32_t first = hdrRecord.startBlock;
    std::string why = "message " + std::to_string(hdrRecord.msgNum) + " (record " + std::to_string(index) +
                      ") claims blocks " + std::to_string(first) + " to " +
                      std::to_string(first + hdrRecord.numBlocks - 1);
    if (fault.fault == ClaimFault::shared) {
        const MsgHdrRecord other = decode_msg_hdr(read_header_bytes(fault.other));
        why += ", message " + std::to_string(other.msgNum) + " (record " + std::to_string(fault.other) +
               ") some of them too";
    }
    report_failure(settings.raDir + "msgtxt.bbs", why);
}

bool escape_pressed() {
    const int key = platform::read_waiting_key();
    return key == escapeKey;
}

// One pass over MSGHDR.BBS, in pieces of many records: the waiting
// messages of the board addressed to "uucp", in record order, and in
// faults the faulty text claims of all headers, in record order. Record
// indexes are 16 bits: a base of more records is exported to record 32767.
std::vector<Waiting> waiting_messages(std::vector<TextClaimFault>& faults) {
    std::vector<Waiting> waiting;
    std::vector<TextClaim> claims;
    const std::int64_t records = header_records();
    claims.reserve(static_cast<std::size_t>(records));
    std::vector<std::uint8_t> piece(512 * msgHdrSize);
    for (std::int64_t i = 0; i < records;) {
        const std::size_t got = read_headers(i, records, piece);
        for (std::size_t r = 0; r < got; ++r, ++i) {
            const std::uint8_t* record = piece.data() + r * msgHdrSize;
            const HeaderGlance header = glance_msg_hdr(record);
            claims.push_back(text_claim(i, header));
            // A message deleted on the board is not sent, though it still waits.
            const bool wanted = (header.msgAttr & waitingBit) != 0 && (header.msgAttr & deletedBit) == 0 &&
                                header.board == settings.folderNumber &&
                                starts_with_nocase(std::string_view(header.whoTo.chars.data(), 4), "uucp");
            if (!wanted || i > highestRecordIndex) continue;
            Waiting& w = waiting.emplace_back();
            w.index = static_cast<std::int16_t>(i);
            std::copy_n(record, msgHdrSize, w.bytes.begin());
        }
    }
    faults = text_claim_faults(std::move(claims));
    return waiting;
}

// Ends batch: its messages get their numbers, then their records are
// rewritten as sent.
void complete_batch(ExportBatch& batch) {
    if (batch.messages.empty()) return;
    // Taken out first: a failure on the way ends the run through finish,
    // which finds the batch empty.
    std::vector<WrittenMessage> done = std::move(batch.messages);
    batch.messages.clear();
    // The record names each message and its temporary file, and is on the
    // disk before any message gets its number: a next run tells a numbered
    // one by its temporary file gone. So the temporary files' names are on
    // the disk before the record is: a power cut could otherwise keep the
    // record and lose a name, which would read as numbered.
    if (settings.syncEnabled && !platform::sync_folder(settings.networkDir)) {
        report_failure(settings.networkDir);
        fatal(25, "I was unable to write message file!\n");
    }
    std::vector<JournalLine> lines;
    lines.reserve(done.size());
    for (const WrittenMessage& m : done)
        lines.push_back(ExportLine{m.index, m.slot, m.bounced, m.waiting, m.number, static_cast<std::int64_t>(m.size),
                                   m.crc});
    journal_write(lines);
    journal_sync();
    publish_all(done);
    for (const WrittenMessage& m : done) {
        // A bounce whose recipient index can't be written is finished by
        // the next run, from the record of work in flight.
        if (m.bounced) rewrite_to_index(m.index, pstring_text(m.sent.whoTo));
        access_header(m.index, m.sent);
    }
    if (settings.syncEnabled) sync_msgbase();
    journal_clear();
}

}  // namespace

MsgHdrRecord sent_record(const MsgHdrRecord& waiting, bool bounced) {
    MsgHdrRecord record = waiting;
    if (bounced) {
        // Returned to its author inside the board.
        const std::string author(pstring_text(waiting.whoFrom));
        replace_pstring(record.whoTo, author);
        record.whoTo.length = waiting.whoFrom.length;
        replace_pstring(record.whoFrom, "TALVORN");
        replace_pstring(record.subject, "TO: ADDRESS MISSING!");
    }
    record.msgAttr = static_cast<std::uint8_t>(record.msgAttr & ~waitingBit);
    return record;
}

void complete_export_batch() {
    if (openBatch != nullptr) complete_batch(*openBatch);
}

bool is_temp_name(std::string_view name) {
    if (name.size() != 11 || !starts_with_nocase(name, "talvorn.t")) return false;
    return starts_with_nocase(name, "talvorn.tmp") || (is_digit(name[9]) && is_digit(name[10]));
}

std::string temp_path(int slot) {
    char name[16];
    std::snprintf(name, sizeof name, "talvorn.t%02d", slot);
    return settings.networkDir + name;
}

void remove_leftover_temps() {
    for (const std::string& name : gateway_names()) {
        if (!is_temp_name(name)) continue;
        // Whatever has one of these names goes: a file a dead run left, or a
        // link, a pipe or an empty folder in the way of the next. The name
        // is removed, never what it leads to; the export takes other
        // temporary names than one that stays.
        // The listing's names are in small letters: each spelling goes.
        std::string spelling;
        while (!(spelling = platform::existing_name(settings.networkDir, name)).empty()) {
            const std::string path = settings.networkDir + spelling;
            if (!platform::remove_listed_name(path)) {
                report_failure(path, platform::last_error_text() + "; left as it is, other temporary names are used");
                break;
            }
            forget_gateway_name(name);
        }
    }
}

void export_outbound() {
    std::printf("    Searching FidoNet -> %s\n", settings.raDir.c_str());
    const bool keys = platform::keyboard_attached();
    std::vector<TextClaimFault> faults;
    const std::vector<Waiting> waiting = waiting_messages(faults);
    auto fault = faults.begin();
    ExportBatch batch;
    openBatch = &batch;
    TextWindow window;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
        if (keys && escape_pressed()) finish(0);
        stop_if_signalled();
        const Waiting& w = waiting[k];
        const MsgHdrRecord hdrRecord = decode_msg_hdr(w.bytes);
        while (fault != faults.end() && fault->index < w.index) ++fault;
        if (fault != faults.end() && fault->index == w.index)
            leave_waiting(w.index, hdrRecord, *fault);
        else
            export_record(batch, window, std::span(waiting).subspan(k), hdrRecord);
    }
    complete_batch(batch);
    openBatch = nullptr;
}
