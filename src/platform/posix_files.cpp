// The POSIX host's files: opened through stdio (read and written in
// platform_stdio.cpp), positioned reads and writes, syncs, and the stored
// messages of other programs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/posix_host.h"

namespace platform {

using namespace posix;

namespace {

File* open_spelled(const std::string& path, const char* mode, bool asSpelled) {
    const std::string m = mode;
    std::string stdioMode;
    if (m == "rt") stdioMode = "r";
    else if (m == "wt") stdioMode = "w";
    else if (m == "a+t") stdioMode = "a+";
    else if (m == "at") stdioMode = "a";
    else if (m == "r+b" || m == "a+b" || m == "wb") stdioMode = m;
    else if (m == "wxb") stdioMode = "wbx";
    else return failed_with(EINVAL, nullptr);

    const std::string actual = asSpelled || m == "wxb" ? path : existing_spelling(path);
    std::FILE* stream = std::fopen(actual.c_str(), stdioMode.c_str());
    if (stream == nullptr) return failed(nullptr);
    // A directory cannot be opened as a file, as on DOS. The system refuses
    // a directory for writing itself (EISDIR); only a read-only open needs a
    // look.
    struct stat info;
    if (stdioMode == "r" && (fstat(fileno(stream), &info) != 0 || S_ISDIR(info.st_mode))) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        std::fclose(stream);
        return failed_with(error, nullptr);
    }
    return host::add_file(stream, m);
}

}  // namespace

File* open_file(const std::string& path, const char* mode) { return open_spelled(path, mode, false); }

File* open_listed_file(const std::string& path, const char* mode) { return open_spelled(path, mode, true); }

namespace host {

void note_stdio_failure() { failed(0); }

// POSIX streams switch between reading and writing by themselves.
void before_read(File*) {}
void before_write(File*) {}

}  // namespace host

namespace {

// The descriptor of file with what its stream buffers handed to the
// system first; -1 when that fails.
int flushed_descriptor(File* file) {
    if (std::fflush(file->stream) != 0) return failed(-1);
    return fileno(file->stream);
}

}  // namespace

bool sync_file(File* file) {
    const int fd = flushed_descriptor(file);
    return (fd >= 0 && fdatasync(fd) == 0) || failed(false);
}

bool seek_to(File* file, std::int64_t offset) {
    file->ctrlZ = false;
    if (offset < 0) return failed_with(EINVAL, false);
    return fseeko(file->stream, static_cast<off_t>(offset), SEEK_SET) == 0 || failed(false);
}

std::int64_t file_length(File* file) {
    std::fflush(file->stream);
    struct stat info;
    if (fstat(fileno(file->stream), &info) != 0) return -1;
    return info.st_size;
}

bool truncate_file(File* file, std::int64_t length) {
    if (std::fflush(file->stream) != 0) return failed(false);
    return ftruncate(fileno(file->stream), static_cast<off_t>(length)) == 0 || failed(false);
}

std::size_t read_at(File* file, std::int64_t offset, std::span<std::uint8_t> into) {
    if (offset < 0) {
        file->readError = true;
        return failed_with(EINVAL, std::size_t{0});
    }
    // What stdio holds back is written first, so the file holds it.
    if (std::fflush(file->stream) != 0) {
        file->readError = true;
        return failed(std::size_t{0});
    }
    const int fd = fileno(file->stream);
    std::size_t n = 0;
    while (n < into.size()) {
        const ssize_t got = pread(fd, into.data() + n, into.size() - n, static_cast<off_t>(offset) + static_cast<off_t>(n));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            file->readError = true;
            return failed(n);
        }
        if (got == 0) break;
        n += static_cast<std::size_t>(got);
        // A file (directories and devices are never opened here) gives
        // fewer bytes than asked only at its end: no second call to hear it.
        if (n < into.size()) break;
    }
    return n;
}

namespace {

// Writes all bytes to fd, at offset or, when offset is negative, at the
// file's position (its end in append mode).
bool write_fd(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset) {
    std::size_t n = 0;
    while (n < bytes.size()) {
        const ssize_t put = offset < 0 ? write(fd, bytes.data() + n, bytes.size() - n)
                                       : pwrite(fd, bytes.data() + n, bytes.size() - n,
                                                static_cast<off_t>(offset) + static_cast<off_t>(n));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return failed(false);
        n += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

bool write_at(File* file, std::int64_t offset, std::span<const std::uint8_t> bytes) {
    if (offset < 0) return failed_with(EINVAL, false);
    const int fd = flushed_descriptor(file);
    return fd >= 0 && write_fd(fd, bytes, offset);
}

bool write_through(File* file, std::span<const std::uint8_t> bytes) {
    const int fd = flushed_descriptor(file);
    return fd >= 0 && write_fd(fd, bytes, -1);
}

File* open_message(const std::string& path, bool forUpdate, MessageOpen& result) {
    // No link is followed and nothing but a regular file is opened: the
    // folder is written by other programs, and a keep-mode mark written
    // through a link would land wherever it points. O_NONBLOCK keeps a
    // FIFO of such a name from stopping the run.
    const int fd = open(path.c_str(), (forUpdate ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result = errno == ELOOP ? MessageOpen::notRegular : MessageOpen::failed;
        return result == MessageOpen::notRegular ? failed_with(ELOOP, nullptr) : failed(nullptr);
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        close(fd);
        result = MessageOpen::notRegular;
        return failed_with(error, nullptr);
    }
    std::FILE* stream = fdopen(fd, forUpdate ? "r+b" : "rb");
    if (stream == nullptr) {
        close(fd);
        result = MessageOpen::failed;
        return failed(nullptr);
    }
    result = MessageOpen::opened;
    return host::add_file(stream, forUpdate ? "r+b" : "rb");
}

namespace {

FileState state_of(const struct stat& info) {
    const auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    FileState state;
    state.size = static_cast<std::int64_t>(info.st_size);
    state.changed = std::max(ns(info.st_mtim), ns(info.st_ctim));
    state.device = static_cast<std::uint64_t>(info.st_dev);
    state.number = static_cast<std::uint64_t>(info.st_ino);
    return state;
}

}  // namespace

bool file_state(File* file, FileState& state) {
    struct stat info;
    if (fstat(fileno(file->stream), &info) != 0) return failed(false);
    state = state_of(info);
    return true;
}

bool name_state(const std::string& path, FileState& state, bool& present) {
    struct stat info;
    present = lstat(path.c_str(), &info) == 0;
    if (!present) return failed(false);
    if (!S_ISREG(info.st_mode)) return failed_with(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, false);
    state = state_of(info);
    return true;
}

Writers other_writers(File* file) {
#ifdef F_SETLEASE
    // A read lease is refused while any process has the file open for
    // writing. It is given up at once; should another program open the
    // file meanwhile, the lease break's signal (SIGIO) must not end the run.
    static const bool ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
    static_cast<void>(ignored);
    const int fd = fileno(file->stream);
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return Writers::none;
    }
    if (errno == EAGAIN) return Writers::some;
#else
    static_cast<void>(file);
#endif
    // Not the file's owner, a file system without leases: can't tell.
    return Writers::unknown;
}

std::string last_error_text() { return lastError == 0 ? std::string() : std::strerror(lastError); }

}  // namespace platform
