"""Start-up: the switches, TALVORN.CFG and where it is found, and every
configuration error, through the real binary.

Runs that must get past the banner use /list with a small nodelist that has
no flagged line, so they end after the listing with code 0 and touch nothing
but the configuration."""
import os
import unittest

from node import NodeTest, banner, totals

UNUSUAL = "SYSTEM command has unusual network address!\n"
SYSTEM_MISSING = "ERROR: SYSTEM command address missing or invalid!\n"
GATE_MISSING = "ERROR: GATE command address missing or invalid!\n"
FOLDER_INVALID = "Folder number in configuration is invalid!\n"
FOLDER_MISSING = "ERROR: FOLDER command is missing!\n"
NETWORK_MISSING = "ERROR: NETWORK command is missing!\n"
RADIR_MISSING = "ERROR: RADIR command is missing!\n"
HOLD_BAD = "Config file error: HOLD command parameter!\n"
KEEP_BAD = "Config file error: KEEP command parameter!\n"
IMMEDIATE_BAD = "Config file error: IMMEDIATE command parameter!\n"
KLUDGE_BAD = "Config file error: KLUDGE command parameter!\n"
LOG_WARNING = "WARNING: Config file error: LOG command parameter!\n"
NO_NODELIST = "No nodelist directory was offered!\n"
SETTLE_BAD = "Settle value in configuration is invalid!\n"

NODELIST = (";S Nodelist for Friday, November 22, 1991\r\n"
            "Zone,1,North_America,Somewhere,Sysop_One,1-555-0100,9600,CM\r\n"
            "Host,234,Net_234,Town,Sysop_Two,1-555-0200,2400,XA\r\n"
            ",5,Our_Node,Town,Sysop_Three,1-555-0300,9600,CM\r\n")
LISTED = banner() + "\nThere were 0 entries located\n"
DIAG_SYSTEM = ("DIAG: Network address zone 1\nDIAG: Network address net 234\n"
               "DIAG: Network address node 5\nDIAG: Network address point 0\n")
DIAG_GATE = ("DIAG: Network address zone 1\nDIAG: Network address net 234\n"
             "DIAG: Network address node 99\nDIAG: Network address point 0\n")


class ConfigTest(NodeTest):
    """Helpers shared by the tests of this file."""

    def setUp(self):
        super().setUp()
        self.nodelist = self.node.write("NODELIST.TXT", NODELIST)

    def lines(self, drop=(), **values):
        """The five required lines (system, gate, network, radir, folder), in
        that order, with values replaced or lines left out."""
        standard = {"system": "1:234/5.0", "gate": "1:234/99.0",
                    "network": self.node.gate, "radir": self.node.ra,
                    "folder": "5"}
        standard.update(values)
        return "".join("%s %s\n" % (key, value)
                       for key, value in standard.items() if key not in drop)

    def listing_config(self, extra="", **values):
        """A valid configuration that names the nodelist, plus extra lines."""
        return self.lines(**values) + "nodelist %s\n" % self.nodelist + extra

    def write_config(self, text, name="TALVORN.CFG"):
        self.node.write(name, text)

    def assertRun(self, args, out, code, **kwargs):
        self.assertEqual(self.node.run(*args, **kwargs), (out, code))

    def assertUntouched(self):
        """Only the fixture is there, byte for byte: no log, nothing new."""
        self.assertEqual(self.node.files(), self.fixture)

    def snapshot(self):
        self.fixture = self.node.files()


class ConfigErrors(ConfigTest):

    def test_every_error_prints_its_message_and_nothing_else(self):
        cases = [
            # (what, configuration, message, code)
            ("system without point", self.lines(system="1:234/5"),
             UNUSUAL, 11),
            ("malformed gate line", self.lines(gate="1:234/99"), UNUSUAL, 11),
            ("no system line", self.lines(drop=("system",)),
             SYSTEM_MISSING, 11),
            ("system 1:1/1.0", self.lines(system="1:1/1.0"),
             SYSTEM_MISSING, 11),
            ("folder 0", self.lines(folder="0"), FOLDER_INVALID, 12),
            ("folder 201", self.lines(folder="201"), FOLDER_INVALID, 12),
            ("folder -1", self.lines(folder="-1"), FOLDER_INVALID, 12),
            ("folder abc", self.lines(folder="abc"), FOLDER_INVALID, 12),
            ("folder without value", self.lines(folder=""),
             FOLDER_INVALID, 12),
            ("no folder line", self.lines(drop=("folder",)),
             FOLDER_MISSING, 12),
            ("no gate line", self.lines(drop=("gate",)), GATE_MISSING, 13),
            ("gate 1:1/1.0", self.lines(gate="1:1/1.0"), GATE_MISSING, 13),
            ("no network line", self.lines(drop=("network",)),
             NETWORK_MISSING, 14),
            ("network of blanks", self.lines(network="  \t"),
             NETWORK_MISSING, 14),
            ("no radir line", self.lines(drop=("radir",)),
             RADIR_MISSING, 15),
            ("radir of blanks", self.lines(radir=" "), RADIR_MISSING, 15),
            ("hold n", self.lines() + "hold n\n", HOLD_BAD, 30),
            ("keep n", self.lines() + "keep n\n", KEEP_BAD, 30),
            ("immediate n", self.lines() + "immediate n\n",
             IMMEDIATE_BAD, 31),
            ("kludge 1", self.lines() + "kludge 1\n", KLUDGE_BAD, 33),
            ("kludge without value", self.lines() + "kludge\n",
             KLUDGE_BAD, 33),
            # seconds, 0 to 3600, digits required; nothing wraps
            ("settle 3601", self.lines() + "settle 3601\n", SETTLE_BAD, 12),
            ("settle -1", self.lines() + "settle -1\n", SETTLE_BAD, 12),
            ("settle 65537", self.lines() + "settle 65537\n", SETTLE_BAD, 12),
            ("settle soon", self.lines() + "settle soon\n", SETTLE_BAD, 12),
            ("settle without value", self.lines() + "settle\n",
             SETTLE_BAD, 12),
            # The checks after reading run in a fixed order.
            ("empty file", "", SYSTEM_MISSING, 11),
            ("system and gate only", self.lines(
                drop=("network", "radir", "folder")), FOLDER_MISSING, 12),
            ("no network and no radir", self.lines(
                drop=("network", "radir")), NETWORK_MISSING, 14),
            # A bad value is met while reading, before any check.
            ("bad hold, nothing else", "hold n\n", HOLD_BAD, 30),
            ("first bad line wins", "folder 0\nsystem 1:234\n",
             FOLDER_INVALID, 12),
        ]
        for what, text, message, code in cases:
            with self.subTest(what):
                self.write_config(text)
                self.snapshot()
                self.assertRun([], message, code)
                self.assertRun(["/list"], message, code)
                self.assertUntouched()

    def test_malformed_addresses_are_refused_at_their_line(self):
        bad = ["1:234/5", "1:234", "1", "", "0:234/5.0", "1:0/5.0",
               "-1:234/5.0", "+1:234/5.0", "1: 234/5.0",
               "1:234/ 5.0", "1;234/5.0", "1:234.5.0", "1:234/5,0",
               "65536:234/5.0"]
        for address in bad:
            for keyword in ("system", "gate"):
                with self.subTest(keyword=keyword, address=address):
                    text = self.lines(drop=(keyword,)) + "%s %s\n" % (
                        keyword, address)
                    self.write_config(text)
                    self.assertRun([], UNUSUAL, 11)

    def test_keyword_prefix_systems_is_a_malformed_system_line(self):
        self.write_config(self.listing_config() + "systems 1:234/5.0\n")
        self.assertRun(["/list"], UNUSUAL, 11)

    def test_diag_lines_come_before_the_error_and_nothing_after_it(self):
        self.write_config(self.lines(drop=("folder",), system="1:0/5.0")
                          + "folder 7\n")
        self.assertRun(["/diag"], "DIAG: Network address zone 1\n"
                       + UNUSUAL, 11)
        self.write_config("folder 7\nhold maybe\n")
        self.assertRun(["/diag", "/list"], "DIAG: folder with 7\n"
                       "DIAG: hold with maybe\n" + HOLD_BAD, 30)


class ConfigFileLocation(ConfigTest):

    def test_missing_file_reports_the_full_path_tried(self):
        root = self.node.root
        backslashed = root.replace("/", "\\")
        cases = [
            ("no trailing separator", {}, root + "/TALVORN.CFG"),
            ("trailing separator", {"TALVORN": root + "/"},
             root + "/TALVORN.CFG"),
            ("backslashes", {"TALVORN": backslashed},
             root + "/TALVORN.CFG"),
            ("trailing backslash", {"TALVORN": backslashed + "\\"},
             root + "/TALVORN.CFG"),
            ("unset", {"TALVORN": None}, "TALVORN.CFG"),
            ("empty", {"TALVORN": ""}, "TALVORN.CFG"),
        ]
        for what, env, path in cases:
            with self.subTest(what):
                self.assertRun(["/list"],
                               "I was unable to find config file: %s\n"
                               % path, 10, env=env)
        self.assertEqual(sorted(self.node.files()), ["NODELIST.TXT"])

    def test_file_is_read_from_the_variable_or_the_current_folder(self):
        root = self.node.root
        backslashed = root.replace("/", "\\")
        self.write_config(self.listing_config())
        for env in ({}, {"TALVORN": root + "/"}, {"TALVORN": backslashed},
                    {"TALVORN": backslashed + "\\"}, {"TALVORN": None},
                    {"TALVORN": ""}):
            with self.subTest(env=env):
                self.assertRun(["/list"], LISTED, 0, env=env)

    def test_variable_wins_over_the_current_folder(self):
        other = self.node.path("other")
        os.mkdir(other)
        self.write_config(self.listing_config())
        self.assertRun(["/list"], "I was unable to find config file: "
                       "%s/TALVORN.CFG\n" % other, 10,
                       env={"TALVORN": other})

    def test_file_is_found_under_another_letter_case(self):
        for name in ("talvorn.cfg", "Talvorn.Cfg"):
            with self.subTest(name):
                self.write_config(self.listing_config(), name=name)
                self.assertRun(["/list"], LISTED, 0)
                self.assertRun(["/list"], LISTED, 0, env={"TALVORN": None})
                os.remove(self.node.path(name))

    def test_exact_name_is_preferred(self):
        self.write_config(self.listing_config())
        self.write_config("hold n\n", name="talvorn.cfg")
        self.assertRun(["/list"], LISTED, 0)


class Switches(ConfigTest):

    def test_diagnose_counts_as_diag_and_diag_without_slash_is_ignored(self):
        self.write_config(self.listing_config())
        diag = (DIAG_SYSTEM + DIAG_GATE
                + "DIAG: network with %s\n" % self.node.gate
                + "DIAG: radir with %s\n" % self.node.ra
                + "DIAG: folder with 5\n"
                + "DIAG: nodelist with %s\n" % self.nodelist)
        for args in (["/DIAGNOSE", "/list"], ["/list", "/Diag"],
                     ["/diag", "-diag", "/list", "/diag"]):
            with self.subTest(args=args):
                self.assertRun(args, diag + LISTED, 0)
        for args in (["diag", "/list"], ["-diag", "/list"],
                     ["/dia", "/list"], ["\\diag", "/list"]):
            with self.subTest(args=args):
                self.assertRun(args, LISTED, 0)

    def test_listall_needs_all_eight_characters(self):
        # A flagged comment line outside the node's own net: only a
        # /listall run counts it (it has no fields, so nothing is printed).
        self.node.write("NODELIST.TXT", NODELIST.replace(
            "Zone,1", ";A GUUCP gateway list\r\nZone,1"))
        self.write_config(self.listing_config())
        one = banner() + "\nThere were 1 entries located\n"
        for args, out in ((["/LISTALL"], one), (["/listall"], one),
                          (["/ListAllOfThem"], one), (["/listing"], LISTED),
                          (["/LIST"], LISTED), (["/listal"], LISTED),
                          (["/list", "/toss", "/scan"], LISTED)):
            with self.subTest(args=args):
                self.assertRun(args, out, 0)

    def test_listing_without_nodelist_ends_with_21_after_the_banner(self):
        for extra in ("", "nodelist   \n"):
            with self.subTest(extra=extra):
                self.write_config(self.lines() + extra)
                self.snapshot()
                self.assertRun(["/listing"], banner() + NO_NODELIST, 21)
                self.assertRun(["/LISTALL"], banner() + NO_NODELIST, 21)
                self.assertUntouched()


class ConfigLines(ConfigTest):

    def test_every_keyword_shows_its_diag_line(self):
        self.write_config(
            self.listing_config()
            + "log no\norigin * Origin: A board (1:234/5)\nhold no\n"
            "immediate no\nkeep no\nkludge yes\nsettle 3600\n")
        self.assertRun(
            ["/diag", "/list"],
            DIAG_SYSTEM + DIAG_GATE
            + "DIAG: network with %s\n" % self.node.gate
            + "DIAG: radir with %s\n" % self.node.ra
            + "DIAG: folder with 5\n"
            + "DIAG: nodelist with %s\n" % self.nodelist
            + "DIAG: log with no\n"
            "DIAG: origin  * Origin: A board (1:234/5)\n"
            "DIAG: hold with no\nDIAG: immediate with no\n"
            "DIAG: keep with no\nDIAG: kludge with yes\n"
            "DIAG: settle with 3600\n" + LISTED, 0)

    def test_prefixes_leading_blanks_and_capitals(self):
        self.write_config(
            "   SYSTEM 1:234/5.0\n"
            "\t Gate\t\t1:234/99.0 trailing words\n"
            "NETWORK%s\n" % self.node.gate
            + "RaDir   %s\n" % self.node.ra
            + "folder5\n"
            "NodeList %s\n" % self.nodelist
            + "  ; folder 9 in a comment, and other words\n"
            "\n"
            "nodes and systems\n")
        self.assertRun(
            ["/diag", "/list"],
            DIAG_SYSTEM + DIAG_GATE
            + "DIAG: network with %s\n" % self.node.gate
            + "DIAG: radir with %s\n" % self.node.ra
            + "DIAG: folder with 5\n"
            + "DIAG: nodelist with %s\n" % self.nodelist + LISTED, 0)

    def test_logging_is_read_as_log_with_a_bad_value(self):
        for line in ("logging yes", "log maybe", "log", "LOG n"):
            with self.subTest(line):
                self.write_config(self.listing_config(extra=line + "\n"))
                self.assertRun(["/list"], LOG_WARNING + LISTED, 0)
        self.write_config(self.listing_config(extra="logging yes\n"))
        self.assertRun(["/diag", "/list"],
                       DIAG_SYSTEM + DIAG_GATE
                       + "DIAG: network with %s\n" % self.node.gate
                       + "DIAG: radir with %s\n" % self.node.ra
                       + "DIAG: folder with 5\n"
                       + "DIAG: nodelist with %s\n" % self.nodelist
                       + "DIAG: log with ging yes\n" + LOG_WARNING
                       + LISTED, 0)

    def test_yes_and_no_are_read_from_their_first_letters(self):
        self.write_config(self.listing_config(
            extra="hold yesterday\nkeep nothing\nimmediate YES\n"
                  "kludge No thanks\nlog nope\n"))
        self.assertRun(["/list"], LISTED, 0)

    def test_addresses_zero_node_and_point_forms(self):
        # Parts outside 0..32767 are refused (test_mistakes).
        cases = [
            ("1:234/0.0", "1:234/0.0"),
            ("1:234/5.7", "1:234/5.7"),
            ("1:234/5. +3 and more", "1:234/5.3"),
            ("1:234/5.", "1:234/5.0"),
            ("32767:32767/32767.32767", "32767:32767/32767.32767"),
        ]
        for address, shown in cases:
            with self.subTest(address):
                self.write_config(self.listing_config(system=address))
                self.assertRun(["/list"], banner(system=shown)
                               + "\nThere were 0 entries located\n", 0)

    def test_numbers_with_long_runs_of_leading_zeros(self):
        # However long the digits run, the value is what they say.
        address = "1:%s/5.%s" % ("0" * 30 + "234", "0" * 40 + "7")
        self.write_config(self.listing_config(
            system=address, extra="folder %s5\n" % ("0" * 25)))
        self.assertRun(["/list"], banner(system="1:234/5.7")
                       + "\nThere were 0 entries located\n", 0)

    def test_origin_keeps_the_blanks_after_the_keyword(self):
        self.write_config(self.listing_config(
            extra="origin * Origin: A board (1:234/5)\n"
                  "ORIGIN\n"
                  "  origin:tight\n"
                  "origin   three blanks\n"))
        self.assertRun(["/diag", "/list"],
                       DIAG_SYSTEM + DIAG_GATE
                       + "DIAG: network with %s\n" % self.node.gate
                       + "DIAG: radir with %s\n" % self.node.ra
                       + "DIAG: folder with 5\n"
                       + "DIAG: nodelist with %s\n" % self.nodelist
                       + "DIAG: origin  * Origin: A board (1:234/5)\n"
                       "DIAG: origin \n"
                       "DIAG: origin :tight\n"
                       "DIAG: origin    three blanks\n" + LISTED, 0)

    def test_last_line_without_line_feed_is_ignored(self):
        cases = [
            ("folder without LF", self.lines(drop=("folder",))
             + "folder 5", ["/list"], FOLDER_MISSING, 12),
            ("bad hold without LF", self.listing_config() + "hold n",
             ["/list"], LISTED, 0),
            ("Ctrl-Z ends the file", self.listing_config() + "\x1ahold n\n",
             ["/list"], LISTED, 0),
            ("Ctrl-Z ends the last line", self.lines(drop=("folder",))
             + "folder 5\x1a\n", ["/list"], FOLDER_MISSING, 12),
        ]
        for what, text, args, out, code in cases:
            with self.subTest(what):
                self.write_config(text)
                self.assertRun(args, out, code)

    def test_carriage_returns_are_dropped_everywhere(self):
        text = self.listing_config().replace("\n", "\r\n")
        text = text.replace("system", "sys\rtem").replace("folder 5",
                                                          "fol\r\rder 5\r")
        self.write_config(text)
        self.assertRun(["/diag", "/list"],
                       DIAG_SYSTEM + DIAG_GATE
                       + "DIAG: network with %s\n" % self.node.gate
                       + "DIAG: radir with %s\n" % self.node.ra
                       + "DIAG: folder with 5\n"
                       + "DIAG: nodelist with %s\n" % self.nodelist
                       + LISTED, 0)

    def test_long_line_is_read_in_pieces_of_199(self):
        # "nodelist " and a path padded with separators to 189 characters,
        # then one character more: the handler drops that last character of
        # the 199-character piece, and "folder 7" is read as a line of its
        # own.
        root = self.node.root
        padding = 189 - len(root) - len("/NODELIST.TXT")
        if padding < 1:
            self.skipTest("temporary folder path too long")
        path = root + "/" * (1 + padding) + "NODELIST.TXT"
        piece = "nodelist " + path + "Z"
        self.assertEqual(len(piece), 199)
        self.write_config(self.lines(drop=("folder",)) + piece
                          + "folder 7\n")
        self.assertRun(["/list"], LISTED, 0)
        self.assertRun(["/diag", "/list"],
                       DIAG_SYSTEM + DIAG_GATE
                       + "DIAG: network with %s\n" % self.node.gate
                       + "DIAG: radir with %s\n" % self.node.ra
                       + "DIAG: nodelist with " + path + "Z"
                       + "DIAG: folder with 7\n" + LISTED, 0)

    def test_a_199_character_piece_of_blanks_carries_no_keyword(self):
        # The keyword of the second piece stands behind 199 blanks of the
        # first: it is a line of its own and is read.
        self.write_config(self.listing_config(drop=("folder",))
                          + " " * 199 + "folder 7\n")
        self.assertRun(["/list"], LISTED, 0)
        # A keyword cut by the piece boundary is lost.
        self.write_config(self.listing_config(drop=("folder",))
                          + " " * 197 + "folder 7\n")
        self.assertRun(["/list"], FOLDER_MISSING, 12)

    def test_backslashes_in_values_become_separators(self):
        self.write_config(self.lines()
                          + "nodelist %s\n" % self.nodelist.replace("/", "\\"))
        self.assertRun(["/list"], LISTED, 0)

    def test_later_value_wins(self):
        self.write_config(self.lines(system="1:1/1.0", folder="9")
                          + "system 1:234/5.0\nnodelist \n"
                          + "nodelist %s\n" % self.nodelist)
        self.assertRun(["/list"], LISTED, 0)
        self.write_config(self.listing_config() + "nodelist \n")
        self.assertRun(["/list"], banner() + NO_NODELIST, 21)


class FullRun(ConfigTest):
    """A transfer run with an empty gateway folder and an empty board."""

    def expected(self, warning=""):
        return (warning + banner()
                + "    Searching UUCP -> %s/\n" % self.node.gate
                + "    Searching FidoNet -> %s/\n" % self.node.ra
                + totals(0, 0))

    def test_nothing_to_move(self):
        self.node.base()
        self.write_config(self.lines())
        self.snapshot()
        self.assertRun([], self.expected(), 0)
        self.assertUntouched()

    def test_log_file_is_made_where_the_variable_points(self):
        root = self.node.root
        for env in ({}, {"TALVORN": root + "/"},
                    {"TALVORN": root.replace("/", "\\") + "\\"},
                    {"TALVORN": None}, {"TALVORN": ""}):
            with self.subTest(env=env):
                self.node.base()
                self.write_config(self.lines() + "log yes\n")
                self.snapshot()
                self.assertRun([], self.expected(), 0, env=env)
                self.assertEqual(self.node.files(),
                                 dict(self.fixture, **{"TALVORN.LOG": b""}))
                os.remove(self.node.path("TALVORN.LOG"))

    def test_bad_log_value_turns_logging_off(self):
        self.node.base()
        self.write_config(self.lines() + "log yes\nlogging yes\n")
        self.snapshot()
        self.assertRun([], self.expected(LOG_WARNING), 0)
        self.assertUntouched()

    def test_folders_are_stored_with_separators(self):
        self.node.base()
        self.write_config(self.lines(network=self.node.gate.replace("/", "\\"),
                                     radir=self.node.ra + "/"))
        self.assertRun([], self.expected(), 0)


if __name__ == "__main__":
    unittest.main()
