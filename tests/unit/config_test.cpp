// The switches, one configuration line at a time, and numbers read from
// text. Whole files, where they are found and the exit codes are tested
// through the real binary in tests/e2e/test_config.py.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "config/config.h"
#include "main/driver.h"
#include "temp_dir.h"

namespace {

// A switch is known by its opening characters in either case, so "/DIAGNOSE" counts as "/diag"
// while "/dia" and "-diag" match nothing. The list pair needs the most care: "/listall" and
// anything longer that starts with it sets both list flags, and whatever falls short of it but
// still starts with "/list" sets only the plain one.
TEST(ApplySwitch, ComparesOnlyTheLeadingCharacters) {
    struct Case { const char* arg; bool diag, test, list, listAll, toss, scan; };
    const Case cases[] = {
        {"/diag", true, false, false, false, false, false},
        {"/DIAGNOSE", true, false, false, false, false, false},
        {"diag", false, false, false, false, false, false},
        {"-diag", false, false, false, false, false, false},
        {"/dia", false, false, false, false, false, false},
        {"/Test", false, true, false, false, false, false},
        {"/list", false, false, true, false, false, false},
        {"/LISTALL", false, false, true, true, false, false},
        {"/listallnodes", false, false, true, true, false, false},
        {"/listing", false, false, true, false, false, false},  // differs from /listall within 8
        {"/listal", false, false, true, false, false, false},   // too short for /listall
        {"/TOSS", false, false, false, false, true, false},
        {"/scanner", false, false, false, false, false, true},
        {"", false, false, false, false, false, false},
        {"/", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // The settings are global, so without this reset a flag turned on by one row would still
        // be on in the next.
        init_settings();
        // The expected return value comes from the row's own flags. listAll can be left out
        // because every row that has it also has list.
        const bool known = c.diag || c.test || c.list || c.toss || c.scan;
        EXPECT_EQ(apply_switch(c.arg), known) << c.arg;
        EXPECT_EQ(settings.diagMode, c.diag) << c.arg;
        EXPECT_EQ(settings.testMode, c.test) << c.arg;
        EXPECT_EQ(settings.listMode, c.list) << c.arg;
        EXPECT_EQ(settings.listAll, c.listAll) << c.arg;
        EXPECT_EQ(settings.tossOnly, c.toss) << c.arg;
        EXPECT_EQ(settings.scanOnly, c.scan) << c.arg;
    }
}

// Switches add up over a command line. "/list" after "/listall" does not take listAll away again,
// "-diag" does not undo "/diag", and "/scan" and "/toss" stay on side by side, so a choice between
// those two has to be made after the switches are read.
TEST(ApplySwitch, SwitchesOnlyTurnFlagsOn) {
    init_settings();
    for (const char* arg : {"/listall", "/list", "/diag", "-diag", "/scan", "/toss", "/scan", "other"})
        apply_switch(arg);
    EXPECT_TRUE(settings.listMode);
    EXPECT_TRUE(settings.listAll);
    EXPECT_TRUE(settings.diagMode);
    EXPECT_TRUE(settings.scanOnly);
    EXPECT_TRUE(settings.tossOnly);
    EXPECT_FALSE(settings.testMode);
}

// The refused pairs differ by exactly 0x20, the distance between an upper and a lower case ASCII
// letter: 0xC9 and 0xE9, "@" (0x40) and "`" (0x60). Folding by that bit without first checking for
// a letter would make them equal. An empty word is a prefix of any text, the empty one included.
TEST(StartsWithNocase, FoldsAsciiLettersOnly) {
    struct Case {
        std::string_view text, word;
        bool expected;
    };
    const Case cases[] = {
        {"UUCP", "uucp", true},      {"uUcPx", "uucp", true}, {"uuc", "uucp", false},
        {"\xC9t", "\xE9t", false},   {"", "", true},          {"@", "`", false},  // neighbours of the letters
        {"CHRS: UTF-8", "chrs:", true},
    };
    for (const Case& c : cases) EXPECT_EQ(starts_with_nocase(c.text, c.word), c.expected) << c.text;
}

// Leading white space and one sign are skipped, then digits are taken up to the first other
// character; with no digit there the result is 0. What does not fit wraps instead of being
// refused: 70000 - 65536 = 4464, and 65535 becomes -1. Callers that must refuse large values
// therefore cannot judge them by this result.
TEST(ReadNumber, ReadsLikeAtoiIntoSixteenBits) {
    struct Case { const char* text; std::int16_t value; };
    // The text "\x80" "5" is written as two literals because a hex escape takes every hex digit
    // that follows it; joined, the 5 would become part of the escape.
    const Case cases[] = {
        {"70000", 4464}, {" -5x", -5}, {"abc", 0}, {"", 0}, {"+7", 7}, {"\t\n\v\f\r 12", 12},
        {"0012ab", 12}, {"32767", 32767}, {"32768", -32768}, {"-32768", -32768}, {"65535", -1},
        {"65536", 0}, {"65541", 5}, {"- 5", 0}, {"--5", 0}, {"+-5", 0}, {"0x10", 0}, {"\x80" "5", 0},
        {"5 6", 5},
    };
    for (const Case& c : cases) EXPECT_EQ(read_number(c.text), c.value) << '"' << c.text << '"';
}

// The settings after init_settings and the given lines.
void apply_lines(const std::vector<std::string>& lines) {
    // Each call starts from the defaults, so a test sees only the lines it passes, applied in
    // their order.
    init_settings();
    for (const std::string& line : lines) apply_config_line(line);
}

// Puts all four parts into one string, so a single comparison covers the whole address and a
// failure prints it readably. An address that was never set reads "0:0/0.0".
std::string address_text(const FidoAddress& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) + "." +
           std::to_string(a.point);
}

// The value begins right after the keyword, so no blank is needed between them. The point is read
// more loosely than the other parts: it may be missing, which gives 0, and text after its digits
// is ignored. "-0" passes because the range is judged on the value, not on the sign.
TEST(ApplyConfigLine, AcceptsAddressesOfZeroTo32767) {
    struct Case { const char* line; const char* system; };
    const Case cases[] = {
        {"system 1:234/5.0\n", "1:234/5.0"},
        {"   SYSTEM\t 1:234/0.0\n", "1:234/0.0"},   // node 0 is accepted
        {"system1:1/1.0\n", "1:1/1.0"},            // refused only after reading
        {"system 1:234/5. 7\n", "1:234/5.7"},      // the point may have blanks and a sign
        {"system 1:234/5.+3\n", "1:234/5.3"},
        {"system 1:234/5.-0\n", "1:234/5.0"},
        {"system 1:234/5.7xyz and more\n", "1:234/5.7"},
        {"system 1:234/5.\n", "1:234/5.0"},
        {"system 1:234/5.0", "1:234/5.0"},         // a piece without its LF
        {"system 32767:32767/32767.32767\n", "32767:32767/32767.32767"},
        {"system 00032767:1/2.3\n", "32767:1/2.3"},
    };
    for (const Case& c : cases) {
        apply_lines({c.line});
        EXPECT_EQ(address_text(settings.systemAddress), c.system) << c.line;
        // A system line must leave the gate address alone; the gate lines below check the reverse.
        EXPECT_EQ(address_text(settings.gateAddress), "0:0/0.0") << c.line;
    }
    apply_lines({"gate 2:250/99.1\n", "Gate 3:4/5.6\n"});  // the later line wins
    EXPECT_EQ(address_text(settings.gateAddress), "3:4/5.6");
    EXPECT_EQ(address_text(settings.systemAddress), "0:0/0.0");
}

// A part above 32767 or below 0 would be kept as another number in 16 bits
// (99999 as -31073, 70000 as 4464, 65537 as 1): refused like a malformed
// address, on a gate line as well.
TEST(ApplyConfigLineDeathTest, AddressPartsOutsideTheRangeAreRefused) {
    // The rows put an oversized value in each of the four parts, so a range check missing from one
    // of them shows up. 99999999999 does not even fit in 32 bits and must still be seen as too
    // large, and "-3" is well formed but below the range.
    for (const char* line : {"system 65537:234/5.0\n", "system 2:70000/9.0\n", "gate 2:240/99999.0\n",
                             "system 2:65535/1.0\n", "system 1:234/32768.0\n", "gate 1:234/5.32768\n",
                             "system 1:234/5.-3\n", "system 1:234/5.70000\n", "system 1:234/5.99999999999\n",
                             "system 99999999999:1/1.0\n"}) {
        // The statement runs in a child process, so the exit ends only that child and the settings
        // here stay as they were. The anchors in the pattern demand that the message is the whole
        // output, and its wording names SYSTEM for a gate line as well.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);  // death tests only read stderr
                init_settings();
                apply_config_line(line);
            },
            testing::ExitedWithCode(11), "^SYSTEM command has unusual network address!\n$")
            << line;
    }
}

// Backslashes become separators, and a folder gets one at its end only when it has none, so that a
// file name can be appended directly. The nodelist is a file and gets none. A value of blanks
// stays empty and does not turn into a lone "/", which would name the root folder.
TEST(ApplyConfigLine, StoresFoldersWithSeparators) {
    struct Case { const char* line; const char* networkDir; const char* raDir; const char* nodelist; };
    const Case cases[] = {
        {"network C:\\GATE\n", "C:/GATE/", "", ""},
        {"network C:\\GATE\\\n", "C:/GATE/", "", ""},
        {"network /var/spool/gate\n", "/var/spool/gate/", "", ""},
        {"NETWORK/var/spool/gate/\n", "/var/spool/gate/", "", ""},
        {"network   \n", "", "", ""},           // only blanks: left empty
        {"network\n", "", "", ""},
        {"network /gateZ", "/gate/", "", ""},   // a piece without LF loses its last character
        {"radir C:\\RA\n", "", "C:/RA/", ""},
        {"radir \t C:\\RA\\\n", "", "C:/RA/", ""},
        {"radir \n", "", "", ""},
        {"nodelist C:\\NL\\NODELIST.123\n", "", "", "C:/NL/NODELIST.123"},
        {"nodelist /n/NODELIST.TXT\n", "", "", "/n/NODELIST.TXT"},
        {"nodelist  \n", "", "", ""},
    };
    for (const Case& c : cases) {
        apply_lines({c.line});
        // The expected paths go through host_path so that the table can be written with forward
        // slashes throughout.
        EXPECT_EQ(settings.networkDir, host_path(c.networkDir)) << c.line;
        EXPECT_EQ(settings.raDir, host_path(c.raDir)) << c.line;
        EXPECT_EQ(settings.nodelistPath, host_path(c.nodelist)) << c.line;
    }
    // A later line with a blank value clears the path set before it; it is not skipped.
    apply_lines({"nodelist /a/NL.TXT\n", "nodelist \n"});
    EXPECT_EQ(settings.nodelistPath, "");
}

TEST(ApplyConfigLine, ZeroByteEndsTheLine) {
    // The value is the text before the zero byte; the handler then drops
    // its last character as it drops the LF of a whole line.
    init_settings();
    // The length is passed because a string built from the bare literal would end at the zero byte
    // and the case would test nothing. "gate" loses its last character as if that were the LF, and
    // the folder's separator is then added: "gat/".
    apply_config_line(std::string("network gate\0junk\n", 18));
    apply_config_line(std::string("nodelist list\0x\n", 16));
    apply_config_line(std::string("origin abc\0def\n", 16));
    EXPECT_EQ(settings.networkDir, host_path("gat/"));
    EXPECT_EQ(settings.nodelistPath, "lis");
    EXPECT_EQ(settings.originLines, std::vector<std::string>{" ab"});
    init_settings();
}

// Both ends of the range are accepted. Leading zeros and a plus sign do no harm, and reading stops
// at the first character that is not a digit, so "12abc" is 12.
TEST(ApplyConfigLine, FolderTakesOneTo200) {
    struct Case { const char* line; std::uint16_t folder; };
    const Case cases[] = {
        {"folder 5\n", 5}, {"folder5\n", 5}, {"FOLDER 200\n", 200}, {"folder 1\n", 1},
        {"folder 12abc\n", 12}, {"folder +7\n", 7}, {"folder 0000200\n", 200},
    };
    for (const Case& c : cases) {
        apply_lines({c.line});
        EXPECT_EQ(settings.folderNumber, c.folder) << c.line;
    }
}

// Judged as written: 65541 and 65548 are no boards 5 and 12.
TEST(ApplyConfigLineDeathTest, FolderOutsideOneTo200IsRefused) {
    // Two more rows would land in range if cut down first: -65535 is 1 in 16 bits, and 4294967301
    // is 5 in 32 bits. A line without a number is refused like one out of range.
    for (const char* line : {"folder 0\n", "folder 201\n", "folder -1\n", "folder abc\n", "folder\n",
                             "folder 65541\n", "folder 65548\n", "folder -65535\n", "folder 4294967301\n"}) {
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);  // death tests only read stderr
                init_settings();
                apply_config_line(line);
            },
            testing::ExitedWithCode(12), "^Folder number in configuration is invalid!\n$")
            << line;
    }
}

// The default of 30 is checked before any line is applied. Both limits, 0 and 3600, are valid
// values, and "-0" counts as 0.
TEST(ApplyConfigLine, LockwaitTakesZeroToAnHourOfSeconds) {
    init_settings();
    EXPECT_EQ(settings.lockWait, 30);
    struct Case { const char* line; std::int16_t seconds; };
    const Case cases[] = {
        {"lockwait 0\n", 0},    {"LOCKWAIT 3600\n", 3600}, {"lockwait\t45\n", 45},
        {"lockwait 7 s\n", 7},  {"lockwait+12\n", 12},    {"lockwait -0\n", 0},
    };
    for (const Case& c : cases) {
        apply_lines({c.line});
        EXPECT_EQ(settings.lockWait, c.seconds) << c.line;
    }
}

// Values outside 0..3600, with no digits, or that only a 16-bit wrap
// would bring into range.
TEST(ApplyConfigLineDeathTest, BadLockwaitIsRefused) {
    // 65566 - 65536 = 30, so after a wrap this row would pass for the default. The exit code is
    // the one a bad folder number gives; only the message tells the two apart.
    for (const char* line : {"lockwait 3601\n", "lockwait -1\n", "lockwait\n", "lockwait soon\n",
                             "lockwait 65566\n", "lockwait 99999999999\n", "lockwait -\n"}) {
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);  // death tests only read stderr
                init_settings();
                apply_config_line(line);
            },
            testing::ExitedWithCode(12), "^Lockwait value in configuration is invalid!\n$")
            << line;
    }
}

// Only the start of the value is compared, in either case: "yesterday" is a yes, "nothing" and
// "nope" are a no.
TEST(ApplyConfigLine, YesAndNoAreReadFromTheirFirstLetters) {
    // The pointer to member lets one table drive different flags. In each row before is the
    // opposite of after, so a line that did nothing would fail.
    struct Case { const char* line; bool Settings::*flag; bool before, after; };
    const Case cases[] = {
        {"hold yesterday\n", &Settings::holdOutbound, false, true},
        {"hold nothing\n", &Settings::holdOutbound, true, false},
        {"HOLD YES\n", &Settings::holdOutbound, false, true},
        {"keep Yes please\n", &Settings::keepInbound, false, true},
        {"keep no\n", &Settings::keepInbound, true, false},
        {"immediate yes\n", &Settings::immediateFlag, false, true},
        {"immediateNO\n", &Settings::immediateFlag, true, false},
        {"kludge no\n", &Settings::kludgesEnabled, true, false},
        {"kludge yes\n", &Settings::kludgesEnabled, false, true},
        {"log yes\n", &Settings::logEnabled, false, true},
        {"log No\n", &Settings::logEnabled, true, false},
        {"log yes", &Settings::logEnabled, false, true},
        {"sync no\n", &Settings::syncEnabled, true, false},
        {"SYNC Yes\n", &Settings::syncEnabled, false, true},
        {"sync nope\n", &Settings::syncEnabled, true, false},
    };
    for (const Case& c : cases) {
        init_settings();
        // Set after init_settings, which would otherwise overwrite it with the default.
        settings.*c.flag = c.before;
        apply_config_line(c.line);
        EXPECT_EQ(settings.*c.flag, c.after) << c.line;
    }
}

TEST(ApplyConfigLine, SyncIsOnUnlessTurnedOff) {
    init_settings();
    EXPECT_TRUE(settings.syncEnabled);
}

// A bad value ends the run here, unlike a bad log value, which only draws a warning. A digit is
// not taken as a yes.
TEST(ApplyConfigLineDeathTest, BadSyncValueIsRefused) {
    for (const char* line : {"sync maybe\n", "sync\n", "sync 1\n"}) {
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);  // death tests only read stderr
                init_settings();
                apply_config_line(line);
            },
            testing::ExitedWithCode(30), "^Config file error: SYNC command parameter!\n$")
            << line;
    }
}

// The keyword is matched as a prefix too, so "logging yes" is a log line whose value starts with
// "ging". "n" and "ye" show that the whole word is needed.
TEST(ApplyConfigLine, BadLogValueWarnsAndTurnsLoggingOff) {
    for (const char* line : {"logging yes\n", "log n\n", "log\n", "log ye\n"}) {
        init_settings();
        // Turned on first, so that the check below proves the bad value switches it off.
        settings.logEnabled = true;
        testing::internal::CaptureStdout();
        apply_config_line(line);
        // The capture works beneath the stdio buffer, so the text has to be flushed before it is
        // collected.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: Config file error: LOG command parameter!\n")
            << line;
        EXPECT_FALSE(settings.logEnabled) << line;
    }
}

// The text starts right after the keyword and keeps its blanks, while blanks in front of the
// keyword are dropped. A bare "ORIGIN" still adds an empty line, and the last piece, having no LF,
// loses its final "e".
TEST(ApplyConfigLine, OriginLinesKeepTheirBlanksInFileOrder) {
    apply_lines({"origin * Origin: A board (1:234/5)\n", "ORIGIN\n", "  origin:tight\n", "origin   three"});
    EXPECT_EQ(settings.originLines,
              (std::vector<std::string>{" * Origin: A board (1:234/5)", "", ":tight", "   thre"}));

    init_settings();
    EXPECT_TRUE(settings.originLines.empty());
}

// Most of these are near misses: keywords a letter or more short, or a real command behind a ";"
// or "#". A misspelt keyword is thus passed over without a word, while a known keyword with a bad
// value is reported.
TEST(ApplyConfigLine, OtherLinesAreIgnoredSilently) {
    testing::internal::CaptureStdout();
    apply_lines({"; system 1:2/3.4\n", "\n", "", "   \t\n", "sys 1:2/3.4\n", "# folder 9\n", "nodes 5\n",
                 "gat 1:2/3.4\n", "radi x\n", "kee yes\n", "origi x\n"});
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(settings.systemAddress.zone, 0);
    EXPECT_EQ(settings.gateAddress.zone, 0);
    EXPECT_EQ(settings.folderNumber, 0);
    EXPECT_EQ(settings.raDir, "");
    EXPECT_EQ(settings.nodelistPath, "");
    EXPECT_FALSE(settings.keepInbound);
    EXPECT_TRUE(settings.originLines.empty());
}

// The value is printed before its handler changes it: the backslashes of the folder are still
// there, and so is the line's own LF. "hold no" has no LF, so the next message follows on the same
// output line.
TEST(ApplyConfigLine, DiagLinesShowTheValueAsHandedOver) {
    init_settings();
    // Must come after init_settings, which resets the flag.
    settings.diagMode = true;
    testing::internal::CaptureStdout();
    for (const char* line : {"system 1:234/5.0\n", "folder 12\n", "network C:\\GATE\n", "hold no", "origin  x\n"})
        apply_config_line(line);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DIAG: Network address zone 1\nDIAG: Network address net 234\n"
              "DIAG: Network address node 5\nDIAG: Network address point 0\n"
              "DIAG: folder with 12\n"
              "DIAG: network with C:\\GATE\n"
              "DIAG: hold with no"
              "DIAG: origin   x\n");  // "DIAG: origin " and the text "  x"
}

// The address text ends exactly where the view ends, with no LF or zero
// byte behind it: the scan must stop there and refuse.
TEST(ParseAddressDeathTest, AddressCutShortIsRefused) {
    // The view is cut from a complete address, so the missing characters really do lie behind its
    // end. A scan that ran past the end of the seven characters "1:234/5" would find ".0" there
    // and accept the address.
    const std::string text = "1:234/5.0";
    // The cuts fall after each part and each separator up to the node. Eight characters are left
    // out: an address ending in its "." is accepted with point 0, as the "system 1:234/5." line
    // above shows.
    for (std::size_t length : {0u, 1u, 2u, 5u, 6u, 7u}) {
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);  // death tests only read stderr
                init_settings();
                FidoAddress a;
                parse_address(std::string_view(text.data(), length), a);
            },
            testing::ExitedWithCode(11), "^SYSTEM command has unusual network address!\n$")
            << length;
    }
}

}  // namespace
