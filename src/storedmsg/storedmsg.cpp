#include "storedmsg/storedmsg.h"

#include <algorithm>
#include <unordered_set>

#include "finish.h"

MsgHeader msgHeader;
std::vector<platform::DirEntry> gatewayMessages;

namespace {

// Every name of the gateway folder, in lower case: the listing, sorted
// (a large folder is held once, compactly), and the names made or found
// taken since, and removed since.
std::vector<std::string> listedNames;
std::unordered_set<std::string> namesAdded;
std::unordered_set<std::string> namesRemoved;

constexpr std::size_t put_msg_header(const MsgHeader& h, MsgHeaderBytes& bytes) {
    ByteWriter out{bytes.data()};
    out.chars(h.fromUserName);
    out.chars(h.toUserName);
    out.chars(h.subject);
    out.chars(h.dateTime);
    out.i16(h.timesRead);
    out.i16(h.destNode);
    out.i16(h.origNode);
    out.i16(h.cost);
    out.i16(h.origNet);
    out.i16(h.destNet);
    out.i16(h.destZone);
    out.i16(h.origZone);
    out.i16(h.destPoint);
    out.i16(h.origPoint);
    out.i16(h.replyTo);
    out.u16(h.attribute);
    out.i16(h.nextReply);
    return out.count;
}

static_assert([] { MsgHeaderBytes b{}; return put_msg_header({}, b); }() == msgHeaderSize);

}  // namespace

MsgHeader decode_msg_header(const MsgHeaderBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgHeader h;
    in.chars(h.fromUserName);
    in.chars(h.toUserName);
    in.chars(h.subject);
    in.chars(h.dateTime);
    h.timesRead = in.i16();
    h.destNode = in.i16();
    h.origNode = in.i16();
    h.cost = in.i16();
    h.origNet = in.i16();
    h.destNet = in.i16();
    h.destZone = in.i16();
    h.origZone = in.i16();
    h.destPoint = in.i16();
    h.origPoint = in.i16();
    h.replyTo = in.i16();
    h.attribute = in.u16();
    h.nextReply = in.i16();
    return h;
}

MsgHeaderBytes encode_msg_header(const MsgHeader& header) {
    MsgHeaderBytes bytes{};
    put_msg_header(header, bytes);
    return bytes;
}

std::int16_t find_last_msg_number(std::string& path) {
    if (!platform::ends_in_separator(path)) path += platform::separator;
    std::int16_t highest = 0;
    namesAdded.clear();
    namesRemoved.clear();
    platform::Listing listing = platform::find_files(path, "*.MSG");
    gatewayMessages = std::move(listing.found);
    listedNames = std::move(listing.names);
    // Names of other kinds are kept for the toss to name in a warning.
    gatewayMessages.insert(gatewayMessages.end(), listing.others.begin(), listing.others.end());
    // Mail is tossed in the order it was numbered: by the number a name
    // begins with (as atoi reads it), ties in name order, so that runs are
    // repeatable.
    std::sort(gatewayMessages.begin(), gatewayMessages.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) {
                  const std::int32_t x = read_long(a.name), y = read_long(b.name);
                  return x != y ? x < y : a.name < b.name;
              });
    for (std::string& name : listedNames) name = lower_ascii(name);
    std::sort(listedNames.begin(), listedNames.end());
    // The run goes on, as with an empty folder, but the sysop hears why.
    if (!listing.whole) report_failure(path);
    for (const platform::DirEntry& entry : gatewayMessages) {
        if (!entry.fileOrFolder) continue;
        const std::int16_t number = read_number(entry.name);
        if (number > highest) highest = number;
    }
    return highest;
}

bool gateway_name_taken(std::string_view name) {
    const std::string lower = lower_ascii(name);
    if (namesAdded.contains(lower)) return true;
    if (namesRemoved.contains(lower)) return false;
    return std::binary_search(listedNames.begin(), listedNames.end(), lower);
}

const std::vector<std::string>& gateway_names() { return listedNames; }

void note_gateway_name(std::string_view name) {
    std::string lower = lower_ascii(name);
    namesRemoved.erase(lower);
    namesAdded.insert(std::move(lower));
}

void forget_gateway_name(std::string_view name) {
    std::string lower = lower_ascii(name);
    namesAdded.erase(lower);
    namesRemoved.insert(std::move(lower));
}
