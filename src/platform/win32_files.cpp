// The Windows host's files: opened through the wide API (names are UTF-8 in
// the program, UTF-16 at the system) as handles (text files with a stdio
// stream in binary mode over theirs, DOS text mode done by hand as on every
// host in platform_stdio.cpp), positioned reads and writes, syncs, and the
// stored messages of other programs.
#include <aclapi.h>
#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/win32_host.h"

namespace platform {

using namespace win32;

namespace {

using host::Refusal;

// How a mode makes its file: only an existing one, an existing one or a
// new one, either cut to nothing, or only a new one. stdio: the mode of a
// text file's stream; nullptr for a binary file, which is its handle alone.
enum class Make { never, ifMissing, anew, exclusive };
struct Mode {
    const char* name;
    DWORD access;
    int flags;
    const char* stdio;
    Make make;
};
constexpr Mode modes[] = {
    {"rt", GENERIC_READ, _O_RDONLY, "rb", Make::never},
    {"rb", GENERIC_READ, _O_RDONLY, nullptr, Make::never},
    {"wt", GENERIC_WRITE, 0, "wb", Make::anew},
    {"wb", GENERIC_WRITE, 0, nullptr, Make::anew},
    {"wxb", GENERIC_WRITE, 0, nullptr, Make::exclusive},
    {"at", GENERIC_WRITE, _O_APPEND, "ab", Make::ifMissing},
    {"a+t", GENERIC_READ | GENERIC_WRITE, _O_APPEND | _O_RDWR, "a+b", Make::ifMissing},
    {"a+b", GENERIC_READ | GENERIC_WRITE, _O_APPEND | _O_RDWR, nullptr, Make::ifMissing},
    {"r+b", GENERIC_READ | GENERIC_WRITE, _O_RDWR, nullptr, Make::never},
};

const Mode* mode_of(const char* mode) {
    for (const Mode& m : modes)
        if (std::string_view(m.name) == mode) return &m;
    return nullptr;
}

// How an open takes a link (a reparse point) as the last name of its
// path: followed (reading), followed when this user, an administrator or
// the system made it (writing), or never (the program's own files).
enum class Links { followed, trusted, never };

HANDLE create(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
    // Other programs of the board read and write the same files meanwhile.
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open, as on DOS.
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

// A symbolic link or a junction; other reparse points (a file kept by a
// cloud or deduplication service) are files.
bool is_link(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO info;
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) &&
           (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (info.ReparseTag == IO_REPARSE_TAG_SYMLINK || info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

// Whether the link path belongs to this process's user, the
// administrators or the system. Only its owner is read: the open of the
// file itself asks for no more than it did.
bool trusted_owner(const std::string& path) {
    HANDLE link = CreateFileW(wide(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                       nullptr, &descriptor);
    CloseHandle(link);
    if (read != ERROR_SUCCESS) return false;
    bool trusted = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid);
    HANDLE token = nullptr;
    if (!trusted && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        union {
            TOKEN_USER user;
            unsigned char bytes[256];
        } me;
        DWORD size = 0;
        trusted = GetTokenInformation(token, TokenUser, &me, sizeof me, &size) && EqualSid(owner, me.user.User.Sid);
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return trusted;
}

// handle when it is a file on a disk, not a folder or a link; closed
// otherwise, its reason kept.
HANDLE regular_only(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return refused(Refusal::notRegular, INVALID_HANDLE_VALUE);
    }
    if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        is_link(handle)) {
        CloseHandle(handle);
        return refused(Refusal::notRegular, INVALID_HANDLE_VALUE);
    }
    return handle;
}

// Opens path in mode m without making or cutting anything through a link.
HANDLE open_handle(const std::string& path, const Mode& m, Links links) {
    // CREATE_NEW on the name itself, a link included, never follows it.
    if (m.make == Make::exclusive) {
        HANDLE handle = create(path, m.access, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
        return handle == INVALID_HANDLE_VALUE ? failed(handle) : handle;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE handle = create(path, m.access, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
        if (handle != INVALID_HANDLE_VALUE) {
            if (is_link(handle)) {
                const bool follow = links == Links::followed || (links == Links::trusted && trusted_owner(path));
                CloseHandle(handle);
                if (!follow)
                    return refused(links == Links::never ? Refusal::link : Refusal::foreignLink, INVALID_HANDLE_VALUE);
                handle = create(path, m.access, OPEN_EXISTING, 0);
                if (handle == INVALID_HANDLE_VALUE)
                    return GetLastError() == ERROR_FILE_NOT_FOUND ? refused(Refusal::linkToNothing, handle)
                                                                  : failed(handle);
            }
            handle = regular_only(handle);
            if (handle != INVALID_HANDLE_VALUE && m.make == Make::anew && !SetEndOfFile(handle)) {
                failed(0);
                CloseHandle(handle);
                return INVALID_HANDLE_VALUE;
            }
            return handle;
        }
        if (GetLastError() != ERROR_FILE_NOT_FOUND || m.make == Make::never) return failed(handle);
        handle = create(path, m.access, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
        if (handle != INVALID_HANDLE_VALUE) return handle;
        // Made by another program between the look and the making: opened
        // as it is.
        if (GetLastError() != ERROR_FILE_EXISTS) return failed(handle);
    }
    return failed_with(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
}

File* file_of(HANDLE handle, const Mode& m) {
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    if (m.stdio == nullptr) return host::add_binary_file(handle, m.name);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | m.flags);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, m.stdio);
    if (stream == nullptr) {
        _close(fd);
        return nullptr;
    }
    return host::add_text_file(stream, handle, m.name);
}

// Whether the name path is there as something other than a file.
bool in_the_way(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
}

}  // namespace

File* open_file(const std::string& path, const char* mode) {
    const Mode* m = mode_of(mode);
    if (m == nullptr) return failed_with(ERROR_INVALID_PARAMETER, nullptr);
    const Links links = m->access == GENERIC_READ ? Links::followed : Links::trusted;
    return file_of(open_handle(path, *m, links), *m);
}

File* open_own_file(const std::string& path, const char* mode) {
    const Mode* m = mode_of(mode);
    if (m == nullptr || (m->make != Make::never && m->make != Make::exclusive) || m->access == GENERIC_READ)
        return failed_with(ERROR_INVALID_PARAMETER, nullptr);
    File* file = file_of(open_handle(path, *m, Links::never), *m);
    if (file != nullptr || !in_the_way(path)) return file;
    if (!remove_listed_name(path)) return refused(Refusal::inTheWay, nullptr);
    if (m->make == Make::never) return failed_with(ERROR_FILE_NOT_FOUND, nullptr);
    return file_of(open_handle(path, *m, Links::never), *m);
}

namespace host {

void note_stdio_failure() { failed_errno(0); }

bool close_handle(Handle handle) { return CloseHandle(handle) != 0 || failed(false); }

}  // namespace host

bool sync_file(File* file) { return flush_file(file) && (FlushFileBuffers(file->handle) != 0 || failed(false)); }

std::int64_t file_length(File* file) {
    flush_file(file);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file->handle, &size)) return -1;
    return size.QuadPart;
}

bool truncate_file(File* file, std::int64_t length) {
    if (!flush_file(file)) return false;
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = length;
    return SetFileInformationByHandle(file->handle, FileEndOfFileInfo, &end, sizeof end) != 0 || failed(false);
}

namespace {

// The offset of a positioned transfer. A positioned call on a handle opened
// for plain I/O also moves the handle's own position: binary files keep
// theirs in File, and no call uses the handle's.
OVERLAPPED at_offset(std::int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return at;
}

// The offset that writes at the end of the file, where it is at the moment
// of each write.
constexpr std::int64_t theEnd = -1;

// Reads up to into.size() bytes of file from offset.
std::size_t read_handle(File* file, std::int64_t offset, std::span<std::uint8_t> into) {
    std::size_t n = 0;
    while (n < into.size()) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(into.size() - n, 1u << 30));
        DWORD got = 0;
        OVERLAPPED at = at_offset(offset + static_cast<std::int64_t>(n));
        if (!ReadFile(file->handle, into.data() + n, wanted, &got, &at)) {
            if (GetLastError() != ERROR_HANDLE_EOF) file->readError = failed(true);
            break;
        }
        if (got == 0) break;
        n += got;
    }
    return n;
}

// Writes all bytes to handle at offset, or at its end (theEnd).
bool write_handle(HANDLE handle, std::span<const std::uint8_t> bytes, std::int64_t offset) {
    std::size_t n = 0;
    while (n < bytes.size()) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - n, 1u << 30));
        DWORD put = 0;
        OVERLAPPED at = at_offset(offset == theEnd ? theEnd : offset + static_cast<std::int64_t>(n));
        if (!WriteFile(handle, bytes.data() + n, wanted, &put, &at)) return failed(false);
        if (put == 0) return failed_with(ERROR_DISK_FULL, false);
        n += put;
    }
    return true;
}

}  // namespace

std::size_t read_at(File* file, std::int64_t offset, std::span<std::uint8_t> into) {
    // A text file is read in order only, through its stream.
    if (offset < 0 || file->text) {
        file->readError = true;
        return failed_with(offset < 0 ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER, std::size_t{0});
    }
    return read_handle(file, offset, into);
}

bool write_at(File* file, std::int64_t offset, std::span<const std::uint8_t> bytes) {
    // A text file is written in order only, through its stream.
    if (offset < 0 || file->text) return failed_with(offset < 0 ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER, false);
    return write_handle(file->handle, bytes, offset);
}

bool host::write_in_order(File* file, std::span<const std::uint8_t> bytes) {
    if (file->append) return write_handle(file->handle, bytes, theEnd);
    if (!write_handle(file->handle, bytes, file->position)) return false;
    file->position += static_cast<std::int64_t>(bytes.size());
    return true;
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
        return failed_with(error, nullptr);
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (!regular) {
        CloseHandle(handle);
        result = MessageOpen::notRegular;
        return failed_with(ERROR_ACCESS_DENIED, nullptr);
    }
    result = MessageOpen::opened;
    return host::add_binary_file(handle, forUpdate ? "r+b" : "rb");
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

bool file_state(File* file, FileState& state) { return handle_state(file->handle, state); }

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
    return regular ? done : failed_with(ERROR_ACCESS_DENIED, false);
}

// open_message shares no write access: no writer has the file open.
Writers other_writers(File*) { return Writers::none; }

namespace {

// The reason of the last call of this layer that failed, as keep_error was
// given it.
DWORD lastError = 0;

}  // namespace

void win32::keep_error(DWORD error) { lastError = error; }

std::string last_error_text() {
    if (lastError == 0) return {};
    if ((lastError & refusalBit) != 0) return host::refusal_text(static_cast<host::Refusal>(lastError & ~refusalBit));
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
