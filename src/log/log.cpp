#include "log/log.h"

#include <cstdio>
#include <string_view>

#include "config/config.h"

platform::File* logFile = nullptr;

namespace {

// At most width characters of a header text field, padded to width.
std::string column(std::string_view text, std::size_t width) {
    std::string cell(text.substr(0, width));
    cell.resize(width, ' ');
    return cell;
}

}  // namespace

void open_log() {
    logFile = platform::open_file(settings.logPath, "a+t");
    if (logFile == nullptr) logFile = platform::open_file(settings.logPath, "wt");
    if (logFile == nullptr) {
        report_failure(settings.logPath);
        std::printf("Could not create log file: %s!\n", settings.logPath.c_str());
        settings.logEnabled = false;
    }
}

std::string log_entry(const MsgHeader& header, const std::string& fileName, std::int64_t size, bool outbound) {
    // The columns of the first line are always 15, 15 and 25 characters wide.
    std::string entry = "Domain ";
    entry += outbound ? " UUCP" : " FidoNet";
    entry += " To: " + column(field_text(header.toUserName), 15);
    entry += " From: " + column(field_text(header.fromUserName), 15);
    entry += " Sub: " + column(field_text(header.subject), 25) + "\n";
    entry += "     Date: " + std::string(field_text(header.dateTime));
    entry += "  - Size: " + std::to_string(size) + " -> " + fileName + "\n\n";
    return entry;
}

void log_transfer(const MsgHeader& header, const std::string& fileName, std::int64_t size, bool outbound) {
    // Not flushed after each entry; write errors cost only the log.
    if (!platform::write_text(logFile, log_entry(header, fileName, size, outbound))) report_failure(settings.logPath);
}

void close_log() { platform::close_file(logFile); }
