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

bool is_to_line(std::string_view text) { return starts_with_nocase(skip_white(text), "to:"); }

}  // namespace

// A "to:" line is taken whole, up to its CR however long it is, so that a
// long list of addresses stays one line; any other line is taken in pieces
// at the limit. The rewritten text is the "to:" lines, in the order they
// stand, followed by all other lines, so the gateway, which reads the first
// "To: " line, gets the address written first.
void RecipientLines::feed(std::string_view text) {
    while (!text.empty()) {
        if (line.empty()) {
            // A line that begins in this piece is judged where it stands
            // when it ends here too; only one cut by the piece is copied.
            const std::string_view part = text.substr(0, lineChars);
            const std::size_t cr = part.find('\r');
            if (cr != std::string_view::npos) {
                take_line(part.substr(0, cr + 1));
                text.remove_prefix(cr + 1);
                continue;
            }
            if (part.size() == lineChars && !is_to_line(part)) {
                take_line(part);
                text.remove_prefix(part.size());
                continue;
            }
        }
        if (wholeLine) {
            const std::size_t cr = text.find('\r');
            if (cr == std::string_view::npos) {
                line.append(text);
                return;
            }
            line.append(text.substr(0, cr + 1));
            text.remove_prefix(cr + 1);
            end_line();
            continue;
        }
        const std::string_view part = text.substr(0, lineChars - line.size());
        const std::size_t cr = part.find('\r');
        if (cr != std::string_view::npos) {
            line.append(part.substr(0, cr + 1));
            text.remove_prefix(cr + 1);
            end_line();
            continue;
        }
        line.append(part);
        text.remove_prefix(part.size());
        if (line.size() == lineChars) {
            if (is_to_line(line))
                wholeLine = true;
            else
                end_line();
        }
    }
}

void RecipientLines::finish() {
    if (!line.empty()) end_line();
}

void RecipientLines::end_line() {
    take_line(line);
    line.clear();
    wholeLine = false;
}

void RecipientLines::take_line(std::string_view whole) {
    // The CR goes and comes back on writing; a piece cut at the length limit
    // has none and gets none, so long lines come back byte for byte.
    std::string_view text = whole;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!is_to_line(text)) {
        otherSeen = true;
        if (others != nullptr) others->append(whole);
    } else {
        found = true;
        if (!text.starts_with("To: ")) {
            rewrite = true;
            toLines += "To: ";
            toLines += skip_white(skip_white(text).substr(3));
        } else {
            toLines += text;
        }
        toLines += '\r';  // a line of its own at the top
        // It moves only when some other line stands above it; "to:" lines
        // that already head the text stay where they are, in their order.
        if (otherSeen) rewrite = true;
    }
}

bool fix_recipient_line(std::string& text, bool& rewritten) {
    rewritten = false;
    std::string others;
    others.reserve(text.size());
    RecipientLines lines(&others);
    lines.feed(text);
    lines.finish();
    if (!lines.found || !lines.rewrite) return lines.found;
    text = lines.toLines;
    text += others;
    rewritten = true;
    return true;
}
