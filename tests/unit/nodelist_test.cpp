// The entry printed for one flagged nodelist line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nodelist/nodelist.h"

namespace {

const std::string pad30 = "                              ";  // 30 blanks

TEST(GatewayEntry, FormatsBothLinesAndTheEmptyLineAfterThem) {
    // An ordinary node line as read from the file, its LF included.
    const std::string entry =
        gateway_entry(",5,Hamburg_Gate,Hamburg_DE,Hans_Gate_Keeper,49-40-555-0005,9600,XA,V32B,GUUCP\n", 2, 250);
    EXPECT_EQ(entry,
              "2:250/5         Hamburg_Gate                   - Hamburg_DE                    \n"
              "                [Sysop: Hans_Gate_Keeper] 49-40-555-0005 (Baud: 9600)\n"
              "\n");
}

TEST(GatewayEntry, NodeNumberComesFromTheSecondField) {
    struct Case {
        const char* line;
        std::int16_t zone, net;
        const char* address;
    };
    const Case cases[] = {
        {"Host,250,Net_Host,Kiel,Kurt,49-431-555,2400,GUUCP\n", 2, 250, "2:250/250      "},
        {"Zone,3,Zone_Coord,Oslo,Olav,47-22-555,2400,GUUCP\n", 3, 250, "3:250/3        "},
        {",  12abc,Name,Kiel,Kurt,49-431-555,2400,GUUCP\n", 1, 1, "1:1/12         "},  // read like atoi
        {",,Name,Kiel,Kurt,49-431-555,2400,GUUCP\n", 1, 1, "1:1/0          "},
        {"Pvt,-3,Name,Kiel,Kurt,49-431-555,2400,GUUCP\n", 1, 1, "1:1/-3         "},
        {",33000,Name,Kiel,Kurt,49-431-555,2400,GUUCP\n", 1, 1, "1:1/33000      "},  // its true value
    };
    for (const Case& c : cases) {
        const std::string entry = gateway_entry(c.line, c.zone, c.net);
        EXPECT_EQ(entry.substr(0, 16), std::string(c.address) + " ") << c.line;
    }
}

TEST(GatewayEntry, LinesWithoutTheNeededFieldsGiveNoEntry) {
    const char* const lines[] = {
        "",
        "\n",
        "no commas at all\n",
        ",5\n",
        ",5,Name\n",
        ",5,Name,Location\n",
        ",5,Name,Location,Sysop\n",
        ",5,Name,Location,Sysop,49-40-555\n",    // no baud rate field behind the phone
        ",5,Name,Location,Sysop,49-40-555",      // the same without LF
        ";S this comment mentions GUUCP\n",
        // The phone number must begin with a digit.
        ",5,Name,Location,Sysop,-Unpublished-,9600,GUUCP\n",
        ",5,Name,Location,Sysop,,9600,GUUCP\n",
        ",5,Name,Location,Sysop, 49-40-555,9600,GUUCP\n",
        ",5,Name,Location,Sysop,+49-40-555,9600,GUUCP\n",
    };
    for (const char* line : lines) EXPECT_EQ(gateway_entry(line, 2, 250), "") << line;
}

TEST(GatewayEntry, ABaudRateFieldMayBeEmptyOrTheLastOne) {
    EXPECT_EQ(gateway_entry(",5,N,L,S,1-555,\n", 1, 2),
              "1:2/5           N" + pad30.substr(1) + " - L" + pad30.substr(1) +
                  "\n                [Sysop: S] 1-555 (Baud: 0)\n\n");
    // Without a line end the baud rate still follows the phone's comma.
    EXPECT_EQ(gateway_entry(",5,N,L,S,1-555,2400", 1, 2),
              "1:2/5           N" + pad30.substr(1) + " - L" + pad30.substr(1) +
                  "\n                [Sysop: S] 1-555 (Baud: 2400)\n\n");
    // Above 32767 the true value is shown.
    EXPECT_EQ(gateway_entry(",5,N,L,S,1-555,38400,GUUCP\n", 1, 2),
              "1:2/5           N" + pad30.substr(1) + " - L" + pad30.substr(1) +
                  "\n                [Sysop: S] 1-555 (Baud: 38400)\n\n");
}

TEST(GatewayEntry, NameAndLocationAreCutToThirtyOthersNever) {
    const std::string name40 = "A_System_Name_Of_Exactly_Forty_Chars_!!!";
    const std::string loc35 = "Somewhere_Far_Away_In_The_Northland";
    const std::string sysop40 = "Sysop_With_A_Name_Of_Forty_Characters_!!";
    ASSERT_EQ(name40.size(), 40u);
    ASSERT_EQ(loc35.size(), 35u);
    ASSERT_EQ(sysop40.size(), 40u);
    const std::string line = ",9," + name40 + "," + loc35 + "," + sysop40 + ",1-555-0009-0009-0009-0009,9600,GUUCP\n";
    EXPECT_EQ(gateway_entry(line, 1, 2), "1:2/9           " + name40.substr(0, 30) + " - " + loc35.substr(0, 30) +
                                             "\n                [Sysop: " + sysop40 +
                                             "] 1-555-0009-0009-0009-0009 (Baud: 9600)\n\n");
}

TEST(GatewayEntry, FieldLongerThanItsBufferIsCutTo101) {
    const std::string sysop150(150, 'S');
    const std::string phone120 = "9" + std::string(119, '1');
    const std::string line = ",1,N,L," + sysop150 + "," + phone120 + ",300\n";
    EXPECT_EQ(gateway_entry(line, 1, 2), "1:2/1           N" + pad30.substr(1) + " - L" + pad30.substr(1) +
                                             "\n                [Sysop: " + std::string(101, 'S') + "] " +
                                             phone120.substr(0, 101) + " (Baud: 300)\n\n");
    // A system name of 150 characters is cut to its buffer and then to 30.
    const std::string name150 = std::string(30, 'n') + std::string(120, 'x');
    EXPECT_EQ(gateway_entry(",1," + name150 + ",L,S,1-5,300\n", 1, 2),
              "1:2/1           " + std::string(30, 'n') + " - L" + pad30.substr(1) +
                  "\n                [Sysop: S] 1-5 (Baud: 300)\n\n");
}

TEST(GatewayEntry, TextIsPrintedAsItStands) {
    // Underscores stay, blanks and other characters inside a field too; a
    // short address is padded to 15.
    EXPECT_EQ(gateway_entry(",7,The_Gate BBS,St._Paul_MN,John_Q_Public,1-612-555-0007,14400,UUCP\n", 1, 282),
              "1:282/7         The_Gate BBS                   - St._Paul_MN                   \n"
              "                [Sysop: John_Q_Public] 1-612-555-0007 (Baud: 14400)\n\n");
}

TEST(GatewayEntry, LongNegativeAddressOverflowsNothing) {
    // Only negative numbers make an address this long; it may be cut, but
    // the rest of the entry stays as it is.
    const std::string entry = gateway_entry(",-32768,N,L,S,1-5,300\n", -32768, -32768);
    EXPECT_EQ(entry.substr(0, 14), "-32768:-32768/");
    EXPECT_NE(entry.find("[Sysop: S] 1-5 (Baud: 300)\n\n"), std::string::npos);
}

TEST(PrintGateway, PrintsTheEntryOnStandardOutput) {
    const std::string line = ",5,Hamburg_Gate,Hamburg_DE,Hans,49-40-555-0005,9600,GUUCP\n";
    testing::internal::CaptureStdout();
    print_gateway(line, 2, 250);
    print_gateway(",5,Secret,Hamburg_DE,Hans,-Unpublished-,9600,GUUCP\n", 2, 250);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), gateway_entry(line, 2, 250));
}

}  // namespace
