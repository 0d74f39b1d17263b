// The Windows host's folders: directory search through FindFirstFileW,
// renames and removals, and who may remove what.
#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/win32_host.h"

namespace platform {

using namespace win32;
using host::equal_nocase;
using host::wildcard_match;

std::wstring win32::wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    UINT codePage = CP_UTF8;
    int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n == 0) {
        codePage = CP_ACP;
        n = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    }
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, result.data(), n);
    return result;
}

std::string win32::narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string result(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), n, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(n - 1));
    return result;
}

bool win32::is_separator(char c) { return c == '\\' || c == '/'; }

namespace {

// The folder to search, with a separator at its end unless empty (the
// current directory) or a bare drive ("C:").
std::wstring search_pattern(const std::string& dir) {
    std::string pattern = dir;
    if (!pattern.empty() && !is_separator(pattern.back()) && pattern.back() != ':') pattern += '\\';
    return wide(pattern + "*");
}

}  // namespace

std::vector<FoundName> win32::directory_entries(const std::string& dir, bool& listed) {
    std::vector<FoundName> entries;
    listed = false;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileExW(search_pattern(dir).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return failed(entries);
    do {
        const std::string name = narrow(data.cFileName);
        if (name.empty() || name == "." || name == "..") continue;
        entries.push_back({name, data.dwFileAttributes});
    } while (FindNextFileW(search, &data));
    if (GetLastError() == ERROR_NO_MORE_FILES) listed = true;
    else failed(0);
    FindClose(search);
    return entries;
}

std::vector<FoundName> win32::directory_entries(const std::string& dir) {
    bool listed = false;
    return directory_entries(dir, listed);
}

// The entries of a folder are written by the file system's own journal;
// Windows offers no call to wait for them, and asks none.
bool sync_folder(const std::string&) { return true; }

Listing find_files(const std::string& dir, const std::string& pattern) {
    Listing listing;
    const std::vector<FoundName> entries = directory_entries(dir, listing.whole);
    for (const FoundName& entry : entries) {
        listing.names.push_back(entry.name);
        // The pattern is matched against the long name only: the system's
        // own matching would also take short 8.3 aliases ("1.msgx" as 1.MSG).
        if (!wildcard_match(pattern.c_str(), entry.name.c_str())) continue;
        // Devices and links to elsewhere are neither a file nor a folder here.
        if ((entry.attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
            listing.found.push_back({entry.name});
        else
            listing.others.push_back({entry.name, false});
    }
    std::sort(listing.names.begin(), listing.names.end());
    const auto byName = [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; };
    std::sort(listing.found.begin(), listing.found.end(), byName);
    std::sort(listing.others.begin(), listing.others.end(), byName);
    return listing;
}

bool path_exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

RenameResult rename_no_replace(const std::string& from, const std::string& to) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return RenameResult::done;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return RenameResult::nameTaken;
    return failed_with(error, RenameResult::failed);
}

bool may_remove(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failed(false);
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
    return failed_with(ERROR_ACCESS_DENIED, false);
}

bool may_write(const std::string& path) { return may_remove(path); }

// Files belong to security principals, not to accounts as on POSIX hosts:
// not told.
std::string owner_of(const std::string&) { return {}; }
std::string account_name() { return {}; }

// The file system ignores the letter case of names: the name as spelled
// finds the file in any spelling.
bool remove_file(const std::string& path) { return DeleteFileW(wide(path).c_str()) != 0 || failed(false); }

// The name as listed is removed the same way.
bool remove_listed_file(const std::string& path) { return remove_file(path); }

bool remove_listed_name(const std::string& path) {
    // A link to a folder, or a folder, is removed as a folder is: the link
    // itself, or the folder when it is empty.
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return RemoveDirectoryW(name.c_str()) != 0 || failed(false);
    return DeleteFileW(name.c_str()) != 0 || failed(false);
}

std::string host_separators(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

bool ends_in_separator(const std::string& path) { return !path.empty() && is_separator(path.back()); }

std::string existing_name(const std::string& dir, const std::string& name) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileExW(wide(dir + name).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return {};
    FindClose(search);
    const std::string found = narrow(data.cFileName);
    if (equal_nocase(found, name)) return found;
    for (const FoundName& entry : directory_entries(dir))
        if (equal_nocase(entry.name, name)) return entry.name;
    return {};
}

std::string folder_of_relative(const std::string& path) {
    // "\\server\share", "\x" and "C:\x" are not taken from the current
    // folder ("C:x" is, from that drive's, which is not told).
    if (path.empty() || is_separator(path.front()) || (path.size() >= 2 && path[1] == ':')) return {};
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring folder(size, L'\0');
    if (GetCurrentDirectoryW(size, folder.data()) == 0) return {};
    return narrow(folder.c_str());
}

}  // namespace platform
