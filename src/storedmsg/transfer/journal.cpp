#include "storedmsg/transfer/journal.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common.h"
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
// What a field of a line may hold at most: a length of a base file, a
// header record's index, the size of a stored message (the most a board
// message holds, 65,535 blocks, and more than any header and control lines
// add to it): a later run reads one whole.
constexpr std::int64_t mostLength = std::int64_t{1} << 32;
constexpr std::int64_t mostRecords = std::int64_t{1} << 24;
constexpr std::int64_t mostMessageBytes = std::int64_t{1} << 25;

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

std::uint32_t crc32(std::string_view bytes, std::uint32_t before) {
    // The CRC of each byte value, made once: a stored message of megabytes
    // is checked at every toss.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = ~before;
    for (char c : bytes) crc = table[(crc ^ static_cast<std::uint8_t>(c)) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

namespace {

std::string crc_text(std::string_view text) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08lx", static_cast<unsigned long>(crc32(text)));
    return digits;
}

std::string crc_line(std::string_view body) { return crc_text(body) + " " + std::string(body) + "\n"; }

std::vector<std::string> split_fields(std::string_view text) {
    std::vector<std::string> fields;
    while (!text.empty()) {
        const std::size_t blank = text.find(' ');
        fields.emplace_back(text.substr(0, blank));
        if (blank == std::string_view::npos) break;
        text.remove_prefix(blank + 1);
    }
    return fields;
}

}  // namespace

void journal_write(std::string_view kind, const std::vector<std::string>& fields) {
    if (journal == nullptr) {
        journal = platform::open_own_file(journal_path(), "wxb");
        if (journal == nullptr) journal_failed();
        journalLength = 0;
        nameSynced = false;
    }
    std::string body(kind);
    for (const std::string& field : fields) body += " " + field;
    // The first line of a record names its configuration; it goes out in
    // the same write as the line behind it.
    const std::string line = (journalLength == 0 ? crc_line("board " + owner_text()) : "") + crc_line(body);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    if (!platform::write_at(journal, journalLength, bytes)) journal_failed();
    journalLength += static_cast<std::int64_t>(line.size());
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

// Whether text is a decimal number from least to most, as the run that
// wrote it put it.
bool number_up_to(std::string_view text, std::int64_t most, std::int64_t least = 0) {
    if (text.empty() || text.size() > 18) return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value >= least && value <= most;
}

bool hex_of(std::string_view text, std::size_t bytes) {
    if (text.size() != bytes * 2) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

// Whether the fields of a whole line are those of its kind, each in its
// range: what a later step takes for a length, an index or a count never
// leads it past the files or makes it read or write without bounds.
bool fields_in_range(const std::vector<std::string>& f) {
    const std::string& kind = f[0];
    if (kind == "board") return f.size() >= 3 && number_up_to(f[1], 200, 1);
    if (kind == "toss-open")
        return f.size() == 6 && number_up_to(f[1], mostLength) && number_up_to(f[2], mostLength) &&
               number_up_to(f[3], mostLength) && number_up_to(f[4], mostLength) && hex_of(f[5], msgInfoSize);
    if (kind == "toss")
        return f.size() >= 6 && number_up_to(f[1], mostRecords) && number_up_to(f[2], mostMessageBytes) &&
               hex_of(f[3], 4) && hex_of(f[4], msgHdrSize) && !f[5].empty();
    if (kind == "toss-done") return f.size() == 2 && number_up_to(f[1], 64);
    if (kind == "export")
        return f.size() == 8 && number_up_to(f[1], 32767) && number_up_to(f[2], 63) && (f[3] == "0" || f[3] == "1") &&
               hex_of(f[4], msgHdrSize) && number_up_to(f[5], 32767, 1) && number_up_to(f[6], mostMessageBytes) &&
               hex_of(f[7], 4);
    return false;
}

// The folder a first line names: the fields behind the board number, as
// they were parted.
std::string named_folder(const std::vector<std::string>& f) {
    std::string folder = f[2];
    for (std::size_t i = 3; i < f.size(); ++i) folder += " " + f[i];
    return folder;
}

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

std::vector<std::vector<std::string>> journal_lines() {
    std::vector<std::vector<std::string>> lines;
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
        const bool whole = line.size() >= 10 && line[8] == ' ' && line.substr(0, 8) == crc_text(line.substr(9));
        if (!whole) {
            // A power failure leaves zero bytes where a page of the file
            // never reached the disk; the first line, at the start of the
            // first page, is then all zeros. Anything else is damage.
            const bool pageLost = owned ? line.find('\0') != std::string_view::npos : line.starts_with('\0');
            if (pageLost) break;
            journal_set_aside("is damaged");
            return {};
        }
        std::vector<std::string> fields = split_fields(line.substr(9));
        // The first line, and only the first, names the configuration.
        if (!fields_in_range(fields) || (fields[0] == "board") == owned) {
            journal_set_aside("is damaged");
            return {};
        }
        if (!owned) {
            if (fields[1] != std::to_string(settings.folderNumber) || named_folder(fields) != settings.networkDir) {
                const std::string why = "is the record of board " + fields[1] + " and gateway folder " +
                                        named_folder(fields) + ", not of this configuration";
                journal_set_aside(why.c_str());
                return {};
            }
            owned = true;
            continue;
        }
        lines.push_back(std::move(fields));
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

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

bool from_hex(std::string_view text, std::span<std::uint8_t> bytes) {
    if (text.size() != bytes.size() * 2) return false;
    const auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = value(text[2 * i]), low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}
