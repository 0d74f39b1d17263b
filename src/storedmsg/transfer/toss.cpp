// The inbound toss: stored messages that the gateway leaves in networkDir,
// sent by "uucp", go into the board, addressed to the person named on the
// first "to:" line of their text.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "msgbase/msgbase.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/transfer.h"

namespace {

constexpr std::size_t lineChars = 500;   // a "to:" line is read up to this many characters
constexpr std::size_t namePartChars = 15;

// Keep mode: "." in front of the sender, so that the message is not taken
// again. A name of 35 or 36 characters is cut to 34 behind the mark; the field
// keeps its other bytes and never spills into the recipient.
void mark_sender() {
    const std::string marked = "." + std::string(field_text(msgHeader.fromUserName));
    const std::size_t count = std::min<std::size_t>(marked.size(), msgHeader.fromUserName.size() - 1);
    marked.copy(msgHeader.fromUserName.data(), count);
    msgHeader.fromUserName[count] = '\0';
}

// Whether tossed messages can be deleted from networkDir: tried once, before
// the first message is added.
enum class DeleteCheck { notTried, possible, impossible };
DeleteCheck deleteCheck = DeleteCheck::notTried;

// A file that can be read but not deleted would be added to the board again
// by every run. A file of our own, under the name that "*.MSG" never
// matches, is made and deleted to find out.
bool folder_allows_delete() {
    const std::string probe = temp_path();
    platform::File* file = platform::open_file(probe, "wxb");
    if (file == nullptr) {
        report_failure(probe);
        return false;
    }
    platform::close_file(file);
    if (platform::remove_file(probe)) return true;
    report_failure(probe);
    return false;
}

// A tossed stored message whose original is let go of (deleted, or marked
// in keep mode) once the base files that hold it are safe on the disk.
struct Tossed {
    std::string path;
    platform::File* file;  // keep mode: open, for the mark; else nullptr
    MsgHeader marked;      // keep mode: the header with its mark
};
std::vector<Tossed> batch;
constexpr std::size_t batchSize = 64;
bool finishHookSet = false;

// The piece of a stored message read at a time; a message that fits is read
// with one call, a larger one in pieces of this size, so memory stays flat.
constexpr std::size_t pieceSize = 65536;

void let_go(const Tossed& m) {
    if (m.file == nullptr) {
        if (!platform::remove_listed_file(m.path)) {
            report_failure(m.path);
            std::printf("Warning: can't delete file: %s!\n", m.path.c_str());
        }
        return;
    }
    platform::File* file = m.file;
    msgHeader = m.marked;
    const bool written = write_msg_header(file) && platform::flush_file(file);
    if (!written) report_failure(m.path);
    platform::close_file(file);
    if (!written) std::printf("Warning: can't update file: %s!\n", m.path.c_str());
}

// Looks for the recipient in a piece of text; carries an unfinished line
// over in line. True once the recipient is set.
bool scan_for_recipient(std::string_view text, std::string& line) {
    for (char c : text) {
        const LineEnd end = add_text_char(line, c);
        if (end == LineEnd::none) continue;
        const bool found = end == LineEnd::text && take_recipient_line(line);
        line.clear();
        if (found) return true;
    }
    return false;
}

}  // namespace

void complete_toss_batch() {
    if (batch.empty()) return;
    const std::vector<Tossed> done = std::move(batch);
    batch.clear();
    // What a power cut could take from the base must not be gone from the
    // folder too: the base files reach the disk before the originals go.
    if (settings.syncEnabled) sync_msgbase();
    for (const Tossed& m : done) let_go(m);
}

void toss_inbound() {
    std::printf("    Searching UUCP -> %s\n", settings.networkDir.c_str());
    if (!finishHookSet) finishHookSet = at_finish(complete_toss_batch);
    deleteCheck = DeleteCheck::notTried;
    for (const platform::DirEntry& entry : gatewayMessages)
        if (!toss_msg_file(entry.name)) break;
    complete_toss_batch();
}

bool toss_msg_file(const std::string& name) {
    const std::string path = settings.networkDir + name;
    if (settings.diagMode) std::printf("DIAG: Search %s\n", path.c_str());

    platform::File* file = platform::open_listed_file(path, "r+b");
    if (file == nullptr) {
        report_failure(path);
        std::printf("Warning: can't open file: %s!\n", path.c_str());
        return true;
    }
    // The file is read once: all of it when it fits in a piece. The piece
    // is made once a run: zeroing 64 KiB for each message would cost more
    // than its whole toss.
    static std::vector<std::uint8_t> piece(pieceSize);
    const std::size_t got = platform::read_at(file, 0, piece);
    if (got < msgHeaderSize) {
        platform::close_file(file);
        std::printf("Warning: can't read file: %s!\n", path.c_str());
        return true;
    }
    MsgHeaderBytes head;
    std::copy_n(piece.begin(), msgHeaderSize, head.begin());
    msgHeader = decode_msg_header(head);
    const bool fromGateway = starts_with_nocase(field_text(msgHeader.fromUserName), "uucp");
    if (!fromGateway || ((msgHeader.attribute & attr::local) != 0 && !settings.testMode)) {
        platform::close_file(file);
        return true;
    }
    const bool whole = got < piece.size() && !platform::read_failed(file);
    const std::int64_t size = whole ? static_cast<std::int64_t>(got) : platform::file_length(file);
    // No packing makes room for such a message: refusing it as a full base
    // would stop all mail, both ways, on every run.
    if (!fits_empty_msgbase(size - static_cast<std::int64_t>(msgHeaderSize))) {
        platform::close_file(file);
        std::printf("Warning: message too large for the message base: %s!\n", path.c_str());
        return true;
    }
    if (!settings.keepInbound && deleteCheck == DeleteCheck::notTried) {
        deleteCheck = folder_allows_delete() ? DeleteCheck::possible : DeleteCheck::impossible;
        if (deleteCheck == DeleteCheck::impossible)
            std::printf("Warning: can't delete files in: %s!\n", settings.networkDir.c_str());
    }
    if (!settings.keepInbound && deleteCheck == DeleteCheck::impossible) {
        platform::close_file(file);
        return false;
    }
    const StoredText text{file, static_cast<std::int64_t>(msgHeaderSize),
                          std::string_view(reinterpret_cast<const char*>(piece.data()) + msgHeaderSize,
                                           got - msgHeaderSize),
                          whole, size};
    if (!toss_message(text, name, size)) {
        platform::close_file(file);
        std::printf("Warning: can't read file: %s!\n", path.c_str());
        return true;
    }
    ++settings.movedToFidonet;

    // The original goes only once the board has the message: on the disk
    // with sync on, else handed to the system. The originals of a batch go
    // together, with sync off too: deletes between the writes of the base
    // cost the system more than the same deletes in a row. A run killed or
    // cut off by a power failure tosses a batch twice at worst, never loses
    // a message.
    if (!settings.keepInbound) {
        platform::close_file(file);
        batch.push_back({path, nullptr, {}});
    } else {
        mark_sender();
        batch.push_back({path, file, msgHeader});
    }
    if (batch.size() >= batchSize) complete_toss_batch();
    return true;
}

bool toss_message(const StoredText& text, const std::string& name, std::int64_t size) {
    find_recipient(text);
    if (!add_to_msgbase(text, msgHeader)) return false;
    if (settings.diagMode)
        std::printf("DIAG: Toss %s to Remote Access -> %s\n", name.c_str(),
                    std::string(field_text(msgHeader.toUserName)).c_str());
    if (settings.logEnabled) log_transfer(msgHeader, name, size, false);
    return true;
}

void find_recipient(const StoredText& text) {
    std::string line;
    if (scan_for_recipient(text.held, line) || text.whole) return;
    // The rest of a large message, piece by piece; a read error ends the
    // search as the end of the file does.
    std::vector<std::uint8_t> piece(pieceSize);
    for (std::int64_t offset = text.start + static_cast<std::int64_t>(text.held.size());;) {
        const std::size_t got = platform::read_at(text.file, offset, piece);
        if (scan_for_recipient(std::string_view(reinterpret_cast<const char*>(piece.data()), got), line)) return;
        if (got < piece.size()) return;
        offset += static_cast<std::int64_t>(got);
    }
}

LineEnd add_text_char(std::string& line, char c) {
    if (c == '\n') return LineEnd::none;
    if (c == '\r') {
        const bool control = !line.empty() && line[0] == '\x01';
        line.push_back('\r');
        return control ? LineEnd::control : LineEnd::text;
    }
    // Past the buffer, the rest of the line up to its CR is passed over.
    if (line.size() < lineChars) line.push_back(c);
    return LineEnd::none;
}

bool take_recipient_line(const std::string& line) {
    // The line is a text for what follows: a zero byte ends it.
    const std::string_view text = skip_white(std::string_view(line).substr(0, line.find('\0')));
    if (!starts_with_nocase(text, "to:")) return false;
    std::string_view address = skip_white(text.substr(3));
    if (!address.empty() && address.back() == '\r') address.remove_suffix(1);
    set_recipient(address);
    return true;
}

bool read_text_line(std::string& line, platform::File* file) {
    line.clear();
    for (;;) {
        const int c = platform::read_byte(file);
        if (c < 0) return false;  // an unfinished line is not used
        const LineEnd end = add_text_char(line, static_cast<char>(c));
        if (end != LineEnd::none) return end == LineEnd::text;
    }
}

std::string_view bracketed_address(std::string_view text) {
    // The last pair, so that brackets in a quoted name before it don't count.
    std::string_view address = text;
    for (std::size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
        const std::size_t close = text.find('>', open + 1);
        if (close == std::string_view::npos) break;
        const std::string_view inside = text.substr(open + 1, close - open - 1);
        if (inside.find('@') != std::string_view::npos && inside.find('<') == std::string_view::npos) address = inside;
    }
    return address;
}

std::string recipient_name(std::string_view text) {
    const std::string_view address = bracketed_address(text);
    // Gateways write the blank of a FidoNet name as "." or as "_": before
    // the "@", a "_" parts the name as a "." does and is a blank in its
    // second part. A "." in the second part stays, as it always has.
    const std::size_t at = address.find('@');
    auto underscore = [&](std::size_t i) { return address[i] == '_' && at != std::string_view::npos && i < at; };
    auto parts = [&](std::size_t i) { return address[i] == '.' || underscore(i); };
    std::size_t i = 0;
    std::string first;
    while (first.size() < namePartChars && i < address.size() && !parts(i) && address[i] != '@')
        first.push_back(address[i++]);
    if (i >= address.size() || address[i] == '@') return first;
    // Stopped by a "." or by the length: the second part follows the next ".".
    while (i < address.size() && !parts(i)) ++i;
    if (i >= address.size()) return first;
    ++i;
    std::string second;
    for (; second.size() < namePartChars && i < address.size() && address[i] != '@'; ++i)
        second.push_back(underscore(i) ? ' ' : address[i]);
    return first + " " + second;
}

void set_recipient(std::string_view text) {
    // The name and its zero byte; the field keeps its other bytes. The name
    // has at most 31 characters, so it always fits.
    const std::string name = recipient_name(text);
    name.copy(msgHeader.toUserName.data(), name.size());
    msgHeader.toUserName[name.size()] = '\0';
}
