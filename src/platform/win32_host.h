// What the files of the Windows host share, and only they include: keeping
// the reason of a failure, names between UTF-8 and UTF-16, the entries of a
// folder.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host_files.h"

namespace platform::win32 {

// Keeps error (a system error code, or a refusal with refusalBit) as the
// reason of the last call of this layer that failed, which last_error_text
// tells.
void keep_error(DWORD error);

template <typename T>
T failed_with(DWORD error, T result) {
    keep_error(error);
    return result;
}

// Keeps the system's reason of a failure and passes the result on.
template <typename T>
T failed(T result) {
    const DWORD error = GetLastError();
    return failed_with(error != 0 ? error : ERROR_GEN_FAILURE, result);
}

// The same for a failure the C library reports through errno.
template <typename T>
T failed_errno(T result) {
    const unsigned long code = _doserrno;
    return failed_with(code != 0 ? static_cast<DWORD>(code) : ERROR_GEN_FAILURE, result);
}

// A refusal the system has no code for: kept with the customer bit of the
// system's codes (bit 29), which the system never sets.
constexpr DWORD refusalBit = DWORD{1} << 29;
template <typename T>
T refused(host::Refusal refusal, T result) {
    return failed_with(refusalBit | static_cast<DWORD>(refusal), result);
}

// Names are UTF-8 inside the program. Bytes that are not UTF-8 (a name typed
// in a configuration file saved in the ANSI code page) are read in that page.
std::wstring wide(const std::string& text);
std::string narrow(const wchar_t* text);
bool is_separator(char c);

struct FoundName {
    std::string name;
    DWORD attributes;
};
// Every entry of dir but "." and "..", hidden and system ones included;
// listed is false when the folder could not be read to its end.
std::vector<FoundName> directory_entries(const std::string& dir, bool& listed);
std::vector<FoundName> directory_entries(const std::string& dir);

}  // namespace platform::win32
