// The POSIX host's folders: listings, the spellings of names, renames and
// removals, and who may remove what.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/posix_host.h"

namespace platform {

using namespace posix;
using host::equal_nocase;
using host::wildcard_match;

namespace {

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

}  // namespace

std::vector<std::string> posix::directory_names(const std::string& dir) {
    bool listed = false;
    std::vector<std::string> names;
    for (auto& entry : directory_entries(dir, listed)) names.push_back(std::move(entry.first));
    return names;
}

std::string posix::existing_spelling(const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    const std::string found = existing_name(dir, name);
    return found.empty() ? path : dir + found;
}

void posix::split_path(const std::string& path, std::string& dir, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        name = path;
    } else {
        dir = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
}

bool sync_folder(const std::string& dir) {
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(false);
    const bool done = fsync(fd) == 0 || failed(false);
    close(fd);
    return done;
}

Listing find_files(const std::string& dir, const std::string& pattern) {
    Listing listing;
    const std::vector<std::pair<std::string, Kind>> entries = directory_entries(dir, listing.whole);
    for (const auto& [name, kind] : entries) {
        listing.names.push_back(name);
        if (!wildcard_match(pattern.c_str(), name.c_str())) continue;
        bool fileOrFolder = kind == Kind::fileOrFolder;
        if (kind == Kind::unknown) {
            // The listing can't tell: a link is followed, as a search does.
            struct stat info;
            fileOrFolder = stat((dir + name).c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
        }
        if (fileOrFolder)
            listing.found.push_back({name});
        else
            listing.others.push_back({name, false});
    }
    return listing;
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

bool may_remove(const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    // What the folder allows is looked at once for all the files of a run
    // in it: a toss asks for each of many files in one folder.
    static std::string folderSeen;
    static int folderError = -1;  // 0: writable; else why not
    static struct stat folderInfo;
    if (folderError < 0 || dir != folderSeen) {
        const char* folder = dir.empty() ? "." : dir.c_str();
        folderSeen = dir;
        folderError = faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) == 0 && stat(folder, &folderInfo) == 0
                          ? 0
                          : (errno != 0 ? errno : EACCES);
    }
    if (folderError != 0) return failed_with(folderError, false);
    // In a sticky folder only the file's owner, the folder's owner and root
    // may remove a name.
    if ((folderInfo.st_mode & S_ISVTX) == 0) return true;
    const uid_t me = geteuid();
    if (me == 0 || folderInfo.st_uid == me) return true;
    struct stat fileInfo;
    if (lstat(path.c_str(), &fileInfo) != 0) return failed(false);
    return fileInfo.st_uid == me || failed_with(EPERM, false);
}

bool may_write(const std::string& path) {
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || failed(false);
}

namespace {

std::string account_of(uid_t uid) {
    const passwd* account = getpwuid(uid);
    return account != nullptr && account->pw_name != nullptr ? std::string(account->pw_name) : std::to_string(uid);
}

}  // namespace

std::string owner_of(const std::string& path) {
    struct stat info;
    if (stat(path.empty() ? "." : path.c_str(), &info) != 0) return failed(std::string());
    return account_of(info.st_uid);
}

std::string account_name() { return account_of(geteuid()); }

bool remove_file(const std::string& path) { return unlink(existing_spelling(path).c_str()) == 0 || failed(false); }

bool remove_listed_file(const std::string& path) { return unlink(path.c_str()) == 0 || failed(false); }

bool remove_listed_name(const std::string& path) {
    if (unlink(path.c_str()) == 0) return true;
    // A folder's name is removed by rmdir alone (unlink says EISDIR or EPERM).
    if (errno != EISDIR && errno != EPERM) return failed(false);
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return failed_with(EPERM, false);
    return rmdir(path.c_str()) == 0 || failed(false);
}

std::string host_separators(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool ends_in_separator(const std::string& path) { return !path.empty() && path.back() == '/'; }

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
