// Test helpers that know the host: a fresh temporary folder, and whether
// the host's file names are case-sensitive.
#pragma once

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "platform/platform.h"

// POSIX hosts; Windows file names ignore case.
inline bool case_sensitive_host() { return platform::separator == '/'; }

// A path as the program stores it: every '/' the host's separator.
inline std::string host_path(std::string path) {
    for (char& c : path)
        if (c == '/') c = platform::separator;
    return path;
}

// A fresh, empty folder under the system's temporary directory; the caller
// removes it.

inline std::string make_temp_dir(const std::string& prefix) {
    namespace fs = std::filesystem;
    static std::mt19937_64 random(std::random_device{}() ^
                                  static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (;;) {
        const fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(random() % 1000000000));
        std::error_code error;
        if (fs::create_directory(dir, error)) return dir.string();
        if (error) throw fs::filesystem_error("cannot make a temporary folder", dir, error);
    }
}
