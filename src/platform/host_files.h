// What the two host files share, and only they include: the open file as
// both keep it, and the stdio-based half of the host layer
// (platform_stdio.cpp). Each host file gives the few hooks below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform {

struct File {
    std::FILE* stream = nullptr;
    bool text = false;
    bool ctrlZ = false;      // a text read met 0x1A: the file ends there
    bool readError = false;  // a read_at failed
    bool append = false;     // every write goes to the end
    // An update stream must be positioned between a read and a write; the
    // Windows C library enforces it (a write straight after a read fails).
    enum class Last { none, read, write } last = Last::none;
};

namespace host {

// The reasons of refused opens that the system has no words for; each
// host keeps one as its last error beside the system's own codes.
enum class Refusal { foreignLink = 1, link, linkToNothing, linkChanged, pipe, device, notRegular, secondName, inTheWay };
const char* refusal_text(Refusal refusal);

// Keeps stream as an open file in the registry close_all_files empties;
// mode is the mode open_file was given.
File* add_file(std::FILE* stream, const std::string& mode);

// Given by each host file: keeps the reason of a failed call of the C
// library as this host's last error.
void note_stdio_failure();

// Given by each host file: what a stream needs before a read or a write
// (Windows: a seek between the two).
void before_read(File* file);
void before_write(File* file);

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
