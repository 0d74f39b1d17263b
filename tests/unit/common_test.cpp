// The end of a run: the work a run has begun is completed on the way out,
// an error met while it is completed keeps the first error's line and code,
// and a stop signal ends the run through the same path with 128 plus its
// number. Each case ends its own process (a death test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common.h"
#include "finish.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

// Death tests read standard error only: standard output goes there too.
void stdout_to_stderr() { dup2(STDERR_FILENO, STDOUT_FILENO); }

void completing_fails() {
    std::printf("completing\n");
    fatal(25, "I was unable to write message file!\n");
}

void completing_ends_again() {
    std::printf("completing\n");
    finish(5);
}

void never_reached() { std::printf("never\n"); }

}  // namespace

TEST(FinishDeathTest, ErrorWhileCompletingAnErrorsWorkKeepsTheFirstLineAndCode) {
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            at_finish(completing_fails);
            at_finish(never_reached);
            fatal(27, "Copy of message incompleate!\n");
        },
        testing::ExitedWithCode(27), death_message("Copy of message incompleate!\ncompleting\n"));
}

TEST(FinishDeathTest, EndingAgainWhileCompletingKeepsTheFirstCode) {
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            at_finish(completing_ends_again);
            at_finish(never_reached);
            fatal(27, "Copy of message incompleate!\n");
        },
        testing::ExitedWithCode(27), death_message("Copy of message incompleate!\ncompleting\n"));
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            at_finish(completing_ends_again);
            finish(100);
        },
        testing::ExitedWithCode(100), death_message("completing\n"));
}

TEST(FinishDeathTest, ErrorWhileCompletingARunWithoutOneIsTold) {
    // Escape ends the run with 0; the batch it completes then fails.
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            at_finish(completing_fails);
            at_finish(never_reached);
            finish(0);
        },
        testing::ExitedWithCode(25), death_message("completing\nI was unable to write message file!\n"));
}

#ifndef _WIN32

namespace {

void completing_looks_for_signals() {
    stop_if_signalled();  // no second ending while the work is completed
    std::printf("completed\n");
}

void completing_after_a_stop_fails() { fatal(25, "I was unable to write message file!\n"); }

}  // namespace

TEST(StopDeathTest, SignalEndsTheRunWith128PlusItsNumberAfterTheWorkIsCompleted) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                stdout_to_stderr();
                platform::watch_stop_signals();
                at_finish(completing_looks_for_signals);
                stop_if_signalled();  // nothing arrived yet
                std::printf("going on\n");
                raise(number);
                std::printf("noted %d\n", platform::stop_signal());
                stop_if_signalled();
                std::printf("never\n");
            },
            testing::ExitedWithCode(128 + number),
            death_message("going on\nnoted " + std::to_string(number) + "\ntalvorn: stopped by signal " +
                          std::to_string(number) + "\ncompleted\n"))
            << number;
    }
}

TEST(StopDeathTest, ErrorWhileCompletingAStopKeepsTheSignalsCode) {
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            platform::watch_stop_signals();
            at_finish(completing_after_a_stop_fails);
            at_finish(never_reached);
            raise(SIGTERM);
            stop_if_signalled();
        },
        testing::ExitedWithCode(143), death_message("talvorn: stopped by signal 15\n"));
}

TEST(StopDeathTest, FirstSignalCountsAndAnIgnoredOneStaysIgnored) {
    // Started under nohup: a hangup is no reason to stop.
    EXPECT_EXIT(
        {
            std::signal(SIGHUP, SIG_IGN);
            platform::watch_stop_signals();
            raise(SIGHUP);
            const int afterHangup = platform::stop_signal();
            raise(SIGTERM);
            raise(SIGINT);
            std::fprintf(stderr, "%d %d\n", afterHangup, platform::stop_signal());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^0 15\n$");
}

#endif
