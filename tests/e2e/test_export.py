"""The outbound export end to end: waiting board messages addressed to
"uucp" become stored messages in the gateway folder, their "To:" line moved
to the top, or go back to their author when they have none.

Every run uses /scan, so only the outbound phase moves anything.
"""
import math
import os
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from node import (BIN, Node, NodeTest, banner, from_host, hdr_record, idx_record, lock_taken, msg_header,
                  msginfo, posix_name, posix_only, pstr, totals, untraced_leaks,
                  wait_for_stop, WINDOWS)

TEAR = b"--- TALVORN 1.4\r"
SIG = b"\r" + TEAR
NOT_INBOUND = "    Not scanning for inbound Internet mail\n"
MSGID = re.compile(rb"\x01MSGID: ([0-9:/.]+) ([0-9a-f]{8})\r")

S72 = "Subject-" * 9          # 72 characters: fills the field, no zero byte
N35 = "Bartholomew Quentin Longname-Smythe"
assert len(S72) == 72 and len(N35) == 35


def heading(node):
    return "    Searching FidoNet -> %s/\n" % node.ra


def raw_field(text, capacity, fill=b"\0", length=None):
    """A length-prefixed field whose bytes behind the text are fill, as a
    board leaves old bytes there."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    chars = (data + fill * capacity)[:capacity]
    return bytes([len(data) if length is None else length]) + chars


class Board:
    """Board messages and their text blocks, written as the five message
    base files with whole records and blocks (nothing to repair)."""

    def __init__(self):
        self.hdrs = []
        self.txt = b""

    def add(self, text=b"", chunks=None, attr=0x20, board=5, to="uucp",
            frm="Sysop", subject="Hello", date="11-23-91", time_="09:15",
            net_attr=0, pad=b"\0"):
        if chunks is None:
            data = text.encode("latin-1") if isinstance(text, str) else text
            chunks = [data[i:i + 255] for i in range(0, len(data), 255)]
        start = len(self.txt) // 256
        for chunk in chunks:
            self.txt += bytes([len(chunk)]) + chunk + pad * (255 - len(chunk))
        rec = bytearray(hdr_record(
            num=len(self.hdrs) + 1, start=start, blocks=len(chunks),
            msg_attr=attr, net_attr=net_attr, board=board, time=time_,
            date=date))
        for offset, capacity, value in ((42, 35, to), (78, 35, frm),
                                        (114, 72, subject)):
            field = value if isinstance(value, bytes) else pstr(value,
                                                                capacity)
            assert len(field) == capacity + 1
            rec[offset:offset + capacity + 1] = field
        self.hdrs.append(bytes(rec))
        return len(self.hdrs) - 1

    def write(self, node):
        count = len(self.hdrs)
        boards = {}
        for h in self.hdrs:
            boards[h[26]] = boards.get(h[26], 0) + 1
        node.base(info=msginfo(low=1 if count else 0, high=count,
                               total=count, boards=boards),
                  idx=b"".join(idx_record(i + 1, h[26])
                               for i, h in enumerate(self.hdrs)),
                  toidx=b"".join(h[42:78] for h in self.hdrs),
                  hdr=b"".join(self.hdrs), txt=self.txt)

    def hdr_file(self, changes):
        """MSGHDR.BBS with the records of changes (index -> bytes) put in."""
        return b"".join(changes.get(i, h) for i, h in enumerate(self.hdrs))


def sent(rec):
    """The record with its waiting bit cleared and nothing else changed."""
    rec = bytearray(rec)
    rec[24] &= 0xDF
    return bytes(rec)


def bounced(rec):
    """The record returned to its author: whoTo from whoFrom, whoFrom
    TALVORN, the subject set, each followed by a zero byte where there is
    room and the other bytes kept; the waiting bit cleared."""
    rec = bytearray(sent(rec))
    author = bytes(rec[79:79 + rec[78]])

    def put(offset, capacity, data):
        rec[offset] = len(data)
        rec[offset + 1:offset + 1 + len(data)] = data
        if len(data) < capacity:
            rec[offset + 1 + len(data)] = 0
    put(42, 35, author)
    put(78, 35, b"TALVORN")
    put(114, 72, b"TO: ADDRESS MISSING!")
    return bytes(rec)


def stored_header(frm="Sysop", subject="Hello", date="Sat 23 Nov 91 09:15",
                  attribute=0x0182, system=(1, 234, 5, 0),
                  gate=(1, 234, 99, 0)):
    return msg_header(frm=frm, to="uucp", subject=subject, date=date,
                      orig_zone=system[0], orig_net=system[1],
                      orig_node=system[2], orig_point=system[3],
                      dest_zone=gate[0], dest_net=gate[1], dest_node=gate[2],
                      dest_point=gate[3], attribute=attribute)


def clock():
    """Whole seconds of the clock that time() reads (the coarse one on
    Linux, which may lag the fine clock by a tick)."""
    try:
        return math.floor(time.clock_gettime(
            getattr(time, "CLOCK_REALTIME_COARSE", 5)))
    except OSError:
        return math.floor(time.time()) - 1


def log_entry(path, size, frm, subject, date, to="uucp"):
    return ("Domain  UUCP To: %-15s From: %-15s Sub: %-25s\r\n"
            "     Date: %s  - Size: %d -> %s\r\n\r\n"
            % (to[:15], frm[:15], subject[:25], date, size, path)
            ).encode("latin-1")


def diag_prelude(node, extra="", blocks=0, high=0):
    """What /diag prints up to the outbound heading, for the configuration
    Node.config writes with extra lines whose DIAG text is extra."""
    def address(zone, net, node_, point):
        return ("DIAG: Network address zone %d\nDIAG: Network address net %d\n"
                "DIAG: Network address node %d\nDIAG: Network address point %d\n"
                % (zone, net, node_, point))

    def opened(mode):
        ra = node.ra + "/"
        text = "DIAG: File %smsginfo.bbs opened for update\n" % ra
        for name in ("msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs",
                     "msgtxt.bbs"):
            text += "DIAG: File %s%s opened for %s\n" % (ra, name, mode)
        return text + ("DIAG: Blk Cnt: %d RA_lowest: %d, RA_highest: %d, "
                       "RA_total: %d\n" % (blocks, 1 if high else 0, high,
                                           high))
    return (address(1, 234, 5, 0) + address(1, 234, 99, 0)
            + "DIAG: network with %s\n" % node.gate
            + "DIAG: radir with %s\n" % node.ra
            + "DIAG: folder with 5\n" + extra + banner() + lock_taken(node.ra)
            + opened("apppend") + NOT_INBOUND + opened("update")
            + heading(node))


class ExportTestCase(NodeTest):

    def scan(self, *args):
        """Runs with /scan; returns stdout, exit code and the clock before
        and after the run."""
        before = clock()
        out, code = self.node.run("/scan", *args)
        after = math.floor(time.time())
        return out, code, before, after

    def gate_path(self, number):
        return "%s/%d.msg" % (self.node.gate, number)

    def serial(self, data, number, before, after, address="1:234/5.0"):
        """The MSGID serial of a stored message, checked to be
        (number + 1) * t in 32 bits for a t of the run."""
        found = MSGID.search(data)
        self.assertIsNotNone(found, data)
        self.assertEqual(found.group(1).decode(), address)
        serial = int(found.group(2), 16)
        self.assertIn(serial, {((number + 1) * t) & 0xFFFFFFFF
                               for t in range(before, after + 1)},
                      "serial %s of message %d" % (found.group(2), number))
        return found.group(2)

    def msgid(self, data, number, before, after, address="1:234/5.0"):
        return (b"\x01MSGID: " + address.encode() + b" "
                + self.serial(data, number, before, after, address) + b"\r")

    def assert_toidx(self, before, after, renamed):
        """MSGTOIDX.BBS unchanged but for the records of renamed (index ->
        name), of which the length byte, the name and the zero byte behind a
        shorter name count."""
        self.assertEqual(len(after), len(before))
        for i in range(len(before) // 36):
            got = after[i * 36:(i + 1) * 36]
            if i in renamed:
                name = renamed[i]
                want = bytes([len(name)]) + name + (b"\0" if len(name) < 35
                                                    else b"")
                self.assertEqual(got[:len(want)], want, "record %d" % i)
            else:
                self.assertEqual(got, before[i * 36:(i + 1) * 36],
                                 "record %d" % i)


class ExportedMessageTest(ExportTestCase):

    def test_header_text_log_and_record_written_back(self):
        node = self.node
        node.config(extra="log yes\n"
                    "origin * Origin: Test board (1:234/5)\n"
                    "origin Second line\n")
        board = Board()
        board.add("To: joe@example.com\rHello there\r", attr=0x28,
                  net_attr=0x41, to=raw_field("UUCP", 35, b"\xaa"),
                  frm=raw_field("Sysop", 35, b"\xee"),
                  subject=raw_field(S72, 72))
        # whoFrom with a length byte past 35; a subject of its own length
        # with old bytes behind it; a text of two blocks.
        board.add("To: ann@example.org\r" + "x" * 270 + "\r", attr=0xFE,
                  to="uucpgate", frm=raw_field(N35, 35, length=40),
                  subject=raw_field("Hi yo", 72, b"\xdd"),
                  date="02-29-00", time_="23:59")
        overlong = ("Overlong " * 8)
        board.add("To: c@d\r", frm="Carol",
                  subject=raw_field(overlong, 72, length=90),
                  date="12-31-79", time_="00:00")
        board.write(node)
        before = node.files()

        out, code, t0, t1 = self.scan()

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(3, 0))
        self.assertEqual(code, 100)
        after = node.files()
        # An empty folder is numbered from 2: the gateway keeps 1 as its
        # mark of the highest number and never sends it.
        self.assertEqual(sorted(node.listdir(node.gate)),
                         ["2.msg", "3.msg", "4.msg"])
        close = (b"\r * Origin: Test board (1:234/5)\r Second line\r\r"
                 + TEAR)
        m2, m3, m4 = (after["gate/%d.msg" % n] for n in (2, 3, 4))
        expected = dict(before)
        expected["gate/2.msg"] = (
            stored_header(frm="Sysop", subject=S72)
            + b"To: joe@example.com\r" + self.msgid(m2, 2, t0, t1)
            + b"Hello there\r" + close)
        expected["gate/3.msg"] = (
            stored_header(frm=N35, subject="Hi yo",
                          date="Tue 29 Feb 00 23:59")
            + b"To: ann@example.org\r" + self.msgid(m3, 3, t0, t1)
            + b"x" * 270 + b"\r" + close)
        expected["gate/4.msg"] = (
            stored_header(frm="Carol", subject=overlong,
                          date="Sun 31 Dec 79 00:00")
            + b"To: c@d\r" + self.msgid(m4, 4, t0, t1) + close)
        expected["ra/MSGHDR.BBS"] = board.hdr_file(
            {i: sent(board.hdrs[i]) for i in range(3)})
        expected["TALVORN.LOG"] = (
            log_entry(self.gate_path(2), 255, "Sysop", S72,
                      "Sat 23 Nov 91 09:15")
            + log_entry(self.gate_path(3), 510, N35, "Hi yo",
                        "Tue 29 Feb 00 23:59")
            + log_entry(self.gate_path(4), 255, "Carol", overlong,
                        "Sun 31 Dec 79 00:00"))
        self.assertEqual(after, expected)
        self.assertEqual(after["ra/MSGHDR.BBS"][24::187], b"\x08\xde\x00")

    def test_control_lines_under_their_conditions(self):
        cases = [
            ("1:234/5.0", "1:234/99.0", "", 0x0182, []),
            ("1:234/5.0", "1:234/99.3", "", 0x0182, [b"\x01TOPT 3"]),
            ("2:234/5.7", "1:345/99.0", "", 0x0182,
             [b"\x01" b"FMPT 7", b"\x01INTL 1:345/99.0 2:234/5.7"]),
            ("2:234/5.7", "1:345/99.3", "hold yes\nimmediate yes\n", 0x0382,
             [b"\x01" b"FLAGS IMM, DIR", b"\x01" b"FMPT 7", b"\x01TOPT 3",
              b"\x01INTL 1:345/99.3 2:234/5.7"]),
        ]
        for system, gate, extra, attribute, lines in cases:
            with self.subTest(system=system, gate=gate, extra=extra):
                self.node = node = Node(self)
                node.config(system=system, gate=gate, extra=extra)
                board = Board()
                board.add("To: x@y.org\rBody\r")
                board.write(node)

                out, code, t0, t1 = self.scan()

                self.assertEqual(out, banner(system, gate) + NOT_INBOUND
                                 + heading(node) + totals(1, 0))
                self.assertEqual(code, 100)
                data = node.read("gate/2.msg")
                parts = [int(p) for p in re.split("[:/.]", system)]
                dest = [int(p) for p in re.split("[:/.]", gate)]
                kludges = [self.msgid(data, 2, t0, t1, system)[:-1]] + lines
                self.assertEqual(
                    data, stored_header(attribute=attribute, system=parts,
                                        gate=dest)
                    + b"To: x@y.org\r" + b"\r\n".join(kludges) + b"\r"
                    + b"Body\r" + SIG)

    def test_board_charset_line_carried_last(self):
        # The board text's first CHRS (or older CHARSET) control line, in
        # any letter case, goes into the stored message as the last of the
        # export's own control lines; every other control line is left out.
        node = self.node
        system, gate = "2:234/5.7", "1:345/99.3"
        node.config(system=system, gate=gate, extra="immediate yes\n")
        own = (b"\r\n\x01FLAGS IMM, DIR\r\n\x01" b"FMPT 7\r\n\x01TOPT 3\r\n"
               b"\x01INTL 1:345/99.3 2:234/5.7\r\n")
        utf8 = "Hallo w\xc3\xb6rld \xe2\x82\xac\r"
        cases = [  # board text (or its blocks), its "To:" line, the line
                   # carried, the rest of the text
            ("To: a@b.org\r\x01CHRS: UTF-8 2\r" + utf8, b"To: a@b.org\r",
             b"CHRS: UTF-8 2", utf8.encode("latin-1")),
            ("\x01chrs: latin-1 2\r\x01CHRS: UTF-8 2\rTo: c@d.org\rText\r",
             b"To: c@d.org\r", b"chrs: latin-1 2", b"Text\r"),
            ("\x01PID: X 1\r\x01CHARSET: LATIN1\rTo: e@f.org\rText\r",
             b"To: e@f.org\r", b"CHARSET: LATIN1", b"Text\r"),
            ("\x01CHRS UTF-8 2\r\x01 CHRS: UTF-8 2\rTo: g@h.org\rText\r",
             b"To: g@h.org\r", None, b"Text\r"),
            ([b"To: i@j.org\r\x01CH", b"RS: IBMPC 2\rText\r"],
             b"To: i@j.org\r", b"CHRS: IBMPC 2", b"Text\r"),
            # A zero byte a block counts is no part of the line.
            ([b"To: k@l.org\r\x01CHRS: UT\0", b"F-8 2\rText\r"],
             b"To: k@l.org\r", b"CHRS: UTF-8 2", b"Text\r"),
            ([b"\x01CH\0", b"RS: LATIN-1 2\rTo: m@n.org\rText\r"],
             b"To: m@n.org\r", b"CHRS: LATIN-1 2", b"Text\r"),
            # The line ends at its CR or at the next 0x01: the control line
            # behind that 0x01 is left out like every other.
            ("\x01CHRS: LATIN-1 2\x01MSGID: 1:2/3 abc\rTo: o@p.org\rText\r",
             b"To: o@p.org\r", b"CHRS: LATIN-1 2", b"Text\r"),
        ]
        board = Board()
        for text, _, _, _ in cases:
            if isinstance(text, list):
                board.add(chunks=text)
            else:
                board.add(text)
        # Without a "To:" line: sent back, the line carried all the same.
        board.add("\x01CHRS: UTF-8 2\rNo address\r")
        board.write(node)

        out, code, t0, t1 = self.scan()

        self.assertEqual(out, banner(system, gate) + NOT_INBOUND
                         + heading(node) + totals(len(cases) + 1, 0))
        self.assertEqual(code, 100)
        head = stored_header(system=(2, 234, 5, 7), gate=(1, 345, 99, 3))
        for n, (_, to, line, rest) in enumerate(cases, 2):
            with self.subTest(message=n):
                data = node.read("gate/%d.msg" % n)
                kludges = (self.msgid(data, n, t0, t1, system)[:-1] + own
                           + (b"" if line is None
                              else b"\x01" + line + b"\r\n"))
                # The line feed behind the last control line goes up with
                # the "To:" line.
                self.assertEqual(data, head + to + kludges[:-1] + rest + SIG)
        n = len(cases) + 2
        data = node.read("gate/%d.msg" % n)
        self.assertEqual(data, stored_header(system=(2, 234, 5, 7),
                                             gate=(1, 345, 99, 3),
                                             attribute=0x038A)
                         + self.msgid(data, n, t0, t1, system)[:-1] + own
                         + b"\x01CHRS: UTF-8 2\r\nNo address\r" + SIG)

    def test_board_control_lines_left_out(self):
        node = self.node
        node.config(extra="kludge no\n")
        board = Board()
        # Control lines across two block ends; bytes behind each block's
        # length do not count.
        # A CHRS line, which goes along only with control lines on.
        board.add(chunks=[b"To: joe@example.com\rab\x01cd\rxy\r\x01PATH: 123",
                          b"/456\rX\x01",
                          b"SEEN-BY: 1/1\rLast\r\x01CHRS: UTF-8 2\r"],
                  pad=b"\xee")
        board.write(node)

        out, code, _, _ = self.scan()

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(1, 0))
        self.assertEqual(code, 100)
        self.assertEqual(node.read("gate/2.msg"),
                         stored_header() + b"To: joe@example.com\rabxy\r"
                         b"XLast\r" + SIG)

    def test_only_waiting_board_uucp_records_are_exported(self):
        node = self.node
        node.config()
        board = Board()
        board.add("To: a@b.org\r", attr=0x00)                  # not waiting
        board.add("To: a@b.org\r", board=6)                    # other board
        board.add("To: a@b.org\r", to="Joe Bloggs")            # a person
        board.add("To: a@b.org\r", to="uuc")
        first = board.add("To: a@b.org\r",                     # length 0
                          to=bytes([0]) + b"uucp" + b"\0" * 31)
        board.add("To: a@b.org\r", to=bytes([4]) + b"uu\0p" + b"\0" * 31)
        empty = board.add(chunks=[], to="uUcP", frm="Nobody")  # no text
        last = board.add("To: c@d.org\r", attr=0xFE, to="UUCPgate")
        board.write(node)
        before = node.files()

        out, code, t0, t1 = self.scan()

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(3, 0))
        self.assertEqual(code, 100)
        after = node.files()
        m2, m3, m4 = (after.get("gate/%d.msg" % n, b"") for n in (2, 3, 4))
        expected = dict(before)
        expected["gate/2.msg"] = (stored_header() + b"To: a@b.org\r"
                                  + self.msgid(m2, 2, t0, t1) + SIG)
        # Header, control lines and closing lines; with no "To:" line it
        # goes back to its author.
        expected["gate/3.msg"] = (stored_header(frm="Nobody",
                                                attribute=0x038A)
                                  + self.msgid(m3, 3, t0, t1) + b"\n" + SIG)
        expected["gate/4.msg"] = (stored_header() + b"To: c@d.org\r"
                                  + self.msgid(m4, 4, t0, t1) + SIG)
        expected["ra/MSGHDR.BBS"] = board.hdr_file({
            first: sent(board.hdrs[first]),
            empty: bounced(board.hdrs[empty]),
            last: sent(board.hdrs[last])})
        self.assert_toidx(before["ra/MSGTOIDX.BBS"],
                          after["ra/MSGTOIDX.BBS"], {empty: b"Nobody"})
        expected["ra/MSGTOIDX.BBS"] = after["ra/MSGTOIDX.BBS"]
        self.assertEqual(after, expected)


class RecipientLineTest(ExportTestCase):

    def test_to_line_moved_above_the_control_lines(self):
        node = self.node
        node.config()
        board = Board()
        texts = [
            "To: joe@example.com\rHello\r",
            "Hello\r  TO:   joe@example.com\rBye\r",
            "Hello\rTo:  joe@example.com\r",
            "Hi\rto: first@x.org\rMid\rTO: second@y.org\rEnd\r",
        ]
        for text in texts:
            board.add(text)
        board.write(node)

        out, code, t0, t1 = self.scan()

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(4, 0))
        self.assertEqual(code, 100)
        data = [node.read("gate/%d.msg" % n) for n in (2, 3, 4, 5)]
        ids = [self.msgid(d, n, t0, t1) for n, d in enumerate(data, 2)]
        head = stored_header()
        # The line feed behind the control line goes with the "To:" line
        # that followed it; the one before "Hello" stays.
        self.assertEqual(data[0], head + b"To: joe@example.com\r" + ids[0]
                         + b"Hello\r" + SIG)
        self.assertEqual(data[1], head + b"To: joe@example.com\r" + ids[1]
                         + b"\nHello\rBye\r" + SIG)
        self.assertEqual(data[2], head + b"To:  joe@example.com\r" + ids[2]
                         + b"\nHello\r" + SIG)
        # Several "to:" lines keep their order: the gateway takes the first.
        self.assertEqual(data[3], head + b"To: first@x.org\rTo: second@y.org\r"
                         + ids[3] + b"\nHi\rMid\rEnd\r" + SIG)

    def test_to_lines_in_order_and_long_ones_whole(self):
        node = self.node
        node.config()
        a397 = b"a" * 397                       # "To: " and these: 401
        addresses = b", ".join(b"user%02d@example.org" % i
                               for i in range(1, 50))   # about 1,000
        self.assertEqual(len(b"To: " + addresses), 982)
        cases = [  # board text, "To: " lines on top, the other lines
            (b"Hi\rto: a@x\rMid\rTO: b@y\rEnd\r",
             b"To: a@x\rTo: b@y\r", b"Hi\rMid\rEnd\r"),
            (b"Hi\rto: a@x\rto: b@y\rEnd\r",
             b"To: a@x\rTo: b@y\r", b"Hi\rEnd\r"),
            (b"Hi\rto: a@x\rM\r To: b@y\rN\rtO:c@z\rEnd\r",
             b"To: a@x\rTo: b@y\rTo: c@z\r", b"Hi\rM\rN\rEnd\r"),
            (b"Hi\rTo: a@x\rTo: b@y\rTo: c@z\r",
             b"To: a@x\rTo: b@y\rTo: c@z\r", b"Hi\r"),
            (b"Hi\rTo: " + a397 + b"\rBye\r",
             b"To: " + a397 + b"\r", b"Hi\rBye\r"),
            (b"Hi\rTo: " + addresses + b"\r",
             b"To: " + addresses + b"\r", b"Hi\r"),
            (b"Hi\r\t to:  " + addresses + b"\rto: last@x\r" + b"q" * 450
             + b"\r", b"To: " + addresses + b"\rTo: last@x\r",
             b"Hi\r" + b"q" * 450 + b"\r"),
            # Without a CR at the end of the text the line ends with the CR
            # that opens the closing lines, and moves up with it.
            (b"Hi\rto: " + a397, b"To: " + a397 + b"\r", b"Hi\r"),
            (b"Hi\rto: " + addresses, b"To: " + addresses + b"\r", b"Hi\r"),
        ]
        board = Board()
        for text, _, _ in cases:
            board.add(text)
        board.write(node)

        out, code, t0, t1 = self.scan()

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(len(cases), 0))
        self.assertEqual(code, 100)
        for n, (text, tos, others) in enumerate(cases, 2):
            with self.subTest(message=n):
                data = node.read("gate/%d.msg" % n)
                sig = SIG if text.endswith(b"\r") else TEAR
                self.assertEqual(data, stored_header() + tos
                                 + self.msgid(data, n, t0, t1) + b"\n"
                                 + others + sig)

    def test_large_messages_written_in_pieces_as_in_memory(self):
        # Texts past the piece kept in memory are read twice and written in
        # pieces: the same bytes as a small message gets, "to:" lines,
        # control lines and long lines crossing block edges.
        node = self.node
        node.config()
        filler = b"".join(b"line %05d of the filler text of a large message"
                          b" that goes on\r" % i for i in range(1600))
        addresses = b", ".join(b"user%02d@example.org" % i
                               for i in range(1, 50))
        control = b"\x01" + b"X" * 300 + b"\r"  # dropped by the export
        parts = [  # (board text, moved "To: " line or None)
            (b"Hello\r", None), (filler, None),
            (b"  to:  alpha@example.org\r", b"To: alpha@example.org\r"),
            (control, None), (b"q" * 1000 + b"\r", None), (filler * 2, None),
            (b"TO: " + addresses + b"\r", b"To: " + addresses + b"\r"),
            (filler, None), (control, None),
            (b"To: last@example.org\r", b"To: last@example.org\r"),
            (b"Bye\r", None),
        ]
        moved = b"".join(b"" if to is None else to for _, to in parts)
        others = b"".join(text.replace(control, b"") for text, to in parts
                          if to is None)
        plain = b"".join(text for text, to in parts if to is None)
        board = Board()
        board.add(b"".join(text for text, _ in parts))
        board.add(plain)  # no "to:" line: sent back, written as it is
        board.add(b"To: first@example.org\r" + plain)  # only it moves
        board.write(node)
        self.assertGreater(len(others), 300 * 1024)  # past the piece of 256 KiB

        out, code, t0, t1 = self.scan()

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(3, 0))
        self.assertEqual(code, 100)
        data = [node.read("gate/%d.msg" % n) for n in (2, 3, 4)]
        ids = [self.msgid(d, n, t0, t1) for n, d in enumerate(data, 2)]
        plain = plain.replace(control, b"")
        self.assertEqual(data[0], stored_header() + moved + ids[0] + b"\n"
                         + others + SIG)
        self.assertEqual(data[1], stored_header(attribute=0x0182 | 0x0208)
                         + ids[1] + b"\n" + plain + SIG)
        # The line feed behind the control line goes up with the "To:" line.
        self.assertEqual(data[2], stored_header() + b"To: first@example.org\r"
                         + ids[2] + plain + SIG)

    def test_fixup_without_control_lines(self):
        node = self.node
        node.config(extra="kludge no\n")
        long_lines = (b"A" * 450 + b"\r" + b"B" * 400 + b"\r" + b"C" * 399
                      + b"\r" + b"D" * 800 + b"\r")
        cases = [  # text, file text afterwards, rewritten
            (b"To: joe@example.com\rHello\r",
             b"To: joe@example.com\rHello\r", False),
            (b"To:  joe@example.com\rHello\r",
             b"To:  joe@example.com\rHello\r", False),
            # shorter: the file ends where the new text ends
            (b"  TO:   joe@example.com\rHello\r",
             b"To: joe@example.com\rHello\r", True),
            # lines over 400 characters come back byte for byte
            (b"Hi\r" + long_lines + b"to: joe@example.com\r",
             b"To: joe@example.com\rHi\r" + long_lines, True),
            (b"Hi\rto: first@x.org\rMid\rTO: second@y.org\rEnd\r",
             b"To: first@x.org\rTo: second@y.org\rHi\rMid\rEnd\r", True),
            # long "to:" lines: whole, one CR; already first in the form,
            # one is left as it is
            (b"Hi\rto: " + b"a" * 397 + b"\rBye\r",
             b"To: " + b"a" * 397 + b"\rHi\rBye\r", True),
            (b"To: " + b"b" * 996 + b"\rHi\r",
             b"To: " + b"b" * 996 + b"\rHi\r", False),
            (b"Hi\r  To: " + b"c" * 996, b"To: " + b"c" * 996 + b"\rHi", True),
            # already on top in their form and order: left as they are
            (b"To: first@x.org\rTo: second@y.org\rHi\r",
             b"To: first@x.org\rTo: second@y.org\rHi\r", False),
        ]
        board = Board()
        for text, _, _ in cases:
            board.add(text)
        board.write(node)

        out, code, _, _ = self.scan("/diag")

        expected_out = diag_prelude(node, "DIAG: kludge with no\n",
                                    blocks=len(board.txt) // 256,
                                    high=len(cases))
        for n, (_, _, rewritten) in enumerate(cases, 2):
            expected_out += "DIAG: Created: %s\n" % self.gate_path(n)
            if rewritten:
                expected_out += "DIAG: rewrite text: %s\n" % self.gate_path(n)
        self.assertEqual(out, expected_out + totals(len(cases), 0))
        self.assertEqual(code, 100)
        for n, (_, text, _) in enumerate(cases, 2):
            with self.subTest(message=n):
                self.assertEqual(node.read("gate/%d.msg" % n),
                                 stored_header() + text + SIG)


class BounceTest(ExportTestCase):

    def test_message_without_to_line_goes_back_to_its_author(self):
        node = self.node
        node.config(extra="hold yes\n")
        board = Board()
        board.add("Hello\rNo address here\r",
                  to=raw_field("uucp", 35, b"\xaa"),
                  frm=raw_field("Sysop", 35, b"\xbb"),
                  subject=raw_field("Hello", 72, b"\xcc"))
        board.add("Tom: nobody\r  x to: y\r", frm=N35, subject=S72)
        board.write(node)
        before = node.files()

        out, code, t0, t1 = self.scan("/diag")

        self.assertEqual(out, diag_prelude(node, "DIAG: hold with yes\n",
                                           blocks=2, high=2)
                         + "DIAG: Created: %s\n" % self.gate_path(2)
                         + "DIAG: No to: address found!\n"
                         + "DIAG: Created: %s\n" % self.gate_path(3)
                         + "DIAG: No to: address found!\n" + totals(2, 0))
        self.assertEqual(code, 100)
        after = node.files()
        hdr = after["ra/MSGHDR.BBS"]
        first, second = hdr[:187], hdr[187:]
        # Addressed to its author, from TALVORN, the new subject; a zero
        # byte behind each where there is room, old bytes behind that.
        self.assertEqual(first[24], 0x00)
        self.assertEqual(first[42:78], bytes([5]) + b"Sysop\0" + b"\xaa" * 29)
        self.assertEqual(first[78:114],
                         bytes([7]) + b"TALVORN\0" + b"\xbb" * 27)
        self.assertEqual(first[114:187], bytes([20])
                         + b"TO: ADDRESS MISSING!\0" + b"\xcc" * 51)
        self.assertEqual(first[:24] + first[25:42], board.hdrs[0][:24]
                         + board.hdrs[0][25:42])
        self.assertEqual(second[42:78], bytes([35]) + N35.encode())
        self.assertEqual(second[78:114], bytes([7]) + b"TALVORN\0"
                         + N35.encode()[8:])
        self.assertEqual(second[114:187], bytes([20])
                         + b"TO: ADDRESS MISSING!\0" + S72.encode()[21:])
        self.assertEqual(hdr, board.hdr_file({0: bounced(board.hdrs[0]),
                                              1: bounced(board.hdrs[1])}))
        self.assert_toidx(before["ra/MSGTOIDX.BBS"], after["ra/MSGTOIDX.BBS"],
                          {0: b"Sysop", 1: N35.encode()})
        # The stored messages stay in the folder, text unchanged, marked
        # sent and on hold.
        m2, m3 = after["gate/2.msg"], after["gate/3.msg"]
        self.assertEqual(m2, stored_header(attribute=0x038A)
                         + self.msgid(m2, 2, t0, t1)
                         + b"\nHello\rNo address here\r" + SIG)
        self.assertEqual(m3, stored_header(frm=N35, subject=S72,
                                           attribute=0x038A)
                         + self.msgid(m3, 3, t0, t1)
                         + b"\nTom: nobody\r  x to: y\r" + SIG)
        expected = dict(before)
        expected.update({"gate/2.msg": m2, "gate/3.msg": m3,
                         "ra/MSGHDR.BBS": hdr,
                         "ra/MSGTOIDX.BBS": after["ra/MSGTOIDX.BBS"]})
        self.assertEqual(after, expected)

    def test_to_line_of_blanks_names_no_address(self):
        # "To:" with nothing but blanks behind it is no "to:" line: the
        # message goes back to its author, its text as it was; beside a
        # real one it is an ordinary line.
        node = self.node
        node.config()
        board = Board()
        board.add("To: \rHello\r")
        board.add("Hi\r  to:\t \x0b\r")
        board.add("To: \rHi\rto: ann@example.org\r")
        board.write(node)
        before = node.files()

        out, code, t0, t1 = self.scan()

        self.assertEqual((out, code), (banner() + NOT_INBOUND + heading(node)
                                       + totals(3, 0), 100))
        after = node.files()
        m2, m3, m4 = (after.get("gate/%d.msg" % n, b"") for n in (2, 3, 4))
        expected = dict(before)
        expected.update({
            "gate/2.msg": stored_header(attribute=0x038A)
            + self.msgid(m2, 2, t0, t1) + b"\nTo: \rHello\r" + SIG,
            "gate/3.msg": stored_header(attribute=0x038A)
            + self.msgid(m3, 3, t0, t1) + b"\nHi\r  to:\t \x0b\r" + SIG,
            "gate/4.msg": stored_header() + b"To: ann@example.org\r"
            + self.msgid(m4, 4, t0, t1) + b"\nTo: \rHi\r" + SIG,
            "ra/MSGHDR.BBS": board.hdr_file({0: bounced(board.hdrs[0]),
                                             1: bounced(board.hdrs[1]),
                                             2: sent(board.hdrs[2])}),
            "ra/MSGTOIDX.BBS": after["ra/MSGTOIDX.BBS"]})
        self.assertEqual(after, expected)
        self.assert_toidx(before["ra/MSGTOIDX.BBS"], after["ra/MSGTOIDX.BBS"],
                          {0: b"Sysop", 1: b"Sysop"})

    def test_author_length_byte_above_35(self):
        # A damaged whoFrom length byte: the author is its 35 characters,
        # the byte itself goes over to whoTo as it stands, and the recipient
        # index, the stored message and the log get the 35 characters.
        node = self.node
        node.config(extra="log yes\n")
        board = Board()
        author = b"Sysop" + b"\xbb" * 30
        for length in (36, 255):
            board.add("No address\r", frm=raw_field("Sysop", 35, b"\xbb",
                                                    length=length))
        board.write(node)
        before = node.files()

        out, code, t0, t1 = self.scan()

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(2, 0))
        self.assertEqual(code, 100)
        after = node.files()
        changes = {}
        for i, length in enumerate((36, 255)):
            rec = bytearray(sent(board.hdrs[i]))
            rec[42:78] = bytes([length]) + author
            rec[78:114] = bytes([7]) + b"TALVORN\0" + b"\xbb" * 27
            rec[114:187] = (bytes([20]) + b"TO: ADDRESS MISSING!\0"
                            + board.hdrs[i][136:187])
            changes[i] = bytes(rec)
        expected = dict(before)
        expected["ra/MSGHDR.BBS"] = board.hdr_file(changes)
        expected["ra/MSGTOIDX.BBS"] = 2 * (bytes([35]) + author)
        log = b""
        for n in (2, 3):
            data = after.get("gate/%d.msg" % n, b"")
            expected["gate/%d.msg" % n] = (
                stored_header(frm=author, attribute=0x038A)
                + self.msgid(data, n, t0, t1) + b"\nNo address\r" + SIG)
            log += log_entry(self.gate_path(n), 255, "Sysop" + "\xbb" * 10,
                             "Hello", "Sat 23 Nov 91 09:15")
        expected["TALVORN.LOG"] = log
        self.assertEqual(after, expected)


class OrderOfFailuresTest(ExportTestCase):

    @posix_only("the read of MSGTXT.BBS is failed with strace")
    def test_missing_gateway_folder_is_told_before_a_damaged_text(self):
        # The stored message is made before its text is read: with the
        # gateway folder gone and the text of the waiting record unreadable,
        # the run ends with code 24, not 27, and changes nothing.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        node = self.node
        node.config()
        board = Board()
        board.add("to: ann@example.org\rHi\r")
        board.write(node)
        txt = node.path("ra", "MSGTXT.BBS")
        unreadable = ["strace", "-f", "-qq", "-o", os.devnull, "-P", txt,
                      "-e", "trace=pread64", "-e",
                      "inject=pread64:error=EIO"]
        shutil.rmtree(node.gate)
        before = node.files()

        out, code = node.run("/scan", wrap=unreadable)

        self.assertEqual((out, code), (banner() + NOT_INBOUND + heading(node)
                                       + "I was unable to create message "
                                       "file!\n", 24))
        self.assertEqual(node.files(), before)
        # With the folder back, the text is what stops the run, and the
        # stored message begun for it is gone again.
        os.mkdir(node.gate)
        out, code = node.run("/scan", wrap=unreadable)
        self.assertEqual((out, code), (banner() + NOT_INBOUND + heading(node)
                                       + "Copy of message incompleate!\n",
                                       27))
        self.assertEqual(node.files(), before)
        self.assertEqual(os.listdir(node.gate), [])


def snapshot(node):
    """Every entry under the node without opening anything but regular
    files: bytes for files, ("link", target) for symbolic links, "fifo";
    the program's stored messages named as the tests spell them."""
    result = {}
    for folder, _, names in os.walk(node.root):
        for name in names:
            full = os.path.join(folder, name)
            rel = posix_name(os.path.relpath(full, node.root), node.made)
            mode = os.lstat(full).st_mode
            if stat.S_ISLNK(mode):
                result[rel] = ("link", os.readlink(full))
            elif stat.S_ISFIFO(mode):
                result[rel] = "fifo"
            else:
                with open(full, "rb") as f:
                    result[rel] = f.read()
    return result


class NumberingTest(ExportTestCase):

    def test_numbers_go_on_from_the_highest_and_skip_taken_names(self):
        node = self.node
        node.config()
        for name in ("3.MSG", "12.MSG", "7.msg"):
            node.write("gate/" + name, b"\x01" * 190 + name.encode())
        # Temporary files a killed run left are removed at the start; a
        # name that only looks like one stays.
        for name in ("talvorn.tmp", "talvorn.t07", "TALVORN.T63"):
            node.write("gate/" + name, b"left by a killed run")
        node.write("gate/talvorn.txt", b"someone else's")
        # Names the folder search does not count but that are taken all
        # the same: a dangling link and a pipe (a POSIX matter).
        first = 13 if WINDOWS else 15
        if not WINDOWS:
            os.symlink("nowhere", os.path.join(node.gate, "13.msg"))
            os.mkfifo(os.path.join(node.gate, "14.MSG"))
        board = Board()
        board.add("To: a@b.org\r")
        board.add("To: c@d.org\r")
        board.write(node)
        before = snapshot(node)

        out, code, t0, t1 = self.scan()

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(2, 0))
        self.assertEqual(code, 100)
        after = snapshot(node)
        name1, name2 = ("gate/%d.msg" % n for n in (first, first + 1))
        m15, m16 = after.get(name1, b""), after.get(name2, b"")
        expected = dict(before)
        for name in ("talvorn.tmp", "talvorn.t07", "TALVORN.T63"):
            del expected["gate/" + name]
        expected[name1] = (stored_header() + b"To: a@b.org\r"
                           + self.msgid(m15, first, t0, t1) + SIG)
        expected[name2] = (stored_header() + b"To: c@d.org\r"
                           + self.msgid(m16, first + 1, t0, t1) + SIG)
        expected["ra/MSGHDR.BBS"] = board.hdr_file(
            {0: sent(board.hdrs[0]), 1: sent(board.hdrs[1])})
        self.assertEqual(after, expected)

    def test_no_number_past_32767(self):
        node = self.node
        node.config()
        node.write("gate/32766.MSG", b"\x02" * 200)
        board = Board()
        board.add("To: a@b.org\r")
        board.add("To: c@d.org\r")
        board.write(node)
        before = node.files()

        out, code, t0, t1 = self.scan()

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + "I was unable to create message file!\n")
        self.assertEqual(code, 24)
        after = node.files()
        done = after.get("gate/32767.msg", b"")
        expected = dict(before)
        expected["gate/32767.msg"] = (stored_header() + b"To: a@b.org\r"
                                      + self.msgid(done, 32767, t0, t1) + SIG)
        # The first is done; the second still waits for the next run.
        expected["ra/MSGHDR.BBS"] = board.hdr_file({0: sent(board.hdrs[0])})
        self.assertEqual(after, expected)

    @posix_only("the run is stopped at its first open with strace")
    def test_name_taken_while_running_is_not_replaced(self):
        """The gateway writes 2.msg or 2.MSG after the folder was listed:
        the run is stopped as it opens the temporary file of its first
        message, the gateway's file is put in, and the run goes on. The
        rename that gives the message its number never replaces a file, and
        a name in capitals is found by one look before it."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        for spelling in ("2.msg", "2.MSG"):
            for sync in ("yes", "no"):
                with self.subTest(gateway_file=spelling, sync=sync):
                    self.node = Node(self)
                    self.race(spelling, sync)

    def opens_before_message(self, extra=""):
        """The number of opens a run of the node makes up to and including
        the open of the temporary file of its first new stored message."""
        log = os.path.join(tempfile.mkdtemp(prefix="talvorn-strace-"), "log")
        self.addCleanup(shutil.rmtree, os.path.dirname(log), True)
        probe = Node(self)
        probe.config(extra="log yes\n" + extra)
        board = Board()
        board.add("To: a@b.org\r")
        board.write(probe)
        probe.run("/scan", wrap=["strace", "-f", "-qq", "-o", log, "-e",
                                 "trace=openat"])
        with open(log) as f:
            opens = [line for line in f if "openat(" in line]
        firsts = [i for i, line in enumerate(opens) if "/talvorn.t00" in line]
        self.assertTrue(firsts, "no open of talvorn.t00: %s" % opens)
        return firsts[0] + 1

    def race(self, spelling, sync):
        node = self.node
        extra = "sync %s\n" % sync
        node.config(extra="log yes\n" + extra)
        board = Board()
        board.add("To: a@b.org\r")
        board.write(node)
        before = node.files()
        stop_at = self.opens_before_message(extra)
        trace_log = os.path.join(tempfile.mkdtemp(prefix="talvorn-strace-"),
                                 "log")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace_log), True)
        env = untraced_leaks(dict(os.environ, TALVORN=node.root))
        t0 = clock()
        proc = subprocess.Popen(
            ["strace", "-o", trace_log, "-e", "trace=openat",
             "-e", "inject=openat:signal=STOP:when=%d" % stop_at,
             BIN, "/scan", "/diag"],
            cwd=node.root, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            child = wait_for_stop(proc.pid, trace_log)
            self.assertIsNotNone(child, "the run never stopped")
            with open(trace_log) as f:
                opens = [line for line in f if "openat(" in line]
            self.assertIn("/talvorn.t00", opens[-1])
            theirs = msg_header(frm="uucp", to="Joe") + b"Theirs\r"
            node.write("gate/" + spelling, theirs)
            os.kill(child, signal.SIGCONT)
            stdout, _ = proc.communicate(timeout=120)
            t1 = math.floor(time.time())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        # The message was planned as 2 and is named 3.
        out = stdout.decode("latin-1")
        self.assertEqual(out[out.index("    Searching FidoNet"):],
                         heading(node) + "DIAG: Created: %s\n"
                         "DIAG: rewrite text: %s\n"
                         % (self.gate_path(2), self.gate_path(2))
                         + totals(1, 0))
        self.assertEqual(proc.returncode, 100)
        after = node.files()
        self.assertEqual(sorted(node.listdir(node.gate)), sorted([spelling,
                                                                "3.msg"]))
        ours = after.get("gate/3.msg", b"")
        found = MSGID.search(ours)
        self.assertIsNotNone(found, ours)
        # Its control line was written before the name turned out taken:
        # its number is the one planned.
        self.assertIn(int(found.group(2), 16),
                      {(3 * t) & 0xFFFFFFFF for t in range(t0, t1 + 1)})
        expected = dict(before)
        expected["gate/" + spelling] = theirs
        expected["gate/3.msg"] = (stored_header() + b"To: a@b.org\r"
                                  + found.group(0) + SIG)
        expected["ra/MSGHDR.BBS"] = board.hdr_file({0: sent(board.hdrs[0])})
        expected["TALVORN.LOG"] = log_entry(self.gate_path(3), 255, "Sysop",
                                            "Hello", "Sat 23 Nov 91 09:15")
        self.assertEqual(after, expected)

    @posix_only("the rename without replacing is refused with strace")
    def test_without_a_no_replace_rename_a_link_names_the_message(self):
        """Where the folder's file system refuses renameat2's
        RENAME_NOREPLACE, each message gets its number by a link of its
        temporary file (which never replaces either) and the temporary name
        is removed; where it has no links either, by a look and a rename.
        The same files come out each way, and no talvorn.tNN is left."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        # The faults, and how many renames without replacing, links and
        # plain renames of a temporary file the run then makes.
        ways = [([], 3, 0, 0),
                (["-e", "inject=renameat2:error=EINVAL"], 0, 3, 0),
                (["-e", "inject=renameat2:error=EINVAL",
                  "-e", "inject=link,linkat:error=EPERM"], 0, 0, 3)]
        results = []
        for inject, no_replace, links, renames in ways:
            for sync in ("yes", "no"):
                with self.subTest(inject=inject, sync=sync):
                    node = Node(self)
                    node.config(extra="log yes\nsync %s\n" % sync)
                    board = Board()
                    for n in range(3):
                        board.add("To: a%d@b.org\r" % n)
                    board.write(node)
                    # Beside the node, named by it: the same test may run
                    # at the same time in another suite (the big-endian one).
                    log = node.path("..", os.path.basename(node.root)
                                    + ".strace")
                    out, rc = node.run("/scan", wrap=[
                        "strace", "-f", "-qq", "-o", log, "-e",
                        "trace=renameat2,rename,renameat,link,linkat"]
                        + inject)
                    with open(log) as f:
                        calls = f.read()
                    os.remove(log)
                    temp = r'"[^"]*/talvorn\.t\d\d"'
                    self.assertEqual(len(re.findall(
                        r'renameat2\(AT_FDCWD, %s.* = 0' % temp, calls)),
                        no_replace, calls)
                    self.assertEqual(len(re.findall(
                        r'link(at)?\((AT_FDCWD, )?%s.* = 0' % temp, calls)),
                        links, calls)
                    self.assertEqual(len(re.findall(
                        r'rename(at)?\((AT_FDCWD, )?%s.* = 0' % temp, calls)),
                        renames, calls)
                    files = {name: MSGID.sub(b"MSGID", data)
                             for name, data in node.files().items()}
                    results.append((sync, out.replace(node.root, "NODE"), rc,
                                    {n: d.replace(node.root.encode(), b"NODE")
                                     for n, d in files.items()}))
        for result in results[2:]:
            self.assertEqual(result, results[0 if result[0] == "yes" else 1])
        self.assertEqual(results[0][1:3], results[1][1:3])
        self.assertEqual(sorted(results[0][3]),
                         ["TALVORN.CFG", "TALVORN.LOG", "gate/2.msg",
                          "gate/3.msg", "gate/4.msg", "ra/MSGHDR.BBS",
                          "ra/MSGIDX.BBS", "ra/MSGINFO.BBS", "ra/MSGTOIDX.BBS",
                          "ra/MSGTXT.BBS"])


class TextClaimTest(ExportTestCase):
    """A waiting message whose text blocks are not its own is not sent: a
    block count one too many, blocks of another live message, blocks past
    the end of MSGTXT.BBS. A warning names its number, it stays waiting,
    and the others go out; so again on the next run."""

    def test_text_of_another_message_or_past_the_end_stays_on_the_board(self):
        node = self.node
        node.config()
        board = Board()

        def claim(index, start, blocks):
            rec = bytearray(board.hdrs[index])
            struct.pack_into("<HH", rec, 8, start, blocks)
            board.hdrs[index] = bytes(rec)

        # Message 1 counts one block too many: its second is the private
        # letter between two board users, which message 3 points at too.
        board.add("To: friend@example.net\rHello\r")
        board.add("Dear Bob, this stays between us.\r", attr=0x08, to="Bob",
                  frm="Ann")
        claim(0, 0, 2)
        board.add("To: other@example.net\rMine\r")
        claim(2, 1, 1)
        board.add("To: fine@example.net\rMy own\r", frm="Fine")
        # A deleted message's blocks are no one's: an editor wrote the
        # text of message 6 over them.
        board.add("To: again@example.net\rAgain\r", attr=0x01, to="Carl")
        board.add("Unused\r", frm="Again")
        claim(5, 4, 1)
        # One block past the end of the file.
        board.add("To: past@example.net\rPast\r")
        claim(6, len(board.txt) // 256, 1)
        board.write(node)
        before = node.files()
        warnings = "".join(
            "Warning: message %d claims text %s, left waiting!\n" % w
            for w in ((1, "of another message"), (3, "of another message"),
                      (7, "past the end of MSGTXT.BBS")))

        out, code, t0, t1 = self.scan()

        self.assertEqual((out, code), (banner() + NOT_INBOUND + heading(node)
                                       + warnings + totals(2, 0), 100))
        # Why, on standard error: the blocks and the message they share.
        txt = node.ra + "/msgtxt.bbs: "
        self.assertEqual(from_host(node.stderr, node.root).splitlines(), [
            "talvorn: " + txt + "message 1 (record 0) claims blocks 0 to 1,"
            " message 2 (record 1) some of them too",
            "talvorn: " + txt + "message 3 (record 2) claims blocks 1 to 1,"
            " message 1 (record 0) some of them too",
            "talvorn: " + txt + "message 7 (record 6) claims blocks 7 to 7"])
        after = node.files()
        expected = dict(before)
        expected["gate/2.msg"] = (
            stored_header(frm="Fine") + b"To: fine@example.net\r"
            + self.msgid(after.get("gate/2.msg", b""), 2, t0, t1)
            + b"My own\r" + SIG)
        expected["gate/3.msg"] = (
            stored_header(frm="Again") + b"To: again@example.net\r"
            + self.msgid(after.get("gate/3.msg", b""), 3, t0, t1)
            + b"Again\r" + SIG)
        expected["ra/MSGHDR.BBS"] = board.hdr_file(
            {i: sent(board.hdrs[i]) for i in (3, 5)})
        self.assertEqual(after, expected)

        # The next run sends nothing, and says so again.
        out, code, _, _ = self.scan()
        self.assertEqual((out, code), (banner() + NOT_INBOUND + heading(node)
                                       + warnings + totals(0, 0), 0))
        self.assertEqual(node.files(), expected)


@posix_only("keys are put on a pseudo-terminal, a POSIX terminal")
class EscapeTest(ExportTestCase):
    """Keys are put on a pseudo-terminal before the run starts; the run has
    it as standard input."""

    def run_on_terminal(self, keys, *args):
        master, slave = os.openpty()
        try:
            settings = termios.tcgetattr(slave)
            os.write(master, keys)
            # Every key has reached the terminal's input once it is echoed.
            echoed = b""
            deadline = time.monotonic() + 120
            while len(echoed) < len(keys) and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if ready:
                    echoed += os.read(master, 100)
            env = dict(os.environ, TALVORN=self.node.root)
            proc = subprocess.run([BIN] + list(args), cwd=self.node.root,
                                  env=env, stdin=slave,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(termios.tcgetattr(slave), settings,
                             "terminal settings not restored")
            raw = termios.tcgetattr(slave)
            raw[3] &= ~termios.ICANON
            raw[6][termios.VMIN] = 0
            raw[6][termios.VTIME] = 0
            termios.tcsetattr(slave, termios.TCSANOW, raw)
            self.assertEqual(os.read(slave, 100), b"", "keys left unread")
            return proc.stdout.decode("latin-1"), proc.returncode
        finally:
            os.close(master)
            os.close(slave)

    def run_in_background(self, keys, *args):
        """Runs with the pseudo-terminal as the controlling terminal of a
        new session whose foreground is a parent process; the run is in a
        process group of its own, in the background. Returns stdout, the
        exit code (None when the run was stopped) and the unread keys."""
        master, slave = os.openpty()
        # The parent makes the session, takes the terminal, starts the run
        # in a group of its own and reports whether it stopped.
        parent = (
            "import fcntl, os, signal, sys, termios\n"
            "os.setsid()\n"
            "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
            "pid = os.fork()\n"
            "if pid == 0:\n"
            "    os.setpgid(0, 0)\n"
            "    os.execv(sys.argv[1], sys.argv[1:])\n"
            "_, status = os.waitpid(pid, os.WUNTRACED)\n"
            "if os.WIFSTOPPED(status):\n"
            "    os.kill(pid, signal.SIGKILL)\n"
            "    os.waitpid(pid, 0)\n"
            "    sys.exit(99)\n"
            "sys.exit(os.waitstatus_to_exitcode(status))\n")
        try:
            os.write(master, keys)
            echoed = b""
            deadline = time.monotonic() + 120
            while len(echoed) < len(keys) and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if ready:
                    echoed += os.read(master, 100)
            env = dict(os.environ, TALVORN=self.node.root)
            proc = subprocess.run(
                [sys.executable, "-c", parent, BIN] + list(args),
                cwd=self.node.root, env=env, stdin=slave,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            raw = termios.tcgetattr(slave)
            raw[3] &= ~termios.ICANON
            raw[6][termios.VMIN] = 0
            raw[6][termios.VTIME] = 0
            termios.tcsetattr(slave, termios.TCSANOW, raw)
            unread = os.read(slave, 100)
            code = None if proc.returncode == 99 else proc.returncode
            return proc.stdout.decode("latin-1"), code, unread
        finally:
            os.close(master)
            os.close(slave)

    def test_run_in_the_background_neither_stops_nor_takes_the_key(self):
        node = self.node
        board = self.three_waiting()

        out, code, unread = self.run_in_background(b"\x1b", "/scan")

        self.assertIsNotNone(code, "the run was stopped by the terminal")
        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(3, 0))
        self.assertEqual(code, 100)
        self.assertEqual(unread, b"\x1b")
        self.assertEqual(sorted(node.listdir(node.gate)),
                         ["2.msg", "3.msg", "4.msg"])
        self.assertEqual(node.read("ra/MSGHDR.BBS"), board.hdr_file(
            {i: sent(board.hdrs[i]) for i in range(3)}))

    def three_waiting(self):
        self.node.config(extra="log yes\n")
        board = Board()
        for address in (b"a@b.org", b"c@d.org", b"e@f.org"):
            board.add(b"To: " + address + b"\r")
        board.write(self.node)
        return board

    def test_escape_ends_the_run_before_the_next_message(self):
        node = self.node
        self.three_waiting()
        before = node.files()

        out, code = self.run_on_terminal(b"\x1b", "/scan")

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node))
        self.assertEqual(code, 0)
        self.assertEqual(node.files(), dict(before, **{"TALVORN.LOG": b""}))

    def test_messages_done_before_escape_stay_done(self):
        node = self.node
        board = self.three_waiting()
        before = node.files()

        before_t = clock()
        out, code = self.run_on_terminal(b"x\x1b", "/scan")
        after_t = math.floor(time.time())

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node))
        self.assertEqual(code, 0)
        after = node.files()
        done = after.get("gate/2.msg", b"")
        expected = dict(before)
        expected["gate/2.msg"] = (stored_header() + b"To: a@b.org\r"
                                  + self.msgid(done, 2, before_t, after_t)
                                  + SIG)
        expected["ra/MSGHDR.BBS"] = board.hdr_file({0: sent(board.hdrs[0])})
        expected["TALVORN.LOG"] = log_entry(self.gate_path(2), 255, "Sysop",
                                            "Hello", "Sat 23 Nov 91 09:15")
        self.assertEqual(after, expected)

    def test_other_key_is_dropped_and_the_export_goes_on(self):
        node = self.node
        board = self.three_waiting()

        out, code = self.run_on_terminal(b"x", "/scan")

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(3, 0))
        self.assertEqual(code, 100)
        self.assertEqual(sorted(node.listdir(node.gate)),
                         ["2.msg", "3.msg", "4.msg"])
        self.assertEqual(node.read("ra/MSGHDR.BBS"), board.hdr_file(
            {i: sent(board.hdrs[i]) for i in range(3)}))


if __name__ == "__main__":
    unittest.main()
