// Test helpers that know the host: a fresh temporary folder, whether the
// host's file names are case-sensitive, the system's words for the reasons
// of failures, and the message a death test expects.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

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

// The failures whose reasons the tests expect.
enum class Reason { missingFile, missingFolder, nameTaken, folderAsFile, negativeSeek, notAFolder };

// The reason as the host's system words it: strerror on POSIX hosts, the
// system's message text on Windows (without its closing ".\r\n").
inline std::string reason_text(Reason which) {
#ifdef _WIN32
    DWORD code = 0;
    switch (which) {
        case Reason::missingFile: code = ERROR_FILE_NOT_FOUND; break;
        case Reason::missingFolder: code = ERROR_PATH_NOT_FOUND; break;
        case Reason::nameTaken: code = ERROR_FILE_EXISTS; break;
        case Reason::folderAsFile: code = ERROR_ACCESS_DENIED; break;
        case Reason::negativeSeek: code = ERROR_NEGATIVE_SEEK; break;
        case Reason::notAFolder: code = ERROR_INVALID_NAME; break;
    }
    char text[512];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string reason(text, n);
    while (!reason.empty() && std::string_view("\r\n .").find(reason.back()) != std::string_view::npos)
        reason.pop_back();
    return reason;
#else
    switch (which) {
        case Reason::missingFile:
        case Reason::missingFolder: return std::strerror(ENOENT);
        case Reason::nameTaken: return std::strerror(EEXIST);
        case Reason::folderAsFile: return std::strerror(EISDIR);
        case Reason::negativeSeek: return std::strerror(EINVAL);
        case Reason::notAFolder: return std::strerror(ENOTDIR);
    }
    return {};
#endif
}

// A regular expression that matches exactly text, for a death test's
// standard error. tempDir is the test's folder from make_temp_dir: on
// Windows a death test runs again in a new process, which makes a folder of
// its own, so there the folder's number matches any number.
inline std::string death_message(const std::string& text, const std::string& tempDir = {}) {
    const auto quote = [](std::string_view part) {
        std::string out;
        for (char c : part) {
            if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
        return out;
    };
    std::string_view fixed = tempDir;
    while (!fixed.empty() && (fixed.back() == '/' || fixed.back() == '\\')) fixed.remove_suffix(1);
    while (!fixed.empty() && fixed.back() >= '0' && fixed.back() <= '9') fixed.remove_suffix(1);
#ifndef _WIN32
    fixed = {};  // one process: the folder is the one the test made
#endif
    std::string out = "^";
    std::size_t at = 0;
    for (std::size_t found; !fixed.empty() && (found = text.find(fixed, at)) != std::string::npos;) {
        std::size_t end = found + fixed.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        out += quote(std::string_view(text).substr(at, found + fixed.size() - at)) + "\\d+";
        at = end;
    }
    return out + quote(std::string_view(text).substr(at)) + "$";
}
