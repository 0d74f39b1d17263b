// The POSIX host's system: the environment, the clock, the stop signals,
// the message base lock and the terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/posix_host.h"

namespace platform {

using namespace posix;

const char separator = '/';
const char* const newMsgExtension = ".msg";
const char* const hostHelp =
    "Relative paths count from the current folder: use absolute ones under cron.\n"
    "A new message base starts with: head -c 406 /dev/zero > msginfo.bbs\n"
    "(small letters, as message editors on Linux spell the five files).\n"
    "The manual: man talvorn (doc/talvorn.1 in the sources).\n";

bool keyboard_attached() {
    if (!isatty(STDIN_FILENO)) return false;
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground == -1 || foreground == getpgrp();
}

const char* get_env(const char* name) { return std::getenv(name); }

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

namespace {

// The first stop signal's number; 0 while none arrived.
volatile sig_atomic_t stopSignal = 0;

void note_stop_signal(int number) {
    if (stopSignal == 0) stopSignal = number;
}

}  // namespace

void sleep_seconds(int seconds) {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR && stopSignal == 0) {
    }
}

void pause_milliseconds(int milliseconds) {
    timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void watch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    // A call the signal comes in the middle of goes on (a write to a full
    // pipe, a read on a network file system) rather than fail half done;
    // a sleep is never taken up again, so it still ends early.
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

int stop_signal() { return stopSignal; }

std::int64_t process_id() { return static_cast<std::int64_t>(getpid()); }

bool process_exists(std::int64_t id) {
    // 0 and the negative numbers name groups of processes to kill.
    if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return false;
    return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

LockResult lock_byte(const std::string& path, std::int64_t offset) {
    // Opened as the base file is: a pipe or a link of another user's in its
    // place is left to the open of the base to report. The handle is only
    // locked, never read: it stays non-blocking.
    const int fd = open_regular(existing_spelling(path), O_RDWR | O_NONBLOCK, Links::trusted);
    if (fd < 0) return LockResult::failed;
    // An open-file-description lock belongs to this descriptor alone: the
    // message base files are closed and reopened during a run, and closing
    // any descriptor of a file drops the classic locks a process holds on
    // it. It conflicts with the classic locks other programs take.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    lock.l_pid = 0;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockResult::taken;  // fd stays open
    const int error = errno;
    close(fd);
    if (error == EAGAIN || error == EACCES) return LockResult::busy;
    return LockResult::unsupported;  // ENOLCK, EINVAL: no byte-range locks here
}

namespace {

// The terminal's settings as a read of a key found them, while they are
// changed for it.
termios savedTerminal;
bool terminalChanged = false;

}  // namespace

int read_waiting_key() {
    if (!isatty(STDIN_FILENO)) return -1;
    // A run in the background may not touch the terminal: changing its
    // settings would stop the process until it is brought to the front.
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground != -1 && foreground != getpgrp()) return -1;
    // Settings not put back after the last read are not to be kept as the
    // terminal's own.
    restore_terminal();
    if (terminalChanged) return -1;
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return -1;
    termios raw = savedTerminal;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    terminalChanged = true;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        restore_terminal();  // a part of the change may have been made
        return -1;
    }
    unsigned char key = 0;
    const ssize_t n = read(STDIN_FILENO, &key, 1);
    restore_terminal();
    return n == 1 ? key : -1;
}

void restore_terminal() {
    if (terminalChanged && tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal) == 0) terminalChanged = false;
}

}  // namespace platform
