// The recipient name taken from a "to:" line, the line reader of the
// recipient search, and the entry of the transfer log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "log/log.h"
#include "platform/platform.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/transfer.h"
#include "temp_dir.h"

namespace {

// The recipient find_recipient takes from text; "" when none.
std::string recipient_of(const std::string& text) {
    MsgHeader header;
    find_recipient(header, text);
    return std::string(field_text(header.toUserName));
}

}  // namespace

TEST(SetRecipient, MakesTheNameFromTheAddress) {
    struct Case { const char* text; const char* name; };
    const Case cases[] = {
        {"first.last@x.y", "first last"},
        {"first@x.y", "first"},
        {"First Last", "First Last"},
        {"first.middle.last@x.y", "first middle.last"},
        {"abcdefghijklmnopqr@x.y", "abcdefghijklmno y"},  // 15 taken, then on to the next "."
        {"abcdefghijklmnopqr@x", "abcdefghijklmno"},      // no "." after the 15th character
        {"abcdefghijklmnopqrst.uvw@x.y", "abcdefghijklmno uvw"},
        {"first.abcdefghijklmnopqrst@x.y", "first abcdefghijklmno"},
        {".first@x.y", " first"},
        {"first.@x.y", "first "},
        {"", ""},
        {"abcdefghijklmno", "abcdefghijklmno"},            // exactly 15, then the end
        {"abcdefghijklmno.p", "abcdefghijklmno p"},         // exactly 15, then the "."
        {"@x.y", ""},
        {"<Ann Lee> ann.lee@x", "<Ann Lee> ann lee"},       // blanks and brackets are copied
        {"a.bcdefghijklmnopqrstuvwxyz", "a bcdefghijklmnop"},  // the second part stops at 15 too
        {"abcdefghijklmnopqrstuvwxyz1234.abcdefghijklmnopqrstuv", "abcdefghijklmno abcdefghijklmno"},
        // An address in angle brackets is read from inside them.
        {"\"Ada Lindqvist\" <Ada.Lindqvist@f10.n250.z2.fidonet.org>", "Ada Lindqvist"},
        {"Ada Lindqvist <Ada.Lindqvist@f10.n250.z2.fidonet.org>", "Ada Lindqvist"},
        {"<Ada.Lindqvist@f10.n250.z2.fidonet.org>", "Ada Lindqvist"},
        {"<Ada_Lindqvist@f10.n250.z2.fidonet.org> (Ada)", "Ada Lindqvist"},
        {"\"Ada <sysop>\" <ada@x.y>", "ada"},               // the last pair with an "@"
        {"\"a <b@c>\" <ada.l@x.y>", "ada l"},
        {"<ada@x.y> <sysop>", "ada"},                     // a pair without "@" is not the address
        {"Ada <ada.l@x.y", "Ada <ada l"},                 // no closing bracket: as before
        {"Ada ada.l@x.y>", "Ada ada l"},
        {"<>", "<>"},
        {"<@>", ""},
        // A "_" before the "@" is a blank, as a "." is.
        {"Ada_Lindqvist@f10.n250.z2.fidonet.org", "Ada Lindqvist"},
        {"Jan_van_Dijk@f1.n2.z3.fidonet.org", "Jan van Dijk"},
        {"Jan.van_Dijk@x.y", "Jan van Dijk"},
        {"Jan_van.Dijk@x.y", "Jan van.Dijk"},
        {"_ada@x.y", " ada"},
        {"abcdefghijklmnopqrst_uvw@x.y", "abcdefghijklmno uvw"},
        {"abcdefghijklmnopqr@x_y.z", "abcdefghijklmno z"},  // after the "@" it is a letter
        {"ada@host_name.x", "ada"},
        {"Ada_Lindqvist", "Ada_Lindqvist"},                // no "@": as before
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recipient_name(c.text), c.name) << c.text;
        MsgHeader header;
        header.toUserName.fill('J');
        set_recipient(header, c.text);
        EXPECT_EQ(field_text(header.toUserName), c.name) << c.text;
    }
}

TEST(FindRecipient, ReadsLinesUpToEachCarriageReturn) {
    struct Case { std::string text, name; };
    const std::string x500(500, 'x');
    const Case cases[] = {
        // A line feed is dropped wherever it stands; the CR ends the line.
        {"Hi\r\nt\no: a@b\r", "a"},
        {"\r\rto: first.last@x\r", "first last"},
        // A control line is not used, also when a line feed stood before its
        // 0x01; a 0x01 further on makes no control line.
        {"\x01to: k@x\r\n\x01PID: x\rto: a@b\r", "a"},
        {"ab\x01" "c\rto: a@b\r", "a"},
        // A last line without its CR is not used; nor is text of line feeds only.
        {"to: c@d", ""},
        {"to: a@b\nmore\n", ""},
        // The first "to:" line counts.
        {"to: a@b\rto: c@d\r", "a"},
        // 500 characters fit; the rest up to the CR is passed over, and the
        // next line starts behind that CR.
        {x500 + "to: wrong@x\r" + "to: right@x\r", "right"},
        {std::string(300, '\n') + "to: " + std::string(496, 'n') + "\r", std::string(15, 'n')},
        {std::string(1200, 'z'), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(recipient_of(c.text), c.name) << c.text;
}

TEST(LogEntry, FillsTheColumnsAndNamesTheDomain) {
    struct Case {
        const char* to;
        const char* from;
        const char* subject;
        const char* date;
        const char* fileName;
        std::int64_t size;
        bool outbound;
        const char* entry;
    };
    const Case cases[] = {
        {"abcdefghijklmno", "uucp", "Hello", "23 Nov 91  09:15:42", "17.MSG", 1234, false,
         "Domain  FidoNet To: abcdefghijklmno From: uucp            Sub: Hello                    \n"
         "     Date: 23 Nov 91  09:15:42  - Size: 1234 -> 17.MSG\n\n"},
        // 20 characters show 15; an empty subject is 25 blanks.
        {"abcdefghijklmnopqrst", "uucpgate-of-the-node", "", "23 Nov 91  09:15:42", "3.MSG", 190, false,
         "Domain  FidoNet To: abcdefghijklmno From: uucpgate-of-the Sub:                          \n"
         "     Date: 23 Nov 91  09:15:42  - Size: 190 -> 3.MSG\n\n"},
        // An empty recipient, a subject of 72 characters with no zero byte.
        {"", "uucp", "The quick brown fox jumps over the lazy dog and keeps on running faraway", "",
         "5.msg", 0, false,
         "Domain  FidoNet To:                 From: uucp            Sub: The quick brown fox jumps\n"
         "     Date:   - Size: 0 -> 5.msg\n\n"},
        // Outbound: the full path, and a size past 16 bits shown as it is.
        {"uucp", "Sysop", "Re: your mail", "Sat 23 Nov 91 09:15", "/var/spool/gate/18.msg", 40035, true,
         "Domain  UUCP To: uucp            From: Sysop           Sub: Re: your mail            \n"
         "     Date: Sat 23 Nov 91 09:15  - Size: 40035 -> /var/spool/gate/18.msg\n\n"},
    };
    for (const Case& c : cases) {
        MsgHeader header;
        set_field(header.toUserName, c.to);
        set_field(header.fromUserName, c.from);
        set_field(header.subject, c.subject);
        set_field(header.dateTime, c.date);
        EXPECT_EQ(log_entry(header, c.fileName, c.size, c.outbound), c.entry) << c.to;
    }
}
