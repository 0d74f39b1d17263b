/*
 * Lists the UUCP gateways found in a FidoNet nodelist on standard output. The list is read once
 * from top to bottom, with the current zone and net carried along from the Zone and Host lines,
 * because the other lines give only their own number. Matching lines are split at their commas and
 * laid out as a two-line entry. Unless all gateways are wanted, output starts at the system's own
 * net and reading stops once that net or zone is left.
 */
#include "nodelist/nodelist.h"

#include <algorithm>
#include <cstdio>

#include "config/config.h"
#include "finish.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t nodelistLineChars = 199;
constexpr std::size_t fieldChars = 101;   // a field is copied into a buffer of this many characters
constexpr std::size_t shownChars = 30;    // system name and location are cut to this
constexpr std::size_t addressChars = 19;

// The field that starts at from and ends before the next comma, cut to
// fieldChars; false when the line ends before a comma does.
bool next_field(std::string_view line, std::size_t& from, std::string& field) {
    // An empty field between two commas is valid. The position moves past the comma even when the
    // field was cut, so the rest of a long field is skipped and not taken for the next one.
    const std::size_t comma = line.find(',', from);
    if (comma == std::string_view::npos) return false;
    field = std::string(line.substr(from, std::min(comma - from, fieldChars)));
    from = comma + 1;
    return true;
}

}  // namespace

// Returns an empty string when the line has too few commas or no dialable phone number.
std::string gateway_entry(std::string_view line, std::int16_t zone, std::int16_t net) {
    line = line.substr(0, line.find('\0'));
    std::size_t at = line.find(',');
    if (at == std::string_view::npos) return {};
    ++at;
    const std::int32_t node = read_long(line.substr(at));
    at = line.find(',', at);
    if (at == std::string_view::npos) return {};
    ++at;
    std::string system, location, sysop, phone;
    if (!next_field(line, at, system) || !next_field(line, at, location) || !next_field(line, at, sysop) ||
        !next_field(line, at, phone))
        return {};
    // Nodelists put text such as -Unpublished- here when a system has no public number; those
    // lines give no entry.
    if (phone.empty() || !is_digit(phone[0])) return {};
    // The speed is read without looking for a closing comma, so it may be the last field on the
    // line.
    const std::int32_t baud = read_long(line.substr(at));

    char address[32];
    // Zone and net take at most 6 characters each and the node 11, so with separators and the
    // ending zero this needs 25 of the 32 bytes.
    std::snprintf(address, sizeof address, "%d:%d/%d", zone, net, node);
    std::string addressText(address);
    addressText.resize(std::min(addressText.size(), addressChars));
    system.resize(std::min(system.size(), shownChars));
    location.resize(std::min(location.size(), shownChars));

    // The 160 covers the column padding, fixed text, speed and ending zero, about 130 characters
    // at most; the strings are added on top, so the entry is not cut.
    const std::size_t size = 160 + addressText.size() + system.size() + location.size() + sysop.size() + phone.size();
    std::string entry(size, '\0');
    const int n = std::snprintf(entry.data(), entry.size(), "%-15s %-30s - %-30s\n                [Sysop: %s] %s (Baud: %d)\n\n",
                                addressText.c_str(), system.c_str(), location.c_str(), sysop.c_str(), phone.c_str(), baud);
    entry.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return entry;
}

void print_gateway(std::string_view line, std::int16_t zone, std::int16_t net) {
    const std::string entry = gateway_entry(line, zone, net);
    std::fwrite(entry.data(), 1, entry.size(), stdout);
}

void list_gateways() {
    std::int16_t count = 0;
    std::int16_t zone = 1;
    std::int16_t net = 1;
    // When everything is listed, the range counts as entered from the start.
    bool inNet = settings.listAll;
    const FidoAddress& own = settings.systemAddress;

    if (settings.nodelistPath.empty()) fatal(21, "No nodelist directory was offered!\n");
    platform::File* file = platform::open_file(settings.nodelistPath, "rt");
    if (file == nullptr) {
        report_failure(settings.nodelistPath);
        fatal(22, "Can't find nodelist file: %s!\n", settings.nodelistPath.c_str());
    }

    // A read that meets the end of the file is not examined, so neither is a
    // last line without its LF.
    std::string line;
    while (platform::read_line(file, line, nodelistLineChars)) {
        line.resize(std::min(line.size(), line.find('\0')));  // a zero byte ends the line
        // Both keywords take five characters with their comma, as in "Host,". Shorter lines give
        // an empty view, since substr would throw beyond the end.
        const std::string_view number = line.size() > 5 ? std::string_view(line).substr(5) : std::string_view();
        if (starts_with_nocase(line, "zone")) {
            zone = read_number(number);
            if (!settings.listAll && inNet && zone != own.zone) break;
        } else if (starts_with_nocase(line, "host")) {
            net = read_number(number);
            if (!settings.listAll && inNet && net != own.net) break;
        }
        // Tested after the keywords, so the Host line that opens the own net is itself examined.
        if (!inNet && zone == own.zone && net == own.net) inNet = true;
        // Both searches are needed: ",UUCP" does not match inside ",GUUCP".
        if (inNet && (line.find("GUUCP") != std::string::npos || line.find(",UUCP") != std::string::npos)) {
            print_gateway(line, zone, net);
            ++count;
        }
    }
    platform::close_file(file);
    std::printf("\nThere were %d entries located\n", count);
}
