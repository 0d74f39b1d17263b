// The floor of the transfer benchmarks: the least file work the same
// messages need, and the launcher that times a program and reads its peak
// memory. run_bench.py builds it and drives it.
//
//   floor run OUTFILE -- PROGRAM ARGS...
//       runs PROGRAM with standard output to OUTFILE and prints
//       "wall_s user_s sys_s maxrss_kb status". The launcher is small, so
//       the peak memory of the program is not lifted by that of its parent.
//   floor export FOLDER FIRST SIZES SYNC
//       one create, one write and one close per message: FIRST.msg, ... in
//       FOLDER, of the sizes listed one a line in the file SIZES. With SYNC 1,
//       each file is synced before it is closed, and the folder once per
//       batch of 64.
//   floor toss FOLDER BASE SYNC
//       for each *.msg of FOLDER: one open, read and close; its text blocks,
//       header, index and recipient index records appended to the base files
//       in BASE, the counters rewritten with one positioned write. The
//       messages of a batch of 64 are then deleted; with SYNC 1, after one
//       fdatasync of each base file.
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

int export_floor(int argc, char** argv) {
    if (argc != 6) return 1;
    const std::string folder = std::string(argv[2]) + "/";
    long number = std::atol(argv[3]);
    const bool sync = std::atoi(argv[5]) != 0;
    std::vector<std::size_t> sizes;
    std::size_t largest = 0;
    if (FILE* list = std::fopen(argv[4], "r")) {
        unsigned long size = 0;
        while (std::fscanf(list, "%lu", &size) == 1) {
            sizes.push_back(size);
            if (size > largest) largest = size;
        }
        std::fclose(list);
    } else {
        die(argv[4]);
    }
    const std::string data(largest, 'A');
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) die(folder);
    std::vector<int> batch;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string path = folder + std::to_string(number++) + ".msg";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) die(path);
        if (write(fd, data.data(), sizes[i]) != static_cast<ssize_t>(sizes[i])) die(path);
        if (!sync) {
            if (close(fd) != 0) die(path);
            continue;
        }
        batch.push_back(fd);
        if (batch.size() == batchSize || i + 1 == sizes.size()) {
            for (const int f : batch)
                if (fsync(f) != 0 || close(f) != 0) die("fsync");
            if (fsync(dir) != 0) die(folder);
            batch.clear();
        }
    }
    close(dir);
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

    std::vector<char> buffer(pieceSize);
    const std::vector<char> blocks(pieceSize / 256 * 256, '\0');
    const char record[187] = {};
    const char info[406] = {};
    std::size_t batchStart = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = folder + names[i];
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) die(path);
        std::size_t total = 0;
        for (;;) {
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got < 0) die(path);
            total += static_cast<std::size_t>(got);
            if (static_cast<std::size_t>(got) < buffer.size()) break;  // a short read: the end of the file
        }
        close(fd);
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
        if (i + 1 - batchStart == batchSize || i + 1 == names.size()) {
            if (sync)
                for (const int f : files)
                    if (fdatasync(f) != 0) die("fdatasync");
            for (; batchStart <= i; ++batchStart)
                if (unlink((folder + names[batchStart]).c_str()) != 0) die(folder + names[batchStart]);
        }
    }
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
                     "       floor export FOLDER FIRST SIZES SYNC\n"
                     "       floor toss FOLDER BASE SYNC\n");
    return result;
}
