// The Windows host's system: the environment, the clock, Ctrl-C and
// Ctrl-Break through a console control handler, the message base lock and
// the console through conio.
#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <map>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/win32_host.h"

namespace platform {

using namespace win32;

const char separator = '\\';
const char* const newMsgExtension = ".MSG";
const char* const hostHelp =
    "Relative paths count from the current folder. MAIL.BAT, beside talvorn.exe,\n"
    "runs TALVORN in its own folder and acts on the exit code; a scheduled task\n"
    "starts it every 15 minutes (here from C:\\TALVORN):\n"
    "  schtasks /create /sc minute /mo 15 /tn TALVORN /tr C:\\TALVORN\\MAIL.BAT\n"
    "A new message base starts with: fsutil file createnew MSGINFO.BBS 406\n"
    "(in a console run as administrator, where fsutil asks for one).\n"
    "The manual: TALVORN.TXT beside talvorn.exe (doc/talvorn.1 in the sources).\n";

LockResult lock_byte(const std::string& path, std::int64_t offset) {
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LockResult::failed;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    // The handle stays open: the lock lasts until the process ends.
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return LockResult::taken;
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return LockResult::busy;
    return LockResult::unsupported;  // ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION: no byte-range locks here
}

std::int64_t process_id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

bool process_exists(std::int64_t id) {
    if (id <= 0 || id > 0xFFFFFFFF) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    // A process of another user's that may not be looked at is there.
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

const char* get_env(const char* name) {
    // The wide environment, kept as UTF-8 like every other name.
    static std::map<std::string, std::string> values;
    const wchar_t* value = _wgetenv(wide(name).c_str());
    if (value == nullptr) return nullptr;
    std::string& kept = values[name];
    kept = narrow(value);
    return kept.c_str();
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

namespace {

// The first stop signal's number, 0 while none arrived, and an event set
// with it that cuts a sleep short. The console calls the handler on a
// thread of its own.
std::atomic<int> stopSignal{0};
HANDLE stopEvent = nullptr;

constexpr int hangupNumber = 1;  // SIGHUP on POSIX hosts; Windows has none

BOOL WINAPI note_console_event(DWORD event) {
    int number = 0;
    switch (event) {
        case CTRL_C_EVENT: number = SIGINT; break;
        case CTRL_BREAK_EVENT: number = SIGBREAK; break;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT: number = hangupNumber; break;
        default: return FALSE;  // the default handling
    }
    int none = 0;
    stopSignal.compare_exchange_strong(none, number);
    SetEvent(stopEvent);
    // The process is ended as soon as this returns from a close or a
    // shutdown (or a few seconds later): the run ends it first.
    if (number == hangupNumber) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void sleep_seconds(int seconds) {
    const DWORD wait = static_cast<DWORD>(seconds) * 1000;
    if (stopEvent == nullptr)
        Sleep(wait);
    else
        WaitForSingleObject(stopEvent, wait);
}

void pause_milliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

void watch_stop_signals() {
    if (stopEvent == nullptr) stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(note_console_event, TRUE);
}

int stop_signal() { return stopSignal.load(); }

bool keyboard_attached() {
    DWORD consoleMode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &consoleMode) != 0;
}

int read_waiting_key() {
    // Only a console has keys; a pipe or a file at standard input never does.
    DWORD consoleMode;
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &consoleMode)) return -1;
    if (!_kbhit()) return -1;
    const int key = _getch();
    // A function or arrow key comes as a prefix and a second code.
    if ((key == 0 || key == 0xE0) && _kbhit()) _getch();
    return key;
}

// conio puts the console's mode back within each call.
void restore_terminal() {}

}  // namespace platform
