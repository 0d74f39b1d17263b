"""/list and /listall: the UUCP gateways of a nodelist.

Every test compares the whole console output, the exit code and every file
of the node: a listing run moves no mail, opens no log and leaves the
message base alone.
"""
import unittest

from node import Node, NodeTest, banner, msginfo, stored

NAME40 = "A_System_Name_Of_Exactly_Forty_Chars_!!!"
NAME40_CUT = "A_System_Name_Of_Exactly_Forty"
SYSOP120 = "Sysop_" + "x" * 114

# One nodelist for all tests: zones 1 to 3, the nets 100, 250, 251 and 300,
# and lines of every kind the listing has to tell apart.
LINES = [
    ";A Test nodelist for Friday, January 5, 1996 -- Day number 005 : 12345\n",
    ";S Gateways carry the GUUCP flag\n",                  # counted, no entry
    ";E,77,Comment_Board,Nowhere,No_One,1-555-000-0077,300,GUUCP\n",
    "Zone,1,Zone_One_Coord,Anytown_USA,Alice_Admin,1-555-100-0000,9600,CM,XA,GUUCP\n",
    ",10,Early_Gate,Anytown_USA,Bob_Early,1-555-100-0010,2400,UUCP\n",
    "Host,100,Net_100_Host,Boston_MA,Carol_Host,1-617-555-0100,9600,XA\n",
    ",1,Boston_Gate,Boston_MA,Dan_Gate,1-617-555-0101,14400,V32B,UUCP\n",
    "Zone,2,Zone_Two_Coord,Berlin_DE,Eve_Zone,49-30-555-0000,9600,CM,GUUCP\n",
    ",3,Zone_Two_Gate,Berlin_DE,Frank_Z,49-30-555-0003,2400,GUUCP\n",
    "Host,250,Net_250_Host,Hamburg_DE,Gina_Host,49-40-555-0250,9600,XA,GUUCP\n",
    ",5,Hamburg_Gate,Hamburg_DE,Hans_Gate,49-40-555-0005,9600,GUUCP\n",
    ",6,Plain_BBS,Hamburg_DE,Ida_Plain,49-40-555-0006,2400,XA\n",
    ",7,Secret_Gate,Hamburg_DE,Jon_Secret,-Unpublished-,9600,GUUCP\n",
    "Region,25,Region_25_Hub,Kiel_DE,Kurt_Region,49-431-555-0025,9600,GUUCP\n",
    ",8,Lowercase_Gate,Kiel_DE,Lars_Lower,49-431-555-0008,9600,guucp,uucp\n",
    ",9," + NAME40 + ",Kiel_DE,Mia_Long,49-431-555-0009,9600,GUUCP\n",
    ",10,UUCP_Link_BBS,Luebeck_DE,Pia_Link,49-451-555-0010,2400,XA\n",
    "Host,251,Net_251_Host,Bremen_DE,Nils_Host,49-421-555-0251,9600,GUUCP\n",
    ",1,Bremen_Gate,Bremen_DE,Olga_Gate,49-421-555-0001,9600,GUUCP\n",
    "Zone,3,Zone_Three_Coord,Oslo_NO,Per_Zone,47-22-555-0000,9600,CM\n",
    "Host,300,Net_300_Host,Bergen_NO,Rolf_Host,47-55-555-0300,9600,XA\n",
    ",40000,Big_Number_Gate,Bergen_NO," + SYSOP120
    + ",47-55-555-4000,38400,GUUCP\n",
    ",2,Second_Gate,Bergen_NO,Siri_Gate,47-55-555-0002,9600,UUCP",  # no LF
]
NODELIST = "".join(LINES)


def entry(address, name, location, sysop, phone, baud):
    return ("%-15s %-30s - %-30s\n                [Sysop: %s] %s (Baud: %d)\n\n"
            % (address, name, location, sysop, phone, baud))


COMMENT_77 = entry("1:1/77", "Comment_Board", "Nowhere", "No_One",
                   "1-555-000-0077", 300)
ZONE_1 = entry("1:1/1", "Zone_One_Coord", "Anytown_USA", "Alice_Admin",
               "1-555-100-0000", 9600)
EARLY = entry("1:1/10", "Early_Gate", "Anytown_USA", "Bob_Early",
              "1-555-100-0010", 2400)
BOSTON = entry("1:100/1", "Boston_Gate", "Boston_MA", "Dan_Gate",
               "1-617-555-0101", 14400)
ZONE_2 = entry("2:100/2", "Zone_Two_Coord", "Berlin_DE", "Eve_Zone",
               "49-30-555-0000", 9600)
ZONE_2_GATE = entry("2:100/3", "Zone_Two_Gate", "Berlin_DE", "Frank_Z",
                    "49-30-555-0003", 2400)
HOST_250 = entry("2:250/250", "Net_250_Host", "Hamburg_DE", "Gina_Host",
                 "49-40-555-0250", 9600)
HAMBURG = entry("2:250/5", "Hamburg_Gate", "Hamburg_DE", "Hans_Gate",
                "49-40-555-0005", 9600)
REGION = entry("2:250/25", "Region_25_Hub", "Kiel_DE", "Kurt_Region",
               "49-431-555-0025", 9600)
LONG_NAME = entry("2:250/9", NAME40_CUT, "Kiel_DE", "Mia_Long",
                  "49-431-555-0009", 9600)
LINK = entry("2:250/10", "UUCP_Link_BBS", "Luebeck_DE", "Pia_Link",
             "49-451-555-0010", 2400)
HOST_251 = entry("2:251/251", "Net_251_Host", "Bremen_DE", "Nils_Host",
                 "49-421-555-0251", 9600)
BREMEN = entry("2:251/1", "Bremen_Gate", "Bremen_DE", "Olga_Gate",
               "49-421-555-0001", 9600)
BIG = entry("3:300/40000", "Big_Number_Gate", "Bergen_NO", SYSOP120[:101],
            "47-55-555-4000", 38400)
SECOND = entry("3:300/2", "Second_Gate", "Bergen_NO", "Siri_Gate",
               "47-55-555-0002", 9600)

LISTALL = (COMMENT_77 + ZONE_1 + EARLY + BOSTON + ZONE_2 + ZONE_2_GATE
           + HOST_250 + HAMBURG + REGION + LONG_NAME + LINK + HOST_251
           + BREMEN + BIG)


def located(count):
    return "\nThere were %d entries located\n" % count


class ListingTest(NodeTest):

    def lay_out(self, system, nodelist=NODELIST, name="NODELIST.TXT",
                configured=None):
        """A node with the nodelist in its top folder; log yes, so that a
        log made by a listing run would show among the files."""
        data = nodelist.encode("latin-1") if isinstance(nodelist, str) \
            else nodelist
        self.node.write(name, data)
        self.node.config(system=system, gate="2:250/99.0", extra=(
            "log yes\nnodelist %s\n" % self.node.path(configured or name)))
        self.node.base(info=msginfo(1, 1, 1, {5: 1}))
        return self.node.files()

    def check(self, args, system, body, code=0, **layout):
        before = self.lay_out(system, **layout)
        out, rc = self.node.run(*args)
        self.assertEqual(out, banner(system, "2:250/99.0") + body)
        self.assertEqual(rc, code)
        self.assertEqual(self.node.files(), before)

    def test_own_zone_and_net_only(self):
        cases = [
            # From the host line of net 250 up to the next host line; the
            # region line and its systems belong to the net before it.
            ("2:250/10.0", HOST_250 + HAMBURG + REGION + LONG_NAME + LINK
             + located(6)),
            # The zone line of zone 2 keeps the net of the last host line
            # (100), so for 2:100 it starts the report, with the zone number
            # as node number; the host line of net 250 ends it.
            ("2:100/20.0", ZONE_2 + ZONE_2_GATE + located(2)),
            # Ended by the zone line of another zone.
            ("2:251/20.0", HOST_251 + BREMEN + located(2)),
            # Zone 1, net 1 is current from the first line on: the comments
            # are counted, the one with seven fields is printed.
            ("1:1/5.0", COMMENT_77 + ZONE_1 + EARLY + located(4)),
            # Never reached: the whole file is read, nothing found.
            ("4:999/1.0", located(0)),
        ]
        for system, body in cases:
            with self.subTest(system=system):
                self.node = Node(self)
                self.check(["/list"], system, body)

    def test_numbers_of_twenty_and_more_digits(self):
        # A zone or net number keeps its low 16 bits; a node number and a
        # baud rate are shown as far as 32 bits hold them.
        nodelist = (
            "Zone,18446744073709551618,Zone_Two,Berlin_DE,Eve,49-30-555,9600\n"
            "Host,100000000000000000250,Net_Host,Hamburg_DE,Gina,49-40-555,"
            "9600\n"
            ",99999999999999999999,Big_Gate,Kiel_DE,Lars,49-431-555,"
            "00000000000000000000009600,GUUCP\n"
            ",5,Small_Gate,Kiel_DE,Mia,49-431-556,-99999999999999999999,"
            "GUUCP\n")
        self.check(["/list"], "2:250/10.0",
                   entry("2:250/2147483647", "Big_Gate", "Kiel_DE", "Lars",
                         "49-431-555", 9600)
                   + entry("2:250/5", "Small_Gate", "Kiel_DE", "Mia",
                           "49-431-556", -2147483648)
                   + located(2), nodelist=nodelist)

    def test_listall_reports_every_flagged_line(self):
        # Lower-case flags are not reported, -Unpublished- and the comment
        # without fields are counted only, the last line without LF is not
        # examined.
        for switch in ("/listall", "/LISTALL"):
            with self.subTest(switch=switch):
                self.node = Node(self)
                self.check([switch], "2:250/10.0", LISTALL + located(16))

    def test_dos_text_nodelist(self):
        # CR LF line ends, a stray CR inside a field, the last line complete
        # and a Ctrl-Z behind it, then a flagged line that is no longer part
        # of the file.
        text = NODELIST.replace("Hamburg_Gate", "Hamburg\r_Gate")
        text = text.replace("\n", "\r\n") + "\r\n\x1a"
        text += ",3,After_The_End,Bergen_NO,Tor,47-55-555-0003,9600,GUUCP\r\n"
        self.check(["/listall"], "2:250/10.0",
                   LISTALL + SECOND + located(17), nodelist=text)

    def test_last_line_cut_by_ctrl_z_is_not_examined(self):
        text = NODELIST.replace("\n", "\r\n") + "\x1a\r\n"
        self.check(["/listall"], "2:250/10.0", LISTALL + located(16),
                   nodelist=text)

    def test_zero_byte_ends_a_nodelist_line(self):
        # A flag behind a zero byte is not looked at; one before it is.
        text = NODELIST + "\n"
        text += ",11,Hidden_Flag,Bergen_NO,Uwe,47-55-555-0011,9600,CM\0,UUCP\n"
        text += ",12,Seen\0Flag,Bergen_NO,Vera,47-55-555-0012,9600,,UUCP\n"
        text += ",13,Cut_Gate,Bergen_NO,Willy,47-55-555-0013,9600,GUUCP\0xx\n"
        cut = entry("3:300/13", "Cut_Gate", "Bergen_NO", "Willy",
                    "47-55-555-0013", 9600)
        self.check(["/listall"], "2:250/10.0",
                   LISTALL + SECOND + cut + located(18), nodelist=text)

    def test_nodelist_found_under_another_letter_case(self):
        self.check(["/list"], "2:251/20.0", HOST_251 + BREMEN + located(2),
                   name="NODELIST.TXT", configured="nodelist.txt")

    def test_missing_nodelist_setting_ends_with_21(self):
        for extra in ("log yes\n", "log yes\nnodelist    \n"):
            with self.subTest(extra=extra):
                self.node = Node(self)
                self.node.config(system="2:250/10.0", gate="2:250/99.0",
                                 extra=extra)
                self.node.base()
                before = self.node.files()
                out, rc = self.node.run("/list")
                self.assertEqual(out, banner("2:250/10.0", "2:250/99.0")
                                 + "No nodelist directory was offered!\n")
                self.assertEqual(rc, 21)
                self.assertEqual(self.node.files(), before)

    def test_nodelist_that_cannot_be_opened_ends_with_22(self):
        cases = [
            lambda node: (node.path("fido", "NODELIST.123"),
                          node.path("fido", "NODELIST.123")),
            # Printed in the stored form, every backslash a separator.
            lambda node: ("C:\\FIDO\\NODELIST.123", stored("C:\\FIDO\\NODELIST.123")),
            # A folder is no nodelist either.
            lambda node: (node.gate, node.gate),
        ]
        for case in cases:
            self.node = Node(self)
            configured, shown = case(self.node)
            with self.subTest(configured=configured):
                self.node.config(system="2:250/10.0", gate="2:250/99.0",
                                 extra="nodelist %s\n" % configured)
                self.node.base()
                before = self.node.files()
                out, rc = self.node.run("/listall")
                self.assertEqual(out, banner("2:250/10.0", "2:250/99.0")
                                 + "Can't find nodelist file: %s!\n" % shown)
                self.assertEqual(rc, 22)
                self.assertEqual(self.node.files(), before)


if __name__ == "__main__":
    unittest.main()
