// What the files of the POSIX host share, and only they include: keeping
// the reason of a failure, and the names of a folder.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "platform/host_files.h"

namespace platform::posix {

// Keeps error (an errno, or a refusal as a negative number) as the reason
// of the last call of this layer that failed, which last_error_text tells.
void keep_error(int error);

// Keeps errno as the reason of a failure and passes the result on.
template <typename T>
T failed(T result) {
    keep_error(errno != 0 ? errno : EIO);
    return result;
}

template <typename T>
T failed_with(int error, T result) {
    keep_error(error);
    return result;
}

using host::Refusal;

// A refusal without an errno of its own, kept as a negative number.
template <typename T>
T refused(Refusal refusal, T result) {
    keep_error(-static_cast<int>(refusal));
    return result;
}

// How an open takes a symbolic link as the last name of its path: followed
// (reading), followed when it is this user's or root's (writing), or never
// (the program's own files).
enum class Links { followed, trusted, never };
// A descriptor of path opened with flags (the access mode, O_APPEND,
// O_CREAT, O_EXCL, O_TRUNC) as open_file tells: without waiting, a regular
// file only, links as links says; -1 on failure, its reason kept. With
// O_NONBLOCK in flags the descriptor stays non-blocking (one that is only
// locked); otherwise its reads and writes wait as on any file.
int open_regular(const std::string& path, int flags, Links links);

// Splits a path into its folder (with its separator, or empty) and last name.
void split_path(const std::string& path, std::string& dir, std::string& name);
// The names in dir, sorted.
std::vector<std::string> directory_names(const std::string& dir);
// The path itself when it exists, else the entry of its folder whose name
// equals its last component ignoring ASCII case, else the path unchanged.
std::string existing_spelling(const std::string& path);

}  // namespace platform::posix
