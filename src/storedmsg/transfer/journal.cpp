#include "storedmsg/transfer/journal.h"

#include <cstdio>

#include "config/config.h"
#include "finish.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"

namespace {

platform::File* journal = nullptr;
std::int64_t journalLength = 0;  // where the next line goes
bool nameSynced = false;         // the record's name is on the disk too

// No batch writes a record near this size (64 lines of a few hundred bytes
// and a folder's name): one larger is not read, it is damaged.
constexpr std::int64_t mostRecordBytes = 128 * 1024;

std::string journal_path() { return settings.raDir + journal_name(); }

[[noreturn]] void journal_failed() {
    report_failure(journal_path());
    fatal(18, "I was unable to write file: %s!\n", journal_name().c_str());
}

// What the first line of a record names: this configuration.
std::string owner_text() { return std::to_string(settings.folderNumber) + " " + settings.networkDir; }

std::string record_name(const char* extension) {
    char name[16];
    std::snprintf(name, sizeof name, "TV%06lX.%s", static_cast<unsigned long>(crc32(owner_text()) & 0xFFFFFFu),
                  extension);
    return name;
}

}  // namespace

void journal_write(const JournalLine& line) { journal_write(std::span(&line, 1)); }

void journal_write(std::span<const JournalLine> lines) {
    if (journal == nullptr) {
        journal = platform::open_own_file(journal_path(), "wxb");
        if (journal == nullptr) journal_failed();
        journalLength = 0;
        nameSynced = false;
    }
    // The first line of a record names its configuration; it goes out in
    // the same write as the lines behind it.
    std::string text;
    text.reserve(512 * (lines.size() + 1));
    if (journalLength == 0) append_journal_line(text, BoardLine{settings.folderNumber, settings.networkDir});
    for (const JournalLine& line : lines) append_journal_line(text, line);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!platform::write_at(journal, journalLength, bytes)) journal_failed();
    journalLength += static_cast<std::int64_t>(text.size());
}

void journal_sync() {
    if (!settings.syncEnabled || journal == nullptr) return;
    if (!platform::sync_file(journal)) journal_failed();
    // A record just made counts only once its name is on the disk as well.
    if (!nameSynced && !platform::sync_folder(settings.raDir)) {
        report_failure(settings.raDir);
        fatal(18, "I was unable to write file: %s!\n", journal_name().c_str());
    }
    nameSynced = true;
}

void journal_clear() {
    if (journal == nullptr || journalLength == 0) return;
    if (!platform::truncate_file(journal, 0)) journal_failed();
    journalLength = 0;
    // Emptied on the disk before the next record is begun at its start: a
    // power cut could otherwise leave the start of this record under the
    // length of the next, the first line of a batch long done read as one
    // still open.
    if (settings.syncEnabled && !platform::sync_file(journal)) journal_failed();
}

void journal_close() {
    if (journal == nullptr) return;
    platform::close_file(journal);
    // Work left in flight by a failed run stays for the next one.
    if (journalLength == 0 && !platform::remove_file(journal_path())) report_failure(journal_path());
}

namespace {

// The record's name as it is found: absent (false), or a regular file
// opened (journal set, true). Whatever else had the name (a link, a pipe,
// an empty folder) was removed as a name: no record. What can't be removed
// (a folder that holds files) ends the run, the sysop told to remove it.
bool open_record() {
    const std::string path = journal_path();
    journal = platform::open_own_file(path, "r+b");
    if (journal != nullptr) return true;
    const std::string reason = platform::last_error_text();
    if (!platform::path_exists(path)) return false;
    platform::MessageOpen how;
    platform::File* look = platform::open_message(path, false, how);
    platform::close_file(look);
    report_failure(path, reason.empty() ? "unknown error" : reason);
    // Never read, written or cut through: whatever it is, it is not the
    // record, and this configuration's record can't be kept beside it.
    if (how == platform::MessageOpen::notRegular) fatal(16, "File: %s could not be opened!\n", path.c_str());
    fatal(19, "I was unable to read file: %s!\n", journal_name().c_str());
}

// The record's bytes: no more than a piece past mostRecordBytes is read.
std::string record_text() {
    std::string text;
    std::vector<std::uint8_t> piece(65536);
    while (text.size() <= static_cast<std::size_t>(mostRecordBytes)) {
        const std::size_t got = platform::read_at(journal, static_cast<std::int64_t>(text.size()), piece);
        text.append(reinterpret_cast<const char*>(piece.data()), got);
        if (got < piece.size()) break;
    }
    if (platform::read_failed(journal)) {
        report_failure(journal_path());
        fatal(19, "I was unable to read file: %s!\n", journal_name().c_str());
    }
    return text;
}

}  // namespace

std::string journal_name() { return record_name("JNL"); }
std::string journal_aside_name() { return record_name("BAD"); }

std::vector<JournalLine> journal_lines() {
    std::vector<JournalLine> lines;
    if (journal == nullptr && !open_record()) return lines;
    nameSynced = true;
    platform::FileState state;
    if (platform::file_state(journal, state) && state.size > mostRecordBytes) {
        journal_set_aside("is damaged");
        return lines;
    }
    const std::string text = record_text();
    journalLength = static_cast<std::int64_t>(text.size());
    if (journalLength > mostRecordBytes) {
        journal_set_aside("is damaged");
        return lines;
    }
    bool owned = false;  // the first line was read, and names this configuration
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;  // never written whole
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        JournalLine value = decode_journal_line(line);
        if (const DamagedLine* damaged = std::get_if<DamagedLine>(&value)) {
            // A power failure leaves zero bytes where a page of the file
            // never reached the disk; the first line, at the start of the
            // first page, is then all zeros. Anything else is damage.
            const bool pageLost = owned ? line.find('\0') != std::string_view::npos : line.starts_with('\0');
            if (damaged->crcFails && pageLost) break;
            journal_set_aside("is damaged");
            return {};
        }
        const BoardLine* board = std::get_if<BoardLine>(&value);
        // The first line, and only the first, names the configuration.
        if ((board != nullptr) == owned) {
            journal_set_aside("is damaged");
            return {};
        }
        if (!owned) {
            if (board->board != settings.folderNumber || board->folder != settings.networkDir) {
                const std::string why = "is the record of board " + std::to_string(board->board) +
                                        " and gateway folder " + board->folder + ", not of this configuration";
                journal_set_aside(why.c_str());
                return {};
            }
            owned = true;
            continue;
        }
        lines.push_back(std::move(value));
    }
    // Bytes that are no line of a record, and never were a page of one.
    if (!owned && !text.empty() && text[0] != '\0') {
        journal_set_aside("is damaged");
        return {};
    }
    return lines;
}

void journal_set_aside(const char* why) {
    if (journal != nullptr) platform::close_file(journal);
    journalLength = 0;
    const std::string aside = settings.raDir + journal_aside_name();
    platform::remove_file(aside);
    const platform::RenameResult result = platform::rename_no_replace(journal_path(), aside);
    if (result == platform::RenameResult::done) {
        std::printf("Warning: %s %s, set aside as %s!\n", journal_name().c_str(), why, journal_aside_name().c_str());
        return;
    }
    // Where it can't be kept, it goes: no run may act on it.
    if (result == platform::RenameResult::nameTaken)
        report_failure(aside, "taken by what is not a record; the record is removed instead");
    else
        report_failure(journal_path());
    platform::remove_file(journal_path());
    std::printf("Warning: %s %s, removed!\n", journal_name().c_str(), why);
}
