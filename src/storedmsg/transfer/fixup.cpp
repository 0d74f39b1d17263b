// The fix-up of a stored message the export writes: every "to:"
// line is brought into the form "To: address" and moved to the top of the
// text, where the gateway looks for it. A text without one is marked sent
// and on hold, and the export returns the message to its author.
#include <cstdio>

#include "config/config.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/transfer.h"

namespace {

constexpr std::size_t lineChars = 400;  // a longer line is taken in pieces

// The "to:" lines in the order they stand in the text, and all other lines;
// the rewritten text is the first list followed by the second, so the
// gateway, which reads the first "To: " line, gets the address written first.
LineList toLines;
LineList otherLines;
bool found = false;    // a "to:" line has been seen
bool rewrite = false;  // the text has to be written again

bool is_to_line(std::string_view text) { return starts_with_nocase(skip_white(text), "to:"); }

}  // namespace

void collect_line(std::string_view line) {
    // The CR goes and comes back on writing; a piece cut at the length limit
    // has none and gets none, so long lines come back byte for byte.
    const bool hadCr = !line.empty() && line.back() == '\r';
    if (hadCr) line.remove_suffix(1);
    LineNode* node = new_line_node(line);
    node->hadCr = hadCr;

    if (!is_to_line(line)) {
        append_line(otherLines, node);
        return;
    }
    found = true;
    if (!line.starts_with("To: ")) {
        rewrite = true;
        LineNode* normal = new_line_node("To: " + std::string(skip_white(skip_white(line).substr(3))));
        delete node;
        node = normal;
    }
    node->hadCr = true;  // a line of its own at the top
    // It moves only when some other line stands above it; "to:" lines that
    // already head the text stay where they are, in their order.
    if (otherLines.head != nullptr) rewrite = true;
    append_line(toLines, node);
}

void free_lines() {
    clear_lines(toLines);
    clear_lines(otherLines);
}

bool fix_recipient_line(const std::string& path) { return fix_recipient_line(path, path); }

bool fix_recipient_text(std::string& text, bool& rewritten) {
    rewritten = false;
    found = false;
    rewrite = false;
    // A "to:" line is taken whole, up to its CR however long it is, so that
    // a long list of addresses stays one line; any other line is taken in
    // pieces at the limit.
    std::size_t begin = 0;
    bool wholeLine = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::size_t length = i + 1 - begin;
        if (c != '\r' && (wholeLine || length < lineChars)) continue;
        const std::string_view line(text.data() + begin, length);
        if (c != '\r' && is_to_line(line)) {
            wholeLine = true;
            continue;
        }
        collect_line(line);
        begin = i + 1;
        wholeLine = false;
    }
    if (begin < text.size()) collect_line(std::string_view(text).substr(begin));

    if (!found || !rewrite) {
        free_lines();
        return found;
    }
    std::string fixed;
    fixed.reserve(text.size() + 8 * 4);
    for (const LineList* list : {&toLines, &otherLines})
        for (const LineNode* node = list->head; node != nullptr; node = node->next) {
            fixed += node->text;
            if (node->hadCr) fixed += '\r';
        }
    free_lines();
    text = std::move(fixed);
    rewritten = true;
    return true;
}

bool fix_recipient_line(const std::string& path, const std::string& shownPath) {
    platform::File* file = platform::open_file(path, "r+b");
    if (file == nullptr) {
        report_failure(path);
        fatal(32, "I was unable to reopen newly created message file!\n");
    }
    if (!read_msg_header(file)) {
        platform::close_file(file);
        std::printf("Warning: can't read file: %s!\n", shownPath.c_str());
        return true;
    }
    std::string text;
    std::vector<std::uint8_t> piece(65536);
    for (std::int64_t offset = static_cast<std::int64_t>(msgHeaderSize);;) {
        const std::size_t got = platform::read_at(file, offset, piece);
        text.append(reinterpret_cast<const char*>(piece.data()), got);
        offset += static_cast<std::int64_t>(got);
        if (got < piece.size()) break;
    }
    // A text not read to its end can be neither rewritten nor judged to lack
    // a "to:" line; the message stays waiting in the board for the next run.
    if (platform::read_failed(file)) {
        report_failure(path);
        fatal(32, "I was unable to reopen newly created message file!\n");
    }
    bool rewritten = false;
    if (!fix_recipient_text(text, rewritten)) {
        msgHeader.attribute |= attr::hold | attr::sent;
        if (!write_msg_header(file) || !platform::flush_file(file)) {
            report_failure(path);
            fatal(25, "I was unable to write message file!\n");
        }
        platform::close_file(file);
        return false;
    }
    if (!rewritten) {
        platform::close_file(file);
        return true;
    }
    if (settings.diagMode) std::printf("DIAG: rewrite text: %s\n", shownPath.c_str());
    bool written = write_msg_header(file) && platform::write_text(file, text);
    // The new text can be shorter than the old: the file ends where it ends.
    written = written && platform::truncate_file(file, platform::tell(file)) && platform::flush_file(file);
    if (!written) report_failure(path);
    platform::close_file(file);
    if (!written) fatal(25, "I was unable to rewrite message file!\n");
    return true;
}
