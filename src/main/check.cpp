// talvorn --check: the node as a run would meet it, looked at under the
// lock and changed in nothing (no file made, written, cut or renamed, no
// repair, no log entry). One line each on standard output: "Sysop: " for
// what needs the sysop, "Note: " for what a run leaves or does by itself;
// last a summary. Exit code 0 when nothing needs the sysop, 1 otherwise.
#include "main/check.h"

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "finish.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/journal.h"
#include "storedmsg/transfer/transfer.h"

namespace {

constexpr std::int64_t lockOffset = 407;  // the byte the board's programs lock

// What the check found, told as it is found.
struct Report {
    int faults = 0;
    void fault(const std::string& line) {
        ++faults;
        std::printf("Sysop: %s\n", line.c_str());
    }
    void note(const std::string& line) { std::printf("Note: %s\n", line.c_str()); }
};

// The records of work in flight this configuration keeps in the base
// folder: the one a dead run left, and one set aside for being damaged,
// another configuration's or not matching the node.
struct InFlightNames {
    std::string record, setAside;
};
InFlightNames in_flight_names() {
    return {settings.raDir + journal_name(), settings.raDir + journal_aside_name()};
}

std::int64_t length_of(const std::string& path) {
    platform::File* file = platform::open_file(path, "rb");
    if (file == nullptr) return -1;
    const std::int64_t length = platform::file_length(file);
    platform::close_file(file);
    return length;
}

void check_in_flight(Report& report) {
    const InFlightNames names = in_flight_names();
    if (platform::path_exists(names.record) && length_of(names.record) != 0)
        report.fault(names.record + ": a record of work in flight, left by a run that did not end: the next run "
                                    "finishes what it names");
    if (platform::path_exists(names.setAside))
        report.fault(names.setAside + ": a record of work in flight set aside, since it was damaged, another "
                                      "configuration's or did not match the base or the gateway folder: see "
                                      "what it names, then remove it");
}

void check_unlock_request(Report& report) {
    const std::string name = platform::existing_name(settings.raDir, "MBUNLOCK.NOW");
    if (name.empty()) return;
    const std::string path = settings.raDir + name;
    const std::int64_t process = unlock_request_process(path);
    if (process != 0 && platform::process_exists(process))
        report.note(path + ": a run of this program (process " + std::to_string(process) + ") waits for the base");
    else if (process != 0)
        report.note(path + ": left by a run of this program that has ended: a run removes it");
    else
        report.fault(path + ": a request to let go of the message base, left by another program that waited "
                            "for it: remove it once no program waits");
}

// Takes the lock a run takes, without asking its holder to let go: tried
// each second for lockwait seconds. False when the base should not be read.
bool take_lock(Report& report) {
    const std::string path = settings.raDir + "msginfo.bbs";
    platform::LockResult result = platform::lock_byte(path, lockOffset);
    for (int waited = 0; result == platform::LockResult::busy && waited < settings.lockWait; ++waited) {
        platform::sleep_seconds(1);
        result = platform::lock_byte(path, lockOffset);
    }
    switch (result) {
        case platform::LockResult::taken:
        case platform::LockResult::failed:  // missing or not writable: told with the base files
            return true;
        case platform::LockResult::busy:
            report.fault(path + ": locked by another program for " + std::to_string(settings.lockWait) +
                         (settings.lockWait == 1 ? " second" : " seconds") + ": a run would end with code 16; the base was not read");
            return false;
        case platform::LockResult::unsupported:
            report.fault(path + ": no byte-range locks on this file system: a run uses the base unlocked");
            return true;
    }
    return true;
}

// A message the toss would take, or leave with the reason why.
void check_gateway_message(const std::string& name, Report& report) {
    const std::string path = settings.networkDir + name;
    platform::MessageOpen how;
    platform::File* file = platform::open_message(path, false, how);
    if (file == nullptr) {
        if (how == platform::MessageOpen::inUse)
            report.note(path + ": still being written: a run takes it once it is whole");
        else if (how == platform::MessageOpen::notRegular)
            report.fault(path + ": not a regular file (a link, a folder or a device): a run leaves it");
        else
            report.fault(path + ": can't be opened: " + platform::last_error_text() + ": a run leaves it");
        return;
    }
    platform::FileState state;
    MsgHeaderBytes head{};
    const bool whole = platform::file_state(file, state) && state.size >= static_cast<std::int64_t>(msgHeaderSize) &&
                       platform::read_at(file, 0, head) == msgHeaderSize;
    const bool writing = platform::other_writers(file) == platform::Writers::some;
    platform::close_file(file);
    if (writing) {
        report.note(path + ": still being written: a run takes it once it is whole");
        return;
    }
    if (!whole) {
        report.fault(path + ": shorter than a stored message header: a run leaves it");
        return;
    }
    const MsgHeader header = decode_msg_header(head);
    const std::string from(field_text(header.fromUserName));
    if (!starts_with_nocase(from, "uucp")) {
        // The gateway's own mail, and messages kept after their toss: normal.
        if (starts_with_nocase(from, ".uucp"))
            report.note(path + ": tossed and kept (keep yes): a run leaves it");
        else if ((header.attribute & attr::sent) != 0)
            report.note(path + ": not from the gateway, marked sent: a run leaves it");
        else
            report.note(path + ": not from the gateway, from \"" + from + "\": mail for the gateway to take");
        return;
    }
    if ((header.attribute & attr::local) != 0 && !settings.testMode) {
        report.fault(path + ": from the gateway but marked local: a run leaves it (only /test tosses it)");
        return;
    }
    std::int64_t ahead = 0;
    const Settle settle = settle_of(state, ahead);
    if (settle == Settle::fresh) {
        report.note(path + ": changed less than " + std::to_string(settings.settleSeconds) +
                    " seconds ago (settle): a run takes it later");
        return;
    }
    if (settle == Settle::ahead) {
        report.fault(path + ": dated " + std::to_string(ahead) +
                     " seconds ahead of the clock: a run leaves it until the clock passes it");
        return;
    }
    if (!fits_empty_msgbase(state.size - static_cast<std::int64_t>(msgHeaderSize))) {
        report.fault(path + ": too large for the message base: a run leaves it");
        return;
    }
    if (settings.keepInbound ? !platform::may_write(path) : !platform::may_remove(path))
        report.fault(path + ": this account can't " + (settings.keepInbound ? "update" : "delete") +
                     " it (" + platform::last_error_text() + "): a run leaves it");
}

// A name the toss's "*.MSG" matches, in any letter case.
bool is_msg_name(const std::string& name) {
    return name.size() >= 4 && starts_with_nocase(std::string_view(name).substr(name.size() - 4), ".msg");
}

void check_gateway_folder(Report& report) {
    const platform::Listing listing = platform::find_files(settings.networkDir, "*");
    if (!listing.whole) {
        report.fault(settings.networkDir + ": can't be listed: " + platform::last_error_text() +
                     ": a run tosses nothing and ends with code 24 at the first message it exports");
        return;
    }
    for (const platform::DirEntry& entry : listing.found) {
        if (is_msg_name(entry.name))
            check_gateway_message(entry.name, report);
        else if (is_temp_name(entry.name))
            report.note(settings.networkDir + entry.name + ": left by a run that did not end: a run removes it");
    }
    for (const platform::DirEntry& entry : listing.others)
        if (is_msg_name(entry.name))
            report.fault(settings.networkDir + entry.name + ": not a regular file (a pipe, a device or a link to "
                                                            "nothing): a run leaves it");
}

// The account a run must be, to own what it makes and to write what it
// changes: told for the folders and the files a run writes.
void check_owners(Report& report) {
    const std::string me = platform::account_name();
    std::vector<std::string> paths = {settings.raDir, settings.networkDir};
    for (const char* name : {"msginfo.bbs", "msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs", "msgtxt.bbs"}) {
        const std::string spelling = platform::existing_name(settings.raDir, name);
        if (!spelling.empty()) paths.push_back(settings.raDir + spelling);
    }
    // The log is in the folder of TALVORN.CFG, in any letter case; the
    // first run that logs makes it.
    const std::string logName = "TALVORN.LOG";
    const std::string logFolder = settings.logPath.substr(0, settings.logPath.size() - logName.size());
    const std::string logSpelling = settings.logEnabled ? platform::existing_name(logFolder, logName) : "";
    if (!logSpelling.empty()) paths.push_back(logFolder + logSpelling);
    for (const std::string& path : paths) {
        if (!platform::path_exists(path)) continue;
        if (!platform::may_write(path)) {
            report.fault(path + ": this account can't write it (" + platform::last_error_text() + ")");
            continue;
        }
        const std::string owner = platform::owner_of(path);
        if (!me.empty() && !owner.empty() && owner != me)
            report.fault(path + ": owned by " + owner + ", not by " + me +
                         ", the account of this check: files a run makes would be " + me + "'s");
    }
    if (settings.logEnabled && logSpelling.empty() && !platform::may_write(logFolder.empty() ? "." : logFolder))
        report.fault(settings.logPath + ": this account can't make it (" + platform::last_error_text() +
                     "): a run writes no log");
}

}  // namespace

void run_check() {
    if (!platform::ends_in_separator(settings.networkDir)) settings.networkDir += platform::separator;
    Report report;
    for (const std::string& warning : config_warnings()) report.fault(warning);

    const std::string spellings = base_spellings_found();
    if (!spellings.empty())
        report.fault("message base files in more than one letter case: " + spellings +
                     ": a run ends with code 16; the base was not read");
    const bool readBase = spellings.empty() && take_lock(report);
    check_unlock_request(report);
    check_in_flight(report);
    if (readBase) {
        const BaseFindings base = look_at_msgbase();
        for (const std::string& line : base.faults) report.fault(line);
        for (const std::string& line : base.notes) report.note(line);
    }
    check_gateway_folder(report);
    check_owners(report);

    if (report.faults == 0)
        std::printf("Check: nothing needs the sysop\n");
    else
        std::printf("Check: %d finding%s need%s the sysop\n", report.faults, report.faults == 1 ? "" : "s",
                    report.faults == 1 ? "s" : "");
    finish(report.faults == 0 ? 0 : 1);
}
