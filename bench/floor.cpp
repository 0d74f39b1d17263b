// The floor of the transfer benchmarks: the least file work the same
// messages need, and the launcher that times a program and reads its peak
// memory. run_bench.py builds it and drives it.
//
//   floor run OUTFILE -- PROGRAM ARGS...
//       runs PROGRAM with standard output to OUTFILE and prints
//       "wall_s user_s sys_s maxrss_kb status". The launcher is small, so
//       the peak memory of the program is not lifted by that of its parent.
//   floor export FOLDER BASE FIRST SIZES SYNC
//       the waiting records of the base in BASE found by one read of
//       MSGHDR.BBS in pieces; for each, one read of its text blocks, and one
//       create, write and close of a temporary file in FOLDER, of the size
//       listed for it (one a line in the file SIZES), and one small write to
//       a record of work in flight of the floor's own; then, a batch of 64
//       at a time, each renamed (never replacing) to FIRST.msg, ... and its
//       header record marked sent with one positioned write. With SYNC 1,
//       each file's data is synced before it is closed; once per batch the
//       record of work in flight before the renames, the folder after them
//       (before the records are marked), and MSGHDR.BBS after the marks.
//   floor toss FOLDER BASE SYNC
//       for each *.msg of FOLDER: one open, read and close; for one from
//       "uucp" (the others are left alone), one small write to a record of
//       work in flight, its text blocks, header, index and recipient index
//       records appended to the base files in BASE, the counters rewritten
//       with one positioned write. The messages of a batch of 64 are then
//       deleted; with SYNC 1, after one fdatasync of each base file and of
//       the record of work in flight, and with one fsync of FOLDER after
//       the deletes.
//
// Both floors keep a record of work in flight (FLOOR.JNL in BASE) with one
// small write per message and, with SYNC 1, one sync per batch: the least a
// run needs so that the next one can tell what a run that died had done, as
// the program's own record does. The program makes more calls on it than
// that (it empties it per batch, and the toss notes the start and the end
// of a batch); the floor does not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A record of work in flight: one small positioned write per message, one
// sync per batch.
struct Journal {
    int fd = -1;
    off_t length = 0;
    void open_in(const std::string& base) {
        fd = open((base + "FLOOR.JNL").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) die(base + "FLOOR.JNL");
    }
    void note(std::size_t item) {
        char line[64];
        const int size = std::snprintf(line, sizeof line, "%08zx message %zu in flight\n", item, item);
        if (pwrite(fd, line, static_cast<std::size_t>(size), length) != size) die("FLOOR.JNL");
        length += size;
    }
    void sync() {
        if (fdatasync(fd) != 0) die("FLOOR.JNL");
    }
};

std::vector<std::size_t> read_sizes(const char* path) {
    std::vector<std::size_t> sizes;
    FILE* list = std::fopen(path, "r");
    if (list == nullptr) die(path);
    unsigned long size = 0;
    while (std::fscanf(list, "%lu", &size) == 1) sizes.push_back(size);
    std::fclose(list);
    return sizes;
}

int export_floor(int argc, char** argv) {
    if (argc != 7) return 1;
    const std::string folder = std::string(argv[2]) + "/";
    const std::string base = std::string(argv[3]) + "/";
    long number = std::atol(argv[4]);
    const std::vector<std::size_t> sizes = read_sizes(argv[5]);
    const bool sync = std::atoi(argv[6]) != 0;
    std::size_t largest = 0;
    for (const std::size_t size : sizes)
        if (size > largest) largest = size;
    const std::string data(largest, 'A');

    const int hdr = open((base + "MSGHDR.BBS").c_str(), O_RDWR);
    const int txt = open((base + "MSGTXT.BBS").c_str(), O_RDONLY);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (hdr < 0 || txt < 0 || dir < 0) die(base);
    Journal journal;
    journal.open_in(base);

    // The headers, read in pieces of whole records.
    std::vector<char> headers;
    std::vector<char> piece(pieceSize / hdrRecordSize * hdrRecordSize);
    for (;;) {
        const ssize_t got = read(hdr, piece.data(), piece.size());
        if (got < 0) die("MSGHDR.BBS");
        headers.insert(headers.end(), piece.data(), piece.data() + got);
        if (got == 0) break;
    }

    struct Written {
        std::string temp;
        std::size_t record;
    };
    std::vector<Written> batch;
    std::vector<char> text;
    std::size_t made = 0;
    const std::size_t records = headers.size() / hdrRecordSize;
    for (std::size_t r = 0; r < records; ++r) {
        char* header = headers.data() + r * hdrRecordSize;
        if ((header[attrAt] & waitingBit) == 0) continue;
        if (made == sizes.size()) die("more waiting records than sizes");
        const auto start = static_cast<unsigned char>(header[8]) | static_cast<unsigned char>(header[9]) << 8;
        const auto blocks = static_cast<unsigned char>(header[10]) | static_cast<unsigned char>(header[11]) << 8;
        text.resize(static_cast<std::size_t>(blocks) * blockSize);
        if (pread(txt, text.data(), text.size(), static_cast<off_t>(static_cast<std::size_t>(start) * blockSize)) !=
            static_cast<ssize_t>(text.size()))
            die("MSGTXT.BBS");

        const std::string temp = folder + "floor.t" + std::to_string(batch.size());
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) die(temp);
        if (write(fd, data.data(), sizes[made]) != static_cast<ssize_t>(sizes[made])) die(temp);
        if ((sync && fdatasync(fd) != 0) || close(fd) != 0) die(temp);
        journal.note(r);
        batch.push_back({temp, r});
        ++made;

        if (batch.size() == batchSize || made == sizes.size()) {
            if (sync) journal.sync();
            for (const Written& w : batch) {
                const std::string path = folder + std::to_string(number++) + ".msg";
                if (renameat2(AT_FDCWD, w.temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) die(path);
            }
            if (sync && fsync(dir) != 0) die(folder);
            for (const Written& w : batch) {
                char* marked = headers.data() + w.record * hdrRecordSize;
                marked[attrAt] = static_cast<char>(marked[attrAt] & ~waitingBit);
                if (pwrite(hdr, marked, hdrRecordSize, static_cast<off_t>(w.record * hdrRecordSize)) !=
                    static_cast<ssize_t>(hdrRecordSize))
                    die("MSGHDR.BBS");
            }
            if (sync && fdatasync(hdr) != 0) die("MSGHDR.BBS");
            batch.clear();
        }
    }
    if (made != sizes.size()) die("fewer waiting records than sizes");
    close(journal.fd);
    close(dir);
    close(txt);
    close(hdr);
    return 0;
}

bool is_stored_message(const char* name) {
    const std::size_t length = std::strlen(name);
    return length > 4 && strcasecmp(name + length - 4, ".msg") == 0;
}

int toss_floor(int argc, char** argv) {
    if (argc != 5) return 1;
    const std::string folder = std::string(argv[2]) + "/";
    const std::string base = std::string(argv[3]) + "/";
    const bool sync = std::atoi(argv[4]) != 0;

    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) die(folder);
    while (const dirent* entry = readdir(dir))
        if (is_stored_message(entry->d_name)) names.emplace_back(entry->d_name);
    closedir(dir);

    const char* appended[] = {"MSGTXT.BBS", "MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS"};
    int files[5];
    for (int i = 0; i < 4; ++i) {
        files[i] = open((base + appended[i]).c_str(), O_WRONLY | O_APPEND);
        if (files[i] < 0) die(base + appended[i]);
    }
    files[4] = open((base + "MSGINFO.BBS").c_str(), O_RDWR);
    if (files[4] < 0) die(base + "MSGINFO.BBS");
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd < 0) die(folder);
    Journal journal;
    journal.open_in(base);

    std::vector<char> buffer(pieceSize);
    const std::vector<char> blocks(pieceSize / 256 * 256, '\0');
    const char record[187] = {};
    const char info[406] = {};
    std::vector<std::string> batch;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = folder + names[i];
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) die(path);
        std::size_t total = 0;
        bool fromGateway = false;
        for (;;) {
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got < 0) die(path);
            if (total == 0) fromGateway = got >= 4 && strncasecmp(buffer.data(), "uucp", 4) == 0;
            total += static_cast<std::size_t>(got);
            if (static_cast<std::size_t>(got) < buffer.size()) break;  // a short read: the end of the file
        }
        close(fd);
        if (fromGateway) {
            journal.note(i);
            const std::size_t text = total > headerSize ? total - headerSize : 0;
            std::size_t textBytes = (text + 254) / 255 * 256;
            while (textBytes > 0) {
                const std::size_t piece = textBytes < blocks.size() ? textBytes : blocks.size();
                if (write(files[0], blocks.data(), piece) != static_cast<ssize_t>(piece)) die("MSGTXT.BBS");
                textBytes -= piece;
            }
            if (write(files[1], record, 187) != 187 || write(files[2], record, 3) != 3 ||
                write(files[3], record, 36) != 36 || pwrite(files[4], info, 406, 0) != 406)
                die("base");
            batch.push_back(path);
        }
        if (!batch.empty() && (batch.size() == batchSize || i + 1 == names.size())) {
            if (sync) {
                for (const int f : files)
                    if (fdatasync(f) != 0) die("fdatasync");
                journal.sync();
            }
            for (const std::string& tossed : batch)
                if (unlink(tossed.c_str()) != 0) die(tossed);
            if (sync && fsync(dirFd) != 0) die(folder);
            batch.clear();
        }
    }
    close(journal.fd);
    close(dirFd);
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
                     "       floor export FOLDER BASE FIRST SIZES SYNC\n"
                     "       floor toss FOLDER BASE SYNC\n");
    return result;
}
