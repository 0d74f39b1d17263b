#include "common.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace {

std::vector<void (*)()> finishHooks;
// Set once the hooks have begun: the run is ending with endingCode, an
// error (a fatal error or a stop by a signal) when endedByError.
bool finishing = false;
int endingCode = 0;
bool endedByError = false;

[[noreturn]] void end_process(int exitCode) {
    platform::restore_terminal();
    std::fflush(stdout);
    platform::close_all_files();
    std::exit(exitCode);
}

// The one way a run ends. Called again from a hook, it ends the process at
// once, the hooks left, with the code of the first ending; only an error
// met while a run without one (Escape, the normal end) completes its work
// takes over, its own code told.
[[noreturn]] void end_run(int exitCode, bool error) {
    if (finishing) {
        if (!error || endedByError) exitCode = endingCode;
        end_process(exitCode);
    }
    finishing = true;
    endingCode = exitCode;
    endedByError = error;
    for (void (*hook)() : finishHooks) hook();
    end_process(exitCode);
}

}  // namespace

bool at_finish(void (*hook)()) {
    finishHooks.push_back(hook);
    return true;
}

void finish(int exitCode) { end_run(exitCode, false); }

void stop_if_signalled() {
    const int number = platform::stop_signal();
    // A signal met while the run completes its work waits for that end.
    if (number == 0 || finishing) return;
    std::fflush(stdout);
    std::fprintf(stderr, "talvorn: stopped by signal %d\n", number);
    end_run(128 + number, true);
}

void report_failure(const std::string& path) {
    const std::string reason = platform::last_error_text();
    report_failure(path, reason.empty() ? "unknown error" : reason);
}

void report_failure(const std::string& path, const std::string& reason) {
    // A relative path counts from the current folder, which under cron is
    // seldom the one meant: it is named.
    const std::string folder = platform::folder_of_relative(path);
    const std::string shown = folder.empty() ? path : path + " (in " + folder + ")";
    std::fflush(stdout);
    std::fprintf(stderr, "talvorn: %s: %s\n", shown.c_str(), reason.c_str());
}

void fatal(int exitCode, const char* format, ...) {
    // A run ending with an error already has its one error line.
    if (!finishing || !endedByError) {
        std::va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
    }
    end_run(exitCode, true);
}

LineNode* new_line_node(std::string_view text) {
    LineNode* node = new (std::nothrow) LineNode;
    if (node == nullptr) fatal(23, "I ran out of memory!\n");
    try {
        node->text.assign(text);
    } catch (const std::bad_alloc&) {
        delete node;
        fatal(23, "I ran out of memory!\n");
    }
    return node;
}

void append_line(LineList& list, LineNode* node) {
    node->next = nullptr;
    if (list.tail == nullptr)
        list.head = node;
    else
        list.tail->next = node;
    list.tail = node;
}

void prepend_line(LineList& list, LineNode* node) {
    node->next = list.head;
    list.head = node;
    if (list.tail == nullptr) list.tail = node;
}

void clear_lines(LineList& list) {
    for (LineNode* node = list.head; node != nullptr;) {
        LineNode* next = node->next;
        delete node;
        node = next;
    }
    list.head = list.tail = nullptr;
}

std::string_view skip_white(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_white(text[i])) ++i;
    return text.substr(i);
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool starts_with_nocase(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && lower_ascii(text.substr(0, word.size())) == lower_ascii(word);
}

namespace {

// The digits of a number in the manner of atoi: white space and a sign
// passed over; what follows up to the first other character.
std::string_view number_digits(std::string_view text, bool& negative) {
    text = skip_white(text);
    negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    return text.substr(0, n);
}

}  // namespace

std::int32_t read_long(std::string_view text) {
    bool negative = false;
    std::int64_t value = 0;
    for (char c : number_digits(text, negative))
        if (value < (std::int64_t{1} << 32)) value = value * 10 + (c - '0');
    if (negative) value = -value;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

std::int16_t read_number(std::string_view text) {
    // Worked in 16 bits, as the number is kept: 70000 reads as 4464.
    bool negative = false;
    std::uint16_t value = 0;
    for (char c : number_digits(text, negative))
        value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(c - '0'));
    if (negative) value = static_cast<std::uint16_t>(0u - value);
    return static_cast<std::int16_t>(value);
}
