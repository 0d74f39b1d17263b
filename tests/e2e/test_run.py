"""Whole runs: the inbound toss, the reopening of the base, the outbound
export, the totals and the exit code that tells the batch file what moved.

One node serves all tests. Its gateway folder holds two messages from the
gateway (1.MSG and 5.MSG) and one that is not (2.MSG); its board 5 holds a
message for the sysop, two that wait for the gateway (one of them without a
To: line, so it bounces) and a waiting one of board 6. The files after a
run are built here by hand from the record layouts; the MSGID serials of the
exported messages are matched against every second of the run.
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from node import (BIN, NodeTest, banner, hdr_record, idx_record, lock_taken, msg_header,
                  msginfo, posix_only, toidx_record, totals, txt_blocks)

ORIGIN = " * Origin: The Example Board (1:234/5)"
EXTRA = "log yes\norigin" + ORIGIN + "\n"
SIGNATURE = b"\r" + ORIGIN.encode() + b"\r\r--- TALVORN 1.4\r"

# Board 5 and one message of board 6; texts of one block each.
TEXTS = [
    b"Hello Sysop,\rwelcome aboard.\r",
    b"\x01MSGID: 1:234/5 2a2b2c2d\rTo: joe@example.com\rHello Joe,\r"
    b"see you soon.\r",
    b"To: pat@example.net\rFrom board six.\r",
    b"Hello,\ris this thing on?\r",
]
MARY_SUBJECT = "Internet hello"
BOB_SUBJECT = "Question about the gateway"


def board_records(waiting):
    flag = 0x20 if waiting else 0
    return [
        hdr_record(num=1, start=0, blocks=1, board=5, to="Sysop",
                   frm="Ann Reader", subject="Welcome", msg_attr=0x10),
        hdr_record(num=2, start=1, blocks=1, board=5, to="uucp",
                   frm="Mary Smith", subject=MARY_SUBJECT,
                   msg_attr=0x08 | flag, net_attr=0x01, time="14:05",
                   date="03-01-01", orig_net=234, orig_node=5),
        hdr_record(num=3, start=2, blocks=1, board=6, to="uucp", frm="Olaf",
                   subject="Board six", msg_attr=0x20),
        hdr_record(num=4, start=3, blocks=1, board=5, to="UUCP",
                   frm="Bob Brown", subject=BOB_SUBJECT, msg_attr=flag),
    ]


def board_block(text):
    """One MSGTXT.BBS block as the board writes it: its length byte counts
    the text only."""
    return bytes([len(text)]) + text + b"\0" * (255 - len(text))


def base_files(waiting=True):
    return {
        "ra/MSGINFO.BBS": msginfo(1, 4, 4, {5: 3, 6: 1}),
        "ra/MSGIDX.BBS": idx_record(1, 5) + idx_record(2, 5)
        + idx_record(3, 6) + idx_record(4, 5),
        "ra/MSGTOIDX.BBS": toidx_record("Sysop") + toidx_record("uucp")
        + toidx_record("uucp") + toidx_record("UUCP"),
        "ra/MSGHDR.BBS": b"".join(board_records(waiting)),
        "ra/MSGTXT.BBS": b"".join(board_block(t) for t in TEXTS),
    }


# The gateway's messages and one written by a local user for the gateway.
KIM_TEXT = (b"From: kim@host.example\rto: Kim.Lee@f5.n234.z1.fidonet.org\r"
            b"Hi there\r")
ANN_TEXT = b"\x01PID: gate\r   TO: ann.reader@fidonet\rHello Ann\r"
GATE_IN = {
    "gate/1.MSG": msg_header(frm="uucp", to="Sysop",
                             subject="Re: gateway test",
                             date="23 Nov 91  09:15:42", dest_node=5,
                             orig_node=99, orig_net=234, dest_net=234,
                             dest_zone=1, orig_zone=1, attribute=0x0001)
    + KIM_TEXT,
    "gate/5.MSG": msg_header(frm="UUCP", to="All",
                             subject="Mailing list digest",
                             date="01 Mar 01  14:05:00") + ANN_TEXT,
}
GATE_OTHER = {
    "gate/2.MSG": msg_header(frm="Fred Local", to="uucp",
                             subject="Not for the board",
                             date="23 Nov 91  10:00:00", attribute=0x0100)
    + b"To: x@example.com\rLocal mail.\r",
}


def log_entry(domain, to, frm, subject, date, size, name):
    return (("Domain %s To: %-15s From: %-15s Sub: %-25s\r\n"
             "     Date: %s  - Size: %d -> %s\r\n\r\n")
            % (domain, to[:15], frm[:15], subject[:25], date, size,
               name)).encode("latin-1")


def rewritten(old_record, offset, capacity, text):
    """A PString field given a shorter text: the text, a zero byte, and the
    old bytes of the field after that."""
    old = old_record[offset + 1:offset + 1 + capacity]
    data = text.encode("latin-1")
    return bytes([len(data)]) + data + b"\0" + old[len(data) + 1:]


def serial_line(number, t):
    return b"\x01MSGID: 1:234/5.0 %08x\r" % (((number + 1) * t) & 0xFFFFFFFF)


class RunNode(NodeTest):
    """The node of these runs and what each phase leaves behind; the lock
    tests run on it too."""

    def lay_out(self, inbound=True, waiting=True, extra=EXTRA, nodelist=""):
        files = dict(base_files(waiting))
        files.update(GATE_OTHER)
        if inbound:
            files.update(GATE_IN)
        for name, data in files.items():
            self.node.write(name, data)
        if nodelist:
            self.node.write("NODELIST.TXT", nodelist)
            extra += "nodelist %s\n" % self.node.path("NODELIST.TXT")
        self.node.config(extra=extra)
        self.log = []
        return self.node.files()

    # --- what the phases leave behind ------------------------------------

    def tossed(self, files):
        """The two gateway messages added as 5 and 6 of board 5."""
        del files["gate/1.MSG"], files["gate/5.MSG"]
        files["ra/MSGINFO.BBS"] = msginfo(1, 6, 6, {5: 5, 6: 1})
        files["ra/MSGIDX.BBS"] += idx_record(5, 5) + idx_record(6, 5)
        files["ra/MSGTOIDX.BBS"] += (toidx_record("Kim Lee")
                                     + toidx_record("ann reader"))
        files["ra/MSGTXT.BBS"] += txt_blocks(KIM_TEXT) + txt_blocks(ANN_TEXT)
        files["ra/MSGHDR.BBS"] += hdr_record(
            num=5, start=4, blocks=1, dest_net=234, dest_node=5, orig_net=234,
            orig_node=99, dest_zone=1, orig_zone=1, msg_attr=0x08, board=5,
            time="09:15", date="11-23-91", to="Kim Lee", frm="uucp",
            subject="Re: gateway test")
        files["ra/MSGHDR.BBS"] += hdr_record(
            num=6, start=5, blocks=1, board=5, time="14:05", date="03-01-01",
            to="ann reader", frm="UUCP", subject="Mailing list digest")
        self.log.append(log_entry(" FidoNet", "Kim Lee", "uucp",
                                  "Re: gateway test", "23 Nov 91  09:15:42",
                                  190 + len(KIM_TEXT), "1.MSG"))
        self.log.append(log_entry(" FidoNet", "ann reader", "UUCP",
                                  "Mailing list digest", "01 Mar 01  14:05:00",
                                  190 + len(ANN_TEXT), "5.MSG"))

    def exported(self, files, first):
        """Mary's message as stored message first, Bob's bounced one as
        first + 1; both records done, Bob's returned to him."""
        mary, bob = first, first + 1
        records = board_records(True)
        done_mary = bytearray(records[1])
        done_mary[24] = 0x08
        done_bob = bytearray(records[3])
        done_bob[24] = 0x00
        done_bob[42:78] = toidx_record("Bob Brown")
        done_bob[78:114] = rewritten(records[3], 78, 35, "TALVORN")
        done_bob[114:187] = rewritten(records[3], 114, 72,
                                      "TO: ADDRESS MISSING!")
        hdr = bytearray(files["ra/MSGHDR.BBS"])
        hdr[187:374] = done_mary
        hdr[561:748] = done_bob
        files["ra/MSGHDR.BBS"] = bytes(hdr)
        toidx = bytearray(files["ra/MSGTOIDX.BBS"])
        toidx[108:144] = toidx_record("Bob Brown")
        files["ra/MSGTOIDX.BBS"] = bytes(toidx)

        def header(frm, subject, date, attribute):
            return msg_header(frm=frm, to="uucp", subject=subject, date=date,
                              dest_node=99, orig_node=5, orig_net=234,
                              dest_net=234, dest_zone=1, orig_zone=1,
                              attribute=attribute)
        # The To: line goes above the MSGID line, the LF between them drops.
        files["gate/%d.msg" % mary] = lambda t: (
            header("Mary Smith", MARY_SUBJECT, "Thu 01 Mar 01 14:05", 0x0182)
            + b"To: joe@example.com\r" + serial_line(mary, t)
            + b"Hello Joe,\rsee you soon.\r" + SIGNATURE)
        files["gate/%d.msg" % bob] = lambda t: (
            header("Bob Brown", BOB_SUBJECT, "Sat 23 Nov 91 09:15", 0x038A)
            + serial_line(bob, t) + b"\n" + TEXTS[3] + SIGNATURE)
        for number, frm, subject, date in (
                (mary, "Mary Smith", MARY_SUBJECT, "Thu 01 Mar 01 14:05"),
                (bob, "Bob Brown", BOB_SUBJECT, "Sat 23 Nov 91 09:15")):
            self.log.append(log_entry(" UUCP", "uucp", frm, subject, date,
                                      255, self.node.path("gate",
                                                          "%d.msg" % number)))

    # --- running and comparing --------------------------------------------

    def run_node(self, *args, **kw):
        self.t0 = int(time.time())
        out, rc = self.node.run(*args, **kw)
        self.t1 = int(time.time())
        return out, rc

    def assertFiles(self, expected, with_log=True):
        """Compares every file of the node; a stored message given as a
        function of the clock matches when one second of the run gives its
        bytes."""
        expected = dict(expected)
        if with_log:
            expected["TALVORN.LOG"] = b"".join(self.log)
        actual = self.node.files()
        for name, value in list(expected.items()):
            if callable(value):
                expected[name] = value(self.t0)
                for t in range(self.t0, self.t1 + 1):
                    if value(t) == actual.get(name):
                        expected[name] = actual[name]
        self.assertEqual(sorted(actual), sorted(expected))
        for name in sorted(expected):
            want, got = expected[name], actual[name]
            if want != got:
                at = next((i for i, (a, b) in enumerate(zip(want, got))
                           if a != b), min(len(want), len(got)))
                self.fail("%s differs at byte %d (%d bytes expected, %d "
                          "found):\nexpected %r\nfound    %r"
                          % (name, at, len(want), len(got),
                             want[max(0, at - 16):at + 48],
                             got[max(0, at - 16):at + 48]))

    def searching(self):
        return ("    Searching UUCP -> %s/\n" % self.node.gate,
                "    Searching FidoNet -> %s/\n" % self.node.ra)


class RunTest(RunNode):

    # --- the runs ----------------------------------------------------------

    def test_both_directions_give_102(self):
        files = self.lay_out()
        out, rc = self.run_node()
        inbound, outbound = self.searching()
        self.assertEqual(out, banner() + inbound + outbound + totals(2, 2))
        self.assertEqual(rc, 102)
        self.tossed(files)
        self.exported(files, 6)
        self.assertFiles(files)

    def test_only_outbound_gives_100(self):
        # An empty gateway folder: the first message made is 2.msg, as the
        # gateway's own tosser numbers its first.
        for name, data in base_files().items():
            self.node.write(name, data)
        self.node.config(extra=EXTRA)
        files = self.node.files()
        self.log = []
        out, rc = self.run_node()
        inbound, outbound = self.searching()
        self.assertEqual(out, banner() + inbound + outbound + totals(2, 0))
        self.assertEqual(rc, 100)
        self.exported(files, 2)
        self.assertFiles(files)

    def test_only_inbound_gives_101(self):
        files = self.lay_out(waiting=False)
        out, rc = self.run_node()
        inbound, outbound = self.searching()
        self.assertEqual(out, banner() + inbound + outbound + totals(0, 2))
        self.assertEqual(rc, 101)
        self.tossed(files)
        self.assertFiles(files)

    def test_nothing_to_move_gives_0(self):
        files = self.lay_out(inbound=False, waiting=False)
        out, rc = self.run_node()
        inbound, outbound = self.searching()
        self.assertEqual(out, banner() + inbound + outbound + totals(0, 0))
        self.assertEqual(rc, 0)
        self.assertFiles(files)   # and an empty log, made by the run

    def test_toss_leaves_out_the_export(self):
        files = self.lay_out()
        out, rc = self.run_node("/toss")
        inbound, _ = self.searching()
        self.assertEqual(out, banner() + inbound
                         + "    Not scanning for outbound Internet mail\n"
                         + totals(0, 2))
        self.assertEqual(rc, 101)
        self.tossed(files)
        self.assertFiles(files)

    def test_scan_leaves_out_the_toss(self):
        files = self.lay_out()
        out, rc = self.run_node("/SCAN")
        _, outbound = self.searching()
        self.assertEqual(out, banner()
                         + "    Not scanning for inbound Internet mail\n"
                         + outbound + totals(2, 0))
        self.assertEqual(rc, 100)
        self.exported(files, 6)
        self.assertFiles(files)

    def test_toss_and_scan_still_open_and_reopen_the_base(self):
        files = self.lay_out()
        out, rc = self.run_node("/toss", "/scan", "/diag")
        ra = self.node.ra + "/"
        opened = "".join("DIAG: File %s%s opened for %s\n" % (ra, name, how)
                         for name, how in (
                             ("msginfo.bbs", "update"),
                             ("msgidx.bbs", "apppend"),
                             ("msgtoidx.bbs", "apppend"),
                             ("msghdr.bbs", "apppend"),
                             ("msgtxt.bbs", "apppend")))
        reopened = "".join("DIAG: File %s%s opened for update\n" % (ra, name)
                           for name in ("msginfo.bbs", "msgidx.bbs",
                                        "msgtoidx.bbs", "msghdr.bbs",
                                        "msgtxt.bbs"))
        counters = "DIAG: Blk Cnt: 4 RA_lowest: 1, RA_highest: 4, RA_total: 4\n"
        config = "".join(
            "DIAG: Network address zone 1\nDIAG: Network address net 234\n"
            "DIAG: Network address node %d\nDIAG: Network address point 0\n"
            % node for node in (5, 99))
        config += ("DIAG: network with %s\nDIAG: radir with %s\n"
                   "DIAG: folder with 5\nDIAG: log with yes\n"
                   "DIAG: origin %s\n" % (self.node.gate, self.node.ra, ORIGIN))
        self.assertEqual(out, config + banner() + lock_taken(self.node.ra)
                         + opened + counters
                         + "    Not scanning for inbound Internet mail\n"
                         + reopened + counters
                         + "    Not scanning for outbound Internet mail\n"
                         + totals(0, 0))
        self.assertEqual(rc, 0)
        self.assertFiles(files)

    def test_missing_message_base_file_gives_16(self):
        for args in ([], ["/scan"], ["/toss"], ["/toss", "/scan"]):
            with self.subTest(args=args):
                self.node = type(self.node)(self)
                self.lay_out()
                os.remove(self.node.path("ra", "MSGINFO.BBS"))
                before = self.node.files()
                out, rc = self.run_node(*args)
                self.assertEqual(out, banner() + "File: %s/msginfo.bbs could "
                                 "not be opened!\n" % self.node.ra)
                self.assertEqual(rc, 16)
                self.assertFiles(before)   # the log was opened first

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_base_that_cannot_be_reopened_gives_16_after_the_toss(self):
        files = self.lay_out()
        info = self.node.path("ra", "MSGINFO.BBS")
        # The third open of MSGINFO.BBS, the one in update mode, fails (the
        # first takes the lock).
        wrap = ["strace", "-f", "-qq", "-o", os.devnull, "-P", info,
                "-e", "trace=openat,open",
                "-e", "inject=openat,open:error=ENOENT:when=3+"]
        out, rc = self.run_node(wrap=wrap)
        inbound, _ = self.searching()
        self.assertEqual(out, banner() + inbound + "File: %s/msginfo.bbs "
                         "could not be opened!\n" % self.node.ra)
        self.assertEqual(rc, 16)
        self.tossed(files)   # what the toss did stays done and logged
        self.assertFiles(files)

    def test_log_that_cannot_be_made_costs_only_the_log(self):
        files = self.lay_out()
        os.mkdir(self.node.path("TALVORN.LOG"))
        out, rc = self.run_node()
        inbound, outbound = self.searching()
        self.assertEqual(out, banner() + "Could not create log file: %s!\n"
                         % self.node.path("TALVORN.LOG")
                         + inbound + outbound + totals(2, 2))
        self.assertEqual(rc, 102)
        self.tossed(files)
        self.exported(files, 6)
        self.assertFiles(files, with_log=False)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_log_that_can_be_written_but_not_read_keeps_its_entries(self):
        # Opening for appending asks for reading too; when only that open
        # fails, the log is opened for appending alone and keeps what the
        # earlier runs wrote.
        files = self.lay_out()
        log = self.node.path("TALVORN.LOG")
        self.node.write("TALVORN.LOG", b"an older entry\r\n")
        wrap = ["strace", "-f", "-qq", "-o", os.devnull, "-P", log,
                "-e", "trace=openat,open",
                "-e", "inject=openat,open:error=EACCES:when=1"]
        out, rc = self.run_node(wrap=wrap)
        inbound, outbound = self.searching()
        self.assertEqual(out, banner() + inbound + outbound + totals(2, 2))
        self.assertEqual(rc, 102)
        self.tossed(files)
        self.exported(files, 6)
        self.log.insert(0, b"an older entry\r\n")
        self.assertFiles(files)

    def test_listing_switch_wins_over_toss_and_scan(self):
        nodelist = ("Host,234,Net_234_Host,Anytown,Hal_Host,1-555-0234,9600\n"
                    ",99,Our_Gateway,Anytown,Gail_Gate,1-555-0099,9600,GUUCP\n")
        listing = ("%-15s %-30s - %-30s\n                [Sysop: %s] %s "
                   "(Baud: %d)\n\n" % ("1:234/99", "Our_Gateway", "Anytown",
                                       "Gail_Gate", "1-555-0099", 9600)
                   + "\nThere were 1 entries located\n")
        for args in (["/list", "/toss"], ["/scan", "/listall"],
                     ["/toss", "/list", "/scan"]):
            with self.subTest(args=args):
                self.node = type(self.node)(self)
                files = self.lay_out(nodelist=nodelist)
                out, rc = self.run_node(*args)
                self.assertEqual(out, banner() + listing)
                self.assertEqual(rc, 0)
                self.assertFiles(files, with_log=False)   # no log either

    def test_listing_run_still_needs_a_valid_configuration(self):
        cases = [
            ("system 1:234/5.0\ngate 1:234/99.0\nnetwork %(gate)s\n"
             "radir %(ra)s\nnodelist %(root)s/NODELIST.TXT\n",
             "ERROR: FOLDER command is missing!\n", 12),
            ("system 1:234/5.0\nfolder 5\nnetwork %(gate)s\nradir %(ra)s\n"
             "nodelist %(root)s/NODELIST.TXT\n",
             "ERROR: GATE command address missing or invalid!\n", 13),
            (None, "I was unable to find config file: %(root)s/TALVORN.CFG\n",
             10),
        ]
        for config, message, code in cases:
            with self.subTest(message=message):
                self.node = type(self.node)(self)
                names = {"gate": self.node.gate, "ra": self.node.ra,
                         "root": self.node.root}
                self.node.write("NODELIST.TXT", ",1,A,B,C,1-5,300,GUUCP\n")
                if config is not None:
                    self.node.write("TALVORN.CFG", config % names)
                before = self.node.files()
                out, rc = self.run_node("/list")
                self.assertEqual(out, message % names)
                self.assertEqual(rc, code)
                self.assertEqual(self.node.files(), before)


REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(REPO, "examples")


@posix_only("the example node is run by its shell scripts")
class ExampleNodeTest(unittest.TestCase):
    """The bundled example node: its binary files are what its generator
    makes, and its script runs a full transfer there, again and again."""

    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="talvorn-example-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_generator_makes_the_bundled_files(self):
        out = os.path.join(self.work, "made")
        subprocess.run(["python3", os.path.join(EXAMPLES, "make_example.py"),
                        out], check=True, stdout=subprocess.DEVNULL)
        made = []
        for folder, _, names in os.walk(out):
            for name in names:
                made.append(os.path.relpath(os.path.join(folder, name), out))
        self.assertTrue(made)
        for rel in sorted(made):
            with open(os.path.join(out, rel), "rb") as f, \
                    open(os.path.join(EXAMPLES, rel), "rb") as g:
                self.assertEqual(f.read(), g.read(), rel)

    def run_script(self, *args):
        env = dict(os.environ)
        env["TALVORN_EXAMPLE_DIR"] = os.path.join(self.work, "run")
        env["TALVORN_BIN"] = BIN
        proc = subprocess.run([os.path.join(EXAMPLES, "run-example.sh")]
                              + list(args), env=env, cwd=self.work,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)
        return proc.stdout.decode("latin-1"), proc.returncode

    def test_script_runs_a_full_transfer_each_time(self):
        first, rc = self.run_script()
        self.assertEqual(rc, 0, first)
        self.assertIn("\nThere were 3 messages moved from FidoNet ==> UUCP\n"
                      "There were 3 messages moved from UUCP ==> FidoNet\n",
                      first)
        self.assertIn("exit code 102", first)
        second, rc = self.run_script()
        self.assertEqual(rc, 0, second)
        self.assertEqual(second, first)

    def test_script_passes_the_listing_switch(self):
        out, rc = self.run_script("/list")
        self.assertEqual(rc, 0, out)
        self.assertIn("entries located\n", out)
        self.assertNotIn("messages moved", out)


if __name__ == "__main__":
    unittest.main()
