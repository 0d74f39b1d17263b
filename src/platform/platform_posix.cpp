// The POSIX host: files opened through stdio (read and written in
// platform_stdio.cpp), directory search through opendir, the terminal
// through termios, the stop signals through sigaction.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/host_files.h"

namespace platform {

const char separator = '/';
const char* const newMsgExtension = ".msg";

namespace {

// The reason of the last call of this layer that failed, as errno gave it.
int lastError = 0;

// Keeps errno as the reason of a failure and passes the result on.
template <typename T>
T failed(T result) {
    lastError = errno != 0 ? errno : EIO;
    return result;
}

template <typename T>
T failed_with(int error, T result) {
    lastError = error;
    return result;
}

using host::equal_nocase;
using host::wildcard_match;

// Splits a path into its folder (with its separator, or empty) and last name.
void split_path(const std::string& path, std::string& dir, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        name = path;
    } else {
        dir = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
}

// The kind of an entry as the listing tells it, without a stat.
enum class Kind { fileOrFolder, other, unknown };

// The names in dir with the kinds the listing tells, sorted by name;
// listed is false when it could not be read to its end.
std::vector<std::pair<std::string, Kind>> directory_entries(const std::string& dir, bool& listed) {
    std::vector<std::pair<std::string, Kind>> entries;
    listed = false;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return failed(entries);
    for (;;) {
        errno = 0;
        dirent* entry = readdir(d);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const Kind kind = entry->d_type == DT_REG || entry->d_type == DT_DIR ? Kind::fileOrFolder
                          : entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK ? Kind::unknown
                                                                                    : Kind::other;
        entries.emplace_back(name, kind);
    }
    const int error = errno;
    closedir(d);
    if (error == 0)
        listed = true;
    else
        failed_with(error, 0);
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> directory_names(const std::string& dir) {
    bool listed = false;
    std::vector<std::string> names;
    for (auto& entry : directory_entries(dir, listed)) names.push_back(std::move(entry.first));
    return names;
}

// The path itself when it exists, else the entry of its folder whose name
// equals its last component ignoring ASCII case, else the path unchanged.
std::string existing_spelling(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) return path;
    std::string dir, name;
    split_path(path, dir, name);
    for (const std::string& candidate : directory_names(dir))
        if (equal_nocase(candidate, name)) return dir + candidate;
    return path;
}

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

bool sync_folder(const std::string& dir) {
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(false);
    const bool done = fsync(fd) == 0 || failed(false);
    close(fd);
    return done;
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

std::vector<DirEntry> find_files(const std::string& dir, const std::string& pattern, bool* listed,
                                 std::vector<std::string>* allNames) {
    std::vector<DirEntry> found;
    bool wholeList = false;
    const std::vector<std::pair<std::string, Kind>> entries = directory_entries(dir, wholeList);
    if (listed != nullptr) *listed = wholeList;
    for (const auto& [name, kind] : entries) {
        if (allNames != nullptr) allNames->push_back(name);
        if (!wildcard_match(pattern.c_str(), name.c_str()) || kind == Kind::other) continue;
        if (kind == Kind::unknown) {
            // The listing can't tell: a link is followed, as a search does.
            struct stat info;
            if (stat((dir + name).c_str(), &info) != 0) continue;
            if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
        }
        found.push_back({name});
    }
    return found;
}

bool name_taken(const std::string& dir, const std::string& name) {
    for (const std::string& candidate : directory_names(dir))
        if (equal_nocase(candidate, name)) return true;
    return false;
}

bool path_exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

RenameResult rename_no_replace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return RenameResult::done;
    if (errno == EEXIST) return RenameResult::nameTaken;
    // File systems that refuse the flag: a link never replaces either.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return failed(RenameResult::failed);
#endif
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return RenameResult::done;
    }
    if (errno == EEXIST) return RenameResult::nameTaken;
    // File systems without hard links: test, then rename.
    struct stat info;
    if (lstat(to.c_str(), &info) == 0) return RenameResult::nameTaken;
    return std::rename(from.c_str(), to.c_str()) == 0 ? RenameResult::done : failed(RenameResult::failed);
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

bool file_state(File* file, FileState& state) {
    struct stat info;
    if (fstat(fileno(file->stream), &info) != 0) return failed(false);
    const auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    state.size = static_cast<std::int64_t>(info.st_size);
    state.changed = std::max(ns(info.st_mtim), ns(info.st_ctim));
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

bool may_remove(const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    const char* folder = dir.empty() ? "." : dir.c_str();
    if (faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) != 0) return failed(false);
    struct stat folderInfo, fileInfo;
    if (stat(folder, &folderInfo) != 0 || lstat(path.c_str(), &fileInfo) != 0) return failed(false);
    // In a sticky folder only the file's owner, the folder's owner and root
    // may remove a name.
    if ((folderInfo.st_mode & S_ISVTX) == 0) return true;
    const uid_t me = geteuid();
    return me == 0 || fileInfo.st_uid == me || folderInfo.st_uid == me || failed_with(EPERM, false);
}

bool may_write(const std::string& path) {
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || failed(false);
}

bool remove_file(const std::string& path) { return unlink(existing_spelling(path).c_str()) == 0 || failed(false); }

bool remove_listed_file(const std::string& path) { return unlink(path.c_str()) == 0 || failed(false); }

bool keyboard_attached() {
    if (!isatty(STDIN_FILENO)) return false;
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground == -1 || foreground == getpgrp();
}

std::string last_error_text() { return lastError == 0 ? std::string() : std::strerror(lastError); }

std::string host_separators(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool ends_in_separator(const std::string& path) { return !path.empty() && path.back() == '/'; }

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

LockResult lock_byte(const std::string& path, std::int64_t offset) {
    const int fd = open(existing_spelling(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return LockResult::failed;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return LockResult::failed;
    }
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

std::string existing_name(const std::string& dir, const std::string& name) {
    struct stat info;
    if (lstat((dir + name).c_str(), &info) == 0) return name;
    for (const std::string& candidate : directory_names(dir))
        if (equal_nocase(candidate, name)) return candidate;
    return {};
}

std::string folder_of_relative(const std::string& path) {
    if (path.empty() || path.front() == '/') return {};
    std::string folder(PATH_MAX, '\0');
    while (getcwd(folder.data(), folder.size()) == nullptr) {
        if (errno != ERANGE) return {};
        folder.resize(folder.size() * 2);
    }
    folder.resize(std::strlen(folder.c_str()));
    return folder;
}

}  // namespace platform
