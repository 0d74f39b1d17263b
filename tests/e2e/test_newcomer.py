"""What a newcomer does from the README without a board program or a
gateway: examples/post-message puts a waiting message on the example
node's board, talvorn exports it, examples/drop-message writes a stored
message from the gateway, talvorn tosses it. The records the scripts write
are checked byte for byte against the layouts (node.py), the dates against
their forms."""
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

from node import (NodeTest, cfield, parse_hdr_record, parse_msg_header,
                  parse_msginfo, posix_only, pstr, txt_blocks)

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(REPO, "examples")
POST = os.path.join(EXAMPLES, "post-message")
DROP = os.path.join(EXAMPLES, "drop-message")
SYSTEM, GATE = (2, 250, 10, 0), (2, 250, 99, 0)
HDR, IDX, TOIDX = 187, 3, 36


@posix_only("the scripts take the base's lock with fcntl")
class ScriptTest(NodeTest):

    def setUp(self):
        super().setUp()
        # The README's example node, its paths relative to the node.
        for name in ("ra", "gate"):
            shutil.rmtree(self.node.path(name))
            shutil.copytree(os.path.join(EXAMPLES, name), self.node.path(name))
        shutil.copy(os.path.join(EXAMPLES, "TALVORN.CFG"), self.node.root)

    def script(self, path, *args, text=b""):
        proc = subprocess.run([sys.executable, path] + list(args),
                              input=text, cwd=self.node.root,
                              env=dict(os.environ, TALVORN=self.node.root),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
        return (proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1"),
                proc.returncode)

    def base(self):
        return {name: self.node.read("ra/" + name) for name in (
            "MSGINFO.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS",
            "MSGTXT.BBS")}

    def assertPosted(self, before, after, number, text, sender, subject):
        """after is before with one message more on board 5, waiting for
        the gateway, as a board's editor writes it."""
        info, new_info = parse_msginfo(before["MSGINFO.BBS"]), \
            parse_msginfo(after["MSGINFO.BBS"])
        info["high"], info["total"] = number, info["total"] + 1
        info["boards"][4] += 1
        self.assertEqual(new_info, info)
        self.assertEqual(after["MSGIDX.BBS"], before["MSGIDX.BBS"]
                         + struct.pack("<hB", number, 5))
        self.assertEqual(after["MSGTOIDX.BBS"], before["MSGTOIDX.BBS"]
                         + pstr("uucp", 35))
        self.assertEqual(after["MSGTXT.BBS"], before["MSGTXT.BBS"]
                         + txt_blocks(text))
        self.assertEqual(after["MSGHDR.BBS"][:-HDR], before["MSGHDR.BBS"])
        record = parse_hdr_record(after["MSGHDR.BBS"][-HDR:])
        self.assertRegex(record.pop("postTime").decode(), r"^\d\d:\d\d$")
        self.assertRegex(record.pop("postDate").decode(),
                         r"^\d\d-\d\d-\d\d$")
        record.pop("raw")
        self.assertEqual(record, {
            "msgNum": number, "prevReply": 0, "nextReply": 0,
            "timesRead": 0, "startBlock": len(before["MSGTXT.BBS"]) // 256,
            "numBlocks": len(txt_blocks(text)) // 256, "destNet": 0,
            "destNode": 0, "origNet": 250, "origNode": 10, "destZone": 0,
            "origZone": 2, "cost": 0, "msgAttr": 0x60, "netAttr": 0,
            "board": 5, "whoTo": b"uucp", "whoFrom": sender.encode(),
            "subject": subject.encode()})

    def assertDropped(self, data, to, sender, subject, body):
        header = parse_msg_header(data)
        self.assertRegex(cfield(header.pop("dateTime")).decode(),
                         r"^\d\d [A-Z][a-z][a-z] \d\d  \d\d:\d\d:\d\d$")
        self.assertEqual({k: cfield(v) if isinstance(v, bytes) else v
                          for k, v in header.items()}, {
            "fromUserName": b"uucp", "toUserName": b"Sysop",
            "subject": subject.encode(), "timesRead": 0, "cost": 0,
            "destZone": SYSTEM[0], "destNet": SYSTEM[1],
            "destNode": SYSTEM[2], "destPoint": SYSTEM[3],
            "origZone": GATE[0], "origNet": GATE[1], "origNode": GATE[2],
            "origPoint": GATE[3], "replyTo": 0, "attribute": 0,
            "nextReply": 0})
        self.assertEqual(data[190:], ("From: %s\rto: %s\rSubject: %s\r\r"
                                      % (sender, to, subject)).encode()
                         + body)


class PostAndDrop(ScriptTest):

    def test_posted_exported_dropped_tossed(self):
        before = self.base()
        out, err, rc = self.script(
            POST, "--from", "Ada Lindqvist", "--subject", "Tuesday",
            "bjorn@example.org", text=b"Hi Bjorn,\nsee you at ten.\n")
        self.assertEqual((out, err, rc), (
            "Message 7 posted on board 5 to uucp for bjorn@example.org\n",
            "", 0))
        text = b"To: bjorn@example.org\rHi Bjorn,\rsee you at ten.\r"
        posted = self.base()
        self.assertPosted(before, posted, 7, text, "Ada Lindqvist", "Tuesday")

        # Exported with the example's three waiting messages: the fourth
        # stored message, 8.msg, is the posted one.
        out, rc = self.node.run("/scan")
        self.assertEqual(rc, 100, out)
        self.assertIn("There were 4 messages moved from FidoNet ==> UUCP\n",
                      out)
        exported = self.node.read("gate/8.msg")
        header = parse_msg_header(exported)
        self.assertEqual((cfield(header["fromUserName"]),
                          cfield(header["toUserName"]),
                          cfield(header["subject"])),
                         (b"Ada Lindqvist", b"uucp", b"Tuesday"))
        body = exported[190:]
        self.assertTrue(body.startswith(b"To: bjorn@example.org\r"), body)
        self.assertIn(b"\rHi Bjorn,\rsee you at ten.\r", body)
        self.assertTrue(body.endswith(b"\r--- TALVORN 1.4\r"), body)
        # No longer waiting; the rest of the record as posted.
        record = self.base()["MSGHDR.BBS"][6 * HDR:]
        self.assertEqual(record[24], 0x40)
        self.assertEqual(record[:24] + record[25:],
                         posted["MSGHDR.BBS"][6 * HDR:6 * HDR + 24]
                         + posted["MSGHDR.BBS"][6 * HDR + 25:])

        # The reply from the Internet, in the form with a display name.
        to = '"Ada Lindqvist" <Ada_Lindqvist@f10.n250.z2.fidonet.org>'
        out, err, rc = self.script(
            DROP, "--from", "bjorn@example.org", "--subject", "Re: Tuesday",
            to, text=b"Fine, ten it is.\r\nBjorn\r\n")
        path = self.node.path("gate", "9.msg")
        self.assertEqual((out, err, rc), (
            "Stored message gate/9.msg written for %s\n" % to, "", 0))
        dropped = self.node.read("gate/9.msg")
        self.assertDropped(dropped, to, "bjorn@example.org", "Re: Tuesday",
                           b"Fine, ten it is.\rBjorn\r")
        self.assertEqual(sorted(n for n in os.listdir(self.node.gate)
                                if not re.match(r"^\d+\.msg$", n, re.I)), [])

        # Tossed with the example's three from the gateway; it is the last
        # on the board, for the board user the address names.
        before_toss = self.base()
        out, rc = self.node.run("/toss")
        self.assertEqual(rc, 101, out)
        self.assertFalse(os.path.exists(path))
        after = self.base()
        record = parse_hdr_record(after["MSGHDR.BBS"][-HDR:])
        self.assertEqual((record["msgNum"], record["whoTo"],
                          record["whoFrom"], record["subject"]),
                         (11, b"Ada Lindqvist", b"uucp", b"Re: Tuesday"))
        self.assertEqual(after["MSGTOIDX.BBS"][-TOIDX:],
                         pstr("Ada Lindqvist", 35))
        self.assertTrue(after["MSGTXT.BBS"].endswith(
            txt_blocks(dropped[190:])))
        self.assertEqual(len(after["MSGHDR.BBS"]),
                         len(before_toss["MSGHDR.BBS"]) + 4 * HDR)

    def test_drop_numbers_above_the_highest_never_1(self):
        for name in os.listdir(self.node.gate):
            os.remove(os.path.join(self.node.gate, name))
        steps = [
            # (names laid out before, the name the script gives)
            ([], "2.msg"),              # the first in an empty folder
            ([], "3.msg"),
            (["17.MSG", "5.msg", "x.msg", "40.txt"], "18.msg"),
            (["30.MSG/"], "31.msg"),    # a folder's name counts too
        ]
        for names, expected in steps:
            with self.subTest(expected=expected):
                for name in names:
                    if name.endswith("/"):
                        os.mkdir(self.node.path("gate", name))
                    else:
                        self.node.write("gate/" + name, b"taken")
                before = set(os.listdir(self.node.gate))
                out, err, rc = self.script(DROP, "ann@x.y", text=b"Hi\n")
                self.assertEqual((err, rc), ("", 0))
                self.assertEqual(set(os.listdir(self.node.gate)) - before,
                                 {expected})
                self.assertDropped(self.node.read("gate/" + expected),
                                   "ann@x.y", "someone@example.org", "",
                                   b"Hi\r")

    def test_post_waits_for_the_lock_of_another_program(self):
        before = self.base()
        # Another process holds the lock, as a board's editor would: a lock
        # of this process would go with the first close of any of its
        # descriptors of the file, and the test reads the base meanwhile.
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDWR)\n"
             "fcntl.lockf(fd, fcntl.LOCK_EX, 1, 407)\n"
             "print('locked', flush=True)\n"
             "sys.stdin.read()\n",
             self.node.path("ra", "MSGINFO.BBS")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(holder.stdout.readline(), b"locked\n")
        try:
            proc = self.post_while_locked(before)
        finally:
            holder.stdin.close()   # lets go of the lock
            holder.wait(timeout=60)
            holder.stdout.close()
        self.assertEqual(proc.wait(timeout=60), 0)
        proc.stdout.close()
        proc.stderr.close()
        self.assertPosted(before, self.base(), 7,
                          b"To: ann@x.y\rHello\r", "Sysop", "")

    def post_while_locked(self, before):
        proc = subprocess.Popen(
            [sys.executable, POST, "ann@x.y"], cwd=self.node.root,
            env=dict(os.environ, TALVORN=self.node.root),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        proc.stdin.write(b"Hello\n")
        proc.stdin.close()
        self.assertEqual(proc.stderr.readline(),
                         b"post-message: waiting for the message base lock\n")
        self.assertEqual(self.base(), before)   # nothing written meanwhile
        return proc

    def test_post_leaves_a_torn_base_to_talvorn(self):
        cases = [
            ("a partial header record", "MSGHDR.BBS", b"\0" * 10),
            ("one index record too many", "MSGIDX.BBS",
             struct.pack("<hB", 9, 5)),
        ]
        for what, name, extra in cases:
            with self.subTest(what):
                self.setUp()
                path = self.node.path("ra", name)
                with open(path, "ab") as f:
                    f.write(extra)
                before = self.base()
                out, err, rc = self.script(POST, "ann@x.y", text=b"Hi\n")
                self.assertEqual((out, err, rc), ("", "post-message: the "
                                 "message base needs repair: run talvorn "
                                 "first\n", 1))
                self.assertEqual(self.base(), before)

    def test_post_on_a_new_base_makes_the_files(self):
        # The missing files are made in the spelling of the counters file
        # found, so that a later run (or the board's editor) finds one set.
        for info_name in ("msginfo.bbs", "MSGINFO.BBS"):
            with self.subTest(info_name):
                self.setUp()
                for name in os.listdir(self.node.ra):
                    os.remove(os.path.join(self.node.ra, name))
                self.node.write("ra/" + info_name, b"\0" * 406)
                out, err, rc = self.script(POST, "--subject", "x" * 80,
                                           "ann@x.y", text=b"y" * 600)
                self.assertEqual((err, rc), ("", 0))
                names = ["MSGINFO.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS",
                         "MSGHDR.BBS", "MSGTXT.BBS"]
                spelled = [n.lower() if info_name.islower() else n
                           for n in names]
                self.assertEqual(sorted(os.listdir(self.node.ra)),
                                 sorted(spelled))
                base = {name: self.node.read("ra/" + name)
                        for name in spelled}
                info = parse_msginfo(base[spelled[0]])
                self.assertEqual((info["low"], info["high"], info["total"],
                                  info["boards"][4]), (1, 1, 1, 1))
                text = b"To: ann@x.y\r" + b"y" * 600 + b"\r"
                self.assertEqual(base[spelled[4]], txt_blocks(text))
                record = parse_hdr_record(base[spelled[3]])
                self.assertEqual((record["startBlock"], record["numBlocks"],
                                  record["subject"]), (0, 3, b"x" * 72))
                # The program takes the base as it is and sends the message.
                out, rc = self.node.run("/scan")
                self.assertEqual(rc, 100, out)
                self.assertEqual(sorted(os.listdir(self.node.ra)),
                                 sorted(spelled))

    def test_post_keeps_the_lowest_number_the_board_keeps(self):
        # (low, total) before -> low after: only the first message of an
        # empty base sets it; a 0 that the board's programs left beside
        # messages stays, as talvorn leaves it too.
        cases = [((1, 6), 1), ((0, 6), 0), ((3, 6), 3), ((0, 0), 7),
                 ((4, 0), 7)]
        for (low, total), expected in cases:
            with self.subTest(low=low, total=total):
                self.setUp()
                path = self.node.path("ra", "MSGINFO.BBS")
                info = bytearray(self.node.read("ra/MSGINFO.BBS"))
                struct.pack_into("<h", info, 0, low)
                struct.pack_into("<h", info, 4, total)
                with open(path, "wb") as f:
                    f.write(info)
                out, err, rc = self.script(POST, "ann@x.y", text=b"Hi\n")
                self.assertEqual((err, rc), ("", 0))
                after = parse_msginfo(self.node.read("ra/MSGINFO.BBS"))
                self.assertEqual((after["low"], after["high"],
                                  after["total"]), (expected, 7, total + 1))

if __name__ == "__main__":
    unittest.main()
