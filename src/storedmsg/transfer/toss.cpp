// The inbound toss: stored messages that the gateway leaves in networkDir,
// sent by "uucp", go into the board, addressed to the person named on the
// first "to:" line of their text.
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

constexpr std::int64_t nanosecondsPerSecond = 1000000000;

// A stored message of the batch: read whole and planned as a header record
// of the board; added once the record of work in flight names the whole
// batch on the disk, and its original let go of (deleted, or marked in
// keep mode) once the batch is in the base for good.
struct Tossed {
    std::string path;
    std::string name;
    MsgHeader header;  // as read, the recipient set: the add's and the keep mode's mark
    platform::FileState read;  // the file as it was read
    std::uint32_t crc;  // of all the bytes of the original
    std::string bytes;  // all the bytes of the original: the header, then the text
    MsgHdrBytes record;  // the header record planned
};

// The text of a stored message read whole: what follows its header.
std::string_view text_of(const std::string& bytes) { return std::string_view(bytes).substr(msgHeaderSize); }
std::vector<Tossed> batch;
AddsAhead planned;
// A batch ends at 64 messages, or sooner once the texts it holds come to a
// megabyte: they are all in memory until the batch is written.
constexpr std::size_t batchSize = 64;
constexpr std::size_t batchTextBytes = std::size_t{1} << 20;
std::size_t batchText = 0;
// Where the batch is: its messages read and planned; being added (added of
// them so far); its end, after which a failure leaves the record as it is.
enum class Stage { planning, adding, ending };
Stage stage = Stage::planning;
std::size_t added = 0;
std::int64_t batchFirst = 0;  // the header record index of its first message

void warn_being_written(const std::string& path) {
    std::printf("Warning: file still being written: %s!\n", path.c_str());
}

// An original that another program changed, or put another file in the
// place of, after it was read: the letter there now is not the one in the
// base, and is the next run's to toss.
void warn_changed(const std::string& path) {
    std::printf("Warning: file changed while tossed, left for the next run: %s!\n", path.c_str());
}

// Whether the file path names is still the one read: the same file, of
// the same size and time of change. Not when the name is gone (false,
// present false) or names something else now.
bool still_as_read(const std::string& path, const platform::FileState& read, bool& present) {
    platform::FileState now;
    return platform::name_state(path, now, present) && now == read;
}

// Whether the file has been left alone long enough (settle); a warning
// says why not. A time of change ahead of the clock (a share whose server's
// clock runs fast) tells nothing of how long ago the file was written: it
// is left like a fresh one, and the warning says how far ahead it lies, so
// that the clock can be mended. The clock is read in whole seconds, and a
// file just written may be dated a tick past it: a change within its
// current second, or the next, is not ahead of it, only fresh.
bool settled(const platform::FileState& state, const std::string& path) {
    std::int64_t ahead = 0;
    switch (settle_of(state, ahead)) {
        case Settle::settled:
            return true;
        case Settle::ahead:
            std::printf("Warning: file dated %s seconds ahead of the clock: %s!\n", std::to_string(ahead).c_str(),
                        path.c_str());
            return false;
        case Settle::fresh:
            break;
    }
    warn_being_written(path);
    return false;
}

// Whether another program has the file open for writing; a warning says so.
bool held_by_a_writer(platform::File* file, const std::string& path) {
    if (platform::other_writers(file) != platform::Writers::some) return false;
    warn_being_written(path);
    return true;
}

// A batch begins with a record of the base as it is and of every message
// it adds, its header record and its original, written with one write and
// on the disk before the batch writes anything: a batch cut short is undone
// by the next run, which never finds a header of the batch the record does
// not name. Returns the header record index of the first.
std::int64_t record_batch(const std::vector<Tossed>& messages) {
    const BaseImage image = base_image();
    journal_clear();
    std::vector<JournalLine> lines{TossOpen{image}};
    const std::int64_t first = header_records();
    std::int64_t index = first;
    for (const Tossed& m : messages) lines.push_back(TossLine{index++, m.read.size, m.crc, m.record, m.name});
    journal_write(lines);
    journal_sync();
    return first;
}

// The bytes of a stored message in state before, with one read from its
// start: all of them, and one byte more than there should be, which tells a
// file that grows; only its header when whole is false. What was read is
// left in bytes; readError tells why a read failed. The count read.
std::size_t read_message(platform::File* file, const platform::FileState& before, bool whole, std::string& bytes,
                         std::string& readError) {
    bytes.assign(whole ? static_cast<std::size_t>(before.size) + 1 : msgHeaderSize, '\0');
    const std::size_t got =
        platform::read_at(file, 0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    if (platform::read_failed(file)) readError = platform::last_error_text();
    return got;
}

// Whether the message read (got bytes of it, readError why the read failed)
// is whole: read to its end without fault, and the file as before the read,
// no longer and no newer. False, with a warning, when it was not.
bool read_whole(platform::File* file, const std::string& path, const platform::FileState& before,
                std::string& bytes, std::size_t got, const std::string& readError) {
    if (!readError.empty()) {
        report_failure(path, readError);
        std::printf("Warning: can't read file: %s!\n", path.c_str());
        return false;
    }
    platform::FileState after;
    if (got != static_cast<std::size_t>(before.size) || !platform::file_state(file, after) ||
        after.size != before.size || after.changed != before.changed) {
        warn_being_written(path);
        return false;
    }
    bytes.resize(got);
    return true;
}

// Whether the original can be let go of once tossed: deleted, or in keep
// mode written. A file that can't would be added again by every run.
bool may_let_go(const std::string& path) {
    if (settings.keepInbound ? platform::may_write(path) : platform::may_remove(path)) return true;
    report_failure(path);
    std::printf(settings.keepInbound ? "Warning: can't update file: %s!\n" : "Warning: can't delete file: %s!\n",
                path.c_str());
    return false;
}

// Keep mode: "." in front of the sender, so that the message is not taken
// again.
void mark_sender(MsgHeader& header) {
    // A name of 35 or 36 characters is cut to 34 behind the mark; the field
    // keeps its other bytes and never spills into the recipient.
    const std::string old(field_text(header.fromUserName));
    const std::size_t count = std::min<std::size_t>(old.size(), header.fromUserName.size() - 2);
    header.fromUserName[0] = '.';
    std::copy_n(old.begin(), count, header.fromUserName.begin() + 1);
    header.fromUserName[count + 1] = '\0';
}

// Plans one stored message (its header as read and its text) as a message
// of the board, behind the batch's others; original is the file as it was
// read, crc the CRC-32 of all its bytes.
void plan_message(MsgHeader header, std::string bytes, const std::string& path, const std::string& name,
                  const platform::FileState& original, std::uint32_t crc) {
    const std::string_view text = text_of(bytes);
    find_recipient(header, text);
    const MsgHdrRecord hdrRecord = plan_add(static_cast<std::int64_t>(text.size()), header, planned);
    if (settings.diagMode)
        std::printf("DIAG: Toss %s to Remote Access -> %s\n", name.c_str(),
                    std::string(field_text(header.toUserName)).c_str());
    batchText += text.size();
    batch.push_back({path, name, header, original, crc, std::move(bytes), encode_msg_hdr(hdrRecord)});
}

}  // namespace

void warn_not_whole(const std::string& path) {
    std::printf("Warning: message base does not hold the message of %s whole; file kept!\n", path.c_str());
}

bool let_go_of_original(const std::string& path, const MsgHeader& header, const platform::FileState* read) {
    if (!settings.keepInbound) {
        // A name that is gone is told of by the delete's failure below.
        bool present = true;
        if (read != nullptr && !still_as_read(path, *read, present) && present) {
            warn_changed(path);
            return false;
        }
        if (platform::remove_listed_file(path)) return true;
        report_failure(path);
        std::printf("Warning: can't delete file: %s!\n", path.c_str());
        return false;
    }
    platform::MessageOpen how;
    platform::File* file = platform::open_message(path, true, how);
    // The handle opened for the mark is compared, not the name: a file put
    // in its place meanwhile is never written.
    platform::FileState now;
    if (file != nullptr && read != nullptr && !(platform::file_state(file, now) && now == *read)) {
        platform::close_file(file);
        warn_changed(path);
        return false;
    }
    if (file == nullptr && read != nullptr && how == platform::MessageOpen::notRegular) {
        warn_changed(path);
        return false;
    }
    MsgHeader marked = header;
    mark_sender(marked);
    const MsgHeaderBytes bytes = encode_msg_header(marked);
    const bool written = file != nullptr && platform::write_at(file, 0, bytes) &&
                         (!settings.syncEnabled || platform::sync_file(file));
    if (!written) report_failure(path);
    platform::close_file(file);
    if (!written) std::printf("Warning: can't update file: %s!\n", path.c_str());
    return written;
}

void complete_toss_batch() {
    if (batch.empty() || stage == Stage::ending) return;
    // Met in the adding stage, at the end of a run, an add failed: the batch
    // ends with the messages before it, and the next run puts right what
    // the failed one left.
    if (stage == Stage::planning) {
        batchFirst = record_batch(batch);
        stage = Stage::adding;
        for (; added < batch.size(); ++added) {
            Tossed& m = batch[added];
            add_to_msgbase(decode_msg_hdr(m.record), text_of(m.bytes), m.header);
            if (settings.logEnabled) log_transfer(m.header, m.name, m.read.size, false);
        }
    }
    stage = Stage::ending;
    std::vector<Tossed> done = std::move(batch);
    done.resize(added);
    batch.clear();
    planned = {};
    batchText = 0;
    added = 0;
    // What a power cut could take from the base must not be gone from the
    // folder too: the base files reach the disk, then the record says the
    // batch is in, then the originals go.
    if (settings.syncEnabled) sync_msgbase();
    journal_write(TossDone{static_cast<std::int64_t>(done.size())});
    journal_sync();
    // Each original goes once its message is seen whole in the base.
    std::vector<AddedMessage> messages;
    std::int64_t index = batchFirst;
    for (const Tossed& m : done) messages.push_back({index++, m.record, text_of(m.bytes)});
    const std::vector<bool> whole = holds_added_messages(messages);
    for (std::size_t i = 0; i < done.size(); ++i) {
        if (whole[i])
            let_go_of_original(done[i].path, done[i].header, &done[i].read);
        else
            warn_not_whole(done[i].path);
    }
    // The deletes reach the disk before the record of them goes.
    const bool deletesSynced = !settings.syncEnabled || settings.keepInbound || done.empty() ||
                               platform::sync_folder(settings.networkDir);
    stage = Stage::planning;
    if (!deletesSynced) {
        report_failure(settings.networkDir);
        return;
    }
    journal_clear();
}

Settle settle_of(const platform::FileState& state, std::int64_t& aheadSeconds) {
    aheadSeconds = 0;
    if (settings.settleSeconds <= 0) return Settle::settled;
    const std::int64_t now = platform::now() * nanosecondsPerSecond;
    if (state.changed >= now + 2 * nanosecondsPerSecond) {
        aheadSeconds = (state.changed - now) / nanosecondsPerSecond;
        return Settle::ahead;
    }
    if (now - state.changed >= settings.settleSeconds * nanosecondsPerSecond) return Settle::settled;
    return Settle::fresh;
}

void toss_inbound() {
    std::printf("    Searching UUCP -> %s\n", settings.networkDir.c_str());
    for (const platform::DirEntry& entry : gateway_messages()) {
        stop_if_signalled();
        if (entry.fileOrFolder) {
            toss_msg_file(entry.name);
            continue;
        }
        // A pipe, a device or a link to nothing is never opened.
        const std::string path = settings.networkDir + entry.name;
        report_failure(path, "not a regular file");
        std::printf("Warning: can't open file: %s!\n", path.c_str());
    }
    complete_toss_batch();
}

void toss_msg_file(const std::string& name) {
    const std::string path = settings.networkDir + name;
    if (settings.diagMode) std::printf("DIAG: Search %s\n", path.c_str());

    platform::MessageOpen how;
    platform::FileState before;
    platform::File* file = platform::open_message(path, false, how, &before);
    if (file == nullptr) {
        report_failure(path);
        if (how == platform::MessageOpen::inUse)
            warn_being_written(path);
        else
            std::printf("Warning: can't open file: %s!\n", path.c_str());
        return;
    }
    // No packing makes room for a message too large: refusing it as a full
    // base would stop all mail, both ways, on every run. Of one too large,
    // only the header is read.
    const bool fits = fits_empty_msgbase(before.size - static_cast<std::int64_t>(msgHeaderSize));
    std::string bytes, readError;
    const std::size_t got = before.size < static_cast<std::int64_t>(msgHeaderSize)
                                ? 0
                                : read_message(file, before, fits, bytes, readError);
    if (got < msgHeaderSize) {
        // Shorter than a header: perhaps not yet written that far.
        const bool writing = platform::other_writers(file) == platform::Writers::some;
        platform::close_file(file);
        if (writing) {
            warn_being_written(path);
            return;
        }
        if (!readError.empty()) report_failure(path, readError);
        std::printf("Warning: can't read file: %s!\n", path.c_str());
        return;
    }
    MsgHeaderBytes head{};
    std::copy_n(bytes.begin(), msgHeaderSize, head.begin());
    const MsgHeader header = decode_msg_header(head);
    const bool fromGateway = starts_with_nocase(field_text(header.fromUserName), "uucp");
    if (!fromGateway || ((header.attribute & attr::local) != 0 && !settings.testMode)) {
        platform::close_file(file);
        return;
    }
    // Only a whole message, that can be let go of once it is in the board:
    // one that no other program has open for writing once it was read, and
    // that did not change while it was read (which the state after the read
    // tells, below), is whole.
    const bool whole = settled(before, path) && !held_by_a_writer(file, path);
    if (whole && !fits) std::printf("Warning: message too large for the message base: %s!\n", path.c_str());
    const bool taken = whole && fits && may_let_go(path) && read_whole(file, path, before, bytes, got, readError);
    platform::close_file(file);
    if (!taken) return;

    const std::uint32_t crc = crc32(bytes);
    plan_message(header, std::move(bytes), path, name, before, crc);
    ++settings.movedToFidonet;
    // The original goes only once the whole batch is in the base.
    if (batch.size() >= batchSize || batchText >= batchTextBytes) complete_toss_batch();
}
