// The POSIX host: files opened through stdio (read and written in
// platform_stdio.cpp), directory search through opendir, the terminal
// through termios.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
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
using host::put_in_order;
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

// The names in dir (with their kinds when kinds is given), sorted;
// listed is false when it could not be read to its end.
std::vector<std::string> directory_names(const std::string& dir, bool& listed, std::vector<Kind>* kinds = nullptr) {
    std::vector<std::string> names;
    std::vector<Kind> kindOf;
    listed = false;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return failed(names);
    for (;;) {
        errno = 0;
        dirent* entry = readdir(d);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const Kind kind = entry->d_type == DT_REG || entry->d_type == DT_DIR ? Kind::fileOrFolder
                          : entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK ? Kind::unknown
                                                                                    : Kind::other;
        names.emplace_back(name);
        if (kinds != nullptr) kindOf.push_back(kind);
    }
    const int error = errno;
    closedir(d);
    if (error == 0) listed = true;
    else failed_with(error, 0);
    std::vector<std::uint32_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
    if (kinds != nullptr) {
        std::vector<std::uint32_t> kindOrder = order;
        put_in_order(kindOf, kindOrder);
        *kinds = std::move(kindOf);
    }
    put_in_order(names, order);
    return names;
}

std::vector<std::string> directory_names(const std::string& dir) {
    bool listed = false;
    return directory_names(dir, listed);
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
    if (file->stream == nullptr) return file->descriptor;
    if (std::fflush(file->stream) != 0) return failed(-1);
    return fileno(file->stream);
}

}  // namespace

namespace host {
void close_descriptor(int descriptor) { close(descriptor); }
}  // namespace host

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

std::int64_t tell(File* file) { return ftello(file->stream); }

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
    std::vector<Kind> kinds;
    std::vector<std::string> names = directory_names(dir, wholeList, &kinds);
    if (listed != nullptr) *listed = wholeList;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (!wildcard_match(pattern.c_str(), name.c_str())) continue;
        if (kinds[i] == Kind::other) continue;
        if (kinds[i] == Kind::unknown) {
            // The listing can't tell: a link is followed, as a search does.
            struct stat info;
            if (stat((dir + name).c_str(), &info) != 0) continue;
            if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
        }
        found.push_back({name});
    }
    kinds = std::vector<Kind>();
    if (allNames != nullptr) *allNames = std::move(names);
    names = std::vector<std::string>();
    host::sort_found(found, true);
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

namespace {
int watchFd = -1;

void stop_watch() {
    if (watchFd >= 0) close(watchFd);
    watchFd = -1;
}
}  // namespace

bool watch_folder(const std::string& dir) {
    stop_watch();
    watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd < 0) return false;
    if (inotify_add_watch(watchFd, dir.empty() ? "." : dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        stop_watch();
        return false;
    }
    return true;
}

bool names_made(std::vector<std::string>& names) {
    constexpr std::size_t largestEvent = sizeof(inotify_event) + NAME_MAX + 1;
    std::array<char, 64 * largestEvent> buffer;
    while (watchFd >= 0) {
        const ssize_t got = read(watchFd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return true;
        if (got <= 0) break;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            // An overflowed queue dropped names; a removed folder ends the watch.
            if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) {
                stop_watch();
                return false;
            }
            const char* name = buffer.data() + at + sizeof event;
            if (event.len > 0) names.emplace_back(name, strnlen(name, event.len));
            at += sizeof event + event.len;
        }
        // A read hands over as many events as fit: room left for the largest
        // means none was left waiting.
        if (static_cast<std::size_t>(got) + largestEvent <= buffer.size()) return true;
    }
    stop_watch();
    return false;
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

// An O_TMPFILE file: written through its descriptor, no stream (which
// would cost a call of its own). It is named with linkat on the descriptor
// itself (AT_EMPTY_PATH), which older kernels allow only to a privileged
// process; there it is named through its entry in /proc/self/fd, so without
// /proc none is made.
File* create_unnamed_file(const std::string& dir) {
#ifdef O_TMPFILE
    static bool usable = access("/proc/self/fd", X_OK) == 0;
    if (!usable) return nullptr;
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Kernels and file systems without it say so in one of these ways.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) usable = false;
        return nullptr;
    }
    return host::add_descriptor(fd);
#else
    static_cast<void>(dir);
    return nullptr;
#endif
}

RenameResult name_unnamed_file(File* file, const std::string& path) {
    static bool emptyPathAllowed = true;
    if (emptyPathAllowed) {
        if (linkat(file->descriptor, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return RenameResult::done;
        if (errno == EEXIST) return RenameResult::nameTaken;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL) return failed(RenameResult::failed);
        emptyPathAllowed = false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(file->descriptor);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return RenameResult::done;
    if (errno == EEXIST) return RenameResult::nameTaken;
    return failed(RenameResult::failed);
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

void sleep_seconds(int seconds) {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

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

int read_waiting_key() {
    if (!isatty(STDIN_FILENO)) return -1;
    // A run in the background may not touch the terminal: changing its
    // settings would stop the process until it is brought to the front.
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground != -1 && foreground != getpgrp()) return -1;
    termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return -1;
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return -1;
    unsigned char key = 0;
    const ssize_t n = read(STDIN_FILENO, &key, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return n == 1 ? key : -1;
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
