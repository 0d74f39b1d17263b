// The inbound toss: stored messages that the gateway leaves in networkDir,
// sent by "uucp", go into the board, addressed to the person named on the
// first "to:" line of their text.
#include <algorithm>
#include <cstdio>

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

}  // namespace

void toss_inbound() {
    std::printf("    Searching UUCP -> %s\n", settings.networkDir.c_str());
    deleteCheck = DeleteCheck::notTried;
    for (const platform::DirEntry& entry : platform::find_files(settings.networkDir, "*.MSG"))
        if (!toss_msg_file(entry.name, entry.size)) break;
}

bool toss_msg_file(const std::string& name, std::int64_t size) {
    const std::string path = settings.networkDir + name;
    if (settings.diagMode) std::printf("DIAG: Search %s\n", path.c_str());

    platform::File* file = platform::open_file(path, "r+b");
    if (file == nullptr) {
        report_failure(path);
        std::printf("Warning: can't open file: %s!\n", path.c_str());
        return true;
    }
    if (!read_msg_header(file)) {
        platform::close_file(file);
        std::printf("Warning: can't read file: %s!\n", path.c_str());
        return true;
    }
    const bool fromGateway = starts_with_nocase(field_text(msgHeader.fromUserName), "uucp");
    if (!fromGateway || ((msgHeader.attribute & attr::local) != 0 && !settings.testMode)) {
        platform::close_file(file);
        return true;
    }
    // No packing makes room for such a message: refusing it as a full base
    // would stop all mail, both ways, on every run.
    if (!fits_empty_msgbase(platform::file_length(file) - platform::tell(file))) {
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
    if (!toss_message(file, name, size)) {
        platform::close_file(file);
        std::printf("Warning: can't read file: %s!\n", path.c_str());
        return true;
    }
    ++settings.movedToFidonet;

    // The board has the message on disk (add_to_msgbase hands every record to
    // the system) before the stored message goes: a run killed here tosses
    // it twice at worst, never loses it.
    if (!settings.keepInbound) {
        platform::close_file(file);
        if (!platform::remove_file(path)) {
            report_failure(path);
            std::printf("Warning: can't delete file: %s!\n", path.c_str());
        }
        return true;
    }
    mark_sender();
    const bool written = write_msg_header(file) && platform::flush_file(file);
    if (!written) report_failure(path);
    platform::close_file(file);
    if (!written) std::printf("Warning: can't update file: %s!\n", path.c_str());
    return true;
}

bool toss_message(platform::File* file, const std::string& name, std::int64_t size) {
    const std::int64_t textStart = platform::tell(file);
    find_recipient(file);
    if (!platform::seek_to(file, textStart)) {
        report_failure(settings.networkDir + name);
        fatal(20, "ERROR: Seek in message toss to Remote Access failed!\n");
    }
    if (!add_to_msgbase(file, msgHeader)) return false;
    if (settings.diagMode)
        std::printf("DIAG: Toss %s to Remote Access -> %s\n", name.c_str(),
                    std::string(field_text(msgHeader.toUserName)).c_str());
    if (settings.logEnabled) log_transfer(msgHeader, name, size, false);
    return true;
}

void find_recipient(platform::File* file) {
    std::string line;
    // A read error ends the search as the end of the file does.
    while (!platform::at_end(file) && !platform::read_failed(file)) {
        if (!read_text_line(line, file)) continue;
        // The line is a text for what follows: a zero byte ends it.
        const std::string_view text = skip_white(std::string_view(line).substr(0, line.find('\0')));
        if (!starts_with_nocase(text, "to:")) continue;
        std::string_view address = skip_white(text.substr(3));
        if (!address.empty() && address.back() == '\r') address.remove_suffix(1);
        set_recipient(address);
        return;
    }
}

bool read_text_line(std::string& line, platform::File* file) {
    line.clear();
    for (;;) {
        const int c = platform::read_byte(file);
        if (c < 0) return false;  // an unfinished line is not used
        if (c == '\n') continue;
        if (c == '\r') {
            const bool control = !line.empty() && line[0] == '\x01';
            line.push_back('\r');
            return !control;
        }
        // Past the buffer, the rest of the line up to its CR is passed over.
        if (line.size() < lineChars) line.push_back(static_cast<char>(c));
    }
}

std::string recipient_name(std::string_view text) {
    std::size_t i = 0;
    std::string first;
    while (first.size() < namePartChars && i < text.size() && text[i] != '.' && text[i] != '@') first.push_back(text[i++]);
    if (i >= text.size() || text[i] == '@') return first;
    // Stopped by a "." or by the length: the second part follows the next ".".
    while (i < text.size() && text[i] != '.') ++i;
    if (i >= text.size()) return first;
    ++i;
    std::string second;
    while (second.size() < namePartChars && i < text.size() && text[i] != '@') second.push_back(text[i++]);
    return first + " " + second;
}

void set_recipient(std::string_view text) {
    // The name and its zero byte; the field keeps its other bytes. The name
    // has at most 31 characters, so it always fits.
    const std::string name = recipient_name(text);
    name.copy(msgHeader.toUserName.data(), name.size());
    msgHeader.toUserName[name.size()] = '\0';
}
