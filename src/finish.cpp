#include "finish.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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

