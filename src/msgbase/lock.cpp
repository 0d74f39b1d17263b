// Sharing the message base with the board's other programs. They agree on
// one lock: an exclusive byte-range lock on the byte at offset 407 of
// MSGINFO.BBS, past its record, held while they write. A program that has to
// wait for it leaves MBUNLOCK.NOW in the base folder to ask the holder to
// let go. A transfer run holds the lock from before its first look at the
// base or the gateway folder to its end.
#include <cstdio>
#include <string>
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

// Asks the holder to let go, unless someone already has; the file is
// removed again when this run made it.
void request_unlock() {
    static const bool hookSet = at_finish(withdraw_request);
    static_cast<void>(hookSet);
    if (platform::name_taken(settings.raDir, unlockRequest)) return;
    platform::File* file = platform::open_file(settings.raDir + unlockRequest, "wxb");
    if (file == nullptr) return;  // made by another program meanwhile, or no room: wait all the same
    platform::close_file(file);
    requestMade = true;
}

}  // namespace

std::string base_spellings_found() {
    // One listing of the folder for all five names.
    const std::vector<platform::DirEntry> found = platform::find_files(settings.raDir, "msg*.bbs");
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
