// What the files of the POSIX host share, and only they include: the
// reason of the last failure, and the names of a folder.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "platform/host_files.h"

namespace platform::posix {

// The reason of the last call of this layer that failed, as errno gave it.
extern int lastError;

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

// Splits a path into its folder (with its separator, or empty) and last name.
void split_path(const std::string& path, std::string& dir, std::string& name);
// The names in dir, sorted.
std::vector<std::string> directory_names(const std::string& dir);
// The path itself when it exists, else the entry of its folder whose name
// equals its last component ignoring ASCII case, else the path unchanged.
std::string existing_spelling(const std::string& path);

}  // namespace platform::posix
