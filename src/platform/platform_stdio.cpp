// The half of the host layer that is the same on every host: the registry
// of open files, reading text files and writing in order (text files
// through stdio with DOS text mode done by hand, binary files straight
// through their handles by the host's own calls), and the rules of names
// (letter case, wildcards, the order of a directory search).
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/host_files.h"

namespace platform {

namespace {

// Owns each File from add_file until close_file or close_written_file takes it out and deletes it.
// close_all_files walks this list, so a File missing from it would stay open.
std::vector<File*> openFiles;

constexpr int ctrlZ = 0x1A;

// Only A to Z fold, whatever the locale; bytes of non-ASCII UTF-8 letters must match exactly.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int text_getc(File* file) {
    // The mark sticks: once a 0x1A is met, later text reads end here even if bytes follow, until
    // seek_to clears it.
    if (file->ctrlZ) return EOF;
    for (;;) {
        const int c = std::getc(file->stream);
        // Every CR is dropped, not just one before LF: "a\rb" reads as "ab".
        if (c == '\r') continue;
        if (c == ctrlZ) {
            file->ctrlZ = true;
            return EOF;
        }
        return c;
    }
}

}  // namespace

namespace host {

File* add_binary_file(Handle handle, const std::string& mode) {
    File* file = new File;
    file->handle = handle;
    file->append = mode.front() == 'a';
    openFiles.push_back(file);
    return file;
}

File* add_text_file(std::FILE* stream, Handle handle, const std::string& mode) {
    File* file = add_binary_file(handle, mode);
    file->stream = stream;
    file->text = true;
    return file;
}

const char* refusal_text(Refusal refusal) {
    switch (refusal) {
        case Refusal::foreignLink: return "a symbolic link of another user: not followed";
        case Refusal::link: return "a symbolic link: not followed";
        case Refusal::linkToNothing: return "a symbolic link to no file: nothing is made through a link";
        case Refusal::linkChanged: return "a symbolic link changed while it was opened: not followed";
        case Refusal::pipe: return "a named pipe, not a regular file";
        case Refusal::device: return "a device, not a regular file";
        case Refusal::notRegular: return "not a regular file";
        case Refusal::secondName: return "a file with a second name (a hard link): not used";
        case Refusal::inTheWay: return "not a file of this program's, and it could not be removed: remove it";
    }
    return "refused";
}

bool equal_nocase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool wildcard_match(const char* pattern, const char* name) {
    for (;; ++pattern, ++name) {
        if (*pattern == '*') {
            // The star tries each tail of the name, the empty one included: for "*.msg" and
            // "1.MSG" the tail "1.MSG" fails, then ".MSG" matches.
            for (const char* rest = name;; ++rest) {
                if (wildcard_match(pattern + 1, rest)) return true;
                if (*rest == '\0') return false;
            }
        }
        if (*pattern == '\0') return *name == '\0';
        if (*name == '\0') return false;
        if (*pattern != '?' && lower_ascii(*pattern) != lower_ascii(*name)) return false;
    }
}

}  // namespace host

namespace {

// Closes file and takes it out of the registry; false when the close
// failed, its reason kept unless an earlier failure's reason is kept.
bool close_and_forget(File*& file, bool keepReason) {
    const bool closed = file->text ? std::fclose(file->stream) == 0 : host::close_handle(file->handle);
    if (!closed && file->text && !keepReason) host::note_stdio_failure();
    openFiles.erase(std::remove(openFiles.begin(), openFiles.end(), file), openFiles.end());
    delete file;
    file = nullptr;
    return closed;
}

}  // namespace

void close_file(File*& file) {
    if (file != nullptr) close_and_forget(file, false);
}

void close_all_files() {
    while (!openFiles.empty()) {
        // close_file erases this entry, which is what ends the loop.
        File* file = openFiles.back();
        close_file(file);
    }
}

bool read_line(File* file, std::string& line, std::size_t maxChars) {
    line.clear();
    // A binary file is read at offsets only.
    if (!file->text) {
        file->readError = true;
        return false;
    }
    while (line.size() < maxChars) {
        const int c = text_getc(file);
        if (c == EOF) return false;  // the end, or a read error: nothing to use
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return true;
}

bool write_bytes(File* file, std::span<const std::uint8_t> bytes) {
    if (!file->text) return host::write_in_order(file, bytes);
    for (std::uint8_t b : bytes) {
        if (b == '\n' && std::putc('\r', file->stream) == EOF) return host::stdio_failed(false);
        if (std::putc(b, file->stream) == EOF) return host::stdio_failed(false);
    }
    return true;
}

bool write_text(File* file, const std::string& text) {
    return write_bytes(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool write_through(File* file, std::span<const std::uint8_t> bytes) {
    return write_bytes(file, bytes) && flush_file(file);
}

bool flush_file(File* file) { return !file->text || std::fflush(file->stream) == 0 || host::stdio_failed(false); }

bool read_failed(File* file) { return file->readError || (file->text && std::ferror(file->stream) != 0); }

bool close_written_file(File*& file) {
    const bool written = flush_file(file);
    return close_and_forget(file, !written) && written;
}

}  // namespace platform
