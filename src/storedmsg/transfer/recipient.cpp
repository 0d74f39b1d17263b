// The recipient line both ways: the toss reads the person a stored message
// from the gateway is for from the first "to:" line of its text; the export
// brings the "to:" lines of a message for the gateway to the top of its text
// in the form "To: address", where the gateway looks for them. A text
// without one is marked sent and on hold, and the export returns the
// message to its author.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/transfer.h"

namespace {

// --- the toss's "to:" line ---

constexpr std::size_t readLineChars = 500;  // a "to:" line is read up to this many characters
constexpr std::size_t namePartChars = 15;

// What a character did to the line being read for the recipient search.
enum class LineEnd { none, text, control };

// Adds c to line: LF is passed over, a CR ends the line (control: one
// starting with 0x01); past 500 characters the rest up to the CR is passed
// over.
LineEnd add_text_char(std::string& line, char c) {
    if (c == '\n') return LineEnd::none;
    if (c == '\r') {
        const bool control = !line.empty() && line[0] == '\x01';
        line.push_back('\r');
        return control ? LineEnd::control : LineEnd::text;
    }
    // Past the buffer, the rest of the line up to its CR is passed over.
    if (line.size() < readLineChars) line.push_back(c);
    return LineEnd::none;
}

// Sets the recipient of header when the whole line is a "to:" line; true
// then.
bool take_recipient_line(const std::string& line, MsgHeader& header) {
    // The line is a text for what follows: a zero byte ends it.
    const std::string_view text = skip_white(std::string_view(line).substr(0, line.find('\0')));
    if (!starts_with_nocase(text, "to:")) return false;
    std::string_view address = skip_white(text.substr(3));
    if (!address.empty() && address.back() == '\r') address.remove_suffix(1);
    set_recipient(header, address);
    return true;
}

// The address of a "to:" line that has one in angle brackets ("Ann Lee"
// <Ann.Lee@f1.n2.z3.fidonet.org>): the inside of the last pair that holds
// an "@". Any other text as it is.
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

// --- the export's fix-up ---

constexpr std::size_t fixupLineChars = 400;  // a longer line is taken in pieces

// A "to:" line names an address: one with nothing but blanks behind the
// colon counts as none, so that a message to nobody goes back to its author
// rather than out to the gateway.
bool is_to_line(std::string_view text) {
    text = skip_white(text);
    return starts_with_nocase(text, "to:") && !skip_white(text.substr(3)).empty();
}

}  // namespace

void find_recipient(MsgHeader& header, std::string_view text) {
    std::string line;
    for (char c : text) {
        const LineEnd end = add_text_char(line, c);
        if (end == LineEnd::none) continue;
        const bool found = end == LineEnd::text && take_recipient_line(line, header);
        line.clear();
        if (found) return;
    }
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

void set_recipient(MsgHeader& header, std::string_view text) {
    // The name and its zero byte; the field keeps its other bytes. The name
    // has at most 31 characters, so it always fits.
    const std::string name = recipient_name(text);
    name.copy(header.toUserName.data(), name.size());
    header.toUserName[name.size()] = '\0';
}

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
        std::string_view piece = rest.substr(0, std::min(lineEnd, fixupLineChars));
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
