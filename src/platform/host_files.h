// What the two host files share, and only they include: the open file as
// both keep it, and the half of the host layer that is the same on every
// host (platform_stdio.cpp). Each host file gives the few hooks below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace host {
// The host's own handle of an open file: a descriptor, or a Windows HANDLE.
#ifdef _WIN32
using Handle = void*;
#else
using Handle = int;
#endif
}  // namespace host

// A text file is a stdio stream over the handle; a binary file is the
// handle alone.
struct File {
    host::Handle handle{};
    std::FILE* stream = nullptr;  // text files only
    bool text = false;
    bool ctrlZ = false;      // a text read met 0x1A: the file ends there
    bool readError = false;  // a read of the handle failed
    bool append = false;     // every write goes to the end
    // Where a binary file is written in order, on a host whose positioned
    // calls move the handle's own position (Windows).
    std::int64_t position = 0;
};

namespace host {

// The reasons of refused opens that the system has no words for; each
// host keeps one as its last error beside the system's own codes.
enum class Refusal { foreignLink = 1, link, linkToNothing, linkChanged, pipe, device, notRegular, secondName, inTheWay };
const char* refusal_text(Refusal refusal);

// Keeps an open file in the registry close_all_files empties: a binary
// one as its handle, a text one as the stream over handle. mode is the
// mode open_file was given.
File* add_binary_file(Handle handle, const std::string& mode);
File* add_text_file(std::FILE* stream, Handle handle, const std::string& mode);

// Given by each host file: keeps the reason of a failed call of the C
// library as this host's last error.
void note_stdio_failure();

// Given by each host file: closes a binary file's handle; false when the
// close failed (its reason kept).
bool close_handle(Handle handle);

// Given by each host file: a binary file written in order, at its
// position, which moves on by what was written (a file of an append mode
// is written at its end); false when not all went out.
bool write_in_order(File* file, std::span<const std::uint8_t> bytes);

// Keeps the reason of a failed C library call and passes the result on.
template <typename T>
T stdio_failed(T result) {
    note_stdio_failure();
    return result;
}

// The host layer uses nothing of the program's own: the few text rules it
// needs are here.
bool equal_nocase(const std::string& a, const std::string& b);
// DOS wildcards over a whole name: '*' any run of characters, '?' any one;
// ASCII case ignored.
bool wildcard_match(const char* pattern, const char* name);
}  // namespace host
}  // namespace platform
