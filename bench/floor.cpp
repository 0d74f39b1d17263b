// The floors of the transfer benchmark: the least file work that moves the
// same messages with the same guarantees as the program, and the launcher
// that times a run and reads its peak memory. run_bench.py builds and
// drives it.
//
//   floor run OUTFILE -- PROGRAM ARGS...
//       runs PROGRAM with standard output to OUTFILE and prints
//       "wall_s user_s sys_s maxrss_kb status" of it, from wait4. The
//       launcher is small, so the peak memory of the program is not lifted
//       by that of the runner.
//   floor export NODE SIZES SYNC
//       the waiting records of the base in NODE/ra, found by one read of
//       MSGHDR.BBS in pieces, a batch of 64 at a time: the batch's texts read
//       with one read for each run of adjacent blocks; per message a temporary
//       file in NODE/gate created, written once (of the size listed for it,
//       one a line in the file SIZES) and closed, the CRC-32 of its header and
//       of its text taken; the batch's lines of the record of work in flight
//       (with each board record as it was) written with one call; per message
//       a look for its number in capitals and the rename (never replacing) to
//       1.msg, 2.msg, ...; a pause of 20 ms; per message the file opened again
//       (never through a link), its text read back with one read and its CRC
//       compared; per message its header record marked sent with one
//       positioned write and its line in the log; the record emptied.
//   floor toss NODE SYNC
//       for each *.msg of NODE/gate: opened without following a link, its kind
//       and size looked at, a read lease taken and given up (no writer has it
//       open), read whole, looked at again (unchanged while read), closed, and
//       for one from "uucp" (others are left alone) the CRC-32 of all its
//       bytes taken. A batch of 64 (or fewer, once their texts come to a
//       megabyte): its lines of the record of work in flight (the lengths of
//       the base files before the batch, what a batch that died is undone to,
//       and a line a message with its header record planned and its name)
//       written with one call; per message its text cut into blocks and
//       appended with the header, index and recipient index records, the
//       counters rewritten with one positioned write, its line in the log; the
//       record's line that the batch is in; the batch read back from the base
//       (the header, index and recipient index records with one read each, the
//       text with one read a megabyte) and compared with what was added; per
//       message its name looked at (still the file read) and the original
//       deleted; the record emptied.
//
// SYNC says how the files reach the disk:
//   no      not at all;
//   yes     as the program does, file by file: the export syncs each
//           temporary file's data before its close, the folder (the
//           temporary names) before the record, the record before the
//           renames, the folder after them, MSGHDR.BBS after the marks and
//           the record once emptied; the toss syncs the record before the
//           first add, the five base files and then the record's last line
//           before the read-back, the folder after the deletes and the
//           record once emptied. Both sync the base folder once the record
//           is made (its name).
//   syncfs  the same writes and renames, the file system synced with one
//           syncfs at each point of that order where something must be on
//           the disk before the next step: the export after the record
//           (its temporary files and their names with it), after the
//           renames and after the marks, 3 a batch; the toss after the
//           record, after the adds, after the record's last line and after
//           the deletes, 4 a batch. The record emptied reaches the disk
//           with the next batch's first sync.
//   syncfs-once  one syncfs a batch, at its end: the least a batch can
//           cost, not an order that survives a power cut.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

// The program's CRC-32, so that the floor takes it as fast as the program.
#include "common.h"

namespace {

constexpr std::size_t batchSize = 64;
constexpr std::size_t batchTextBytes = std::size_t{1} << 20;  // the toss's batch ends there too
constexpr std::size_t headerSize = 190;
constexpr std::size_t pieceSize = 1 << 20;
constexpr std::size_t hdrRecordSize = 187;
constexpr std::size_t idxRecordSize = 3;
constexpr std::size_t toIdxRecordSize = 36;
constexpr std::size_t infoSize = 406;
constexpr std::size_t blockSize = 256;
constexpr std::size_t blockChars = 255;
constexpr std::size_t attrAt = 24;  // msgAttr in a header record
constexpr char waitingBit = 0x20;
constexpr long graceNanoseconds = 20'000'000;  // the export's pause after a batch's renames

[[noreturn]] void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(2);
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

int run(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) return 1;
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(in, 0) < 0) die(argv[2]);
        execvp(argv[4], argv + 4);
        die(argv[4]);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
    const double wall = now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %.6f %.6f %ld %d\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss,
                code);
    return 0;
}

int open_or_die(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) die(path);
    return fd;
}

void write_or_die(int fd, const void* data, std::size_t size, const char* what) {
    if (write(fd, data, size) != static_cast<ssize_t>(size)) die(what);
}

enum class Sync { no, files, syncfs, syncfsOnce };

Sync sync_of(const char* word) {
    if (std::strcmp(word, "no") == 0) return Sync::no;
    if (std::strcmp(word, "yes") == 0) return Sync::files;
    if (std::strcmp(word, "syncfs") == 0) return Sync::syncfs;
    if (std::strcmp(word, "syncfs-once") == 0) return Sync::syncfsOnce;
    std::fprintf(stderr, "floor: SYNC is no, yes, syncfs or syncfs-once, not %s\n", word);
    std::exit(1);
}

// How the files reach the disk (see SYNC above). node is any file of the
// node, whose file system a syncfs syncs.
struct Durability {
    Sync mode;
    int node = -1;
    // A file's data (and size), with sync yes.
    void file(int fd, const char* what) const {
        if (mode == Sync::files && fdatasync(fd) != 0) die(what);
    }
    // A folder's names, with sync yes.
    void folder(int fd, const char* what) const {
        if (mode == Sync::files && fsync(fd) != 0) die(what);
    }
    // A point of the order: all written so far is on the disk before the
    // next step, with syncfs.
    void point() const {
        if (mode == Sync::syncfs && syncfs(node) != 0) die("syncfs");
    }
    void batch_end() const {
        if (mode == Sync::syncfsOnce && syncfs(node) != 0) die("syncfs");
    }
};

// The record of work in flight (FLOOR.JNL in the base folder): lines
// "CRC KIND NUMBERS... [RECORD NAME]" (CRC the CRC-32 of what follows it,
// RECORD a header record in hex: the board record as it was, or the one
// planned) that say what is in flight, added and then written in one call,
// emptied once done.
struct Journal {
    int fd = -1;
    off_t length = 0;
    std::string lines;  // added, not yet written
    Journal(const std::string& ra, const Durability& durability)
        : fd(open_or_die(ra + "FLOOR.JNL", O_WRONLY | O_CREAT | O_TRUNC)) {
        // Its name reaches the disk before anything relies on it.
        const int folder = open_or_die(ra, O_RDONLY | O_DIRECTORY);
        durability.folder(folder, "base folder");
        close(folder);
    }
    void add(const char* kind, std::initializer_list<std::size_t> numbers, const char* record = nullptr,
             const std::string& name = {}) {
        std::string line = kind;
        for (const std::size_t number : numbers) {
            char text[24];
            const int chars = std::snprintf(text, sizeof text, " %zu", number);
            line.append(text, static_cast<std::size_t>(chars));
        }
        if (record != nullptr) {
            static constexpr char digits[] = "0123456789abcdef";
            line += ' ';
            for (std::size_t i = 0; i < hdrRecordSize; ++i) {
                const auto byte = static_cast<unsigned char>(record[i]);
                line += digits[byte >> 4];
                line += digits[byte & 15];
            }
        }
        if (!name.empty()) line += ' ' + name;
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x ", static_cast<unsigned>(crc32(line)));
        lines += crc;
        lines += line;
        lines += '\n';
    }
    void write_lines() {
        if (pwrite(fd, lines.data(), lines.size(), length) != static_cast<ssize_t>(lines.size())) die("FLOOR.JNL");
        length += static_cast<off_t>(lines.size());
        lines.clear();
    }
    void empty() {
        if (ftruncate(fd, 0) != 0) die("FLOOR.JNL");
        length = 0;
    }
};

// The log (FLOOR.LOG in the node): one line of about the program's length
// for each message moved.
void log_line(int log, const char* direction, std::size_t item) {
    char line[192];
    const int length = std::snprintf(line, sizeof line,
                                     "Domain  %-7s To: %-30s From: %-30s Subject: message %-20zu %s\r\n",
                                     direction, "someone", "someone else", item, "04 Jan 27 06:00:00");
    write_or_die(log, line, static_cast<std::size_t>(length), "FLOOR.LOG");
}

std::vector<std::size_t> read_sizes(const char* path) {
    std::vector<std::size_t> sizes;
    FILE* list = std::fopen(path, "r");
    if (list == nullptr) die(path);
    unsigned long size = 0;
    while (std::fscanf(list, "%lu", &size) == 1) sizes.push_back(size);
    std::fclose(list);
    return sizes;
}

unsigned field16(const char* at) {
    return static_cast<unsigned char>(at[0]) | static_cast<unsigned>(static_cast<unsigned char>(at[1])) << 8;
}

// The texts of a batch of header records (in the base's order), one read
// for each run of records whose blocks follow each other.
void read_texts(int txt, const std::vector<char*>& batch, std::vector<char>& texts) {
    texts.clear();
    for (std::size_t i = 0; i < batch.size();) {
        const std::size_t first = field16(batch[i] + 8);
        std::size_t end = first + field16(batch[i] + 10);
        std::size_t j = i + 1;
        while (j < batch.size() && field16(batch[j] + 8) == end) end += field16(batch[j++] + 10);
        const std::size_t at = texts.size();
        texts.resize(at + (end - first) * blockSize);
        const auto size = static_cast<ssize_t>(texts.size() - at);
        if (pread(txt, texts.data() + at, static_cast<std::size_t>(size), static_cast<off_t>(first * blockSize)) !=
            size)
            die("MSGTXT.BBS");
        i = j;
    }
}

// A message of the export's batch, written under its temporary name.
struct Written {
    char* record;  // its header record, in the headers read
    std::size_t size;
    std::uint32_t textCrc;  // of what follows the header
    std::string name;       // its number's, once it has one
};

// Whether the file name in the folder dir holds the text of m: opened never
// through a link, read one byte past it with one read.
bool reads_back(int dir, const Written& m, std::vector<char>& buffer) {
    const int fd = openat(dir, m.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::size_t length = m.size - headerSize;
    buffer.resize(length + 1);
    const ssize_t got = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(headerSize));
    close(fd);
    return got == static_cast<ssize_t>(length) && crc32(std::string_view(buffer.data(), length)) == m.textCrc;
}

int export_floor(int argc, char** argv) {
    if (argc != 5) return 1;
    const std::string node = std::string(argv[2]) + "/";
    const std::string gate = node + "gate/";
    const std::string ra = node + "ra/";
    const std::vector<std::size_t> sizes = read_sizes(argv[3]);
    const std::string data(sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()), 'A');

    const int hdr = open_or_die(ra + "MSGHDR.BBS", O_RDWR);
    const int txt = open_or_die(ra + "MSGTXT.BBS", O_RDONLY);
    const int dir = open_or_die(gate, O_RDONLY | O_DIRECTORY);
    const int log = open_or_die(node + "FLOOR.LOG", O_WRONLY | O_CREAT | O_APPEND);
    const Durability durability{sync_of(argv[4]), hdr};
    Journal journal(ra, durability);

    std::vector<char> headers;
    std::vector<char> piece(pieceSize / hdrRecordSize * hdrRecordSize);
    for (;;) {
        const ssize_t got = read(hdr, piece.data(), piece.size());
        if (got < 0) die("MSGHDR.BBS");
        if (got == 0) break;
        headers.insert(headers.end(), piece.data(), piece.data() + got);
    }
    std::vector<char*> waiting;
    for (std::size_t r = 0; r < headers.size() / hdrRecordSize; ++r)
        if ((headers[r * hdrRecordSize + attrAt] & waitingBit) != 0) waiting.push_back(&headers[r * hdrRecordSize]);
    if (waiting.size() != sizes.size()) die("waiting records and sizes differ in number");

    std::vector<char> texts;
    std::vector<char> readBack;
    std::vector<Written> batch;
    std::size_t number = 1;
    for (std::size_t first = 0; first < waiting.size(); first += batchSize) {
        const std::size_t end = std::min(first + batchSize, waiting.size());
        const std::vector<char*> records(waiting.begin() + static_cast<long>(first),
                                         waiting.begin() + static_cast<long>(end));
        read_texts(txt, records, texts);
        batch.clear();
        journal.add("board", {5});
        for (std::size_t slot = 0; slot < records.size(); ++slot) {
            const std::size_t size = sizes[first + slot];
            const std::string temp = "floor.t" + std::to_string(slot);
            const int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) die(temp);
            write_or_die(fd, data.data(), size, "temporary file");
            durability.file(fd, "temporary file");
            if (close(fd) != 0) die(temp);
            const std::string_view message(data.data(), size);
            const std::uint32_t headCrc = crc32(message.substr(0, headerSize));
            batch.push_back({records[slot], size, crc32(message.substr(headerSize)), {}});
            journal.add("export",
                        {static_cast<std::size_t>(records[slot] - headers.data()) / hdrRecordSize, slot, number + slot,
                         size, headCrc, batch.back().textCrc},
                        records[slot]);
        }
        durability.folder(dir, "gateway folder");
        journal.write_lines();
        durability.file(journal.fd, "FLOOR.JNL");
        durability.point();
        for (std::size_t slot = 0; slot < batch.size(); ++slot) {
            const std::string digits = std::to_string(number++);
            struct stat info {};
            if (fstatat(dir, (digits + ".MSG").c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                die("a number taken in capitals");
            batch[slot].name = digits + ".msg";
            const std::string temp = "floor.t" + std::to_string(slot);
            if (renameat2(dir, temp.c_str(), dir, batch[slot].name.c_str(), RENAME_NOREPLACE) != 0)
                die(batch[slot].name);
        }
        durability.folder(dir, "gateway folder");
        durability.point();
        const timespec grace{0, graceNanoseconds};
        nanosleep(&grace, nullptr);
        for (const Written& m : batch) {
            if (!reads_back(dir, m, readBack)) die(m.name + " does not read back as written");
            m.record[attrAt] = static_cast<char>(m.record[attrAt] & ~waitingBit);
            const auto at = static_cast<off_t>(m.record - headers.data());
            if (pwrite(hdr, m.record, hdrRecordSize, at) != static_cast<ssize_t>(hdrRecordSize)) die("MSGHDR.BBS");
            log_line(log, "UUCP", static_cast<std::size_t>(at) / hdrRecordSize);
        }
        durability.file(hdr, "MSGHDR.BBS");
        durability.point();
        journal.empty();
        durability.file(journal.fd, "FLOOR.JNL");
        durability.batch_end();
    }
    for (const int fd : {journal.fd, log, dir, txt, hdr}) close(fd);
    return 0;
}

bool is_stored_message(const char* name) {
    const std::size_t length = std::strlen(name);
    return length > 4 && strcasecmp(name + length - 4, ".msg") == 0;
}

// A stored message of the toss's batch, read whole.
struct Original {
    std::string name;
    struct stat read {};  // the file as it was read
    std::vector<char> bytes;
};

// A stored message read whole into m, or false when it is no regular file,
// a writer has it open or it changed while read.
bool read_whole(int dir, Original& m) {
    const int fd = openat(dir, m.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) die(m.name);
    struct stat after {};
    bool whole = fstat(fd, &m.read) == 0 && S_ISREG(m.read.st_mode) && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 &&
                 fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
    if (whole) {
        m.bytes.resize(static_cast<std::size_t>(m.read.st_size));
        whole = read(fd, m.bytes.data(), m.bytes.size()) == static_cast<ssize_t>(m.bytes.size()) &&
                fstat(fd, &after) == 0 && after.st_size == m.read.st_size &&
                after.st_mtim.tv_nsec == m.read.st_mtim.tv_nsec && after.st_mtim.tv_sec == m.read.st_mtim.tv_sec;
    }
    close(fd);
    return whole;
}

std::size_t text_of(const Original& m) { return m.bytes.size() > headerSize ? m.bytes.size() - headerSize : 0; }
std::size_t blocks_of(const Original& m) { return (text_of(m) + blockChars - 1) / blockChars; }

// The text of a stored message in text blocks: 255 characters a block.
void cut_into_blocks(const Original& m, std::vector<char>& blocks) {
    const std::size_t text = text_of(m);
    blocks.assign(blocks_of(m) * blockSize, '\0');
    for (std::size_t at = 0, block = 0; at < text; at += blockChars, block += blockSize) {
        const std::size_t chars = std::min(blockChars, text - at);
        blocks[block] = static_cast<char>(chars);
        std::memcpy(&blocks[block + 1], &m.bytes[headerSize + at], chars);
    }
}

// Whether block number k of m's text blocks is the 256 bytes at block.
bool block_holds(const char* block, const Original& m, std::size_t k) {
    const std::size_t at = k * blockChars;
    const std::size_t chars = std::min(blockChars, text_of(m) - at);
    return static_cast<unsigned char>(block[0]) == chars &&
           std::memcmp(block + 1, &m.bytes[headerSize + at], chars) == 0 &&
           std::all_of(block + 1 + chars, block + blockSize, [](char c) { return c == '\0'; });
}

// What a record of each of the four appended base files adds to it: MSGTXT.BBS
// a block, MSGHDR.BBS, MSGIDX.BBS and MSGTOIDX.BBS a record.
constexpr std::size_t recordSizes[4] = {blockSize, hdrRecordSize, idxRecordSize, toIdxRecordSize};

// Whether the base holds the batch as added: its records from the ones at
// lengths on (the base files' lengths before the batch) with one read each,
// its text with one read a megabyte.
bool holds_batch(const int files[5], const std::size_t lengths[4], const std::vector<Original>& batch) {
    std::vector<char> read;
    for (int f = 1; f < 4; ++f) {
        const std::size_t size = recordSizes[f] * batch.size();
        read.resize(size);
        if (pread(files[f], read.data(), size, static_cast<off_t>(lengths[f])) != static_cast<ssize_t>(size) ||
            !std::all_of(read.begin(), read.end(), [](char c) { return c == '\0'; }))
            return false;
    }
    std::size_t text = 0;  // the bytes of the batch's blocks
    for (const Original& m : batch) text += blocks_of(m) * blockSize;
    read.resize(std::min(text, pieceSize));
    std::size_t start = 0, held = 0;  // the piece in read: from start on, held bytes
    std::size_t offset = 0;  // of the next block, from the batch's first
    for (const Original& m : batch) {
        for (std::size_t k = 0; k < blocks_of(m); ++k, offset += blockSize) {
            if (offset + blockSize > start + held) {
                start = offset;
                held = std::min(text - offset, read.size());
                if (pread(files[0], read.data(), held, static_cast<off_t>(lengths[0] + offset)) !=
                    static_cast<ssize_t>(held))
                    return false;
            }
            if (!block_holds(&read[offset - start], m, k)) return false;
        }
    }
    return true;
}

int toss_floor(int argc, char** argv) {
    if (argc != 4) return 1;
    const std::string node = std::string(argv[2]) + "/";
    const std::string gate = node + "gate/";
    const std::string ra = node + "ra/";
    std::signal(SIGIO, SIG_IGN);  // a broken lease is no reason to stop

    std::vector<std::string> names;
    DIR* listing = opendir(gate.c_str());
    if (listing == nullptr) die(gate);
    while (const dirent* entry = readdir(listing))
        if (is_stored_message(entry->d_name)) names.emplace_back(entry->d_name);
    closedir(listing);

    const char* appended[] = {"MSGTXT.BBS", "MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS"};
    int files[5];
    for (int i = 0; i < 4; ++i) files[i] = open_or_die(ra + appended[i], O_RDWR | O_APPEND);
    files[4] = open_or_die(ra + "MSGINFO.BBS", O_RDWR);
    std::size_t lengths[4];
    for (int f = 0; f < 4; ++f) {
        struct stat info {};
        if (fstat(files[f], &info) != 0) die(appended[f]);
        lengths[f] = static_cast<std::size_t>(info.st_size);
    }
    const int dir = open_or_die(gate, O_RDONLY | O_DIRECTORY);
    const int log = open_or_die(node + "FLOOR.LOG", O_WRONLY | O_CREAT | O_APPEND);
    const Durability durability{sync_of(argv[3]), files[4]};
    Journal journal(ra, durability);

    std::vector<char> blocks;
    const char record[hdrRecordSize] = {};
    const char counters[infoSize] = {};
    std::vector<Original> batch;
    std::size_t batchText = 0;
    Original next;
    for (std::size_t i = 0; i < names.size(); ++i) {
        next.name = names[i];
        if (read_whole(dir, next) && next.bytes.size() >= 4 && strncasecmp(next.bytes.data(), "uucp", 4) == 0) {
            batchText += text_of(next);
            batch.push_back(std::move(next));
            next = Original{};
        }
        if (batch.empty() || (batch.size() < batchSize && batchText < batchTextBytes && i + 1 < names.size()))
            continue;
        journal.add("toss-open", {lengths[0], lengths[1], lengths[2], lengths[3]});
        for (std::size_t m = 0; m < batch.size(); ++m)
            journal.add("toss",
                        {lengths[1] / hdrRecordSize + m, batch[m].bytes.size(),
                         crc32(std::string_view(batch[m].bytes.data(), batch[m].bytes.size()))},
                        record, batch[m].name);
        journal.write_lines();
        durability.file(journal.fd, "FLOOR.JNL");
        durability.point();
        for (const Original& m : batch) {
            cut_into_blocks(m, blocks);
            write_or_die(files[0], blocks.data(), blocks.size(), "MSGTXT.BBS");
            write_or_die(files[1], record, hdrRecordSize, "MSGHDR.BBS");
            write_or_die(files[2], record, idxRecordSize, "MSGIDX.BBS");
            write_or_die(files[3], record, toIdxRecordSize, "MSGTOIDX.BBS");
            if (pwrite(files[4], counters, sizeof counters, 0) != static_cast<ssize_t>(sizeof counters))
                die("MSGINFO.BBS");
            log_line(log, "FidoNet", i);
        }
        for (const int f : files) durability.file(f, "base file");
        durability.point();
        journal.add("toss-done", {batch.size()});
        journal.write_lines();
        durability.file(journal.fd, "FLOOR.JNL");
        durability.point();
        if (!holds_batch(files, lengths, batch)) die("the base does not hold the batch as added");
        for (const Original& m : batch) {
            struct stat now {};
            if (fstatat(dir, m.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != m.read.st_ino ||
                now.st_dev != m.read.st_dev || now.st_size != m.read.st_size ||
                now.st_mtim.tv_sec != m.read.st_mtim.tv_sec || now.st_mtim.tv_nsec != m.read.st_mtim.tv_nsec)
                die(m.name + " changed since it was read");
            if (unlinkat(dir, m.name.c_str(), 0) != 0) die(m.name);
        }
        durability.folder(dir, "gateway folder");
        durability.point();
        journal.empty();
        durability.file(journal.fd, "FLOOR.JNL");
        durability.batch_end();
        for (const Original& m : batch) lengths[0] += blocks_of(m) * blockSize;
        for (int f = 1; f < 4; ++f) lengths[f] += recordSizes[f] * batch.size();
        batch.clear();
        batchText = 0;
    }
    for (const int fd : {journal.fd, log, dir}) close(fd);
    for (const int f : files) close(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int result = 1;
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) result = run(argc, argv);
    else if (argc >= 2 && std::strcmp(argv[1], "export") == 0) result = export_floor(argc, argv);
    else if (argc >= 2 && std::strcmp(argv[1], "toss") == 0) result = toss_floor(argc, argv);
    if (result == 1)
        std::fprintf(stderr,
                     "usage: floor run OUTFILE -- PROGRAM ARGS...\n"
                     "       floor export NODE SIZES SYNC\n"
                     "       floor toss NODE SYNC\n"
                     "SYNC: no, yes, syncfs or syncfs-once\n");
    return result;
}
