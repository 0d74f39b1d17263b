// The gateway folder as the run's one listing of it found it: its stored
// messages, in the order the toss takes them, and every name in it, kept up
// to date with the names the run makes and removes, so that the export never
// picks a number already taken.
#include <algorithm>
#include <unordered_set>

#include "finish.h"
#include "storedmsg/storedmsg.h"

namespace {

// The stored messages of the listing and the names of other kinds that
// match, in the order the toss takes them.
std::vector<platform::DirEntry> messages;
// Every name of the gateway folder, in lower case: the listing, sorted
// (a large folder is held once, compactly), and the names made or found
// taken since, and removed since.
std::vector<std::string> listedNames;
std::unordered_set<std::string> namesAdded;
std::unordered_set<std::string> namesRemoved;

}  // namespace

std::int16_t find_last_msg_number(const std::string& folder) {
    std::int16_t highest = 0;
    namesAdded.clear();
    namesRemoved.clear();
    platform::Listing listing = platform::find_files(folder, "*.MSG");
    messages = std::move(listing.found);
    listedNames = std::move(listing.names);
    // Names of other kinds are kept for the toss to name in a warning.
    messages.insert(messages.end(), listing.others.begin(), listing.others.end());
    // Mail is tossed in the order it was numbered: by the number a name
    // begins with (as atoi reads it), ties in name order, so that runs are
    // repeatable.
    std::sort(messages.begin(), messages.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) {
                  const std::int32_t x = read_long(a.name), y = read_long(b.name);
                  return x != y ? x < y : a.name < b.name;
              });
    for (std::string& name : listedNames) name = lower_ascii(name);
    std::sort(listedNames.begin(), listedNames.end());
    // The run goes on, as with an empty folder, but the sysop hears why.
    if (!listing.whole) report_failure(folder);
    for (const platform::DirEntry& entry : messages) {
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

const std::vector<platform::DirEntry>& gateway_messages() { return messages; }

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
