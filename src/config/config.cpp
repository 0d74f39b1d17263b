#include "config/config.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "finish.h"
#include "platform/platform.h"

Settings settings;

namespace {

constexpr std::size_t configLineChars = 199;
constexpr std::int32_t maxSeconds = 3600;  // lockwait and settle
constexpr std::int32_t maxAddressPart = 32767;

// The line of TALVORN.CFG being applied, for the messages on standard error
// that name it; number 0 while a line is applied on its own, outside a file.
struct FileLine {
    std::string path;
    int number = 0;
    std::string text;  // without its LF, up to a zero byte
};
FileLine currentLine;

// The last line of each required keyword, named when the checks after
// reading refuse what it gave.
FileLine systemLine, gateLine, networkLine, radirLine;

// "talvorn: TALVORN.CFG:N: what" on standard error, when a line of the file
// is being applied.
void tell_line(const FileLine& line, const std::string& what) {
    if (line.number == 0) return;
    std::fflush(stdout);
    std::fprintf(stderr, "talvorn: %s:%d: %s\n", line.path.c_str(), line.number, what.c_str());
}

// What the run survives but the sysop should hear of, as told on standard
// error, each "PATH:N: what".
std::vector<std::string> warningsTold;

// A line passed over or taken in part: named on standard error, and kept
// for those who ask (talvorn --check).
void warn_line(const std::string& what) {
    tell_line(currentLine, what);
    if (currentLine.number != 0)
        warningsTold.push_back(currentLine.path + ":" + std::to_string(currentLine.number) + ": " + what);
}

// A line refused: named on standard error, then the message and the end.
[[noreturn]] void refuse_line(int exitCode, const char* message) {
    tell_line(currentLine, currentLine.text);
    fatal(exitCode, "%s", message);
}

// A check after reading refused what a line gave (if a line gave it).
[[noreturn]] void refuse_setting(const FileLine& line, int exitCode, const char* message) {
    tell_line(line, line.text);
    fatal(exitCode, "%s", message);
}

// The value without its last character, the LF that ended the line. An
// empty value has none to drop.
std::string_view drop_last(std::string_view value) {
    return value.empty() ? value : value.substr(0, value.size() - 1);
}

// A path value as written, without its LF. Blanks at its end are kept (a
// name may end in one), but said on standard error: they are seldom meant.
std::string_view path_value(std::string_view value) {
    const std::string_view path = drop_last(value);
    if (!path.empty() && is_white(path.back())) warn_line(std::string(path) + " ends in blanks");
    return path;
}

// A folder value: separators made the host's, one appended unless there.
// An empty value leaves the setting unset.
std::string folder_value(std::string_view value) {
    std::string dir = platform::host_separators(std::string(path_value(value)));
    if (!dir.empty() && !platform::ends_in_separator(dir)) dir += platform::separator;
    return dir;
}

void diag_value(const char* keyword, std::string_view value) {
    if (settings.diagMode) std::printf("DIAG: %s with %.*s", keyword, static_cast<int>(value.size()), value.data());
}

// The yes/no keywords whose bad value ends the process, in the order they
// are tried, after every other keyword.
struct FlagKeyword {
    const char* word;
    bool Settings::*flag;
    int exitCode;
    const char* message;
};
constexpr FlagKeyword flagKeywords[] = {
    {"hold", &Settings::holdOutbound, 30, "Config file error: HOLD command parameter!\n"},
    {"immediate", &Settings::immediateFlag, 31, "Config file error: IMMEDIATE command parameter!\n"},
    {"keep", &Settings::keepInbound, 30, "Config file error: KEEP command parameter!\n"},
    {"kludge", &Settings::kludgesEnabled, 33, "Config file error: KLUDGE command parameter!\n"},
    {"sync", &Settings::syncEnabled, 30, "Config file error: SYNC command parameter!\n"},
};

void set_flag(const FlagKeyword& k, std::string_view value) {
    diag_value(k.word, value);
    if (starts_with_nocase(value, "yes"))
        settings.*k.flag = true;
    else if (starts_with_nocase(value, "no"))
        settings.*k.flag = false;
    else
        refuse_line(k.exitCode, k.message);
}

// The message is the same for both keywords; the form is shown on
// standard error.
[[noreturn]] void refuse_address() {
    tell_line(currentLine, currentLine.text);
    tell_line(currentLine, "an address is zone:net/node.point, for example 2:250/10.0");
    fatal(11, "SYSTEM command has unusual network address!\n");
}

// A number of an address as written, 0 to 32767: it is kept in 16 bits,
// where a larger one would turn into another node.
std::int16_t address_number(std::string_view text) {
    const std::int32_t value = read_long(text);
    if (value < 0 || value > maxAddressPart) refuse_address();
    return static_cast<std::int16_t>(value);
}

// One part of an address: the number, then the character behind its digits.
std::int16_t address_part(std::string_view& text, char expected, bool zeroAllowed) {
    std::size_t i = 0;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i >= text.size() || text[i] != expected) refuse_address();
    const std::int16_t value = address_number(text);
    if (value == 0 && !zeroAllowed) refuse_address();
    text.remove_prefix(i + 1);
    return value;
}

bool address_missing(const FidoAddress& a) { return a.zone == 0 || (a.net == 1 && a.node == 1); }

}  // namespace

void init_settings() {
    settings = Settings{};
    warningsTold.clear();
}

const std::vector<std::string>& config_warnings() { return warningsTold; }

void parse_address(std::string_view text, FidoAddress& address) {
    address.zone = address_part(text, ':', false);
    if (settings.diagMode) std::printf("DIAG: Network address zone %d\n", address.zone);
    address.net = address_part(text, '/', false);
    if (settings.diagMode) std::printf("DIAG: Network address net %d\n", address.net);
    address.node = address_part(text, '.', true);
    if (settings.diagMode) std::printf("DIAG: Network address node %d\n", address.node);
    address.point = address_number(text);
    if (settings.diagMode) std::printf("DIAG: Network address point %d\n", address.point);
    // Nothing after the point is looked at: a domain ("@fidonet") or any
    // other text there is said to be ignored.
    std::string_view rest = skip_white(text);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    while (!rest.empty() && is_digit(rest.front())) rest.remove_prefix(1);
    rest = skip_white(rest);
    if (rest.empty()) return;
    std::string what = "\"";
    what.append(rest.substr(0, rest.find_first_of("\r\n")));
    what.append("\" after the address is ignored");
    warn_line(what);
}

void handle_network(std::string_view value) {
    diag_value("network", value);
    settings.networkDir = folder_value(value);
}

void handle_radir(std::string_view value) {
    diag_value("radir", value);
    settings.raDir = folder_value(value);
}

void handle_nodelist(std::string_view value) {
    diag_value("nodelist", value);
    settings.nodelistPath = platform::host_separators(std::string(path_value(value)));
}

void handle_folder(std::string_view value) {
    diag_value("folder", value);
    // Judged as written, before it is kept in 16 bits: 65548 is no board 12.
    const std::int32_t folder = read_long(value);
    if (folder < 1 || folder > 200) refuse_line(12, "Folder number in configuration is invalid!\n");
    settings.folderNumber = static_cast<std::uint16_t>(folder);
}

void handle_log(std::string_view value) {
    diag_value("log", value);
    // A bad value only turns the log off.
    settings.logEnabled = starts_with_nocase(value, "yes");
    if (!settings.logEnabled && !starts_with_nocase(value, "no")) {
        std::printf("WARNING: Config file error: LOG command parameter!\n");
        if (currentLine.number != 0)
            warningsTold.push_back(currentLine.path + ":" + std::to_string(currentLine.number) +
                                   ": the log value is neither yes nor no: no log is written");
    }
}

void handle_origin(std::string_view value) {
    try {
        settings.originLines.emplace_back(drop_last(value));
    } catch (const std::bad_alloc&) {
        fatal(23, "I ran out of memory!\n");
    }
    if (settings.diagMode) std::printf("DIAG: origin %s\n", settings.originLines.back().c_str());
}

// A count of seconds, 0 to 3600: read as atoi reads it, but a value
// without digits is refused rather than taken as 0, and nothing wraps at
// 16 bits. A refused value ends the run with code 12 and message.
std::int16_t seconds_value(std::string_view value, const char* message) {
    std::string_view number = skip_white(value);
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
    const std::int32_t seconds = read_long(value);
    if (number.empty() || !is_digit(number.front()) || seconds < 0 || seconds > maxSeconds) refuse_line(12, message);
    return static_cast<std::int16_t>(seconds);
}

void handle_lockwait(std::string_view value) {
    diag_value("lockwait", value);
    settings.lockWait = seconds_value(value, "Lockwait value in configuration is invalid!\n");
}

void handle_settle(std::string_view value) {
    diag_value("settle", value);
    settings.settleSeconds = seconds_value(value, "Settle value in configuration is invalid!\n");
}

bool apply_config_line(std::string_view line) {
    // Keywords in the order they are tried; the first whose letters begin
    // the line decides, so "folder5" is a folder line and "logging" a log line.
    enum Kind { system, gate, network, radir, folder, log, nodelist, origin, lockwait, settle };
    struct Keyword { std::string_view word; Kind kind; };
    static constexpr Keyword keywords[] = {
        {"system", system}, {"gate", gate}, {"network", network},   {"radir", radir},
        {"folder", folder}, {"log", log},   {"nodelist", nodelist}, {"origin", origin},
        {"lockwait", lockwait}, {"settle", settle},
    };
    // A line is a text: a zero byte ends it.
    const std::string_view text = skip_white(line.substr(0, line.find('\0')));
    for (const Keyword& k : keywords) {
        if (!starts_with_nocase(text, k.word)) continue;
        const std::string_view rest = text.substr(k.word.size());
        if (k.kind == origin) {
            handle_origin(rest);  // the blanks after the keyword belong to the text
            return true;
        }
        const std::string_view value = skip_white(rest);
        switch (k.kind) {
            case system: systemLine = currentLine; parse_address(value, settings.systemAddress); break;
            case gate: gateLine = currentLine; parse_address(value, settings.gateAddress); break;
            case network: networkLine = currentLine; handle_network(value); break;
            case radir: radirLine = currentLine; handle_radir(value); break;
            case folder: handle_folder(value); break;
            case log: handle_log(value); break;
            case nodelist: handle_nodelist(value); break;
            case lockwait: handle_lockwait(value); break;
            case settle: handle_settle(value); break;
            case origin: break;
        }
        return true;
    }
    for (const FlagKeyword& k : flagKeywords) {
        const std::string_view word = k.word;
        if (!starts_with_nocase(text, word)) continue;
        set_flag(k, skip_white(text.substr(word.size())));
        return true;
    }
    return false;
}

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The text of a piece as the messages show it: up to a zero byte, without
// its LF.
std::string shown_text(const std::string& piece) {
    std::string text = piece.substr(0, piece.find('\0'));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Reads the lines of the file and applies each; what is passed over
// without effect (a word that is no keyword, a last line without its LF)
// is said on standard error.
void read_config_lines(platform::File* file, const std::string& path) {
    currentLine = FileLine{path, 1, {}};
    systemLine = gateLine = networkLine = radirLine = FileLine{};
    bool startsLine = true;  // a piece after the first of a long line does not
    std::string piece;
    // A read that meets the end of the file is not used, so a last line
    // without its LF is ignored; a longer line comes in 199-character pieces.
    while (platform::read_line(file, piece, configLineChars)) {
        currentLine.text = shown_text(piece);
        // A line that begins with a letter was meant as a keyword; one that
        // begins with anything else (";", "#", a blank) is a comment.
        if (!apply_config_line(piece) && startsLine && is_letter(piece.front())) {
            const std::string& text = currentLine.text;
            std::size_t end = 0;
            while (end < text.size() && !is_white(text[end])) ++end;
            warn_line("unknown keyword \"" + text.substr(0, end) + "\", line ignored");
        }
        startsLine = piece.back() == '\n';
        if (startsLine) ++currentLine.number;
    }
    if (platform::read_failed(file)) {
        report_failure(path);
        warningsTold.push_back(path + ": could not be read to its end: " + platform::last_error_text());
    } else if (!skip_white(piece).empty()) {
        warn_line("last line has no line end and is ignored");
    }
    currentLine = FileLine{};
}

}  // namespace

void read_config() {
    std::string configPath = "TALVORN.CFG";
    settings.logPath = "TALVORN.LOG";
    // An empty TALVORN means the current folder, as when it is not set.
    const char* env = platform::get_env("TALVORN");
    if (env != nullptr && *env != '\0') {
        std::string dir = platform::host_separators(env);
        if (!platform::ends_in_separator(dir)) dir += platform::separator;
        configPath = dir + "TALVORN.CFG";
        settings.logPath = dir + "TALVORN.LOG";
    }

    platform::File* configFile = platform::open_file(configPath, "rt");
    if (configFile == nullptr) {
        report_failure(configPath);
        fatal(10, "I was unable to find config file: %s\n", configPath.c_str());
    }
    read_config_lines(configFile, configPath);
    platform::close_file(configFile);

    // A line that gave a setting these checks refuse (system 1:1/1.0, a
    // network of blanks) is named with it.
    if (address_missing(settings.systemAddress))
        refuse_setting(systemLine, 11, "ERROR: SYSTEM command address missing or invalid!\n");
    if (address_missing(settings.gateAddress))
        refuse_setting(gateLine, 13, "ERROR: GATE command address missing or invalid!\n");
    if (settings.folderNumber == 0) fatal(12, "ERROR: FOLDER command is missing!\n");
    if (settings.networkDir.empty()) refuse_setting(networkLine, 14, "ERROR: NETWORK command is missing!\n");
    if (settings.raDir.empty()) refuse_setting(radirLine, 15, "ERROR: RADIR command is missing!\n");
}
