#include "log/log.h"

#include <cstdio>
#include <string_view>

#include "config/config.h"
#include "finish.h"

platform::File* logFile = nullptr;

namespace {

// At most width characters of a header text field, padded to width.
void put_column(std::string& entry, std::string_view text, std::size_t width) {
    text = text.substr(0, width);
    entry += text;
    entry.append(width - text.size(), ' ');
}

// A write or the close of the log failed: the reason on standard error, the
// warning on standard output; the run goes on, its exit code unchanged.
void log_failed() {
    report_failure(settings.logPath);
    std::printf("Warning: can't write log file: %s!\n", settings.logPath.c_str());
}

}  // namespace

void open_log() {
    logFile = platform::open_file(settings.logPath, "a+t");
    // A log that may be written but not read is still appended to: making
    // it anew would throw away the entries of every earlier run.
    if (logFile == nullptr) logFile = platform::open_file(settings.logPath, "at");
    if (logFile == nullptr) {
        report_failure(settings.logPath);
        std::printf("Could not create log file: %s!\n", settings.logPath.c_str());
        settings.logEnabled = false;
    }
}

std::string log_entry(const MsgHeader& header, const std::string& fileName, std::int64_t size, bool outbound) {
    // The columns of the first line are always 15, 15 and 25 characters wide.
    std::string entry;
    entry.reserve(128 + fileName.size());
    entry += "Domain ";
    entry += outbound ? " UUCP" : " FidoNet";
    entry += " To: ";
    put_column(entry, field_text(header.toUserName), 15);
    entry += " From: ";
    put_column(entry, field_text(header.fromUserName), 15);
    entry += " Sub: ";
    put_column(entry, field_text(header.subject), 25);
    entry += "\n     Date: ";
    entry += field_text(header.dateTime);
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(size));
    ((entry += "  - Size: ") += digits) += " -> ";
    entry += fileName;
    entry += "\n\n";
    return entry;
}

void log_transfer(const MsgHeader& header, const std::string& fileName, std::int64_t size, bool outbound) {
    // Each entry is handed to the system as soon as it is made, so that a
    // full disk is told at the entry it costs, and a run ended early still
    // leaves the entries of what it moved.
    if (!platform::write_text(logFile, log_entry(header, fileName, size, outbound)) || !platform::flush_file(logFile))
        log_failed();
}

void close_log() {
    if (!platform::close_written_file(logFile)) log_failed();
}
