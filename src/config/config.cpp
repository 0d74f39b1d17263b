#include "config/config.h"

#include <cstdio>

#include "platform/platform.h"

Settings settings;

namespace {

constexpr std::size_t configLineChars = 199;
constexpr std::int32_t maxLockWait = 3600;
constexpr std::int32_t maxSettle = 3600;

// The value without its last character, the LF that ended the line. An
// empty value has none to drop.
std::string_view drop_last(std::string_view value) {
    return value.empty() ? value : value.substr(0, value.size() - 1);
}

// A folder value: separators made the host's, one appended unless there.
// An empty value leaves the setting unset.
std::string folder_value(std::string_view value) {
    std::string dir = platform::host_separators(std::string(drop_last(value)));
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
        fatal(k.exitCode, "%s", k.message);
}

// One part of an address: the number, then the character behind its digits.
std::int16_t address_part(std::string_view& text, char expected, bool zeroAllowed) {
    const std::int16_t value = read_number(text);
    std::size_t i = 0;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i >= text.size() || text[i] != expected || (value == 0 && !zeroAllowed))
        fatal(11, "SYSTEM command has unusual network address!\n");
    text.remove_prefix(i + 1);
    return value;
}

bool address_missing(const FidoAddress& a) { return a.zone == 0 || (a.net == 1 && a.node == 1); }

}  // namespace

void init_settings() {
    clear_lines(settings.originLines);
    settings = Settings{};
}

void parse_address(std::string_view text, FidoAddress& address) {
    address.zone = address_part(text, ':', false);
    if (settings.diagMode) std::printf("DIAG: Network address zone %d\n", address.zone);
    address.net = address_part(text, '/', false);
    if (settings.diagMode) std::printf("DIAG: Network address net %d\n", address.net);
    address.node = address_part(text, '.', true);
    if (settings.diagMode) std::printf("DIAG: Network address node %d\n", address.node);
    address.point = read_number(text);
    if (settings.diagMode) std::printf("DIAG: Network address point %d\n", address.point);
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
    settings.nodelistPath = platform::host_separators(std::string(drop_last(value)));
}

void handle_folder(std::string_view value) {
    diag_value("folder", value);
    settings.folderNumber = static_cast<std::uint16_t>(read_number(value));
    if (settings.folderNumber < 1 || settings.folderNumber > 200)
        fatal(12, "Folder number in configuration is invalid!\n");
}

void handle_log(std::string_view value) {
    diag_value("log", value);
    // A bad value only turns the log off.
    settings.logEnabled = starts_with_nocase(value, "yes");
    if (!settings.logEnabled && !starts_with_nocase(value, "no"))
        std::printf("WARNING: Config file error: LOG command parameter!\n");
}

void handle_origin(std::string_view value) {
    LineNode* node = new_line_node(drop_last(value));
    append_line(settings.originLines, node);
    ++settings.originCount;
    if (settings.diagMode) std::printf("DIAG: origin %s\n", node->text.c_str());
}

void handle_lockwait(std::string_view value) {
    diag_value("lockwait", value);
    // Read as atoi reads it, but a value without digits is refused rather
    // than taken as 0 (no wait), and nothing wraps at 16 bits.
    std::string_view number = skip_white(value);
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
    const std::int32_t seconds = read_long(value);
    if (number.empty() || !is_digit(number.front()) || seconds < 0 || seconds > maxLockWait)
        fatal(12, "Lockwait value in configuration is invalid!\n");
    settings.lockWait = static_cast<std::int16_t>(seconds);
}

void handle_settle(std::string_view value) {
    diag_value("settle", value);
    // Read as lockwait is: digits required, nothing wraps.
    std::string_view number = skip_white(value);
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
    const std::int32_t seconds = read_long(value);
    if (number.empty() || !is_digit(number.front()) || seconds < 0 || seconds > maxSettle)
        fatal(12, "Settle value in configuration is invalid!\n");
    settings.settleSeconds = static_cast<std::int16_t>(seconds);
}

void apply_config_line(std::string_view line) {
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
            return;
        }
        const std::string_view value = skip_white(rest);
        switch (k.kind) {
            case system: parse_address(value, settings.systemAddress); break;
            case gate: parse_address(value, settings.gateAddress); break;
            case network: handle_network(value); break;
            case radir: handle_radir(value); break;
            case folder: handle_folder(value); break;
            case log: handle_log(value); break;
            case nodelist: handle_nodelist(value); break;
            case lockwait: handle_lockwait(value); break;
            case settle: handle_settle(value); break;
            case origin: break;
        }
        return;
    }
    for (const FlagKeyword& k : flagKeywords) {
        const std::string_view word = k.word;
        if (!starts_with_nocase(text, word)) continue;
        set_flag(k, skip_white(text.substr(word.size())));
        return;
    }
}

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

    // A read that meets the end of the file is not used, so a last line
    // without its LF is ignored; a longer line comes in 199-character pieces.
    std::string line;
    while (platform::read_line(configFile, line, configLineChars)) apply_config_line(line);
    platform::close_file(configFile);

    if (address_missing(settings.systemAddress)) fatal(11, "ERROR: SYSTEM command address missing or invalid!\n");
    if (address_missing(settings.gateAddress)) fatal(13, "ERROR: GATE command address missing or invalid!\n");
    if (settings.folderNumber == 0) fatal(12, "ERROR: FOLDER command is missing!\n");
    if (settings.networkDir.empty()) fatal(14, "ERROR: NETWORK command is missing!\n");
    if (settings.raDir.empty()) fatal(15, "ERROR: RADIR command is missing!\n");
}
