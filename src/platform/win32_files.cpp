// The Windows host's files: opened through the wide API (names are UTF-8 in
// the program, UTF-16 at the system) and buffered through stdio in binary
// mode (read and written in platform_stdio.cpp, DOS text mode done by hand
// as on every host), positioned reads and writes, syncs, and the stored
// messages of other programs.
#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/win32_host.h"

namespace platform {

using namespace win32;

namespace {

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

File* open_message(const std::string& path, bool forUpdate, MessageOpen& result) {
    // Write access is not shared: the open fails while the program that
    // writes the file still has it open, and no writer gets in meanwhile.
    // A reparse point (a link) is opened as itself, never followed.
    const DWORD access = GENERIC_READ | (forUpdate ? GENERIC_WRITE : 0);
    HANDLE handle = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder does not open as a file at all.
        const DWORD attributes = GetFileAttributesW(wide(path).c_str());
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        result = error == ERROR_SHARING_VIOLATION ? MessageOpen::inUse
                 : folder                         ? MessageOpen::notRegular
                                                  : MessageOpen::failed;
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

namespace {

bool handle_state(HANDLE handle, FileState& state) {
    FILE_BASIC_INFO basic;
    LARGE_INTEGER size;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) || !GetFileSizeEx(handle, &size) ||
        !GetFileInformationByHandle(handle, &info))
        return failed(false);
    // 100-nanosecond steps since 1601.
    constexpr std::int64_t from1601 = 116444736000000000;
    const std::int64_t changed = std::max(basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart);
    state.size = size.QuadPart;
    state.changed = (changed - from1601) * 100;
    state.device = info.dwVolumeSerialNumber;
    state.number = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    return true;
}

}  // namespace

bool file_state(File* file, FileState& state) { return handle_state(os_handle(file), state); }

bool name_state(const std::string& path, FileState& state, bool& present) {
    // Only the file's attributes are read; a reparse point (a link) is
    // looked at as itself, and no other program is kept out meanwhile.
    HANDLE handle = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        present = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
        return failed(false);
    }
    present = true;
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    const bool done = regular && handle_state(handle, state);
    CloseHandle(handle);
    if (!regular) lastError = ERROR_ACCESS_DENIED;
    return done;
}

// open_message shares no write access: no writer has the file open.
Writers other_writers(File*) { return Writers::none; }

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

}  // namespace platform
