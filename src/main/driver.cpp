/*
 * Decides from the command line whether to print information, check the node, list gateways or
 * move mail, and ends the process with the matching exit code. run_program drives it: switches
 * become flags in the shared settings, the configuration is read next, and run_transfers picks its
 * directions from those flags. The counters of moved messages are in settings too, and show_totals
 * and exit_code read them at the end. A mail run depends on its order: lock, end-of-run steps,
 * recovery, then opening the base and moving mail.
 */
#include "main/driver.h"

#include <cstdio>
#include <initializer_list>

#include "config/config.h"
#include "finish.h"
#include "log/log.h"
#include "main/check.h"
#include "msgbase/msgbase.h"
#include "nodelist/nodelist.h"
#include "platform/platform.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/journal.h"
#include "storedmsg/transfer/transfer.h"

namespace {

// The switches, exit codes and defaults told here are copies of what the code does: a change in
// info_request, apply_switch or exit_code has to be repeated in this text.
constexpr const char* usageText =
    "Usage: talvorn [/diag] [/test] [/toss] [/scan]\n"
    "       talvorn /list | /listall [/diag]\n"
    "       talvorn --check\n"
    "       talvorn --help | --version\n"
    "\n"
    "Carries mail between one board of a Remote Access message base and the\n"
    "folder of FidoNet stored messages (*.MSG) shared with a UUCP gateway.\n"
    "With no switch it runs both directions and tells by its exit code what\n"
    "moved: 0 nothing, 100 out to the gateway, 101 in to the board, 102 both;\n"
    "10 to 33 name what went wrong (see the manual).\n"
    "\n"
    "Switches (any letter case; only the characters shown are compared):\n"
    "  /diag      print DIAG: lines for the configuration and every step\n"
    "  /test      also toss gateway messages that carry the local attribute\n"
    "  /toss      inbound only: leave out the outbound export\n"
    "  /scan      outbound only: leave out the inbound toss\n"
    "  /list      list the UUCP gateways of the node's zone and net (moves no mail)\n"
    "  /listall   list the UUCP gateways of the whole nodelist (moves no mail)\n"
    "  --check    look at the node and change nothing: one line for each thing a\n"
    "             run would meet (\"Sysop:\" for what needs the sysop, \"Note:\" for\n"
    "             what a run leaves or does by itself), then a summary; exit code\n"
    "             0 when nothing needs the sysop, 1 otherwise\n"
    "  --help, -h, -?, /?, /h   show this text and do nothing else\n"
    "  --version, -V            show the version and do nothing else\n"
    "Any other argument is ignored, with a warning on standard error.\n"
    "\n"
    "TALVORN.CFG is read from the folder named by the environment variable\n"
    "TALVORN, or from the current folder. Keywords, one a line:\n"
    "  system Z:N/N.P   the node's own address (required)\n"
    "  gate Z:N/N.P     the UUCP gateway's address (required)\n"
    "  network FOLDER   the gateway's folder of stored messages (required)\n"
    "  radir FOLDER     the message base folder (required)\n"
    "  folder N         the gateway's board, 1 to 200 (required)\n"
    "  log yes|no       write TALVORN.LOG beside TALVORN.CFG (default no)\n"
    "  nodelist FILE    the nodelist for /list and /listall\n"
    "  origin TEXT      an origin line for outgoing mail (may be repeated)\n"
    "  hold yes|no      outgoing mail on hold for pickup (default no)\n"
    "  immediate yes|no add FLAGS IMM, DIR to outgoing mail (default no)\n"
    "  keep yes|no      keep tossed messages, marked, instead of deleting them\n"
    "  kludge yes|no    write FidoNet control lines (default yes)\n"
    "  lockwait N       seconds to wait for the message base lock (default 30)\n"
    "  sync yes|no      sync written files before letting go of the originals\n"
    "                   (default yes)\n"
    "  settle N         leave stored messages changed less than N seconds ago\n"
    "                   (default 0)\n"
    "\n"
    "Why a run failed is told on standard error as \"talvorn: PATH: REASON\".\n";

// Compares the whole argument, letter case included, unlike the prefix match of apply_switch: "-V"
// asks for the version, "-v" does not.
bool is_one_of(std::string_view arg, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words)
        if (arg == word) return true;
    return false;
}

}  // namespace

InfoRequest info_request(std::string_view arg) {
    // "/H" as well: DOS switches are read in any letter case.
    if (is_one_of(arg, {"--help", "-h", "-?", "/?", "/h", "/H"})) return InfoRequest::help;
    if (is_one_of(arg, {"--version", "-V"})) return InfoRequest::version;
    return InfoRequest::none;
}

// fputs takes both texts as they stand, so a percent sign in them needs no doubling.
void show_help() {
    std::fputs(usageText, stdout);
    std::fputs(platform::hostHelp, stdout);
}

void show_version() { std::printf("TALVORN version %s\n", TALVORN_VERSION); }

// Only the beginning of arg is compared, so "/TOSSING" counts as /toss. Flags are only ever set
// here, so switches add up and their order does not matter.
bool apply_switch(std::string_view arg) {
    if (starts_with_nocase(arg, "/diag")) {
        settings.diagMode = true;
    } else if (starts_with_nocase(arg, "/test")) {
        settings.testMode = true;
    } else if (starts_with_nocase(arg, "/list")) {
        settings.listMode = true;
        // "/listall" also begins with "/list", so it is told apart inside this branch; an else-if
        // of its own further down would never be reached.
        if (starts_with_nocase(arg, "/listall")) settings.listAll = true;
    } else if (starts_with_nocase(arg, "/toss")) {
        settings.tossOnly = true;
    } else if (starts_with_nocase(arg, "/scan")) {
        settings.scanOnly = true;
    } else {
        return false;
    }
    return true;
}

// TALVORN_VERSION is joined to the text around it at compile time, so it has to stay a string
// literal. Both addresses print as zone:net/node.point and must have been read from the
// configuration before.
void show_banner() {
    const FidoAddress& s = settings.systemAddress;
    const FidoAddress& g = settings.gateAddress;
    std::printf("\nTALVORN version " TALVORN_VERSION " running between %d:%d/%d.%d and %d:%d/%d.%d\n", s.zone, s.net, s.node,
                s.point, g.zone, g.net, g.node, g.point);
}

void show_totals() {
    std::printf("\nThere were %d messages moved from FidoNet ==> UUCP\n", settings.movedToUucp);
    std::printf("There were %d messages moved from UUCP ==> FidoNet\n", settings.movedToFidonet);
}

// Both directions are tested first, since either single test would hide the other: 3 out and 2 in
// gives 102, 3 out and none in gives 100.
int exit_code() {
    if (settings.movedToUucp != 0 && settings.movedToFidonet != 0) return 102;
    if (settings.movedToUucp != 0) return 100;
    if (settings.movedToFidonet != 0) return 101;
    return 0;
}

// The toss comes before the export. With /toss and /scan both given, each direction is left out
// and only the two notices are printed.
void run_transfers() {
    if (settings.scanOnly)
        std::printf("    Not scanning for inbound Internet mail\n");
    else
        toss_inbound();
    // A signal that came during the toss ends the run here, before the export begins.
    stop_if_signalled();
    reopen_msgbase();
    if (settings.tossOnly)
        std::printf("    Not scanning for outbound Internet mail\n");
    else
        export_outbound();
}

// Declared noreturn, so each path through it has to end in a call that ends the process, such as
// finish or run_check.
void run_program(int argc, char** argv) {
    // Asking for help must never move mail: answered before anything else.
    for (int i = 1; i < argc; ++i) {
        const InfoRequest request = info_request(argv[i]);
        if (request == InfoRequest::none) continue;
        if (request == InfoRequest::help)
            show_help();
        else
            show_version();
        // The first such argument decides: "--version --help" shows only the version.
        finish(0);
    }
    // Comes before the switches are applied, as they write into the same settings.
    init_settings();
    // A mistyped switch (-toss, --dry-run) runs as if it were not there, as
    // it always has; it is said, since the run may do more than was meant.
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--check")
            check = true;
        else if (!apply_switch(argv[i]))
            std::fprintf(stderr, "talvorn: unknown argument \"%s\" ignored (talvorn --help lists the switches)\n",
                         argv[i]);
    }
    // Read after the switches, because /diag also prints lines for the configuration.
    read_config();
    // The node looked at, nothing moved or changed: no banner, no run.
    if (check) run_check();
    show_banner();

    // Listing ends before the lock, the log and the end-of-run steps, so it does not wait for the
    // message base.
    if (settings.listMode) {
        list_gateways();
        finish(0);
    }
    // From here on SIGINT, SIGTERM and SIGHUP end the run between two
    // steps, its work completed (stop_if_signalled), not in the middle of one.
    platform::watch_stop_signals();
    // One writer at a time: of the base only the spellings of its files are
    // looked at before the lock is held.
    check_base_spellings();
    stop_if_signalled();
    lock_msgbase();
    // Every end of the run, a fatal error's too, first finishes the open
    // batch of each direction, then removes the emptied record of work in
    // flight.
    at_finish(complete_toss_batch);
    at_finish(complete_export_batch);
    // Registered after both batch steps, in keeping with the order above: the record has to
    // outlast the batches.
    at_finish(journal_close);
    // The end-of-run steps are already registered, so they also cover a fatal error during
    // recovery.
    recover_in_flight();
    stop_if_signalled();
    if (settings.logEnabled) open_log();
    // Looked up after recovery, so the number fits the folder as recovery left it.
    settings.lastMsgNumber = find_last_msg_number(settings.networkDir);
    remove_leftover_temps();
    open_msgbase(true);
    run_transfers();
    stop_if_signalled();
    // Tested again because open_log turns logging off when the log can't be opened.
    if (settings.logEnabled) close_log();

    show_totals();
    // exit_code is evaluated before finish starts, so the code rests on the counters as they stand
    // here.
    finish(exit_code());
}
