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
//       MSGHDR.BBS in pieces, a batch of 64 at a time: the batch's texts
//       read with one read for each run of adjacent blocks; per message a
//       temporary file in NODE/gate created, written once (of the size
//       listed for it, one a line in the file SIZES) and closed; the
//       batch's lines of the record of work in flight written with one
//       call; per message the rename (never replacing) to 1.msg, 2.msg,
//       ..., its header record marked sent with one positioned write and
//       its line in the log; the record emptied.
//   floor toss NODE SYNC
//       for each *.msg of NODE/gate: opened without following a link, its
//       kind and size looked at, a read lease taken and given up (no writer
//       has it open), read whole, looked at again (unchanged while read)
//       and closed; for one from "uucp" (others are left alone), its line
//       in the record of work in flight (the first of a batch after a line
//       with the lengths of the base files before it), its text cut into blocks and
//       appended with the header, index and recipient index records, the
//       counters rewritten with one positioned write, its line in the log.
//       A batch of 64 at a time, the originals are deleted and the record
//       emptied.
//
// With SYNC 1 the export syncs each file's data before its close, the
// record before the renames, the folder after them and MSGHDR.BBS after the
// marks; the toss syncs the record's opening line of a batch before its
// first add, the five base files and the record before the deletes and the
// folder after them. That is the order in which nothing is
// let go of before its copy is on the disk; the program syncs a few things
// more (the folder before its record, the record once emptied) that the
// floor leaves out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr std::size_t batchSize = 64;
constexpr std::size_t headerSize = 190;
constexpr std::size_t pieceSize = 1 << 20;
constexpr std::size_t hdrRecordSize = 187;
constexpr std::size_t blockSize = 256;
constexpr std::size_t blockChars = 255;
constexpr std::size_t attrAt = 24;  // msgAttr in a header record
constexpr char waitingBit = 0x20;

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

void sync_or_die(int fd, const char* what) {
    if (fdatasync(fd) != 0) die(what);
}

// The record of work in flight (FLOOR.JNL in the base folder): lines that
// say what is in flight, added and then written in one call, emptied once
// done.
struct Journal {
    int fd = -1;
    off_t length = 0;
    std::string lines;  // added, not yet written
    explicit Journal(const std::string& ra) : fd(open_or_die(ra + "FLOOR.JNL", O_WRONLY | O_CREAT | O_TRUNC)) {}
    void add(const char* kind, std::initializer_list<std::size_t> numbers) {
        lines += kind;
        for (const std::size_t number : numbers) {
            char text[24];
            const int chars = std::snprintf(text, sizeof text, " %zu", number);
            lines.append(text, static_cast<std::size_t>(chars));
        }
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

int export_floor(int argc, char** argv) {
    if (argc != 5) return 1;
    const std::string node = std::string(argv[2]) + "/";
    const std::string gate = node + "gate/";
    const std::string ra = node + "ra/";
    const std::vector<std::size_t> sizes = read_sizes(argv[3]);
    const bool sync = std::atoi(argv[4]) != 0;
    const std::string data(sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()), 'A');

    const int hdr = open_or_die(ra + "MSGHDR.BBS", O_RDWR);
    const int txt = open_or_die(ra + "MSGTXT.BBS", O_RDONLY);
    const int dir = open_or_die(gate, O_RDONLY | O_DIRECTORY);
    const int log = open_or_die(node + "FLOOR.LOG", O_WRONLY | O_CREAT | O_APPEND);
    Journal journal(ra);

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
    std::size_t number = 1;
    for (std::size_t first = 0; first < waiting.size(); first += batchSize) {
        const std::vector<char*> batch(waiting.begin() + static_cast<long>(first),
                                       waiting.begin() + static_cast<long>(std::min(first + batchSize, waiting.size())));
        read_texts(txt, batch, texts);
        for (std::size_t slot = 0; slot < batch.size(); ++slot) {
            const std::string temp = gate + "floor.t" + std::to_string(slot);
            const int fd = open_or_die(temp, O_WRONLY | O_CREAT | O_EXCL);
            write_or_die(fd, data.data(), sizes[first + slot], "temporary file");
            if (sync) sync_or_die(fd, "temporary file");
            if (close(fd) != 0) die(temp);
            journal.add("export", {static_cast<std::size_t>(batch[slot] - headers.data()) / hdrRecordSize,
                                   sizes[first + slot]});
        }
        journal.write_lines();
        if (sync) sync_or_die(journal.fd, "FLOOR.JNL");
        for (std::size_t slot = 0; slot < batch.size(); ++slot) {
            const std::string temp = gate + "floor.t" + std::to_string(slot);
            const std::string path = gate + std::to_string(number++) + ".msg";
            if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) die(path);
        }
        if (sync && fsync(dir) != 0) die(gate);
        for (char* record : batch) {
            record[attrAt] = static_cast<char>(record[attrAt] & ~waitingBit);
            const auto at = static_cast<off_t>(record - headers.data());
            if (pwrite(hdr, record, hdrRecordSize, at) != static_cast<ssize_t>(hdrRecordSize)) die("MSGHDR.BBS");
            log_line(log, "UUCP", static_cast<std::size_t>(at) / hdrRecordSize);
        }
        if (sync) sync_or_die(hdr, "MSGHDR.BBS");
        journal.empty();
    }
    for (const int fd : {journal.fd, log, dir, txt, hdr}) close(fd);
    return 0;
}

bool is_stored_message(const char* name) {
    const std::size_t length = std::strlen(name);
    return length > 4 && strcasecmp(name + length - 4, ".msg") == 0;
}

// A stored message read whole, or false when it is no regular file, a
// writer has it open or it changed while read.
bool read_whole(const std::string& path, std::vector<char>& data) {
    const int fd = open_or_die(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    struct stat before {};
    struct stat after {};
    bool whole = fstat(fd, &before) == 0 && S_ISREG(before.st_mode) && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 &&
                 fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
    if (whole) {
        data.resize(static_cast<std::size_t>(before.st_size));
        whole = read(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fstat(fd, &after) == 0 &&
                after.st_size == before.st_size && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                after.st_mtim.tv_sec == before.st_mtim.tv_sec;
    }
    close(fd);
    return whole;
}

// The text of a stored message in text blocks: 255 characters a block.
void cut_into_blocks(const std::vector<char>& message, std::vector<char>& blocks) {
    const std::size_t text = message.size() > headerSize ? message.size() - headerSize : 0;
    blocks.assign((text + blockChars - 1) / blockChars * blockSize, '\0');
    for (std::size_t at = 0, block = 0; at < text; at += blockChars, block += blockSize) {
        const std::size_t chars = std::min(blockChars, text - at);
        blocks[block] = static_cast<char>(chars);
        std::memcpy(&blocks[block + 1], &message[headerSize + at], chars);
    }
}

int toss_floor(int argc, char** argv) {
    if (argc != 4) return 1;
    const std::string node = std::string(argv[2]) + "/";
    const std::string gate = node + "gate/";
    const std::string ra = node + "ra/";
    const bool sync = std::atoi(argv[3]) != 0;
    std::signal(SIGIO, SIG_IGN);  // a broken lease is no reason to stop

    std::vector<std::string> names;
    DIR* listing = opendir(gate.c_str());
    if (listing == nullptr) die(gate);
    while (const dirent* entry = readdir(listing))
        if (is_stored_message(entry->d_name)) names.emplace_back(entry->d_name);
    closedir(listing);

    const char* appended[] = {"MSGTXT.BBS", "MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS"};
    int files[5];
    for (int i = 0; i < 4; ++i) files[i] = open_or_die(ra + appended[i], O_WRONLY | O_APPEND);
    files[4] = open_or_die(ra + "MSGINFO.BBS", O_RDWR);
    std::size_t lengths[4];
    for (int f = 0; f < 4; ++f) {
        struct stat info {};
        if (fstat(files[f], &info) != 0) die(appended[f]);
        lengths[f] = static_cast<std::size_t>(info.st_size);
    }
    const int dir = open_or_die(gate, O_RDONLY | O_DIRECTORY);
    const int log = open_or_die(node + "FLOOR.LOG", O_WRONLY | O_CREAT | O_APPEND);
    Journal journal(ra);

    std::vector<char> message;
    std::vector<char> blocks;
    const char record[hdrRecordSize] = {};
    const char counters[406] = {};
    std::vector<std::string> batch;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = gate + names[i];
        if (read_whole(path, message) && message.size() >= 4 && strncasecmp(message.data(), "uucp", 4) == 0) {
            if (batch.empty()) {
                // The lengths of the base files before the batch: what a
                // batch that died is undone to.
                journal.add("toss-open", {lengths[0], lengths[1], lengths[2], lengths[3]});
                journal.write_lines();
                if (sync) sync_or_die(journal.fd, "FLOOR.JNL");
            }
            journal.add("toss", {i, message.size()});
            journal.write_lines();
            cut_into_blocks(message, blocks);
            write_or_die(files[0], blocks.data(), blocks.size(), "MSGTXT.BBS");
            write_or_die(files[1], record, hdrRecordSize, "MSGHDR.BBS");
            write_or_die(files[2], record, 3, "MSGIDX.BBS");
            write_or_die(files[3], record, 36, "MSGTOIDX.BBS");
            const std::size_t added[] = {blocks.size(), hdrRecordSize, 3, 36};
            for (int f = 0; f < 4; ++f) lengths[f] += added[f];
            if (pwrite(files[4], counters, sizeof counters, 0) != static_cast<ssize_t>(sizeof counters)) die("MSGINFO.BBS");
            log_line(log, "FidoNet", i);
            batch.push_back(path);
        }
        if (!batch.empty() && (batch.size() == batchSize || i + 1 == names.size())) {
            if (sync) {
                for (const int f : files) sync_or_die(f, "base file");
                sync_or_die(journal.fd, "FLOOR.JNL");
            }
            for (const std::string& tossed : batch)
                if (unlink(tossed.c_str()) != 0) die(tossed);
            if (sync && fsync(dir) != 0) die(gate);
            journal.empty();
            batch.clear();
        }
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
                     "       floor toss NODE SYNC\n");
    return result;
}
