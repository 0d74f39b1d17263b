// The fix-up of a stored message the export writes: every "to:" line is
// brought into the form "To: address" and moved to the top of the text,
// where the gateway looks for it. A text without one is marked sent and on
// hold, and the export returns the message to its author.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "storedmsg/transfer/transfer.h"

namespace {

constexpr std::size_t lineChars = 400;  // a longer line is taken in pieces

// A "to:" line names an address: one with nothing but blanks behind the
// colon counts as none, so that a message to nobody goes back to its author
// rather than out to the gateway.
bool is_to_line(std::string_view text) {
    text = skip_white(text);
    return starts_with_nocase(text, "to:") && !skip_white(text.substr(3)).empty();
}

}  // namespace

// A "to:" line is taken whole, up to its CR however long it is, so that a
// long list of addresses stays one line; any other line is taken in pieces
// at the limit, and a piece that begins with "to:" is a "to:" line. The
// rewritten text is the "to:" lines, in the order they stand, followed by
// all other lines, so the gateway, which reads the first "To: " line, gets
// the address written first.
bool fix_recipient_line(std::string& text, bool& rewritten) {
    rewritten = false;
    std::string toLines;
    // Where each "to:" line stands in the text, start and length.
    std::vector<std::pair<std::size_t, std::size_t>> toPlaces;
    bool found = false, rewrite = false, otherSeen = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view rest = std::string_view(text).substr(at);
        const std::size_t cr = rest.find('\r');
        const std::size_t lineEnd = cr == std::string_view::npos ? rest.size() : cr + 1;
        std::string_view piece = rest.substr(0, std::min(lineEnd, lineChars));
        if (is_to_line(piece)) piece = rest.substr(0, lineEnd);
        const std::size_t start = at;
        at += piece.size();

        // The CR goes and comes back on writing; a piece cut at the length
        // limit has none and gets none, so long lines come back byte for byte.
        std::string_view line = piece;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!is_to_line(line)) {
            otherSeen = true;
            continue;
        }
        found = true;
        toPlaces.emplace_back(start, piece.size());
        if (!line.starts_with("To: ")) {
            rewrite = true;
            toLines += "To: ";
            toLines += skip_white(skip_white(line).substr(3));
        } else {
            toLines += line;
        }
        toLines += '\r';  // a line of its own at the top
        // It moves only when some other line stands above it; "to:" lines
        // that already head the text stay where they are, in their order.
        if (otherSeen) rewrite = true;
    }
    if (!found || !rewrite) return found;
    // In the text's own room, a large message is not held twice: the other
    // lines move up over the "to:" lines, in their order, and the "to:"
    // lines go in front.
    std::size_t kept = 0, from = 0;
    for (const auto& [start, length] : toPlaces) {
        std::memmove(text.data() + kept, text.data() + from, start - from);
        kept += start - from;
        from = start + length;
    }
    std::memmove(text.data() + kept, text.data() + from, text.size() - from);
    kept += text.size() - from;
    text.resize(kept);
    text.insert(0, toLines);
    rewritten = true;
    return true;
}
