// The half of the host layer that is the same on every host: the registry
// of open files, reading and writing through stdio with DOS text mode done
// by hand, and the rules of names (letter case, wildcards, the order of a
// directory search).
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/host_files.h"

namespace platform {

namespace {

std::vector<File*> openFiles;

constexpr int ctrlZ = 0x1A;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The number a name begins with, read as atoi reads it: white space and a
// sign passed over, digits up to the first other character; kept to 32 bits.
std::int32_t leading_number(const std::string& name) {
    std::size_t i = 0;
    while (i < name.size() && (name[i] == ' ' || (name[i] >= '\t' && name[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < name.size() && (name[i] == '+' || name[i] == '-')) {
        negative = name[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i)
        if (value < (std::int64_t{1} << 32)) value = value * 10 + (name[i] - '0');
    if (negative) value = -value;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

int text_getc(File* file) {
    if (file->ctrlZ) return EOF;
    for (;;) {
        const int c = std::getc(file->stream);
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

File* add_file(std::FILE* stream, const std::string& mode) {
    File* file = new File;
    file->stream = stream;
    file->text = mode.back() == 't';
    file->append = mode.front() == 'a';
    openFiles.push_back(file);
    return file;
}

File* add_descriptor(int descriptor) {
    File* file = new File;
    file->descriptor = descriptor;
    openFiles.push_back(file);
    return file;
}

bool equal_nocase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool wildcard_match(const char* pattern, const char* name) {
    for (;; ++pattern, ++name) {
        if (*pattern == '*') {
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

void sort_found(std::vector<DirEntry>& found, bool inNameOrder) {
    // Each number is read once, not at every comparison.
    std::vector<std::int32_t> numbers(found.size());
    std::vector<std::uint32_t> order(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        numbers[i] = leading_number(found[i].name);
        order[i] = static_cast<std::uint32_t>(i);
    }
    if (inNameOrder)  // ties are in name order already
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return numbers[a] < numbers[b]; });
    else
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return numbers[a] != numbers[b] ? numbers[a] < numbers[b] : found[a].name < found[b].name;
        });
    numbers = std::vector<std::int32_t>();
    put_in_order(found, order);
}

}  // namespace host

void close_file(File*& file) {
    if (file == nullptr) return;
    if (file->stream != nullptr)
        std::fclose(file->stream);
    else
        host::close_descriptor(file->descriptor);
    openFiles.erase(std::remove(openFiles.begin(), openFiles.end(), file), openFiles.end());
    delete file;
    file = nullptr;
}

void close_all_files() {
    while (!openFiles.empty()) {
        File* file = openFiles.back();
        close_file(file);
    }
}

bool read_line(File* file, std::string& line, std::size_t maxChars) {
    host::before_read(file);
    line.clear();
    while (line.size() < maxChars) {
        const int c = file->text ? text_getc(file) : std::getc(file->stream);
        if (c == EOF) return false;  // the end, or a read error: nothing to use
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return true;
}

int read_byte(File* file) {
    host::before_read(file);
    const int c = file->text ? text_getc(file) : std::getc(file->stream);
    if (c != EOF) return c;
    return std::ferror(file->stream) ? host::stdio_failed(-1) : -1;
}

std::size_t read_bytes(File* file, std::span<std::uint8_t> into) {
    host::before_read(file);
    if (!file->text) {
        const std::size_t n = std::fread(into.data(), 1, into.size(), file->stream);
        return n < into.size() && std::ferror(file->stream) ? host::stdio_failed(n) : n;
    }
    std::size_t n = 0;
    for (; n < into.size(); ++n) {
        const int c = text_getc(file);
        if (c == EOF) break;
        into[n] = static_cast<std::uint8_t>(c);
    }
    return n;
}

bool write_bytes(File* file, std::span<const std::uint8_t> bytes) {
    host::before_write(file);
    if (!file->text)
        return std::fwrite(bytes.data(), 1, bytes.size(), file->stream) == bytes.size() || host::stdio_failed(false);
    for (std::uint8_t b : bytes) {
        if (b == '\n' && std::putc('\r', file->stream) == EOF) return host::stdio_failed(false);
        if (std::putc(b, file->stream) == EOF) return host::stdio_failed(false);
    }
    return true;
}

bool write_text(File* file, const std::string& text) {
    return write_bytes(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool flush_file(File* file) { return std::fflush(file->stream) == 0 || host::stdio_failed(false); }

bool at_end(File* file) { return file->ctrlZ || std::feof(file->stream) != 0; }

bool read_failed(File* file) { return file->readError || std::ferror(file->stream) != 0; }

bool close_written_file(File*& file) {
    bool written = flush_file(file);
    const int closed = std::fclose(file->stream);
    if (closed != 0 && written) written = host::stdio_failed(false);
    openFiles.erase(std::remove(openFiles.begin(), openFiles.end(), file), openFiles.end());
    delete file;
    file = nullptr;
    return written;
}

}  // namespace platform
