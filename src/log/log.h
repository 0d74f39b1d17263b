// The transfer log TALVORN.LOG: three DOS text lines for every message moved.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "storedmsg/storedmsg.h"

extern platform::File* logFile;

// Opens logPath for appending, making it when missing; on failure logging is
// turned off for the run.
void open_log();
// Writes the entry of one moved message, its names, subject and date taken
// from header, and hands it to the system. A failure is warned of, and the
// run goes on.
void log_transfer(const MsgHeader& header, const std::string& fileName, std::int64_t size, bool outbound);
// The three lines of an entry, with LF line ends.
std::string log_entry(const MsgHeader& header, const std::string& fileName, std::int64_t size, bool outbound);
// Closes the log, warning when what was left to write could not be.
void close_log();
