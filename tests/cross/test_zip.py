"""The Windows zip as a sysop gets it: unpacked into a folder of its own
(here below one whose name has a blank), it is a ready example node, and
its MAIL.BAT, started under wine as a scheduled task starts it (by cmd,
from C:\\Windows\\System32, with a TALVORN of the account's that points
elsewhere), moves the example's mail both ways and acts on the exit code.

Run by run-windows-zip.sh, which makes the zip and sets TALVORN_ZIP,
TALVORN_WINE, WINEPREFIX and, for the bytes the base must end with,
TALVORN_NATIVE (the program of the Linux build)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(REPO, "examples")
ZIP = os.environ.get("TALVORN_ZIP")
WINE = os.environ.get("TALVORN_WINE") or shutil.which("wine")
NATIVE = os.environ.get("TALVORN_NATIVE")
VERSION = "1.4"
BASE = ("MSGHDR.BBS", "MSGIDX.BBS", "MSGINFO.BBS", "MSGTOIDX.BBS",
        "MSGTXT.BBS")
SHIPPED = {"talvorn.exe", "MAIL.BAT", "TALVORN.CFG", "TALVORN.TXT",
           "README.md", "NODELIST.TXT"} | {"RA/" + n for n in BASE} \
    | {"GATE/%d.MSG" % n for n in range(1, 5)}
# What the example node's first run prints: three messages each way.
BANNER = ("\r\nTALVORN version %s running between 2:250/10.0 and "
          "2:250/99.0\r\n" % VERSION)
FIRST_RUN = (BANNER + "    Searching UUCP -> GATE\\\r\n"
             "    Searching FidoNet -> RA\\\r\n\r\n"
             "There were 3 messages moved from FidoNet ==> UUCP\r\n"
             "There were 3 messages moved from UUCP ==> FidoNet\r\n")
NEEDS_SYSOP = "MAIL.BAT: this needs the sysop; kept in MAIL.ERR\r\n"


def windows_path(path):
    """A Linux path as wine's drive Z: shows it."""
    return "Z:" + path.replace("/", "\\")


def without_msgid(data):
    """A stored message without its MSGID line, which holds the time of
    the run."""
    return re.sub(rb"\x01MSGID: [^\r]*\r", b"", data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def files(folder):
    """Every file below folder: its path (with '/') and its bytes."""
    found = {}
    for here, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(here, name)
            found[os.path.relpath(path, folder).replace(os.sep, "/")] = \
                read(path)
    return found


@unittest.skipUnless(ZIP, "run by tests/cross/run-windows-zip.sh")
class WindowsZip(unittest.TestCase):

    maxDiff = 4000

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="talvorn-zip-")
        cls.shipped = os.path.join(cls.work, "TALVORN")
        with zipfile.ZipFile(ZIP) as archive:
            cls.names = [n for n in archive.namelist() if not n.endswith("/")]
            archive.extractall(cls.shipped)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def unpacked(self):
        """A fresh copy of the unpacked folder, in a folder with a blank in
        its name, as C:\\Program Files has."""
        parent = tempfile.mkdtemp(prefix="talvorn node ", dir=self.work)
        node = os.path.join(parent, "TALVORN")
        shutil.copytree(self.shipped, node)
        return node

    def mail_bat(self, node, *args):
        """MAIL.BAT run as a scheduled task runs it: standard output,
        standard error, exit code. A start that wine failed (exit code 1,
        nothing on standard output) changed nothing and is tried again,
        saying so where no test compares it."""
        system32 = os.path.join(os.environ["WINEPREFIX"], "drive_c",
                                "windows", "system32")
        env = dict(os.environ, TALVORN="C:\\NOWHERE")
        for attempt in range(3):
            proc = subprocess.run(
                [WINE, "cmd", "/c", windows_path(node) + "\\MAIL.BAT"]
                + list(args), cwd=system32, env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
            # MAIL.BAT always prints its own line.
            if proc.returncode != 1 or proc.stdout:
                break
            print("wine gave exit code 1 and no output (try %d): %s"
                  % (attempt + 1, proc.stderr.decode("latin-1")),
                  file=sys.stderr)
        return (proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1"),
                proc.returncode)

    def assertDosText(self, data, name):
        self.assertTrue(data.endswith(b"\r\n"), name)
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""), name)
        self.assertNotIn(b"\r", data.replace(b"\r\n", b""), name)

    def test_holds_a_ready_example_node(self):
        # The node's files at the top: no folder of the zip's own.
        self.assertEqual(sorted(self.names), sorted(SHIPPED))
        for name in ("TALVORN.CFG", "MAIL.BAT", "TALVORN.TXT"):
            self.assertDosText(read(os.path.join(self.shipped, name)), name)
        manual = read(os.path.join(self.shipped, "TALVORN.TXT"))
        for words in (b"EXIT STATUS", b"MAIL.BAT", b"MAIL.ERR"):
            self.assertTrue(words in manual, words)
        # The configuration's folders and nodelist are there, spelled as
        # it spells them.
        config = read(os.path.join(self.shipped, "TALVORN.CFG")).decode()
        named = dict(line.split(None, 1) for line in config.splitlines()
                     if line.split(None, 1)[0] in ("network", "radir",
                                                   "nodelist"))
        self.assertEqual(named, {"network": "GATE", "radir": "RA",
                                 "nodelist": "NODELIST.TXT"})
        for keyword, path in named.items():
            self.assertIn(os.path.basename(path), os.listdir(self.shipped),
                          keyword)
        # The example node's own files, as the repository has them.
        for name in BASE:
            self.assertEqual(read(os.path.join(self.shipped, "RA", name)),
                             read(os.path.join(EXAMPLES, "ra", name)), name)
        for number in range(1, 5):
            name = "%d.MSG" % number
            self.assertEqual(read(os.path.join(self.shipped, "GATE", name)),
                             read(os.path.join(EXAMPLES, "gate", name)), name)
        self.assertEqual(read(os.path.join(self.shipped, "NODELIST.TXT")),
                         read(os.path.join(EXAMPLES, "NODELIST.TXT")))

    def test_help_gives_the_recipes_the_zip_holds(self):
        # The scheduled task and the first base file as --help, the manual
        # and MAIL.BAT give them, and the files the help points to.
        proc = subprocess.run([WINE, os.path.join(self.shipped, "talvorn.exe"),
                               "--help"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, timeout=300)
        self.assertEqual(proc.returncode, 0)
        task = (b"schtasks /create /sc minute /mo 15 /tn TALVORN "
                b"/tr C:\\TALVORN\\MAIL.BAT")
        base = b"fsutil file createnew MSGINFO.BBS 406"
        self.assertIn(task + b"\r\n", proc.stdout)
        self.assertIn(base + b"\r\n", proc.stdout)
        self.assertIn(b"TALVORN.TXT beside talvorn.exe", proc.stdout)
        manual = read(os.path.join(self.shipped, "TALVORN.TXT"))
        self.assertTrue(task in manual and base in manual)
        self.assertIn(task, read(os.path.join(self.shipped, "MAIL.BAT")))

    def test_mail_bat_moves_the_mail_both_ways(self):
        node = self.unpacked()
        shipped = files(node)
        out, err, rc = self.mail_bat(node)
        self.assertEqual((out, err, rc), (
            FIRST_RUN + "MAIL.BAT: talvorn ended with exit code 102: "
            "messages moved in both directions\r\n", "", 0))
        after = files(node)
        self.assertEqual(after.pop("LASTRUN.OUT").decode("latin-1"),
                         FIRST_RUN)
        self.assertEqual(after.pop("LASTRUN.ERR"), b"")
        log = after.pop("TALVORN.LOG")
        self.assertDosText(log, "TALVORN.LOG")
        self.assertEqual(log.count(b"Domain  FidoNet To: "), 3)
        self.assertEqual(log.count(b"Domain  UUCP To: uucp "), 3)
        # The gateway's three messages for the board are gone, its fourth
        # (for no one there) stays; the board's three waiting ones are the
        # gateway's now.
        gate = sorted(n for n in after if n.startswith("GATE/"))
        self.assertEqual(gate, ["GATE/4.MSG", "GATE/5.MSG", "GATE/6.MSG",
                                "GATE/7.MSG"])
        self.assertEqual(after["GATE/4.MSG"], shipped["GATE/4.MSG"])
        for name in ("GATE/5.MSG", "GATE/6.MSG", "GATE/7.MSG"):
            self.assertIn(b"\x01MSGID: 2:250/10", after[name])
        unchanged = {n: d for n, d in shipped.items()
                     if not n.startswith(("GATE/", "RA/"))}
        self.assertEqual({n: after[n] for n in unchanged}, unchanged)
        self.assertEqual(set(after) - set(shipped),
                         {"GATE/5.MSG", "GATE/6.MSG", "GATE/7.MSG"})

        if NATIVE:
            # The Linux build on the same node leaves the same base and
            # the same messages for the gateway.
            native = tempfile.mkdtemp(prefix="talvorn-native-",
                                      dir=self.work)
            shutil.rmtree(native)
            shutil.copytree(self.shipped, native)
            proc = subprocess.run([NATIVE], cwd=native,
                                  env=dict(os.environ, TALVORN=native),
                                  stdout=subprocess.PIPE, timeout=60)
            self.assertEqual(proc.returncode, 102, proc.stdout)
            for name in BASE:
                self.assertEqual(after["RA/" + name],
                                 read(os.path.join(native, "RA", name)), name)
            for number in (5, 6, 7):
                self.assertEqual(
                    without_msgid(after["GATE/%d.MSG" % number]),
                    without_msgid(read(os.path.join(native, "GATE",
                                                    "%d.msg" % number))))

        # Arguments go to the program; with nothing left, nothing moves.
        out, err, rc = self.mail_bat(node, "/scan")
        self.assertEqual((out, err, rc), (
            BANNER + "    Not scanning for inbound Internet mail\r\n"
            "    Searching FidoNet -> RA\\\r\n\r\n"
            "There were 0 messages moved from FidoNet ==> UUCP\r\n"
            "There were 0 messages moved from UUCP ==> FidoNet\r\n"
            "MAIL.BAT: talvorn ended with exit code 0: nothing was moved\r\n",
            "", 0))
        again = files(node)
        self.assertEqual({n: d for n, d in again.items() if n.startswith(
            ("GATE/", "RA/"))}, {n: d for n, d in after.items()
                                 if n.startswith(("GATE/", "RA/"))})
        self.assertNotIn("MAIL.ERR", again)

    def test_each_direction_is_told_by_its_own_line(self):
        # MAIL.BAT's tests of the exit code, highest first: each code that
        # moved mail gets its own line, and MAIL.BAT ends with 0.
        for args, code, meaning in [
                (["/toss"], 101,
                 "messages came in from the gateway, none went out"),
                (["/scan"], 100,
                 "messages went to the gateway, none came in"),
                (["/toss", "/scan"], 0, "nothing was moved")]:
            with self.subTest(args=args):
                out, err, rc = self.mail_bat(self.unpacked(), *args)
                self.assertEqual((out.splitlines()[-1], err, rc), (
                    "MAIL.BAT: talvorn ended with exit code %d: %s"
                    % (code, meaning), "", 0))

    def test_failure_and_warning_are_kept_for_the_sysop(self):
        # The node spoiled, what talvorn prints for it, its exit code, and
        # MAIL.BAT's: 0 when the mail moved all the same.
        cases = [
            ("no counters file", lambda node: os.remove(
                os.path.join(node, "RA", "MSGINFO.BBS")),
             "File: RA\\msginfo.bbs could not be opened!\r\n", 16, 16,
             "it failed or was stopped, the lines above tell why "
             "(TALVORN.TXT: EXIT STATUS)"),
            ("a torn index record", lambda node: append(
                os.path.join(node, "RA", "MSGIDX.BBS"), b"\x07"),
             "Warning: message base was repaired!\r\n", 102, 0,
             "messages moved in both directions"),
        ]
        for name, spoil, line, code, result, meaning in cases:
            with self.subTest(name):
                node = self.unpacked()
                spoil(node)
                before = files(node)
                out, err, rc = self.mail_bat(node)
                self.assertEqual(rc, result, out + err)
                self.assertIn(line, out)
                self.assertTrue(out.endswith(
                    "MAIL.BAT: talvorn ended with exit code %d: %s\r\n"
                    % (code, meaning) + NEEDS_SYSOP), out)
                printed = read(os.path.join(node, "LASTRUN.OUT"))
                reasons = read(os.path.join(node, "LASTRUN.ERR"))
                self.assertEqual(err.encode("latin-1"), reasons)
                kept = read(os.path.join(node, "MAIL.ERR"))
                head, rest = kept.split(b"\r\n", 1)
                self.assertRegex(head.decode("latin-1"),
                                 r"^---- .+, exit code %d$" % code)
                self.assertEqual(rest, printed + reasons)
                if result:
                    # The failed run moved no mail.
                    mail = lambda found: {n: d for n, d in found.items()
                                          if n.startswith(("GATE/", "RA/"))}
                    self.assertEqual(mail(files(node)), mail(before))
                else:
                    # A run that goes well adds nothing to MAIL.ERR.
                    out, err, rc = self.mail_bat(node)
                    self.assertEqual((err, rc), ("", 0))
                    self.assertNotIn(NEEDS_SYSOP, out)
                    self.assertEqual(read(os.path.join(node, "MAIL.ERR")),
                                     kept)


if __name__ == "__main__":
    unittest.main()
