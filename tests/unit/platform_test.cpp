// The host layer on real temporary folders: DOS text mode, bounded line
// reads, the directory search and the letter case of existing names.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif
#include "platform/platform.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// What this process asks of the system's reads and writes while a piece of
// code runs. On Linux the kernel counts every read and write call and the
// bytes it moved (/proc/self/io). On Windows the calls of ReadFile and
// WriteFile that the program's own code makes are seen through the import
// table of the test program, which that code is linked into: a read of the
// C library's buffering is made by the C library's own module and so is
// not seen at all, which a check for exactly one call catches as well.
struct Transfer {
    std::uint64_t size = 0;
    std::int64_t offset = -1;  // where a positioned transfer asked for; -1: not positioned or not known
};
struct Transfers {
    std::vector<Transfer> reads, writes;
};

#ifdef _WIN32
Transfers* counting = nullptr;
decltype(&ReadFile) systemReadFile = nullptr;
decltype(&WriteFile) systemWriteFile = nullptr;

std::int64_t offset_of(const OVERLAPPED* at) {
    return at == nullptr ? -1 : static_cast<std::int64_t>(std::uint64_t{at->OffsetHigh} << 32 | at->Offset);
}

BOOL WINAPI counted_read(HANDLE file, LPVOID into, DWORD size, LPDWORD got, LPOVERLAPPED at) {
    if (counting != nullptr) counting->reads.push_back({size, offset_of(at)});
    return systemReadFile(file, into, size, got, at);
}

BOOL WINAPI counted_write(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD put, LPOVERLAPPED at) {
    if (counting != nullptr) counting->writes.push_back({size, offset_of(at)});
    return systemWriteFile(file, bytes, size, put, at);
}

// Puts replacement into the test program's import slot of function; returns
// what the slot held, nullptr when the function is not imported by name.
void* swap_import(const char* function, void* replacement) {
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* module = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         imports.VirtualAddress != 0 && module->Name != 0; ++module) {
        if (module->OriginalFirstThunk == 0) continue;  // no names left to find the slot by
        auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
            DWORD protection = 0;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection);
            void* held = reinterpret_cast<void*>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            return held;
        }
    }
    return nullptr;
}

// The transfers of work(); false when they can't be seen.
template <typename Work>
bool transfers_of(Work work, Transfers& seen) {
    systemReadFile =
        reinterpret_cast<decltype(&ReadFile)>(swap_import("ReadFile", reinterpret_cast<void*>(&counted_read)));
    systemWriteFile =
        reinterpret_cast<decltype(&WriteFile)>(swap_import("WriteFile", reinterpret_cast<void*>(&counted_write)));
    if (systemReadFile == nullptr || systemWriteFile == nullptr) return false;
    counting = &seen;
    work();
    counting = nullptr;
    swap_import("ReadFile", reinterpret_cast<void*>(systemReadFile));
    swap_import("WriteFile", reinterpret_cast<void*>(systemWriteFile));
    return true;
}
#else
struct IoCounts {
    std::uint64_t readBytes = 0, readCalls = 0, writeBytes = 0, writeCalls = 0;
    std::uint64_t ownRead = 0;  // the bytes of the read that took these counts, counted from the next one on
};

bool io_counts(IoCounts& counts) {
    const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const auto field = [&](const char* name, std::uint64_t& value) {
        const char* at = std::strstr(text, name);
        if (at == nullptr) return false;
        value = std::strtoull(at + std::strlen(name), nullptr, 10);
        return true;
    };
    counts.ownRead = static_cast<std::uint64_t>(n);
    return field("rchar:", counts.readBytes) && field("syscr:", counts.readCalls) &&
           field("wchar:", counts.writeBytes) && field("syscw:", counts.writeCalls);
}

// The kernel tells totals only: the calls are given as that many transfers
// of an equal share of the bytes, which is exact for the one call expected.
void add_transfers(std::vector<Transfer>& into, std::uint64_t calls, std::uint64_t bytes) {
    for (std::uint64_t i = 0; i < calls; ++i) into.push_back({calls == 1 ? bytes : bytes / calls, -1});
}

template <typename Work>
bool transfers_of(Work work, Transfers& seen) {
    IoCounts before, after;
    if (!io_counts(before)) return false;
    work();
    if (!io_counts(after)) return false;
    // The first look's own read is counted in the second.
    add_transfers(seen.reads, after.readCalls - before.readCalls - 1,
                  after.readBytes - before.readBytes - before.ownRead);
    add_transfers(seen.writes, after.writeCalls - before.writeCalls, after.writeBytes - before.writeBytes);
    return true;
}
#endif

bool operator==(const Transfer& a, const Transfer& b) { return a.size == b.size && a.offset == b.offset; }

std::ostream& operator<<(std::ostream& out, const Transfer& t) {
    return out << t.size << " bytes at " << t.offset;
}


class PlatformTest : public testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvorn-unit-") + "/";
    }
    void TearDown() override {
        platform::close_all_files();
        std::filesystem::remove_all(dir);
    }

    std::string path(const std::string& name) const { return dir + name; }

    void write_raw(const std::string& name, const std::string& bytes) const {
        std::ofstream out(path(name), std::ios::binary);
        out << bytes;
    }

    std::string read_raw(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Every read_line result until the first that reports the end.
    std::vector<std::string> lines_of(const std::string& name, std::size_t maxChars) const {
        platform::File* file = platform::open_file(path(name), "rt");
        EXPECT_NE(file, nullptr) << name;
        std::vector<std::string> lines;
        if (file == nullptr) return lines;
        std::string line;
        while (platform::read_line(file, line, maxChars)) lines.push_back(line);
        platform::close_file(file);
        return lines;
    }

    std::vector<std::string> names_found(const std::string& pattern) const {
        std::vector<std::string> names;
        for (const platform::DirEntry& e : platform::find_files(dir, pattern).found) names.push_back(e.name);
        return names;
    }

    std::string dir;
};

using Lines = std::vector<std::string>;

// The byte of file at offset; -1 past its end or on a read error.
int byte_at(platform::File* file, std::int64_t offset) {
    std::uint8_t byte = 0;
    return platform::read_at(file, offset, std::span(&byte, 1)) == 1 ? byte : -1;
}

TEST_F(PlatformTest, TextReadingDropsEveryCrAndEndsAtCtrlZ) {
    write_raw("a.txt", "one\r\ntw\ro\r\r\n\r\nlast\x1a" "after\n");
    EXPECT_EQ(lines_of("a.txt", 199), (Lines{"one\n", "two\n", "\n"}));
    // The characters before the Ctrl-Z are read, and nothing after it.
    EXPECT_EQ(lines_of("a.txt", 4), (Lines{"one\n", "two\n", "\n", "last"}));

    platform::File* file = platform::open_file(path("a.txt"), "rt");
    ASSERT_NE(file, nullptr);
    platform::close_file(file);
    EXPECT_EQ(file, nullptr);
}

TEST_F(PlatformTest, TextWritingTurnsLfIntoCrLf) {
    platform::File* file = platform::open_file(path("w.txt"), "wt");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(platform::write_text(file, "one\ntwo\n\nx\ry\r\n"));
    platform::close_file(file);
    EXPECT_EQ(read_raw("w.txt"), "one\r\ntwo\r\n\r\nx\ry\r\r\n");

    write_raw("log.txt", "old\r\n");
    file = platform::open_file(path("log.txt"), "a+t");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(platform::write_text(file, "new\n"));
    platform::close_file(file);
    EXPECT_EQ(read_raw("log.txt"), "old\r\nnew\r\n");
}

TEST_F(PlatformTest, BinaryModesTransferBytesAsTheyAre) {
    const std::string bytes("a\r\n\x1a\0b\n", 7);
    platform::File* file = platform::open_file(path("b.bin"), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(platform::write_bytes(file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 7)));
    platform::close_file(file);
    EXPECT_EQ(read_raw("b.bin"), bytes);

    file = platform::open_file(path("b.bin"), "r+b");
    ASSERT_NE(file, nullptr);
    std::array<std::uint8_t, 8> back{};
    EXPECT_EQ(platform::read_at(file, 0, back), 7u);
    EXPECT_EQ(std::string(back.begin(), back.begin() + 7), bytes);
    EXPECT_FALSE(platform::read_failed(file));
    // Lines are read from text files only.
    std::string line;
    EXPECT_FALSE(platform::read_line(file, line, 199));
    EXPECT_TRUE(platform::read_failed(file));
    platform::close_file(file);
}

TEST_F(PlatformTest, ReadLineTakesAtMostMaxCharsAndTheRestComesNext) {
    write_raw("l.txt", "0123456789\nabc\n\n");
    EXPECT_EQ(lines_of("l.txt", 4), (Lines{"0123", "4567", "89\n", "abc\n", "\n"}));
    EXPECT_EQ(lines_of("l.txt", 3), (Lines{"012", "345", "678", "9\n", "abc", "\n", "\n"}));
}

TEST_F(PlatformTest, ReadThatReachesTheEndIsNotUsed) {
    struct Case { std::string bytes; Lines lines; };
    const Case cases[] = {
        {"", {}},
        {"x\nlast", {"x\n"}},           // a last line without LF is lost
        {"x\nlast\x1a\n", {"x\n"}},     // so is one that Ctrl-Z ends
        {"x\n\x1a", {"x\n"}},
        {std::string(198, 'a'), {}},    // stops short of the count: the end
        {std::string(199, 'a'), {std::string(199, 'a')}},  // stopped on the count
        {std::string(199, 'a') + "\n", {std::string(199, 'a'), "\n"}},
        {std::string(200, 'a'), {std::string(199, 'a')}},
        {std::string(199, 'a') + "\r", {std::string(199, 'a')}},  // the CR is no character
    };
    for (const Case& c : cases) {
        write_raw("e.txt", c.bytes);
        EXPECT_EQ(lines_of("e.txt", 199), c.lines) << "size " << c.bytes.size();
    }
}

TEST_F(PlatformTest, DirectoryOpenedAsTextReadsAsTheEnd) {
    std::filesystem::create_directory(path("7.MSG"));
    platform::File* file = platform::open_file(path("7.MSG"), "rt");
    if (file == nullptr) return;  // refused at the open: just as good
    std::string line;
    EXPECT_FALSE(platform::read_line(file, line, 199));
    EXPECT_FALSE(platform::read_line(file, line, 199));
    platform::close_file(file);
}

TEST_F(PlatformTest, FindFilesMatchesTheWholeNameIgnoringCase) {
    for (const char* name : {"7.msg", "8.MSG", "9.Msg", ".5.MSG", "x.msgx", "xmsg", "1.msg.bak", "12.MS", "a.b.msg",
                             "note.txt"})
        write_raw(name, "x");
    EXPECT_EQ(names_found("*.MSG"), (Lines{".5.MSG", "7.msg", "8.MSG", "9.Msg", "a.b.msg"}));
    EXPECT_EQ(names_found("?.msg"), (Lines{"7.msg", "8.MSG", "9.Msg"}));
    EXPECT_EQ(names_found("*"), (Lines{".5.MSG", "1.msg.bak", "12.MS", "7.msg", "8.MSG", "9.Msg", "a.b.msg",
                                       "note.txt", "x.msgx", "xmsg"}));
    EXPECT_EQ(names_found("*.txt"), (Lines{"note.txt"}));
    EXPECT_TRUE(platform::find_files(dir + "missing/", "*.MSG").found.empty());
}

TEST_F(PlatformTest, FindFilesReturnsFilesAndDirectoriesOnly) {
    std::filesystem::create_directory(path("3.MSG"));
    write_raw("4.MSG", std::string(190, 'h'));
    write_raw("5.MSG", "");
    write_raw("other.txt", "");
    write_raw(".9.MSG", "");  // hidden
#ifdef _WIN32
    // Links and pipes in a folder are a POSIX matter; Windows hides or
    // refuses them. The hidden attribute is the Windows form of a hidden file.
    ASSERT_TRUE(SetFileAttributesA(path("5.MSG").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    const std::vector<std::string> files{".9.MSG", "3.MSG", "4.MSG", "5.MSG"};
    const std::vector<std::string> every{".9.MSG", "3.MSG", "4.MSG", "5.MSG", "other.txt"};
    const std::vector<std::string> otherKinds{};
#else
    std::filesystem::create_symlink(path("4.MSG"), path("6.MSG"));   // followed, as a search does
    std::filesystem::create_symlink(path("none"), path("7.MSG"));    // dangling: no file
    ASSERT_EQ(mkfifo(path("8.MSG").c_str(), 0600), 0);              // neither file nor folder
    const std::vector<std::string> files{".9.MSG", "3.MSG", "4.MSG", "5.MSG", "6.MSG"};
    const std::vector<std::string> every{".9.MSG", "3.MSG", "4.MSG", "5.MSG", "6.MSG", "7.MSG", "8.MSG", "other.txt"};
    const std::vector<std::string> otherKinds{"7.MSG", "8.MSG"};
#endif
    const platform::Listing listing = platform::find_files(dir, "*.MSG");
    EXPECT_TRUE(listing.whole);
    std::vector<std::string> names;
    for (const platform::DirEntry& e : listing.found) {
        names.push_back(e.name);
        EXPECT_TRUE(e.fileOrFolder) << e.name;
    }
    EXPECT_EQ(names, files);
    // The matching names of other kinds, told apart.
    names.clear();
    for (const platform::DirEntry& e : listing.others) {
        names.push_back(e.name);
        EXPECT_FALSE(e.fileOrFolder) << e.name;
    }
    EXPECT_EQ(names, otherKinds);
    // The same listing gives every name, sorted.
    EXPECT_EQ(listing.names, every);
}

TEST_F(PlatformTest, OpeningAnExistingFileIgnoresTheCaseOfItsLastName) {
    write_raw("MSGINFO.BBS", "info");
    platform::File* file = platform::open_file(path("msginfo.bbs"), "r+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(byte_at(file, 0), 'i');
    platform::close_file(file);

    // Writing modes use the existing spelling too, rather than making a twin.
    file = platform::open_file(path("MsgInfo.Bbs"), "wb");
    ASSERT_NE(file, nullptr);
    platform::close_file(file);
    write_raw("talvorn.log", "old\r\n");
    file = platform::open_file(path("TALVORN.LOG"), "a+t");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(platform::write_text(file, "new\n"));
    platform::close_file(file);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Lines{"MSGINFO.BBS", "talvorn.log"}));
    EXPECT_EQ(read_raw("MSGINFO.BBS"), "");
    EXPECT_EQ(read_raw("talvorn.log"), "old\r\nnew\r\n");
}

TEST_F(PlatformTest, ExactNameWinsAndOnlyTheLastComponentIsAdapted) {
    if (!case_sensitive_host()) GTEST_SKIP() << "two names differing in case only cannot both exist";
    write_raw("talvorn.cfg", "lower\n");
    write_raw("TALVORN.CFG", "upper\n");
    EXPECT_EQ(lines_of("TALVORN.CFG", 199), (Lines{"upper\n"}));
    EXPECT_EQ(lines_of("talvorn.cfg", 199), (Lines{"lower\n"}));

    std::filesystem::create_directory(path("Ra"));
    write_raw("Ra/MSGHDR.BBS", "x");
    EXPECT_EQ(platform::open_file(path("ra/MSGHDR.BBS"), "r+b"), nullptr);
    EXPECT_EQ(platform::open_file(path("nothing.bbs"), "rt"), nullptr);
}

TEST_F(PlatformTest, NewOnlyModeRefusesAnExistingName) {
    write_raw("18.msg", "keep");
    EXPECT_EQ(platform::open_file(path("18.msg"), "wxb"), nullptr);
    EXPECT_EQ(read_raw("18.msg"), "keep");
    platform::File* file = platform::open_file(path("19.msg"), "wxb");
    ASSERT_NE(file, nullptr);
    platform::close_file(file);
    EXPECT_TRUE(std::filesystem::exists(path("19.msg")));
}

// What stands where the program keeps a file of its own is removed as a
// name; a folder with something in it stays, and the open says so.
TEST_F(PlatformTest, OwnFileTakesThePlaceOfWhatStandsInItsWay) {
    std::filesystem::create_directory(path("TALVORN.JNL"));
    EXPECT_EQ(platform::open_own_file(path("TALVORN.JNL"), "r+b"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path("TALVORN.JNL")));

    std::filesystem::create_directory(path("MBUNLOCK.NOW"));
    platform::File* file = platform::open_own_file(path("MBUNLOCK.NOW"), "wxb");
    ASSERT_NE(file, nullptr);
    platform::close_file(file);
    EXPECT_TRUE(std::filesystem::is_regular_file(path("MBUNLOCK.NOW")));

    std::filesystem::create_directory(path("full"));
    write_raw("full/inside", "");
    EXPECT_EQ(platform::open_own_file(path("full"), "wxb"), nullptr);
    EXPECT_EQ(platform::last_error_text(), "not a file of this program's, and it could not be removed: remove it");
    EXPECT_TRUE(std::filesystem::exists(path("full/inside")));

    // A file of its own is used as it is, and never made anew over.
    write_raw("kept.jnl", "record");
    file = platform::open_own_file(path("kept.jnl"), "r+b");
    ASSERT_NE(file, nullptr);
    platform::close_file(file);
    EXPECT_EQ(platform::open_own_file(path("kept.jnl"), "wxb"), nullptr);
    EXPECT_EQ(read_raw("kept.jnl"), "record");

    EXPECT_TRUE(platform::remove_listed_name(path("kept.jnl")));
    std::filesystem::create_directory(path("empty"));
    EXPECT_TRUE(platform::remove_listed_name(path("empty")));
    EXPECT_FALSE(platform::remove_listed_name(path("full")));
    EXPECT_FALSE(platform::remove_listed_name(path("gone")));
}

#ifndef _WIN32
// Links and pipes put in the node's folders by others: no open waits, and
// nothing is written, made or cut through a link but an own one to an
// existing file.
TEST_F(PlatformTest, NoOpenWaitsOnAPipeOrWritesThroughALinkOfAnothers) {
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0666), 0);
    for (const char* mode : {"rt", "r+b", "a+b", "a+t", "at", "wb"}) {
        EXPECT_EQ(platform::open_file(path("pipe"), mode), nullptr) << mode;
        EXPECT_EQ(platform::last_error_text(), "a named pipe, not a regular file") << mode;
    }
    EXPECT_EQ(platform::open_file("/dev/null", "at"), nullptr);
    EXPECT_EQ(platform::last_error_text(), "a device, not a regular file");

    write_raw("outside", "keep");
    ASSERT_EQ(symlink(path("outside").c_str(), path("mine").c_str()), 0);
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    // An own link is followed to the existing file; reading follows any.
    platform::File* file = platform::open_file(path("mine"), "a+b");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(platform::write_bytes(file, std::span(reinterpret_cast<const std::uint8_t*>("!"), 1)));
    platform::close_file(file);
    EXPECT_EQ(read_raw("outside"), "keep!");
    for (const char* mode : {"a+b", "at", "wb", "wxb"}) {
        EXPECT_EQ(platform::open_file(path("dangling"), mode), nullptr) << mode;
        EXPECT_FALSE(std::filesystem::exists(path("nowhere"))) << mode;
    }
    // The program's own files are never reached through a link: the link
    // goes, its file stays as it was.
    EXPECT_EQ(platform::open_own_file(path("mine"), "r+b"), nullptr);
    EXPECT_FALSE(std::filesystem::is_symlink(path("mine")));
    file = platform::open_own_file(path("dangling"), "wxb");
    ASSERT_NE(file, nullptr);
    platform::close_file(file);
    EXPECT_FALSE(std::filesystem::is_symlink(path("dangling")));
    EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
    EXPECT_EQ(read_raw("outside"), "keep!");
    // A second name of a file is no file of the program's own either.
    ASSERT_EQ(link(path("outside").c_str(), path("second").c_str()), 0);
    EXPECT_EQ(platform::open_own_file(path("second"), "r+b"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path("second")));
    EXPECT_EQ(read_raw("outside"), "keep!");

    if (geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
    ASSERT_EQ(symlink(path("outside").c_str(), path("theirs").c_str()), 0);
    ASSERT_EQ(lchown(path("theirs").c_str(), 65534, 65534), 0);
    for (const char* mode : {"r+b", "a+b", "a+t", "at", "wb"}) {
        EXPECT_EQ(platform::open_file(path("theirs"), mode), nullptr) << mode;
        EXPECT_EQ(platform::last_error_text(), "a symbolic link of another user: not followed") << mode;
    }
    file = platform::open_file(path("theirs"), "rt");
    EXPECT_NE(file, nullptr);
    platform::close_file(file);
    EXPECT_EQ(read_raw("outside"), "keep!");
}
#endif

TEST_F(PlatformTest, ExistingNameIgnoresCaseAndTellsTheStoredSpelling) {
    write_raw("18.MSG", "x");
    std::filesystem::create_directory(path("20.msg"));
    EXPECT_EQ(platform::existing_name(dir, "18.msg"), "18.MSG");
    EXPECT_EQ(platform::existing_name(dir, "18.MSG"), "18.MSG");
    EXPECT_EQ(platform::existing_name(dir, "20.MSG"), "20.msg");
    EXPECT_EQ(platform::existing_name(dir, "19.msg"), "");
    EXPECT_EQ(platform::existing_name(dir, "18.ms"), "");
}

TEST_F(PlatformTest, RenameNeverReplaces) {
    write_raw("talvorn.tmp", "new");
    write_raw("18.msg", "old");
    EXPECT_EQ(platform::rename_no_replace(path("talvorn.tmp"), path("18.msg")), platform::RenameResult::nameTaken);
    EXPECT_EQ(read_raw("talvorn.tmp"), "new");
    EXPECT_EQ(read_raw("18.msg"), "old");

    EXPECT_EQ(platform::rename_no_replace(path("talvorn.tmp"), path("19.msg")), platform::RenameResult::done);
    EXPECT_FALSE(std::filesystem::exists(path("talvorn.tmp")));
    EXPECT_EQ(read_raw("19.msg"), "new");

    EXPECT_EQ(platform::rename_no_replace(path("gone.tmp"), path("20.msg")), platform::RenameResult::failed);
    EXPECT_FALSE(std::filesystem::exists(path("20.msg")));
}

TEST_F(PlatformTest, RemoveFile) {
    write_raw("7.MSG", "x");
    EXPECT_TRUE(platform::remove_file(path("7.MSG")));
    EXPECT_FALSE(std::filesystem::exists(path("7.MSG")));
    EXPECT_FALSE(platform::remove_file(path("7.MSG")));
}

TEST_F(PlatformTest, CloseAllFilesWritesOutWhatIsBuffered) {
    platform::File* a = platform::open_file(path("a.bin"), "wb");
    platform::File* b = platform::open_file(path("b.txt"), "wt");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_TRUE(platform::write_bytes(a, bytes));
    EXPECT_TRUE(platform::write_text(b, "entry\n"));
    platform::close_all_files();
    EXPECT_EQ(read_raw("a.bin"), "\x01\x02\x03");
    EXPECT_EQ(read_raw("b.txt"), "entry\r\n");
}

TEST(Separators, BothSpellingsBecomeTheHostSeparator) {
    // POSIX reads a backslash as a separator; Windows takes a slash as well.
    const std::string gate = case_sensitive_host() ? "C:/GATE/" : "C:\\GATE\\";
    const std::string spool = case_sensitive_host() ? "/var/spool/gate" : "\\var\\spool\\gate";
    EXPECT_EQ(platform::host_separators("C:\\GATE\\"), gate);
    EXPECT_EQ(platform::host_separators("/var/spool/gate"), spool);
    EXPECT_EQ(platform::host_separators("C:\\GATE/"), gate);
    EXPECT_EQ(std::string(1, platform::separator), gate.substr(gate.size() - 1));
    EXPECT_TRUE(platform::ends_in_separator(gate));
    EXPECT_FALSE(platform::ends_in_separator(gate.substr(0, gate.size() - 1)));
    EXPECT_FALSE(platform::ends_in_separator(""));
}

// Two locks of this process conflict as two programs' locks would, since
// each is held on a handle of its own; the handle stays open, so closing
// another one of the same file keeps the lock.
TEST_F(PlatformTest, LockByteTakesOneByteOnceAndKeepsIt) {
    // The locks' handles stay open until the process ends, and Windows
    // removes no folder holding an open file: the locked file lies beside
    // the test's folder, and its removal at the end is done there only when
    // the process ends.
    const std::string stem = dir.substr(0, dir.size() - 1);
    const std::string locked = stem + ".BBS";
    std::ofstream(locked, std::ios::binary) << std::string(406, '\0');
    EXPECT_EQ(platform::lock_byte(locked, 407), platform::LockResult::taken);
    EXPECT_EQ(platform::lock_byte(locked, 407), platform::LockResult::busy);
    EXPECT_EQ(platform::lock_byte(stem + ".bbs", 407), platform::LockResult::busy);  // any case
    platform::File* other = platform::open_file(locked, "r+b");
    ASSERT_NE(other, nullptr);
    platform::close_file(other);
    EXPECT_EQ(platform::lock_byte(locked, 407), platform::LockResult::busy);
    EXPECT_EQ(platform::lock_byte(locked, 406), platform::LockResult::taken);
    {
        std::ifstream in(locked, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(406, '\0'));  // nothing written
    }
    EXPECT_TRUE(std::filesystem::remove(locked));

    EXPECT_EQ(platform::lock_byte(path("missing.bbs"), 407), platform::LockResult::failed);
    std::filesystem::create_directory(path("folder.bbs"));
    EXPECT_EQ(platform::lock_byte(path("folder.bbs"), 407), platform::LockResult::failed);
    EXPECT_FALSE(std::filesystem::exists(path("missing.bbs")));
}

// The counters record of MSGINFO.BBS is read and written with one
// positioned transfer of its 406 bytes and nothing past them. The lock the
// board's programs share is on byte 407; where locks are enforced
// (Windows), a transfer over a locked byte fails even through this
// process's own handle, and a buffered read asks the system for 4 KiB from
// the start. The position of writes in order is neither used nor moved.
TEST_F(PlatformTest, ReadAtAndWriteAtTransferOnlyTheRangeAsked) {
    // The lock's handle stays open until the process ends: the file lies
    // beside the test's folder (see LockByteTakesOneByteOnceAndKeepsIt).
    const std::string locked = dir.substr(0, dir.size() - 1) + "-info.BBS";
    std::string bytes(8192, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(locked, std::ios::binary) << bytes;
    ASSERT_EQ(platform::lock_byte(locked, 407), platform::LockResult::taken);
    platform::File* file = platform::open_file(locked, "r+b");
    ASSERT_NE(file, nullptr);
    const auto bytes_of = [](const char* text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    };
    ASSERT_TRUE(platform::write_bytes(file, bytes_of("Z")));  // in order: the position moves to 1
    bytes[0] = 'Z';

    std::array<std::uint8_t, 406> record{};
    std::size_t got = 0;
    Transfers reading;
    ASSERT_TRUE(transfers_of([&] { got = platform::read_at(file, 0, record); }, reading))
        << "the system's transfers can't be seen here";
    EXPECT_EQ(got, record.size());
    EXPECT_EQ(std::string(record.begin(), record.end()), bytes.substr(0, 406));
    EXPECT_FALSE(platform::read_failed(file));

    for (std::uint8_t& b : record) b = static_cast<std::uint8_t>(b ^ 0xFF);
    bool written = false;
    Transfers writing;
    ASSERT_TRUE(transfers_of([&] { written = platform::write_at(file, 0, record); }, writing));
    EXPECT_TRUE(written);

#ifdef _WIN32
    const Transfer positioned{406, 0};
#else
    const Transfer positioned{406, -1};  // the kernel's counts tell no offset
#endif
    EXPECT_EQ(reading.reads, std::vector<Transfer>{positioned});
    EXPECT_EQ(reading.writes, std::vector<Transfer>{});
    EXPECT_EQ(writing.reads, std::vector<Transfer>{});
    EXPECT_EQ(writing.writes, std::vector<Transfer>{positioned});

    ASSERT_TRUE(platform::write_bytes(file, bytes_of("Y")));  // at 1, where the order left it
    platform::close_file(file);
    std::string after;
    {
        std::ifstream in(locked, std::ios::binary);
        after.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string expected = bytes;
    for (std::size_t i = 0; i < 406; ++i) expected[i] = static_cast<char>(expected[i] ^ '\xFF');
    expected[1] = 'Y';
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(std::filesystem::remove(locked));
}

// A binary file of an append mode is written at its end, wherever it was
// read and whatever another program appended meanwhile. Each write of a binary file is one call of the
// system with every byte, the end asked for where the call tells it
// (Windows); in the other modes a write goes where the writes before it
// ended.
TEST_F(PlatformTest, BinaryWritesGoToTheEndInTheAppendModesAndToThePositionOtherwise) {
    const auto bytes_of = [](const char* text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    };
    write_raw("t.bbs", "0123");
    platform::File* file = platform::open_file(path("t.bbs"), "a+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(byte_at(file, 1), '1');
    Transfers appending;
    bool written = false;
    ASSERT_TRUE(transfers_of([&] { written = platform::write_bytes(file, bytes_of("ab")); }, appending));
    EXPECT_TRUE(written);
    EXPECT_EQ(appending.writes, std::vector<Transfer>{(Transfer{2, -1})});
    std::ofstream(path("t.bbs"), std::ios::binary | std::ios::app) << "XY";  // another program's entry
    EXPECT_TRUE(platform::write_through(file, bytes_of("cd")));
    EXPECT_EQ(byte_at(file, 2), '2');
    platform::close_file(file);
    EXPECT_EQ(read_raw("t.bbs"), "0123abXYcd");

    struct Case {
        const char* mode;
        const char* before;
        const char* lead;  // written first
        std::string after;
    };
    const Case cases[] = {
        {"wxb", nullptr, "", "ab"},
        {"wb", "0123", "", "ab"},
        {"wb", "0123", "xyz", "xyzab"},
        {"r+b", "0123", "", "ab23"},
        {"r+b", "0123", "xyz", "xyzab"},
        {"r+b", "0123", "x", "xab3"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path("c.bbs"));
        if (c.before != nullptr) write_raw("c.bbs", c.before);
        file = platform::open_file(path("c.bbs"), c.mode);
        ASSERT_NE(file, nullptr) << c.mode;
        ASSERT_TRUE(platform::write_bytes(file, bytes_of(c.lead)));
        Transfers writing;
        ASSERT_TRUE(transfers_of([&] { written = platform::write_through(file, bytes_of("ab")); }, writing));
        EXPECT_TRUE(written) << c.mode;
#ifdef _WIN32
        const Transfer one{2, static_cast<std::int64_t>(std::strlen(c.lead))};
#else
        const Transfer one{2, -1};  // the kernel's counts tell no offset
#endif
        EXPECT_EQ(writing.writes, std::vector<Transfer>{one}) << c.mode << " " << c.lead;
        platform::close_file(file);
        EXPECT_EQ(read_raw("c.bbs"), c.after) << c.mode << " " << c.lead;
    }
}

// A text file is read and written in order through its stream: positioned
// calls are refused, never mixed with what the stream holds.
TEST_F(PlatformTest, TextFilesTakeNoPositionedCalls) {
    write_raw("t.cfg", "line\r\n");
    platform::File* file = platform::open_file(path("t.cfg"), "rt");
    ASSERT_NE(file, nullptr);
    std::array<std::uint8_t, 4> bytes{};
    EXPECT_EQ(platform::read_at(file, 0, bytes), 0u);
    EXPECT_TRUE(platform::read_failed(file));
    platform::close_file(file);
    file = platform::open_file(path("t.cfg"), "a+t");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(platform::write_at(file, 0, bytes));
    EXPECT_TRUE(platform::write_through(file, std::span(reinterpret_cast<const std::uint8_t*>("x\n"), 2)));
    platform::close_file(file);
    EXPECT_EQ(read_raw("t.cfg"), "line\r\nx\r\n");
}

// Each failing call leaves the system's reason behind, for the line that
// tells the sysop why.
TEST_F(PlatformTest, FailuresLeaveTheirReason) {
    write_raw("1.msg", "x");
    std::filesystem::create_directory(path("sub"));
    const struct {
        const char* what;
        bool (*fails)(const std::string& dir);
        Reason reason;
    } cases[] = {
        {"open of a missing file", [](const std::string& d) { return platform::open_file(d + "none", "r+b") == nullptr; },
         Reason::missingFile},
        {"new-only create of a taken name",
         [](const std::string& d) { return platform::open_file(d + "1.msg", "wxb") == nullptr; }, Reason::nameTaken},
        {"a folder opened as a file", [](const std::string& d) { return platform::open_file(d + "sub", "r+b") == nullptr; },
         Reason::folderAsFile},
        {"create in a missing folder",
         [](const std::string& d) { return platform::open_file(d + "none/1.msg", "wxb") == nullptr; },
         Reason::missingFolder},
        {"delete of a missing file", [](const std::string& d) { return !platform::remove_file(d + "none"); },
         Reason::missingFile},
        {"rename of a missing file",
         [](const std::string& d) {
             return platform::rename_no_replace(d + "none", d + "2.msg") == platform::RenameResult::failed;
         },
         Reason::missingFile},
        {"a read before the start",
         [](const std::string& d) {
             platform::File* f = platform::open_file(d + "1.msg", "r+b");
             std::uint8_t byte = 0;
             const bool failed = platform::read_at(f, -1, std::span(&byte, 1)) == 0;
             platform::close_file(f);
             return failed;
         },
         Reason::negativeSeek},
        {"a write before the start",
         [](const std::string& d) {
             platform::File* f = platform::open_file(d + "1.msg", "r+b");
             const std::uint8_t byte = 0;
             const bool failed = !platform::write_at(f, -1, std::span(&byte, 1));
             platform::close_file(f);
             return failed;
         },
         Reason::negativeSeek},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.fails(dir)) << c.what;
        EXPECT_EQ(platform::last_error_text(), reason_text(c.reason)) << c.what;
    }
}

TEST_F(PlatformTest, FindFilesTellsWhetherTheFolderCouldBeListed) {
    write_raw("1.msg", "x");
    platform::Listing listing = platform::find_files(dir, "*.MSG");
    EXPECT_EQ(listing.found.size(), 1u);
    EXPECT_TRUE(listing.whole);
    listing = platform::find_files(dir + "none/", "*.MSG");
    EXPECT_TRUE(listing.found.empty());
    EXPECT_FALSE(listing.whole);
    EXPECT_EQ(platform::last_error_text(), reason_text(Reason::missingFolder));
    listing = platform::find_files(path("1.msg") + "/", "*.MSG");
    EXPECT_TRUE(listing.found.empty());
    EXPECT_FALSE(listing.whole);
    EXPECT_EQ(platform::last_error_text(), reason_text(Reason::notAFolder));
}

// The log is closed with close_written_file: what was left in the buffer
// goes out first, and a failure to write it is told, not lost.
TEST_F(PlatformTest, CloseWrittenFileTellsWhetherEverythingWentOut) {
    platform::File* file = platform::open_file(path("log.txt"), "a+t");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(platform::write_text(file, "entry\n"));
    EXPECT_TRUE(platform::close_written_file(file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(read_raw("log.txt"), "entry\r\n");
#ifndef _WIN32
    // A file that may not grow (a device such as /dev/full is no file to
    // write): the buffered entry fails as the file is closed.
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = before;
    tiny.rlim_cur = 4;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    platform::File* full = platform::open_file(path("full.txt"), "at");
    const bool opened = full != nullptr;
    const bool written = opened && platform::write_text(full, "entry\n");  // only buffered
    const bool closed = opened && platform::close_written_file(full);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(written);
    EXPECT_FALSE(closed);
    EXPECT_EQ(full, nullptr);
    EXPECT_EQ(platform::last_error_text(), std::strerror(EFBIG));
#endif
}

// A relative path is told with the folder it counts from; an absolute one
// needs none.
TEST_F(PlatformTest, FolderOfRelativeIsTheCurrentFolder) {
    const std::string current = std::filesystem::current_path().string();
    EXPECT_EQ(platform::folder_of_relative("ra/msginfo.bbs"), current);
    EXPECT_EQ(platform::folder_of_relative("TALVORN.CFG"), current);
    EXPECT_EQ(platform::folder_of_relative(""), "");
    EXPECT_EQ(platform::folder_of_relative(dir + "msginfo.bbs"), "");
#ifdef _WIN32
    EXPECT_EQ(platform::folder_of_relative("\\\\server\\share\\x"), "");
    EXPECT_EQ(platform::folder_of_relative("C:\\BBS\\x"), "");
    EXPECT_EQ(platform::folder_of_relative("\\BBS\\x"), "");
#endif
}

}  // namespace
