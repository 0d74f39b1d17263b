// Sharing the message base with the board's other programs. They agree on
// one lock: an exclusive byte-range lock on the byte at offset 407 of
// MSGINFO.BBS, past its record, held while they write. A program that has to
// wait for it leaves MBUNLOCK.NOW in the base folder to ask the holder to
// let go. A transfer run takes the lock once it has looked at the names of
// the base's files (one spelling each), before it reads or writes anything
// of the base or the gateway folder, and holds it to its end.
//
// The request this program leaves says whose it is: "TALVORN", a blank,
// the process number and CR LF. One whose process is gone (the run was
// killed, or the power failed, while it waited) would ask the board's
// programs to let go for good: the next run removes it. A request of any
// other content is another program's and is left to it.
#include <array>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "finish.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"

namespace {

constexpr std::int64_t lockOffset = 407;
constexpr const char* unlockRequest = "MBUNLOCK.NOW";

// True while MBUNLOCK.NOW is this run's own: every way out of the wait,
// a signal or a fatal error included, removes it.
bool requestMade = false;

void withdraw_request() {
    if (!requestMade) return;
    requestMade = false;
    platform::remove_file(settings.raDir + unlockRequest);
}

constexpr std::string_view requestWord = "TALVORN ";

std::string request_text(std::int64_t process) { return std::string(requestWord) + std::to_string(process) + "\r\n"; }

// The process number of a request this program made; 0 for any other
// content.
std::int64_t requesting_process(std::string_view text) {
    if (!text.starts_with(requestWord) || !text.ends_with("\r\n")) return 0;
    const std::string_view digits = text.substr(requestWord.size(), text.size() - requestWord.size() - 2);
    std::int64_t process = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), process);
    if (digits.empty() || digits[0] < '1' || digits[0] > '9' || error != std::errc{} ||
        end != digits.data() + digits.size())
        return 0;
    return process;
}

}  // namespace

std::int64_t unlock_request_process(const std::string& path) {
    platform::MessageOpen how;
    platform::File* file = platform::open_message(path, false, how);
    if (file == nullptr) return 0;
    std::array<std::uint8_t, 32> bytes{};
    const std::size_t got = platform::read_at(file, 0, bytes);
    const bool read = !platform::read_failed(file) && got < bytes.size();
    platform::close_file(file);
    return read ? requesting_process({reinterpret_cast<const char*>(bytes.data()), got}) : 0;
}

namespace {

// Removes a request left by a run of this program that no longer exists.
void remove_stale_request() {
    const std::string name = platform::existing_name(settings.raDir, unlockRequest);
    if (name.empty()) return;
    const std::string path = settings.raDir + name;
    const std::int64_t process = unlock_request_process(path);
    if (process == 0) return;
    // A number of this process is no request of this run's: it made none yet.
    if (process != platform::process_id() && platform::process_exists(process)) return;
    if (!platform::remove_listed_name(path))
        report_failure(path);
    else if (settings.diagMode)
        std::printf("DIAG: Removed %s, left by process %lld\n", path.c_str(), static_cast<long long>(process));
}

// Asks the holder to let go, unless someone already has; the file is
// removed again when this run made it.
void request_unlock() {
    static const bool hookSet = at_finish(withdraw_request);
    static_cast<void>(hookSet);
    if (!platform::existing_name(settings.raDir, unlockRequest).empty()) return;
    platform::File* file = platform::open_file(settings.raDir + unlockRequest, "wxb");
    if (file == nullptr) return;  // made by another program meanwhile, or no room: wait all the same
    requestMade = true;
    // The request counts as made all the same when its words can't be
    // written: it is this run's to remove.
    if (!platform::write_text(file, request_text(platform::process_id())) || !platform::close_written_file(file))
        report_failure(settings.raDir + unlockRequest);
    platform::close_file(file);
}

}  // namespace

std::string base_spellings_found() {
    // One listing of the folder for all five names.
    const std::vector<platform::DirEntry> found = platform::find_files(settings.raDir, "msg*.bbs").found;
    std::string groups;
    for (const char* name : {"msginfo.bbs", "msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs", "msgtxt.bbs"}) {
        std::string paths;
        int spellings = 0;
        for (const platform::DirEntry& entry : found) {
            if (entry.name.size() != std::string_view(name).size() || !starts_with_nocase(entry.name, name)) continue;
            if (spellings++ > 0) paths += " and ";
            paths += settings.raDir + entry.name;
        }
        if (spellings < 2) continue;
        if (!groups.empty()) groups += "; ";
        groups += paths;
    }
    return groups;
}

void check_base_spellings() {
    const std::string groups = base_spellings_found();
    if (groups.empty()) return;
    report_failure(settings.raDir, "give the five message base files one spelling and keep only the board's "
                                   "copy of each; small letters (msginfo.bbs) where a message editor on Linux "
                                   "shares the base, since it opens and makes those names only");
    fatal(16, "Message base file exists in more than one letter case: %s!\n", groups.c_str());
}

void lock_msgbase() {
    const std::string path = settings.raDir + "msginfo.bbs";
    remove_stale_request();
    platform::LockResult result = platform::lock_byte(path, lockOffset);
    int waited = 0;
    if (result == platform::LockResult::busy && settings.lockWait > 0) {
        request_unlock();
        std::printf("Waiting up to %d second%s for the message base, locked by another program\n",
                    settings.lockWait, settings.lockWait == 1 ? "" : "s");
        std::fflush(stdout);
        while (result == platform::LockResult::busy && waited < settings.lockWait) {
            // A signal cuts the sleep short and ends the run at once.
            platform::sleep_seconds(1);
            stop_if_signalled();
            ++waited;
            result = platform::lock_byte(path, lockOffset);
        }
        withdraw_request();
    }
    switch (result) {
        case platform::LockResult::taken:
            if (settings.diagMode) std::printf("DIAG: Lock on %s taken after a wait of %d s\n", path.c_str(), waited);
            break;
        case platform::LockResult::busy:
            fatal(16, "Message base is locked by another program!\n");
        case platform::LockResult::unsupported:
            std::printf("Warning: no byte-range locks on this file system, message base used unlocked!\n");
            break;
        case platform::LockResult::failed:
            // MSGINFO.BBS is missing or can't be written: opening the base
            // reports it, as it always has.
            break;
    }
}
