// The end of a run, the one way every run ends: the work begun completed,
// the files closed, the exit code; fatal errors, the reasons of failures on
// standard error, and the stop signals.
#pragma once

#include <string>

// Ends the run: completes the work begun (the at_finish functions), puts
// the terminal back, writes out standard output, closes every open file
// (buffered data written out) and ends the process with exitCode.
[[noreturn]] void finish(int exitCode);
// Adds a function finish calls, in the order added, before it closes the
// files: work a run has begun and must end (a fatal error, a signal or the
// Escape key in the middle of it). A function that ends the run itself (a
// fatal error) ends the others too, and the run keeps the first error's
// line and code: the later error prints nothing on standard output (its
// reason on standard error stays). Returns true.
bool at_finish(void (*hook)());

// Ends the run through finish with 128 plus the number of the signal when
// a stop signal arrived (platform::watch_stop_signals), telling so on
// standard error only; returns at once otherwise, and while finish
// completes the run's work.
void stop_if_signalled();

// Tells on standard error why an operation on path failed, as one line
// "talvorn: PATH: REASON": the reason the host layer recorded for its last
// failure, or the one given; a relative path is followed by the folder it
// counts from, "talvorn: PATH (in FOLDER): REASON". Standard output, which
// batch files read line by line, is flushed first and otherwise left as it
// is.
void report_failure(const std::string& path);
void report_failure(const std::string& path, const std::string& reason);

// Prints the message on standard output and ends the run with exitCode;
// met while a run ending with an error completes its work, it prints
// nothing and the first error's code stays.
[[noreturn]] void fatal(int exitCode, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
