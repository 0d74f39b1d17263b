"""What a sysop meets first: the help and version arguments, which must never
move mail, and the reason behind a failure, told on standard error as
"talvorn: PATH: REASON" while standard output stays as the batch files know
it.

The node used here has mail waiting both ways, so a run that wrongly went
ahead would change its files."""
import errno
import os
import pwd
import shutil
import subprocess
import unittest

from node import (WINDOWS, NodeTest, banner, hdr_record, idx_record, msg_header, posix_only,
                  msginfo, toidx_record, totals)

HELP = ["--help", "-h", "-?", "/?", "/h", "/H"]
VERSION = ["--version", "-V"]
# What the help tells of its host: how to make the first base file, how
# runs are started unattended, where the manual is; and nothing of the
# other host's.
POSIX_HELP = ("head -c 406 /dev/zero > msginfo.bbs", "under cron",
              "man talvorn")
WINDOWS_HELP = ("fsutil file createnew MSGINFO.BBS 406",
                "schtasks /create /sc minute /mo 15 /tn TALVORN "
                "/tr C:\\TALVORN\\MAIL.BAT", "MAIL.BAT",
                "TALVORN.TXT beside talvorn.exe")
HOST_HELP, OTHER_HOST_HELP = ((WINDOWS_HELP, POSIX_HELP + ("/dev/", "cron"))
                              if WINDOWS else (POSIX_HELP, WINDOWS_HELP))


def reason(path, number):
    return "talvorn: %s: %s\n" % (path, os.strerror(number))


def waiting_board():
    """One message of board 5 that waits for the gateway."""
    text = b"To: joe@example.com\rHello Joe.\r"
    return {
        "ra/MSGINFO.BBS": msginfo(1, 1, 1, {5: 1}),
        "ra/MSGIDX.BBS": idx_record(1, 5),
        "ra/MSGTOIDX.BBS": toidx_record("uucp"),
        "ra/MSGHDR.BBS": hdr_record(num=1, start=0, blocks=1, board=5,
                                    to="uucp", frm="Mary", msg_attr=0x20),
        "ra/MSGTXT.BBS": bytes([len(text)]) + text
        + b"\0" * (255 - len(text)),
    }


def unprivileged_wrap(test, root):
    """Words that run the binary as a user without special rights, with
    the node handed to that user; skips the test when none can be used."""
    if os.geteuid() != 0:
        return []
    tool = shutil.which("setpriv")
    if tool is None:
        test.skipTest("running as root without setpriv")
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        test.skipTest("running as root without a user nobody")
    for folder, dirs, names in os.walk(root):
        for name in [folder] + [os.path.join(folder, n) for n in dirs + names]:
            os.chown(name, user.pw_uid, user.pw_gid)
    return [tool, "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
            "--clear-groups"]


class SysopTest(NodeTest):

    def lay_out(self):
        for name, data in waiting_board().items():
            self.node.write(name, data)
        self.node.write("gate/3.MSG", msg_header(frm="uucp", to="Sysop")
                        + b"to: kim@example.org\rHi\r")
        self.node.config(extra="log yes\n")
        return self.node.files()

    def searching(self):
        return ("    Searching UUCP -> %s/\n" % self.node.gate,
                "    Searching FidoNet -> %s/\n" % self.node.ra)

    def read_only(self, path):
        os.chmod(path, 0o555)
        self.addCleanup(os.chmod, path, 0o755)


class HelpTest(SysopTest):

    def test_each_spelling_answers_and_touches_nothing(self):
        files = self.lay_out()
        for args in [[a] for a in HELP + VERSION] + [
                ["/toss", "--help"], ["--version", "/list"],
                ["/DIAG", "-h", "--version"], ["-V", "/?"]]:
            with self.subTest(args=args):
                out, rc = self.node.run(*args)
                self.assertEqual(rc, 0)
                self.assertEqual(self.node.stderr, "")
                # The first of the two kinds given decides.
                if args[[a in HELP + VERSION for a in args].index(True)] \
                        in HELP:
                    self.assertTrue(out.startswith("Usage: talvorn "), out)
                    for word in (("/diag", "/test", "/toss", "/scan", "/list",
                                  "/listall", "--version", "system", "gate",
                                  "network", "radir", "folder", "log",
                                  "nodelist", "origin", "hold", "immediate",
                                  "keep", "kludge", "lockwait", "sync")
                                 + HOST_HELP):
                        self.assertIn(word, out)
                    for word in OTHER_HOST_HELP:
                        self.assertNotIn(word, out)
                else:
                    self.assertEqual(out, "TALVORN version 1.4\n")
                self.assertEqual(self.node.files(), files)

    def test_version_is_the_one_of_the_banner(self):
        self.lay_out()
        out, _ = self.node.run("-V")
        version = out.split()[-1]
        out, _ = self.node.run("/toss", "/scan")
        self.assertTrue(out.startswith(banner()))
        self.assertIn("TALVORN version %s running" % version, out)

    def test_needs_no_configuration(self):
        # No TALVORN.CFG at all: help still answers, a run does not.
        for args in (["--help"], ["--version"]):
            with self.subTest(args=args):
                out, rc = self.node.run(*args)
                self.assertEqual(rc, 0)
                self.assertNotIn("config file", out)
        out, rc = self.node.run()
        self.assertEqual(rc, 10)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_no_file_of_the_node_is_looked_at(self):
        self.lay_out()
        for args in (["--help"], ["-V"]):
            with self.subTest(args=args):
                trace = self.node.path("..", os.path.basename(self.node.root)
                                       + ".trace")
                self.addCleanup(lambda p=trace: os.path.exists(p)
                                and os.remove(p))
                _, rc = self.node.run(*args, cwd=self.node.gate, wrap=[
                    "strace", "-f", "-qq", "-o", trace, "-e",
                    "trace=%file,%desc"])
                self.assertEqual(rc, 0)
                with open(trace) as f:
                    calls = f.read()
                self.assertNotIn(self.node.root, calls)
                self.assertNotIn("TALVORN.CFG", calls)
                self.assertNotIn('"."', calls)   # not even the current folder

    def test_other_arguments_still_run(self):
        # Not one of the spellings: ignored as before, so the run goes on.
        self.lay_out()
        out, rc = self.node.run("--helpme", "-v", "/toss", "/scan")
        self.assertEqual(out, banner()
                         + "    Not scanning for inbound Internet mail\n"
                         + "    Not scanning for outbound Internet mail\n"
                         + totals(0, 0))
        self.assertEqual(rc, 0)


@posix_only("the reasons are the texts of strerror; Windows gives its own")
class ReasonTest(SysopTest):

    def test_failed_create_in_a_read_only_gateway_folder(self):
        files = self.lay_out()
        wrap = unprivileged_wrap(self, self.node.root)
        self.read_only(self.node.gate)
        out, rc = self.node.run("/scan", wrap=wrap)
        _, outbound = self.searching()
        self.assertEqual(out, banner()
                         + "    Not scanning for inbound Internet mail\n"
                         + outbound + "I was unable to create message file!\n")
        self.assertEqual(rc, 24)
        self.assertEqual(self.node.stderr, reason(
            self.node.path("gate", "talvorn.t00"), errno.EACCES))
        after = self.node.files()
        self.assertEqual(after.pop("TALVORN.LOG"), b"")
        self.assertEqual(after, files)

    def test_failed_base_open(self):
        cases = [
            ("missing", errno.ENOENT,
             " (a new message base needs a msginfo.bbs of 406 zero bytes)"),
            ("read-only", errno.EACCES, ""),
            ("a folder", errno.EISDIR, ""),
        ]
        for shape, number, hint in cases:
            with self.subTest(shape=shape):
                self.node = type(self.node)(self)
                self.lay_out()
                info = self.node.path("ra", "MSGINFO.BBS")
                wrap = []
                if shape == "missing":
                    os.remove(info)
                elif shape == "read-only":
                    wrap = unprivileged_wrap(self, self.node.root)
                    os.chmod(info, 0o444)
                else:
                    os.remove(info)
                    os.mkdir(info)
                files = self.node.files()
                out, rc = self.node.run(wrap=wrap)
                path = self.node.path("ra", "msginfo.bbs")
                self.assertEqual(out, banner() + "File: %s could not be "
                                 "opened!\n" % path)
                self.assertEqual(rc, 16)
                self.assertEqual(self.node.stderr,
                                 reason(path, number)[:-1] + hint + "\n")
                after = self.node.files()
                self.assertEqual(after.pop("TALVORN.LOG"), b"")
                self.assertEqual(after, files)

    def test_short_msginfo_says_how_it_is_short(self):
        self.lay_out()
        self.node.write("ra/MSGINFO.BBS", b"")
        out, rc = self.node.run()
        self.assertTrue(out.endswith("I was unable to read file: "
                                     "MSGINFO.BBS!\n"), out)
        self.assertEqual(rc, 19)
        self.assertEqual(self.node.stderr, "talvorn: %s: shorter than its 406"
                         " bytes\n" % self.node.path("ra", "msginfo.bbs"))

    def test_gateway_folder_missing_or_unlistable(self):
        for shape in ("missing", "not listable", "a file"):
            with self.subTest(shape=shape):
                self.node = type(self.node)(self)
                self.lay_out()
                gate = self.node.gate
                wrap = []
                if shape == "missing":
                    shutil.rmtree(gate)
                    number = errno.ENOENT
                elif shape == "a file":
                    shutil.rmtree(gate)
                    self.node.write("gate", b"not a folder")
                    number = errno.ENOTDIR
                else:
                    wrap = unprivileged_wrap(self, self.node.root)
                    os.chmod(gate, 0o311)   # names can't be listed
                    self.addCleanup(os.chmod, gate, 0o755)
                    number = errno.EACCES
                # Nothing waits on the board, so nothing is to be written.
                self.node.write("ra/MSGHDR.BBS", hdr_record(
                    num=1, start=0, blocks=1, board=5, to="uucp"))
                files = self.node.files()
                out, rc = self.node.run(wrap=wrap)
                inbound, outbound = self.searching()
                self.assertEqual(out, banner() + inbound + outbound
                                 + totals(0, 0))
                self.assertEqual(rc, 0)
                self.assertEqual(self.node.stderr, reason(gate + "/", number))
                after = self.node.files()
                self.assertEqual(after.pop("TALVORN.LOG"), b"")
                self.assertEqual(after, files)

    def test_missing_configuration(self):
        out, rc = self.node.run()
        path = self.node.path("TALVORN.CFG")
        self.assertEqual(out, "I was unable to find config file: %s\n" % path)
        self.assertEqual(rc, 10)
        self.assertEqual(self.node.stderr, reason(path, errno.ENOENT))

    def test_a_normal_run_says_nothing_on_standard_error(self):
        self.lay_out()
        out, rc = self.node.run()
        self.assertEqual(rc, 102)
        self.assertEqual(self.node.stderr, "")


if __name__ == "__main__":
    unittest.main()
