// The POSIX host's files: opened as descriptors (text files with a stdio
// stream over theirs, read and written in order in platform_stdio.cpp),
// positioned reads and writes, syncs, and the stored messages of other
// programs.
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

// fd when it is a regular file of one name (or of any number of names
// unless single), its reason kept otherwise; the file is then closed.
// Reads and writes wait again, as on any file, unless wait is false.
int regular_only(int fd, bool single, bool wait) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        close(fd);
        return failed_with(error, -1);
    }
    const Refusal why = S_ISREG(info.st_mode) ? (single && info.st_nlink > 1 ? Refusal::secondName : Refusal{})
                        : S_ISFIFO(info.st_mode)                      ? Refusal::pipe
                        : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? Refusal::device
                                                                        : Refusal::notRegular;
    if (why != Refusal{} || S_ISDIR(info.st_mode)) {
        close(fd);
        // A folder cannot be opened as a file, as on DOS.
        return S_ISDIR(info.st_mode) ? failed_with(EISDIR, -1) : refused(why, -1);
    }
    if (!wait) return fd;
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The reason of a failed open: a pipe opened for writing alone, with no
// reader, says ENXIO rather than wait.
int open_failed(const std::string& path) {
    struct stat info;
    if (errno == ENXIO && stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode))
        return refused(Refusal::pipe, -1);
    return failed(-1);
}

// Opens the existing file that the link path leads to, when the link is
// this user's or root's; nothing is made through it. The link is looked
// at again afterwards: one put in its place meanwhile, and back again,
// would have led elsewhere.
int through_trusted_link(const std::string& path, int flags, bool wait) {
    struct stat link;
    if (lstat(path.c_str(), &link) != 0) return failed(-1);
    if (!S_ISLNK(link.st_mode)) return failed_with(ELOOP, -1);
    if (link.st_uid != 0 && link.st_uid != geteuid()) return refused(Refusal::foreignLink, -1);
    const int fd = open(path.c_str(), flags);
    if (fd < 0) return errno == ENOENT ? refused(Refusal::linkToNothing, -1) : open_failed(path);
    struct stat opened, again, target;
    if (fstat(fd, &opened) != 0 || lstat(path.c_str(), &again) != 0 || stat(path.c_str(), &target) != 0 ||
        again.st_dev != link.st_dev || again.st_ino != link.st_ino || target.st_dev != opened.st_dev ||
        target.st_ino != opened.st_ino) {
        close(fd);
        return refused(Refusal::linkChanged, -1);
    }
    return regular_only(fd, false, wait);
}

}  // namespace

int posix::open_regular(const std::string& path, int flags, Links links) {
    // O_NONBLOCK: the open of a named pipe returns at once instead of
    // waiting for a writer, and the pipe is then refused.
    const int access = (flags & (O_ACCMODE | O_APPEND)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const bool single = links == Links::never;
    const bool wait = (flags & O_NONBLOCK) == 0;
    // O_EXCL never follows a link: a name of any kind refuses it, and what
    // it makes is a new regular file.
    if ((flags & O_EXCL) != 0) {
        const int fd = open(path.c_str(), (access & ~O_NONBLOCK) | O_CREAT | O_EXCL, 0666);
        return fd < 0 ? failed(-1) : fd;
    }
    const int nofollow = links == Links::followed ? 0 : O_NOFOLLOW;
    int fd = -1;
    // A file made by another program between the look and the making is
    // opened as it is; a second time that happens is a failure.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = open(path.c_str(), access | nofollow);
        if (fd >= 0) {
            fd = regular_only(fd, single, wait);
            if (fd < 0) return -1;
            break;
        }
        if (errno == ELOOP && links == Links::trusted) {
            fd = through_trusted_link(path, access, wait);
            if (fd < 0) return -1;
            break;
        }
        if (errno == ELOOP) return refused(Refusal::link, -1);
        if (errno != ENOENT || (flags & O_CREAT) == 0) return open_failed(path);
        fd = open(path.c_str(), access | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) return regular_only(fd, single, wait);  // new and empty
        if (errno != EEXIST) return failed(-1);
    }
    if (fd < 0) return failed_with(EEXIST, -1);
    if ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0) {
        const int error = errno;
        close(fd);
        return failed_with(error, -1);
    }
    return fd;
}

namespace {

// stdio: the mode of a text file's stream; nullptr for a binary file,
// which is its descriptor alone.
struct Mode {
    const char* name;
    int flags;
    const char* stdio;
};
constexpr Mode modes[] = {
    {"rt", O_RDONLY, "r"},
    {"rb", O_RDONLY, nullptr},
    {"wt", O_WRONLY | O_CREAT | O_TRUNC, "w"},
    {"a+t", O_RDWR | O_APPEND | O_CREAT, "a+"},
    {"at", O_WRONLY | O_APPEND | O_CREAT, "a"},
    {"r+b", O_RDWR, nullptr},
    {"a+b", O_RDWR | O_APPEND | O_CREAT, nullptr},
    {"wb", O_WRONLY | O_CREAT | O_TRUNC, nullptr},
    {"wxb", O_WRONLY | O_CREAT | O_EXCL, nullptr},
};

const Mode* mode_of(const char* mode) {
    for (const Mode& m : modes)
        if (std::strcmp(m.name, mode) == 0) return &m;
    return nullptr;
}

File* file_of(int fd, const Mode& m) {
    if (fd < 0) return nullptr;
    if (m.stdio == nullptr) return host::add_binary_file(fd, m.name);
    std::FILE* stream = fdopen(fd, m.stdio);
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        return failed_with(error, nullptr);
    }
    return host::add_text_file(stream, fd, m.name);
}

// Whether the name path is there as something other than a regular file
// of one name.
bool in_the_way(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && (!S_ISREG(info.st_mode) || info.st_nlink > 1);
}

}  // namespace

File* open_file(const std::string& path, const char* mode) {
    const Mode* m = mode_of(mode);
    if (m == nullptr) return failed_with(EINVAL, nullptr);
    // A file made anew (O_EXCL) never follows a link: one call, as an export
    // makes one such file for every message.
    const bool made = (m->flags & O_EXCL) != 0;
    const std::string actual = made ? path : existing_spelling(path);
    const Links links = (m->flags & O_ACCMODE) == O_RDONLY ? Links::followed : Links::trusted;
    return file_of(open_regular(actual, m->flags, links), *m);
}

File* open_own_file(const std::string& path, const char* mode) {
    const Mode* m = mode_of(mode);
    if (m == nullptr || (std::strcmp(mode, "r+b") != 0 && std::strcmp(mode, "wxb") != 0))
        return failed_with(EINVAL, nullptr);
    const bool made = (m->flags & O_EXCL) != 0;
    const std::string actual = made ? path : existing_spelling(path);
    File* file = file_of(open_regular(actual, m->flags, Links::never), *m);
    if (file != nullptr || !in_the_way(actual)) return file;
    if (!remove_listed_name(actual)) return refused(Refusal::inTheWay, nullptr);
    if (!made) return failed_with(ENOENT, nullptr);
    return file_of(open_regular(actual, m->flags, Links::never), *m);
}

namespace host {

void note_stdio_failure() { failed(0); }

bool close_handle(Handle handle) { return close(handle) == 0 || failed(false); }

}  // namespace host

bool sync_file(File* file) { return flush_file(file) && (fdatasync(file->handle) == 0 || failed(false)); }

std::int64_t file_length(File* file) {
    flush_file(file);
    struct stat info;
    if (fstat(file->handle, &info) != 0) return -1;
    return info.st_size;
}

bool truncate_file(File* file, std::int64_t length) {
    if (!flush_file(file)) return false;
    return ftruncate(file->handle, static_cast<off_t>(length)) == 0 || failed(false);
}

namespace {

// Reads up to into.size() bytes of file at offset.
std::size_t read_fd(File* file, std::span<std::uint8_t> into, std::int64_t offset) {
    std::size_t n = 0;
    while (n < into.size()) {
        const ssize_t got = pread(file->handle, into.data() + n, into.size() - n,
                                  static_cast<off_t>(offset) + static_cast<off_t>(n));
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

}  // namespace

std::size_t read_at(File* file, std::int64_t offset, std::span<std::uint8_t> into) {
    // A text file is read in order only, through its stream.
    if (offset < 0 || file->text) {
        file->readError = true;
        return failed_with(EINVAL, std::size_t{0});
    }
    return read_fd(file, into, offset);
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
    // A text file is written in order only, through its stream.
    if (offset < 0 || file->text) return failed_with(EINVAL, false);
    return write_fd(file->handle, bytes, offset);
}

// A binary file is written in order at its descriptor's own position,
// which the positioned calls leave alone; the descriptor of an append mode
// has O_APPEND.
bool host::write_in_order(File* file, std::span<const std::uint8_t> bytes) {
    return write_fd(file->handle, bytes, -1);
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
    result = MessageOpen::opened;
    return host::add_binary_file(fd, forUpdate ? "r+b" : "rb");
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
    if (fstat(file->handle, &info) != 0) return failed(false);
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
    const int fd = file->handle;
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

namespace {

// The reason of the last call of this layer that failed, as keep_error was
// given it.
int lastError = 0;

}  // namespace

void posix::keep_error(int error) { lastError = error; }

std::string last_error_text() {
    if (lastError < 0) return host::refusal_text(static_cast<Refusal>(-lastError));
    return lastError == 0 ? std::string() : std::strerror(lastError);
}

}  // namespace platform
