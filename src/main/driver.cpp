#include "main/driver.h"

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "log/log.h"
#include "msgbase/msgbase.h"
#include "nodelist/nodelist.h"
#include "platform/platform.h"
#include "storedmsg/storedmsg.h"

void apply_switch(std::string_view arg) {
    if (starts_with_nocase(arg, "/diag")) {
        settings.diagMode = true;
    } else if (starts_with_nocase(arg, "/test")) {
        settings.testMode = true;
    } else if (starts_with_nocase(arg, "/list")) {
        settings.listMode = true;
        if (starts_with_nocase(arg, "/listall")) settings.listAll = true;
    } else if (starts_with_nocase(arg, "/toss")) {
        settings.tossOnly = true;
    } else if (starts_with_nocase(arg, "/scan")) {
        settings.scanOnly = true;
    }
}

void show_banner() {
    const FidoAddress& s = settings.systemAddress;
    const FidoAddress& g = settings.gateAddress;
    std::printf("\nTALVORN version 1.4 running between %d:%d/%d.%d and %d:%d/%d.%d\n", s.zone, s.net, s.node,
                s.point, g.zone, g.net, g.node, g.point);
}

void show_totals() {
    std::printf("\nThere were %d messages moved from FidoNet ==> UUCP\n", settings.movedToUucp);
    std::printf("There were %d messages moved from UUCP ==> FidoNet\n", settings.movedToFidonet);
}

int exit_code() {
    if (settings.movedToUucp != 0 && settings.movedToFidonet != 0) return 102;
    if (settings.movedToUucp != 0) return 100;
    if (settings.movedToFidonet != 0) return 101;
    return 0;
}

void run_transfers() {
    if (settings.scanOnly)
        std::printf("    Not scanning for inbound Internet mail\n");
    else
        toss_inbound();
    reopen_msgbase();
    if (settings.tossOnly)
        std::printf("    Not scanning for outbound Internet mail\n");
    else
        export_outbound();
}

void run_program(int argc, char** argv) {
    init_settings();
    for (int i = 1; i < argc; ++i) apply_switch(argv[i]);
    read_config();
    show_banner();

    if (settings.listMode) {
        list_gateways();
        std::fflush(stdout);
        platform::close_all_files();
        std::exit(0);
    }
    // One writer at a time: nothing of the base or the gateway folder is
    // looked at before the lock is held.
    check_base_spellings();
    lock_msgbase();
    if (settings.logEnabled) open_log();
    settings.lastMsgNumber = find_last_msg_number(settings.networkDir);
    remove_leftover_temp();
    open_msgbase(true);
    run_transfers();
    if (settings.logEnabled) close_log();

    show_totals();
    std::fflush(stdout);
    platform::close_all_files();
    std::exit(exit_code());
}
