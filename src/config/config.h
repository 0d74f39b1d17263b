// The settings of a run: every configuration value, command line switch and
// run counter in one record, the configuration file TALVORN.CFG that fills
// it, and FidoNet address parsing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"

struct Settings {
    FidoAddress systemAddress;   // the node itself: sender of exported mail
    FidoAddress gateAddress;     // the UUCP gateway: receiver of exported mail
    std::string networkDir;      // gateway folder of stored messages; ends in a separator once set
    std::string raDir;           // message base folder; ends in a separator once set
    std::uint16_t folderNumber = 0;  // board 1..200
    std::string nodelistPath;
    std::vector<std::string> originLines;  // origin texts in file order
    bool logEnabled = false;
    bool holdOutbound = false;
    bool keepInbound = false;
    bool immediateFlag = false;
    bool kludgesEnabled = true;
    bool syncEnabled = true;      // data reaches the disk before the original is let go
    bool diagMode = false;
    bool testMode = false;
    bool listMode = false;
    bool listAll = false;
    bool tossOnly = false;
    bool scanOnly = false;
    std::int16_t movedToUucp = 0;
    std::int16_t movedToFidonet = 0;
    std::int16_t lastMsgNumber = 0;
    std::int16_t lockWait = 30;   // seconds to wait for the message base lock, 0..3600
    std::int16_t settleSeconds = 0;  // a stored message changed more recently is left, 0..3600
    std::string logPath;
};

extern Settings settings;

// Gives every setting its default and forgets the origin lines.
void init_settings();

// Finds TALVORN.CFG (through the TALVORN variable or in the current
// folder), reads it and checks that the required keywords were given;
// returns only when the configuration is complete and valid.
void read_config();

// What reading TALVORN.CFG told on standard error (or, for the log value,
// on standard output) that the run survives: each "PATH:N: what", in the
// order told. Emptied by init_settings.
const std::vector<std::string>& config_warnings();

// Reads zone:net/node.point into address, each number 0 to 32767, or ends
// the process with code 11.
void parse_address(std::string_view text, FidoAddress& address);

// The handlers of the value keywords; each takes the value with its LF.
void handle_network(std::string_view value);
void handle_radir(std::string_view value);
void handle_nodelist(std::string_view value);
void handle_folder(std::string_view value);
void handle_log(std::string_view value);
void handle_origin(std::string_view value);
void handle_lockwait(std::string_view value);

// Applies one line of the configuration file (a piece of at most 199
// characters, normally ending in its LF); false when it begins with no
// keyword and so changed nothing.
bool apply_config_line(std::string_view line);
