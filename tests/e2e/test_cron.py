"""The cron job, examples/talvorn-cron, on its own: which runs it reports
to the sysop and how (mail, or standard error without a mail command), its
run log, the step it takes after new mail reached the board, and its exit
code, which is the program's. (test_package runs it as the README sets it
up, from the package.)"""
import os
import shutil
import subprocess
import unittest

from node import (BIN, NodeTest, hdr_record, idx_record, msg_header, msginfo,
                  posix_only, toidx_record, txt_blocks)

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CRON = os.path.join(REPO, "examples", "talvorn-cron")


def waiting_board():
    """One message of board 5 that waits for the gateway."""
    text = b"To: joe@example.com\rHello Joe.\r"
    return dict(info=msginfo(1, 1, 1, {5: 1}), idx=idx_record(1, 5),
                toidx=toidx_record("uucp"),
                hdr=hdr_record(num=1, start=0, blocks=1, msg_attr=0x20,
                               board=5, to="uucp", frm="Ann"),
                txt=txt_blocks(text))


@posix_only("a shell script for cron")
class CronJob(NodeTest):

    def setUp(self):
        super().setUp()
        self.node.config()
        self.node.base()
        self.logdir = self.node.path("log")
        os.mkdir(self.logdir)
        self.bin = self.node.path("bin")
        os.mkdir(self.bin)
        self.mailbox = self.node.path("mailbox")
        self.stand_in("mail", '#!/bin/sh\n{ printf "%%s\\n" "$@"; echo; cat; '
                      '} >> "%s"\n' % self.mailbox)
        self.stand_in("newmail", '#!/bin/sh\necho ran >> "%s"\n'
                      % self.node.path("newmail.ran"))

    def stand_in(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def cron(self, *args, path=None, **env):
        environ = {"PATH": path if path is not None
                   else self.bin + ":/usr/bin:/bin",
                   "TALVORN": self.node.root, "TALVORN_LOGDIR": self.logdir,
                   "TALVORN_BIN": BIN,
                   "TALVORN_NEWMAIL": os.path.join(self.bin, "newmail")}
        environ.update(env)
        proc = subprocess.run(["/bin/sh", CRON] + list(args), env=environ,
                              cwd="/", stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)
        return (proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1"),
                proc.returncode)

    def take(self, path):
        if not os.path.exists(path):
            return ""
        with open(path, encoding="latin-1") as f:
            text = f.read()
        os.remove(path)
        return text

    def test_what_is_reported_and_what_is_not(self):
        host = os.uname().nodename
        rows = [
            # what, set-up, exit code, mail subject (None: no mail), hook ran
            ("nothing to do", lambda: None, 0, None, False),
            ("mail for the gateway", lambda: self.node.base(
                **waiting_board()), 100, None, False),
            ("mail from the gateway", lambda: self.node.write(
                "gate/2.msg", msg_header(frm="uucp", to="Sysop")
                + b"to: Ann.Lee@example.org\rHi\r"), 101, None, True),
            ("a failure", lambda: os.remove(self.node.path("ra",
                                                           "MSGINFO.BBS")),
             16, "talvorn: exit code 16 on " + host, False),
            ("a warning", lambda: os.mkdir(self.node.path("gate", "7.msg")),
             0, "talvorn: warnings on " + host, False),
            ("a reason on standard error only", lambda: self.node.config(
                network=self.node.path("nowhere")), 0,
             "talvorn: warnings on " + host, False),
        ]
        for what, make, code, subject, hook in rows:
            with self.subTest(what):
                self.setUp()
                make()
                self.assertEqual(self.cron(), ("", "", code))
                mail = self.take(self.mailbox)
                with open(os.path.join(self.logdir, "talvorn.out"),
                          encoding="latin-1") as f:
                    log = f.read()
                self.assertIn(", ended with exit code %d.\n" % code, log)
                self.assertIn("\n--- standard output\n\nTALVORN version",
                              log)
                if subject is None:
                    self.assertEqual(mail, "")
                else:
                    head, _, text = mail.partition("\n\n")
                    self.assertEqual(head.split("\n"),
                                     ["-s", subject, "root"])
                    # The mail is the run's report, as logged.
                    self.assertEqual(text, log)
                self.assertEqual(self.take(self.node.path("newmail.ran")),
                                 "ran\n" if hook else "")

    def test_switches_go_to_the_program_and_its_code_comes_back(self):
        out, err, rc = self.cron("/list")
        self.assertEqual((out, err, rc), ("", "", 21))
        head, _, text = self.take(self.mailbox).partition("\n\n")
        self.assertEqual(head.split("\n")[:2],
                         ["-s", "talvorn /list: exit code 21 on "
                          + os.uname().nodename])
        self.assertIn("\nNo nodelist directory was offered!\n", text)

    def test_without_mail_or_a_log_the_report_still_reaches_cron(self):
        # A log that can't be appended to (a folder in its place, which
        # holds for root too), and no mail command: the report goes to
        # standard error, which cron mails, the missing log named first.
        os.mkdir(os.path.join(self.logdir, "talvorn.out"))
        tools = self.node.path("tools")
        os.mkdir(tools)
        for tool in ("sh", "mktemp", "date", "uname", "cat", "grep", "rm",
                     "dirname"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        out, err, rc = self.cron(path=tools)
        self.assertEqual((out, rc), ("", 0))
        self.assertTrue(err.startswith(
            "talvorn: warnings on %s\n%s/talvorn.out can't be written: this "
            "run is logged nowhere else.\n" % (os.uname().nodename,
                                               self.logdir)), err)
        self.assertIn("\n--- standard output\n\nTALVORN version", err)

    def test_a_log_folder_that_cannot_be_written_is_mailed(self):
        log = os.path.join(self.logdir, "talvorn.out")
        os.mkdir(log)   # in the log's place: no one can append to it
        out, err, rc = self.cron()
        self.assertEqual((out, err, rc), ("", "", 0))
        mail = self.take(self.mailbox)
        self.assertIn("\n%s can't be written: this run is logged nowhere "
                      "else.\n" % log, mail)


if __name__ == "__main__":
    unittest.main()
