// The Windows host: files opened through the wide API (names are UTF-8 in
// the program, UTF-16 at the system) and buffered through stdio in binary
// mode (read and written in platform_stdio.cpp, DOS text mode done by hand
// as on every host), directory search through FindFirstFileW, the console
// through conio, its Ctrl-C and Ctrl-Break through a control handler.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "platform/host_files.h"

namespace platform {

const char separator = '\\';
const char* const newMsgExtension = ".MSG";

namespace {

// The reason of the last call of this layer that failed.
DWORD lastError = 0;

// Keeps the system's reason of a failure and passes the result on.
template <typename T>
T failed(T result) {
    lastError = GetLastError();
    if (lastError == 0) lastError = ERROR_GEN_FAILURE;
    return result;
}

// The same for a failure the C library reports through errno.
template <typename T>
T failed_errno(T result) {
    const unsigned long code = _doserrno;
    lastError = code != 0 ? static_cast<DWORD>(code) : ERROR_GEN_FAILURE;
    return result;
}

using host::equal_nocase;
using host::wildcard_match;

// Names are UTF-8 inside the program. Bytes that are not UTF-8 (a name typed
// in a configuration file saved in the ANSI code page) are read in that page.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    UINT codePage = CP_UTF8;
    int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n == 0) {
        codePage = CP_ACP;
        n = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    }
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, result.data(), n);
    return result;
}

std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string result(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), n, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(n - 1));
    return result;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The folder to search, with a separator at its end unless empty (the
// current directory) or a bare drive ("C:").
std::wstring search_pattern(const std::string& dir) {
    std::string pattern = dir;
    if (!pattern.empty() && !is_separator(pattern.back()) && pattern.back() != ':') pattern += '\\';
    return wide(pattern + "*");
}

struct FoundName {
    std::string name;
    DWORD attributes;
};

// Every entry of dir but "." and "..", hidden and system ones included;
// listed is false when the folder could not be read to its end.
std::vector<FoundName> directory_entries(const std::string& dir, bool& listed) {
    std::vector<FoundName> entries;
    listed = false;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileExW(search_pattern(dir).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return failed(entries);
    do {
        const std::string name = narrow(data.cFileName);
        if (name.empty() || name == "." || name == "..") continue;
        entries.push_back({name, data.dwFileAttributes});
    } while (FindNextFileW(search, &data));
    if (GetLastError() == ERROR_NO_MORE_FILES) listed = true;
    else failed(0);
    FindClose(search);
    return entries;
}

std::vector<FoundName> directory_entries(const std::string& dir) {
    bool listed = false;
    return directory_entries(dir, listed);
}

HANDLE os_handle(File* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file->stream))); }

}  // namespace

File* open_file(const std::string& path, const char* mode) {
    const std::string m = mode;
    DWORD access = 0, disposition = 0;
    int flags = _O_BINARY;
    const char* stdioMode = nullptr;
    if (m == "rt") {
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        flags |= _O_RDONLY;
        stdioMode = "rb";
    } else if (m == "wt" || m == "wb") {
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        stdioMode = "wb";
    } else if (m == "wxb") {
        access = GENERIC_WRITE;
        disposition = CREATE_NEW;
        stdioMode = "wb";
    } else if (m == "at") {
        access = GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        flags |= _O_APPEND;
        stdioMode = "ab";
    } else if (m == "a+t" || m == "a+b") {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        flags |= _O_APPEND | _O_RDWR;
        stdioMode = "a+b";
    } else if (m == "r+b") {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_EXISTING;
        flags |= _O_RDWR;
        stdioMode = "r+b";
    } else {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // Other programs of the board read and write the same files meanwhile.
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open, as on DOS.
    HANDLE handle = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(nullptr);
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, stdioMode);
    if (stream == nullptr) {
        _close(fd);
        return nullptr;
    }
    return host::add_file(stream, m);
}

// Names are found in any letter case by the system itself.
File* open_listed_file(const std::string& path, const char* mode) { return open_file(path, mode); }

namespace host {

void note_stdio_failure() { failed_errno(0); }

void before_read(File* file) {
    if (file->last == File::Last::write) std::fflush(file->stream);
    file->last = File::Last::read;
}

void before_write(File* file) {
    if (file->last == File::Last::read) _fseeki64(file->stream, 0, SEEK_CUR);
    file->last = File::Last::write;
}

}  // namespace host

bool sync_file(File* file) {
    if (std::fflush(file->stream) != 0) return failed_errno(false);
    return FlushFileBuffers(os_handle(file)) != 0 || failed(false);
}

// The entries of a folder are written by the file system's own journal;
// Windows offers no call to wait for them, and asks none.
bool sync_folder(const std::string&) { return true; }

bool seek_to(File* file, std::int64_t offset) {
    file->ctrlZ = false;
    file->last = File::Last::none;
    if (offset < 0) {
        lastError = ERROR_NEGATIVE_SEEK;
        return false;
    }
    return _fseeki64(file->stream, offset, SEEK_SET) == 0 || failed_errno(false);
}

std::int64_t file_length(File* file) {
    std::fflush(file->stream);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(os_handle(file), &size)) return -1;
    return size.QuadPart;
}

bool truncate_file(File* file, std::int64_t length) {
    if (std::fflush(file->stream) != 0) return failed_errno(false);
    return _chsize_s(_fileno(file->stream), length) == 0 || failed_errno(false);
}

namespace {

// Where the system's own position of the handle is; a positioned read or
// write on a handle opened for plain I/O moves it, and the C library's
// stream relies on it.
bool system_position(HANDLE handle, LARGE_INTEGER& at) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(handle, zero, &at, FILE_CURRENT) != 0;
}

OVERLAPPED at_offset(std::int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return at;
}

// Writes all bytes to handle, at offset or, when offset is negative, at the
// handle's position.
bool write_handle(HANDLE handle, std::span<const std::uint8_t> bytes, std::int64_t offset) {
    std::size_t n = 0;
    while (n < bytes.size()) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - n, 1u << 30));
        DWORD put = 0;
        OVERLAPPED at = at_offset(offset + static_cast<std::int64_t>(n));
        if (!WriteFile(handle, bytes.data() + n, wanted, &put, offset < 0 ? nullptr : &at)) return failed(false);
        if (put == 0) {
            lastError = ERROR_DISK_FULL;
            return false;
        }
        n += put;
    }
    return true;
}

}  // namespace

std::size_t read_at(File* file, std::int64_t offset, std::span<std::uint8_t> into) {
    if (offset < 0) {
        file->readError = true;
        lastError = ERROR_NEGATIVE_SEEK;
        return 0;
    }
    // What the stream holds back is written first, so the file holds it.
    if (file->last == File::Last::write && std::fflush(file->stream) != 0) {
        file->readError = true;
        return failed_errno(std::size_t{0});
    }
    const HANDLE handle = os_handle(file);
    LARGE_INTEGER kept;
    if (!system_position(handle, kept)) {
        file->readError = true;
        return failed(std::size_t{0});
    }
    std::size_t n = 0;
    bool ok = true;
    while (n < into.size()) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(into.size() - n, 1u << 30));
        DWORD got = 0;
        OVERLAPPED at = at_offset(offset + static_cast<std::int64_t>(n));
        if (!ReadFile(handle, into.data() + n, wanted, &got, &at)) {
            if (GetLastError() != ERROR_HANDLE_EOF) ok = failed(false);
            break;
        }
        if (got == 0) break;
        n += got;
    }
    // The stream's reading goes on where it was.
    SetFilePointerEx(handle, kept, nullptr, FILE_BEGIN);
    if (!ok) file->readError = true;
    return n;
}

bool write_at(File* file, std::int64_t offset, std::span<const std::uint8_t> bytes) {
    if (offset < 0) {
        lastError = ERROR_NEGATIVE_SEEK;
        return false;
    }
    // Buffered writes go first; bytes read ahead may be what is rewritten
    // now, so the stream reads them again.
    const bool readAhead = file->last == File::Last::read;
    const std::int64_t position = _ftelli64(file->stream);
    if (std::fflush(file->stream) != 0) return failed_errno(false);
    const HANDLE handle = os_handle(file);
    LARGE_INTEGER kept;
    if (!system_position(handle, kept)) return failed(false);
    const bool done = write_handle(handle, bytes, offset);
    SetFilePointerEx(handle, kept, nullptr, FILE_BEGIN);
    if (readAhead && position >= 0) {
        _fseeki64(file->stream, position, SEEK_SET);
        file->last = File::Last::none;
    }
    return done;
}

bool write_through(File* file, std::span<const std::uint8_t> bytes) {
    if (file->text) {
        lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    // Buffered writes go first, bytes read ahead are given back: the
    // system's position is then the stream's.
    if (_fseeki64(file->stream, 0, SEEK_CUR) != 0) return failed_errno(false);
    file->last = File::Last::none;
    const HANDLE handle = os_handle(file);
    if (file->append) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        if (!SetFilePointerEx(handle, zero, nullptr, FILE_END)) return failed(false);
    }
    return write_handle(handle, bytes, -1);
}

std::vector<DirEntry> find_files(const std::string& dir, const std::string& pattern, bool* listed,
                                 std::vector<std::string>* allNames) {
    std::vector<DirEntry> found;
    bool wholeList = false;
    const std::vector<FoundName> entries = directory_entries(dir, wholeList);
    if (listed != nullptr) *listed = wholeList;
    for (const FoundName& entry : entries) {
        // The pattern is matched against the long name only: the system's
        // own matching would also take short 8.3 aliases ("1.msgx" as 1.MSG).
        if (!wildcard_match(pattern.c_str(), entry.name.c_str())) continue;
        // Devices and links to elsewhere are neither a file nor a folder here.
        if (entry.attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        found.push_back({entry.name});
    }
    if (allNames != nullptr) {
        allNames->clear();
        for (const FoundName& entry : entries) allNames->push_back(entry.name);
        std::sort(allNames->begin(), allNames->end());
    }
    std::sort(found.begin(), found.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return found;
}

bool name_taken(const std::string& dir, const std::string& name) {
    for (const FoundName& entry : directory_entries(dir))
        if (equal_nocase(entry.name, name)) return true;
    return false;
}

bool path_exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

RenameResult rename_no_replace(const std::string& from, const std::string& to) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return RenameResult::done;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return RenameResult::nameTaken;
    lastError = error;
    return RenameResult::failed;
}

File* open_message(const std::string& path, bool forUpdate, MessageOpen& result) {
    // Write access is not shared: the open fails while the program that
    // writes the file still has it open, and no writer gets in meanwhile.
    // A reparse point (a link) is opened as itself, never followed.
    const DWORD access = GENERIC_READ | (forUpdate ? GENERIC_WRITE : 0);
    HANDLE handle = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        result = error == ERROR_SHARING_VIOLATION ? MessageOpen::inUse : MessageOpen::failed;
        lastError = error;
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (!regular) {
        CloseHandle(handle);
        result = MessageOpen::notRegular;
        lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | (forUpdate ? _O_RDWR : _O_RDONLY));
    if (fd == -1) {
        CloseHandle(handle);
        result = MessageOpen::failed;
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, forUpdate ? "r+b" : "rb");
    if (stream == nullptr) {
        _close(fd);
        result = MessageOpen::failed;
        return nullptr;
    }
    result = MessageOpen::opened;
    return host::add_file(stream, forUpdate ? "r+b" : "rb");
}

bool file_state(File* file, FileState& state) {
    FILE_BASIC_INFO basic;
    LARGE_INTEGER size;
    if (!GetFileInformationByHandleEx(os_handle(file), FileBasicInfo, &basic, sizeof basic) ||
        !GetFileSizeEx(os_handle(file), &size))
        return failed(false);
    // 100-nanosecond steps since 1601.
    constexpr std::int64_t from1601 = 116444736000000000;
    const std::int64_t changed = std::max(basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart);
    state.size = size.QuadPart;
    state.changed = (changed - from1601) * 100;
    return true;
}

// open_message shares no write access: no writer has the file open.
Writers other_writers(File*) { return Writers::none; }

bool may_remove(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failed(false);
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
    lastError = ERROR_ACCESS_DENIED;
    return false;
}

bool may_write(const std::string& path) { return may_remove(path); }

// The file system ignores the letter case of names: the name as spelled
// finds the file in any spelling.
bool remove_file(const std::string& path) { return DeleteFileW(wide(path).c_str()) != 0 || failed(false); }

bool remove_listed_file(const std::string& path) { return DeleteFileW(wide(path).c_str()) != 0 || failed(false); }

std::string last_error_text() {
    if (lastError == 0) return {};
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, lastError, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = n != 0 ? narrow(text) : "error " + std::to_string(lastError);
    if (text != nullptr) LocalFree(text);
    // The system's text ends in ".\r\n"; the reason is shown inside a line.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' ||
                               reason.back() == '.'))
        reason.pop_back();
    return reason;
}

std::string host_separators(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

bool ends_in_separator(const std::string& path) { return !path.empty() && is_separator(path.back()); }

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

// The system finds a name in any letter case and tells it as stored. Its
// search also matches short 8.3 aliases, so the long name is checked.
std::string existing_name(const std::string& dir, const std::string& name) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileExW(wide(dir + name).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return {};
    FindClose(search);
    const std::string found = narrow(data.cFileName);
    if (equal_nocase(found, name)) return found;
    for (const FoundName& entry : directory_entries(dir))
        if (equal_nocase(entry.name, name)) return entry.name;
    return {};
}

std::string folder_of_relative(const std::string& path) {
    // "\\server\share", "\x" and "C:\x" are not taken from the current
    // folder ("C:x" is, from that drive's, which is not told).
    if (path.empty() || is_separator(path.front()) || (path.size() >= 2 && path[1] == ':')) return {};
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring folder(size, L'\0');
    if (GetCurrentDirectoryW(size, folder.data()) == 0) return {};
    return narrow(folder.c_str());
}

}  // namespace platform
