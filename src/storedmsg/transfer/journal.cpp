#include "storedmsg/transfer/journal.h"

#include <array>
#include <cstdio>

#include "common.h"
#include "config/config.h"
#include "finish.h"
#include "platform/platform.h"

namespace {

platform::File* journal = nullptr;
std::int64_t journalLength = 0;  // where the next line goes
bool nameSynced = false;         // the record's name is on the disk too

std::string journal_path() { return settings.raDir + journalName; }

[[noreturn]] void journal_failed() {
    report_failure(journal_path());
    fatal(18, "I was unable to write file: %s!\n", journalName);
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
    const std::string line = crc_text(body) + " " + body + "\n";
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
        fatal(18, "I was unable to write file: %s!\n", journalName);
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

std::vector<std::vector<std::string>> journal_lines() {
    std::vector<std::vector<std::string>> lines;
    if (journal == nullptr) journal = platform::open_own_file(journal_path(), "r+b");
    if (journal == nullptr) return lines;
    nameSynced = true;
    std::string text;
    std::vector<std::uint8_t> piece(65536);
    for (;;) {
        const std::size_t got = platform::read_at(journal, static_cast<std::int64_t>(text.size()), piece);
        text.append(reinterpret_cast<const char*>(piece.data()), got);
        if (got < piece.size()) break;
    }
    if (platform::read_failed(journal)) {
        report_failure(journal_path());
        fatal(19, "I was unable to read file: %s!\n", journalName);
    }
    journalLength = static_cast<std::int64_t>(text.size());
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;  // never written whole
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (line.size() < 10 || line[8] != ' ' || line.substr(0, 8) != crc_text(line.substr(9))) break;
        lines.push_back(split_fields(line.substr(9)));
    }
    return lines;
}

void journal_set_aside() {
    if (journal != nullptr) platform::close_file(journal);
    journalLength = 0;
    const std::string aside = settings.raDir + "TALVORN.BAD";
    platform::remove_file(aside);
    if (platform::rename_no_replace(journal_path(), aside) != platform::RenameResult::done) {
        report_failure(journal_path());
        platform::remove_file(journal_path());
    }
    std::printf("Warning: %s does not match the message base or the gateway folder, set aside as TALVORN.BAD!\n",
                journalName);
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
