"""The mistakes of a new sysop, each named on standard error while standard
output stays line for line as scripts know it: words in TALVORN.CFG that
are no keyword, a last line without its line end, paths that end in blanks,
unknown arguments, the line a refusal comes from; addresses and folders
that only a 16-bit wrap would bring into range; a log on a full disk; the
folder a relative path was looked for in; and the recipient read from the
forms of address gateways write."""
import errno
import os
import shutil
import subprocess
import unittest

from node import (BIN, WINDOWS, NodeTest, banner, msg_header, posix_only,
                  stored, totals)
from test_toss import Board, log_entry

NODELIST = (";S Nodelist\r\n"
            "Zone,1,North_America,Somewhere,Sysop_One,1-555-0100,9600,CM\r\n")
LISTED = banner() + "\nThere were 0 entries located\n"
UNUSUAL = "SYSTEM command has unusual network address!\n"
FOLDER_INVALID = "Folder number in configuration is invalid!\n"
HINT = "an address is zone:net/node.point, for example 2:250/10.0"


class MistakeTest(NodeTest):

    def setUp(self):
        super().setUp()
        self.nodelist = self.node.write("NODELIST.TXT", NODELIST)
        self.cfg = self.node.path("TALVORN.CFG")

    def required(self, **values):
        """The five required lines and the nodelist, one a line."""
        standard = {"system": "1:234/5.0", "gate": "1:234/99.0",
                    "network": self.node.gate, "radir": self.node.ra,
                    "folder": "5", "nodelist": self.nodelist}
        standard.update(values)
        return "".join("%s %s\n" % item for item in standard.items())

    def said(self, number, what):
        return "talvorn: %s:%d: %s\n" % (stored(self.cfg), number, what)

    def stderr(self):
        """Standard error of the latest run, LF line ends on every host."""
        return self.node.stderr.replace("\r\n", "\n") if WINDOWS \
            else self.node.stderr

    def run_config(self, text, *args):
        self.node.write("TALVORN.CFG", text)
        out, rc = self.node.run(*args)
        return out, rc, self.stderr()


class ConfigWords(MistakeTest):

    def test_lines_passed_over_are_named(self):
        # (what, lines after the six required ones, standard error); the
        # lines that follow are numbered from 7.
        cases = [
            ("typo of keep", "kepe yes\n",
             [(7, 'unknown keyword "kepe", line ignored')]),
            ("typo of log, nodelist", "lgo yes\nnodelst /x\n",
             [(7, 'unknown keyword "lgo", line ignored'),
              (8, 'unknown keyword "nodelst", line ignored')]),
            ("the word up to a blank", "mailer=crashmail yes\n",
             [(7, 'unknown keyword "mailer=crashmail", line ignored')]),
            ("DOS line ends", "kepe yes\r\nlgo\r\n",
             [(7, 'unknown keyword "kepe", line ignored'),
              (8, 'unknown keyword "lgo", line ignored')]),
            ("comments and blank lines stay silent",
             "; kepe yes\n# lgo\n\n  indented words\n\tx\n9 lives\n"
             "\xdcber\n-x\n", []),
            ("keywords as prefixes are keywords", "origins of mail\n"
             "ORIGIN\n", []),
            ("a long line is one line", "kepe " + "x" * 300 + "\nlgo\n",
             [(7, 'unknown keyword "kepe", line ignored'),
              (8, 'unknown keyword "lgo", line ignored')]),
            ("a long origin line's rest is not a line of its own",
             "origin " + "y" * 300 + "\n", []),
            ("last line without line end", "keep yes",
             [(7, "last line has no line end and is ignored")]),
            ("last line of blanks without line end", "  \t", []),
            ("last line after a long one", "origin " + "z" * 250,
             [(7, "last line has no line end and is ignored")]),
        ]
        for what, extra, lines in cases:
            with self.subTest(what):
                out, rc, err = self.run_config(self.required() + extra,
                                               "/list")
                self.assertEqual((out, rc), (LISTED, 0))
                self.assertEqual(err, "".join(self.said(n, text)
                                              for n, text in lines))

    def test_ignored_keep_line_costs_the_kept_original(self):
        # The warning is all that changes: the run goes on as before.
        self.node.write("gate/1.MSG", msg_header(to="Sysop")
                        + b"to: ann@x\rHi\r")
        self.node.base()
        out, rc, err = self.run_config(self.required() + "kepe yes\n",
                                       "/toss")
        self.assertEqual(rc, 101)
        self.assertEqual(err, self.said(7, 'unknown keyword "kepe", '
                                           'line ignored'))
        self.assertEqual(os.listdir(self.node.gate), [])

    @posix_only("the reasons are the texts of strerror; Windows gives its own")
    def test_folders_ending_in_blanks_are_kept_and_named(self):
        text = self.required(network=self.node.gate + "  ",
                             radir=self.node.ra + "\t",
                             nodelist=self.nodelist + " ")
        out, rc, err = self.run_config(text, "/toss", "/scan")
        # Used as written, blanks and all: the folders are not there.
        missing = os.strerror(errno.ENOENT)
        self.assertEqual(err, self.said(3, self.node.gate + "   ends in "
                                        "blanks")
                         + self.said(4, self.node.ra + "\t ends in blanks")
                         + self.said(6, self.nodelist + "  ends in blanks")
                         + "talvorn: %s  /: %s\n" % (self.node.gate, missing)
                         + "talvorn: %s\t/msginfo.bbs: %s\n"
                         % (self.node.ra, missing))
        self.assertEqual(rc, 16)
        self.assertEqual(out, banner() + "File: %s\t/msginfo.bbs could not "
                         "be opened!\n" % self.node.ra)


class AddressHints(MistakeTest):

    def test_the_form_is_shown_and_standard_output_is_unchanged(self):
        # (keyword, value, line number): refused, with the Part's message
        # for either keyword, and the form on standard error.
        for keyword, value, number in (("gate", "250/99", 2),
                                       ("system", "2:250/10", 1),
                                       ("system", "2:250/10@fidonet", 1),
                                       ("system", "two:250/10.0", 1)):
            with self.subTest(value=value):
                out, rc, err = self.run_config(
                    self.required(**{keyword: value}), "/list")
                self.assertEqual((out, rc), (UNUSUAL, 11))
                self.assertEqual(err, self.said(number, "%s %s"
                                                % (keyword, value))
                                 + self.said(number, HINT))

    def test_text_after_an_address_is_said_to_be_ignored(self):
        # (system value, gate value, standard error): the run is the one it
        # was, line for line.
        cases = [
            ("2:250/10.0@fidonet", "2:250/99.0",
             [(1, '"@fidonet" after the address is ignored')]),
            ("2:250/10.0", "2:250/99.0 @fidonet\t",
             [(2, '"@fidonet\t" after the address is ignored')]),
            ("2:250/10.0 ; our node", "2:250/99.1x",
             [(1, '"; our node" after the address is ignored'),
              (2, '"x" after the address is ignored')]),
            ("2:250/10.+0", "2:250/99.0 \t", []),
        ]
        for system, gate, lines in cases:
            with self.subTest(system=system, gate=gate):
                out, rc, err = self.run_config(
                    self.required(system=system, gate=gate), "/list")
                point = "1" if gate.startswith("2:250/99.1") else "0"
                self.assertEqual((out, rc), (banner("2:250/10.0",
                                                    "2:250/99." + point)
                                             + "\nThere were 0 entries "
                                             "located\n", 0))
                self.assertEqual(err, "".join(self.said(n, text)
                                              for n, text in lines))


class Arguments(MistakeTest):

    def test_unknown_arguments_are_named_and_the_run_goes_on(self):
        self.node.write("TALVORN.CFG", self.required())
        self.node.base()
        expected = (banner() + "    Not scanning for inbound Internet mail\n"
                    "    Not scanning for outbound Internet mail\n"
                    + totals(0, 0))
        cases = [
            (["-help"], ["-help"]),
            (["--dry-run", "-toss", "toss"], ["--dry-run", "-toss", "toss"]),
            (["", "/x"], ["", "/x"]),
            (["/DIAGNOSE", "/listing"], []),   # known switches say nothing
        ]
        for args, unknown in cases:
            with self.subTest(args=args):
                switches = ["/toss", "/scan"] if "/listing" not in args \
                    else []
                out, rc = self.node.run(*(args + switches))
                self.assertEqual(self.stderr(), "".join(
                    'talvorn: unknown argument "%s" ignored (talvorn --help '
                    'lists the switches)\n' % a for a in unknown))
                if not unknown:
                    continue
                self.assertEqual((out, rc), (expected, 0))


class Refusals(MistakeTest):

    def test_a_refused_line_is_named(self):
        # (configuration, the line named (number, text) or None, message,
        # exit code)
        lines = self.required()
        cases = [
            (lines + "hold n\n", (7, "hold n"),
             "Config file error: HOLD command parameter!\n", 30),
            (lines + "keep maybe\n", (7, "keep maybe"),
             "Config file error: KEEP command parameter!\n", 30),
            (lines + "immediate 1\n", (7, "immediate 1"),
             "Config file error: IMMEDIATE command parameter!\n", 31),
            (lines + "kludge\n", (7, "kludge"),
             "Config file error: KLUDGE command parameter!\n", 33),
            (lines + "lockwait soon\r\n", (7, "lockwait soon"),
             "Lockwait value in configuration is invalid!\n", 12),
            ("; node\n" + self.required(folder="0"), (6, "folder 0"),
             FOLDER_INVALID, 12),
            (self.required(system="1:234/5"), (1, "system 1:234/5"),
             UNUSUAL, 11),
            (self.required(gate="  1:234"), (2, "gate   1:234"), UNUSUAL, 11),
            # The checks after reading name the line that gave what they
            # refuse, when there is one.
            (self.required(system="1:1/1.0"), (1, "system 1:1/1.0"),
             "ERROR: SYSTEM command address missing or invalid!\n", 11),
            (self.required(gate="2:1/1.0"), (2, "gate 2:1/1.0"),
             "ERROR: GATE command address missing or invalid!\n", 13),
            (self.required(network="  "), (3, "network   "),
             "ERROR: NETWORK command is missing!\n", 14),
            (self.required(radir="") + "radir\n", (7, "radir"),
             "ERROR: RADIR command is missing!\n", 15),
            ("system 1:2/3.0\ngate 1:2/4.0\n", None,
             "ERROR: FOLDER command is missing!\n", 12),
            ("system 1:2/3.0\ngate 1:2/4.0\nfolder 3\n", None,
             "ERROR: NETWORK command is missing!\n", 14),
        ]
        for text, line, message, code in cases:
            with self.subTest(text=text):
                out, rc, err = self.run_config(text)
                self.assertEqual((out, rc), (message, code))
                said = self.said(*line) if line else ""
                if message == UNUSUAL:
                    said += self.said(line[0], HINT)
                self.assertEqual(err, said)

    def test_numbers_only_a_wrap_would_bring_into_range(self):
        # Refused as written, with the message and code of a malformed
        # address (of either keyword) or of a bad folder.
        cases = [
            ("gate", "2:240/99999.0", UNUSUAL, 11),
            ("system", "2:70000/9.0", UNUSUAL, 11),
            ("system", "65537:234/5.0", UNUSUAL, 11),
            ("gate", "1:65535/5.0", UNUSUAL, 11),
            ("system", "1:234/32768.0", UNUSUAL, 11),
            ("system", "1:234/5.32768", UNUSUAL, 11),
            ("gate", "1:234/5.-1", UNUSUAL, 11),
            ("system", "1:234/100000000000000000005.0", UNUSUAL, 11),
            ("folder", "65548", FOLDER_INVALID, 12),
            ("folder", "65541", FOLDER_INVALID, 12),
            ("folder", "-65531", FOLDER_INVALID, 12),
            ("folder", "100000000000000000005", FOLDER_INVALID, 12),
        ]
        for keyword, value, message, code in cases:
            with self.subTest(keyword=keyword, value=value):
                text = self.required(**{keyword: value})
                out, rc, err = self.run_config(text, "/list")
                self.assertEqual((out, rc), (message, code))
                number = ["system", "gate", "network", "radir",
                          "folder"].index(keyword) + 1
                said = self.said(number, "%s %s" % (keyword, value))
                if message == UNUSUAL:
                    said += self.said(number, HINT)
                self.assertEqual(err, said)
        # The largest parts and board still pass.
        out, rc, err = self.run_config(self.required(
            system="32767:32767/32767.32767", folder="200"), "/list")
        self.assertEqual((out, rc, err), (banner(
            system="32767:32767/32767.32767")
            + "\nThere were 0 entries located\n", 0, ""))


INBOUND = [(1, "ann"), (2, "bob"), (3, "cy")]


def inbound(number, name):
    return msg_header(to="Sysop", subject="Mail %d" % number) \
        + b"to: %s.lee@x.y\rText\r" % name.encode()


def three_inbound(node):
    """Three stored messages from the gateway and an empty base."""
    node.base()
    for number, name in INBOUND:
        node.write("gate/%d.MSG" % number, inbound(number, name))


@posix_only("a log on a full disk (strace) or on a small tmpfs")
class FullDisk(NodeTest):

    def expected_log(self):
        return b"".join(log_entry("%s lee" % name, "uucp", "Mail %d" % n,
                                  "23 Nov 91  09:15:42",
                                  len(inbound(n, name)), "%d.MSG" % n)
                        for n, name in INBOUND)

    def test_each_failed_entry_is_warned_of(self):
        # Every write of the log finds the disk full (a device such as
        # /dev/full is no log: only a regular file is written).
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        three_inbound(self.node)
        self.node.config(extra="log yes\n")
        log = self.node.write("TALVORN.LOG", b"")
        out, rc = self.node.run("/toss", wrap=[
            "strace", "-f", "-qq", "-o", os.devnull, "-P", log,
            "-e", "trace=write", "-e", "inject=write:error=ENOSPC"])
        warning = "Warning: can't write log file: %s!\n" % log
        self.assertEqual(out, banner() + "    Searching UUCP -> %s/\n"
                         % self.node.gate + warning * 3
                         + "    Not scanning for outbound Internet mail\n"
                         + totals(0, 3))
        self.assertEqual(rc, 101)
        self.assertEqual(self.node.stderr, "talvorn: %s: %s\n"
                         % (log, os.strerror(errno.ENOSPC)) * 3)
        # The mail moved all the same.
        self.assertEqual(os.listdir(self.node.gate), [])

    def test_entries_up_to_a_full_disk_are_kept(self):
        unshare = shutil.which("unshare")
        if unshare is None or os.geteuid() != 0:
            self.skipTest("needs unshare and root to mount a small tmpfs")
        three_inbound(self.node)
        logs = self.node.path("logs")
        os.mkdir(logs)
        self.node.config(extra="log yes\n")
        shutil.copy(self.node.path("TALVORN.CFG"), logs)
        entries = self.expected_log()
        first = entries.index(b"Domain", 1)
        # The disk holds two pages: one for TALVORN.CFG, one for the log,
        # which takes the earlier log, the first entry and half the second.
        earlier = b"x" * (4096 - first - first // 2 - 2) + b"\r\n"
        script = ('mount -t tmpfs -o size=8k none "$1" || exit 90\n'
                  'cp TALVORN.CFG "$1"/ && cp earlier "$1"/TALVORN.LOG\n'
                  'TALVORN="$1" "$2" /toss > out 2> err; echo $? > rc\n'
                  'cp "$1"/TALVORN.LOG kept\n'
                  'umount "$1"\n')
        self.node.write("earlier", earlier)
        proc = subprocess.run([unshare, "-m", "sh", "-c", script, "sh", logs,
                               BIN], cwd=self.node.root,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode == 90:
            self.skipTest("no tmpfs: " + proc.stderr.decode()[-200:])
        log = os.path.join(logs, "TALVORN.LOG")
        warning = "Warning: can't write log file: %s!\n" % log
        self.assertEqual(self.node.read("out").decode(),
                         banner() + "    Searching UUCP -> %s/\n"
                         % self.node.gate + warning * 2
                         + "    Not scanning for outbound Internet mail\n"
                         + totals(0, 3))
        self.assertEqual(self.node.read("rc"), b"101\n")
        self.assertEqual(self.node.read("err").decode(), "talvorn: %s: %s\n"
                         % (log, os.strerror(errno.ENOSPC)) * 2)
        self.assertEqual(self.node.read("kept"), (earlier + entries)[:4096])


@posix_only("the reasons are the texts of strerror; Windows gives its own")
class RelativePaths(NodeTest):

    def test_the_reason_names_the_folder_a_relative_path_is_taken_from(self):
        root = self.node.root
        missing = os.strerror(errno.ENOENT)
        hint = " (a new message base needs a msginfo.bbs of 406 zero bytes)"
        cases = [
            # (radir, network, reason)
            ("ra", "gate", "talvorn: ra/msginfo.bbs (in %s): %s%s\n"
             % (root, missing, hint)),
            ("./ra", "gate", "talvorn: ./ra/msginfo.bbs (in %s): %s%s\n"
             % (root, missing, hint)),
            (self.node.ra, "gate", "talvorn: %s/msginfo.bbs: %s%s\n"
             % (self.node.ra, missing, hint)),
        ]
        for radir, network, reason in cases:
            with self.subTest(radir=radir):
                self.node.config(radir=radir, network=network)
                out, rc = self.node.run("/toss", "/scan")
                self.assertEqual(rc, 16)
                self.assertEqual(self.node.stderr, reason)

    def test_missing_relative_gateway_folder(self):
        self.node.base()
        self.node.config(network="spool/gate")
        out, rc = self.node.run("/toss")
        self.assertEqual(rc, 0)
        self.assertEqual(self.node.stderr, "talvorn: spool/gate/ (in %s): %s\n"
                         % (self.node.root, os.strerror(errno.ENOENT)))

    def test_missing_configuration_in_the_current_folder(self):
        os.mkdir(self.node.path("cron"))
        out, rc = self.node.run(env={"TALVORN": None},
                                cwd=self.node.path("cron"))
        self.assertEqual((out, rc), ("I was unable to find config file: "
                                     "TALVORN.CFG\n", 10))
        self.assertEqual(self.node.stderr, "talvorn: TALVORN.CFG (in %s): %s\n"
                         % (self.node.path("cron"),
                            os.strerror(errno.ENOENT)))


class RelativePathOnEachHost(NodeTest):

    def test_the_current_folder_is_named_in_the_host_form(self):
        self.node.config(radir="ra")
        out, rc = self.node.run("/toss", "/scan")
        self.assertEqual(rc, 16)
        folder = "Z:" + self.node.root.replace("/", "\\") if WINDOWS \
            else self.node.root
        self.assertTrue(self.node.stderr.startswith(
            "talvorn: %s (in %s): " % (stored("ra/msginfo.bbs"), folder)),
            self.node.stderr)


class RecipientForms(NodeTest):

    def test_the_forms_gateways_write(self):
        # (the text after "to:", the board's recipient)
        cases = [
            ('"Ada Lindqvist" <Ada.Lindqvist@f10.n250.z2.fidonet.org>',
             "Ada Lindqvist"),
            ("Ada Lindqvist <Ada.Lindqvist@f10.n250.z2.fidonet.org>",
             "Ada Lindqvist"),
            ("<Ada.Lindqvist@f10.n250.z2.fidonet.org>", "Ada Lindqvist"),
            ("Ada_Lindqvist@f10.n250.z2.fidonet.org", "Ada Lindqvist"),
            ("Jan_van_Dijk@f10.n250.z2.fidonet.org", "Jan van Dijk"),
            ('"Ada L." <ada_l@x.y> (at home)', "ada l"),
            # The forms of before, read as before.
            ("Ada.Lindqvist@f10.n250.z2.fidonet.org", "Ada Lindqvist"),
            ("first.middle.last@x.y", "first middle.last"),
            ("First Last", "First Last"),
            ("Ada_Lindqvist", "Ada_Lindqvist"),
            ("<Ann Lee> ann.lee@x", "<Ann Lee> ann lee"),
            ("Ada <ada.l@x.y", "Ada <ada l"),
            ("abcdefghijklmnopqr@x.y", "abcdefghijklmno y"),
        ]
        board = Board()
        self.node.base()
        for number, (text, name) in enumerate(cases, 1):
            body = b"From: someone@example.org\rto: %s\rHello\r" \
                % text.encode("latin-1")
            self.node.write("gate/%d.MSG" % number,
                            msg_header(to="Sysop") + body)
            board.add(body, to=name)
        self.node.config()
        out, rc = self.node.run("/toss")
        self.assertEqual(rc, 101)
        files = self.node.files()
        for rel, data in board.files().items():
            self.assertEqual(files[rel], data, rel)


if __name__ == "__main__":
    unittest.main()
