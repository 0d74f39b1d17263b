"""Inbound toss: stored messages from the gateway into the board, the
recipient taken from the "to:" line, delete and keep mode, the warnings,
files that are no regular files, only whole messages (a writer still at
work, a file growing while read, settle), the transfer log, and each
message tossed once when a run is killed."""
import errno
import fcntl
import os
import re
import shutil
import struct
import time
import unittest
import zlib

from node import (WINDOWS, Node, NodeTest, banner, changed_ns, cstr,
                  hdr_record, held_run, idx_record, journal_line, journal_name,
                  journal_owner, lock_taken,
                  msg_header, msginfo, posix_only, toidx_record, totals,
                  txt_blocks)
from test_export import snapshot

DATE = "23 Nov 91  09:15:42"


def stored(text=b"", **fields):
    """A stored message: the header fields as msg_header takes them, then
    the text bytes."""
    return msg_header(**fields) + text


class Board:
    """The message base as it must end up: the records it starts with and
    one message more for every add, laid out by hand from the records."""

    def __init__(self, high=0, total=0, boards=None, idx=b"", toidx=b"",
                 hdr=b"", txt=b""):
        self.high, self.total = high, total
        self.boards = dict(boards or {})
        self.idx, self.toidx, self.hdr, self.txt = idx, toidx, hdr, txt

    def add(self, text, to, frm="uucp", subject="", msg_attr=0, net_attr=0,
            board=5):
        self.high += 1
        self.total += 1
        self.boards[board] = self.boards.get(board, 0) + 1
        blocks = txt_blocks(text)
        self.idx += idx_record(self.high, board)
        self.toidx += toidx_record(to)
        self.hdr += hdr_record(num=self.high, start=len(self.txt) // 256,
                               blocks=len(blocks) // 256, msg_attr=msg_attr,
                               net_attr=net_attr, board=board, to=to, frm=frm,
                               subject=subject)
        self.txt += blocks

    def files(self):
        return {os.path.join("ra", "MSGINFO.BBS"):
                msginfo(0, self.high, self.total, self.boards),
                os.path.join("ra", "MSGIDX.BBS"): self.idx,
                os.path.join("ra", "MSGTOIDX.BBS"): self.toidx,
                os.path.join("ra", "MSGHDR.BBS"): self.hdr,
                os.path.join("ra", "MSGTXT.BBS"): self.txt}

    def write(self, node):
        files = self.files()
        node.base(*(files[os.path.join("ra", name)] for name in (
            "MSGINFO.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS",
            "MSGTXT.BBS")))


def log_entry(to, frm, subject, date, size, name, outbound=False):
    """One log entry as it stands in the file, CR LF line ends."""
    return ("Domain %s To: %-15s From: %-15s Sub: %-25s\r\n"
            "     Date: %s  - Size: %d -> %s\r\n\r\n"
            % (" UUCP" if outbound else " FidoNet", to[:15], frm[:15],
               subject[:25], date, size, name)).encode("latin-1")


class TossTest(NodeTest):

    def gate_file(self, name):
        return os.path.join("gate", name)

    def toss_output(self, lines="", moved=0, before=""):
        """The console of a /toss run: banner, anything printed before the
        toss, the search line, the toss's own lines, the totals."""
        return (banner() + before
                + "    Searching UUCP -> %s/\n" % self.node.gate + lines
                + "    Not scanning for outbound Internet mail\n"
                + totals(0, moved))

    def configure(self, extra=""):
        self.cfg = self.node.config(extra=extra).encode("latin-1")

    def assertFiles(self, expected):
        """Every file of the node: the configuration, unchanged, and those
        given."""
        expected = dict(expected)
        expected["TALVORN.CFG"] = self.cfg
        actual = self.node.files()
        self.assertEqual(sorted(actual), sorted(expected))
        for name in sorted(expected):
            self.assertEqual(actual[name], expected[name], name)

    def put(self, name, data):
        self.node.write(self.gate_file(name), data)


class SelectionTest(TossTest):

    def test_only_mail_from_uucp_is_tossed_and_deleted(self):
        self.configure()
        Board().write(self.node)
        self.put("1.MSG", stored(b"to: one@x\r", frm="UUCP", subject="a"))
        self.put("2.MSG", stored(b"to: two@x\r", frm="Uucp", subject="b"))
        self.put("3.MSG", stored(b"to: three@x\r", frm="uucpgate",
                                 subject="c"))
        self.put("4.MSG", stored(b"to: four@x\r", frm="uuc"))
        self.put("5.MSG", stored(b"to: five@x\r", frm=".uucp"))
        self.put("6.MSG", stored(b"to: six@x\r", frm="uucp",
                                 attribute=0x0100))
        self.put("7.MSG", stored(b"to: seven@x\r", frm="Sysop"))
        self.put("10.msg", stored(b"to: ten@x\r", frm="uucp", subject="d"))
        self.put("notes.txt", stored(b"to: notes@x\r", frm="uucp"))
        self.put("11.MSG.bak", stored(b"to: bak@x\r", frm="uucp"))
        before = self.node.files()

        out, code = self.node.run("/toss")

        self.assertEqual(out, self.toss_output(moved=4))
        self.assertEqual(code, 101)
        board = Board()
        board.add(b"to: one@x\r", "one", frm="UUCP", subject="a")
        board.add(b"to: two@x\r", "two", frm="Uucp", subject="b")
        board.add(b"to: three@x\r", "three", frm="uucpgate", subject="c")
        board.add(b"to: ten@x\r", "ten", subject="d")
        expected = dict(before)
        for name in ("1.MSG", "2.MSG", "3.MSG", "10.msg"):
            del expected[self.gate_file(name)]
        expected.update(board.files())
        self.assertFiles(expected)

    def test_local_mail_is_tossed_only_with_test(self):
        self.configure()
        Board().write(self.node)
        self.put("1.MSG", stored(b"to: loc.al@x\r", attribute=0x0100,
                                 subject="local"))
        self.put("2.MSG", stored(b"to: priv@x\r", attribute=0x0101,
                                 subject="private"))
        before = self.node.files()

        out, code = self.node.run("/toss")
        self.assertEqual(out, self.toss_output(moved=0))
        self.assertEqual(code, 0)
        self.assertFiles(before)

        out, code = self.node.run("/test", "/toss")
        self.assertEqual(out, self.toss_output(moved=2))
        self.assertEqual(code, 101)
        board = Board()
        board.add(b"to: loc.al@x\r", "loc al", subject="local")
        board.add(b"to: priv@x\r", "priv", subject="private", msg_attr=0x08)
        self.assertFiles(board.files())

    def test_empty_folder(self):
        self.configure()
        Board(high=7, total=7, boards={5: 7}).write(self.node)
        before = self.node.files()
        out, code = self.node.run("/toss")
        self.assertEqual(out, self.toss_output(moved=0))
        self.assertEqual(code, 0)
        self.assertFiles(before)


class RecipientTest(TossTest):

    # Text of the stored message -> recipient in the board. The header of
    # every message names "All", which stays when no "to:" line counts.
    CASES = [
        (b"Hello\rTO: first.last@x.y\rbody\r", "first last"),
        (b"To: Anne@x\r", "Anne"),
        (b"  \tto: bob.smith@x\r", "bob smith"),
        (b"TO:carl.lee@x\r", "carl lee"),
        (b"Tom: tom@x\rto: real@x\r", "real"),
        (b"\x01to: ctrl@x\rto: after@x\r", "after"),
        (b"\x01MSGID: 1:2/3 1\r\n\x01to: ctrl@x\r\nbody\r", "All"),
        (b"body\rto: last@x", "All"),              # last line without CR
        (b"to: ann\nbob\r", "annbob"),               # LF dropped inside a line
        (b"line\nto: lf.only@x\nline3\n", "All"),   # LF-only text: no line
        (b"to:   \t \r", ""),                        # white space only
        (b"to:\r", ""),
        (b"Just text\rno address here\r", "All"),
        (b"", "All"),                                # header only
        (b"to: first@x\rto: second@x\r", "first"),  # the first one counts
        # A line of more than 500 characters: a "to:" at its 501st character
        # is no line start; the next line starts after its CR.
        (b"x" * 500 + b"to: wrong@x\rto: right@x\r", "right"),
        (b"to: " + b"c" * 14 + b"." + b"d" * 600 + b"\rto: no@x\r",
         "cccccccccccccc ddddddddddddddd"),
        (b"y" * 2000 + b"\r\n To: Dee.Dee@x.y\r", "Dee Dee"),
    ]

    def test_recipient_comes_from_the_first_to_line(self):
        self.configure()
        Board().write(self.node)
        board = Board()
        for number, (text, recipient) in enumerate(self.CASES, 1):
            subject = "case %d" % number
            self.put("%d.MSG" % number, stored(text, to="All",
                                               subject=subject))
            board.add(text, recipient, subject=subject)

        out, code = self.node.run("/toss")

        self.assertEqual(out, self.toss_output(moved=len(self.CASES)))
        self.assertEqual(code, 101)
        self.assertFiles(board.files())

    def test_diag_lines(self):
        self.configure()
        # Two blocks of text in use: the first add starts behind them.
        Board(high=3, total=3, boards={5: 3}, idx=idx_record(3, 7),
              toidx=toidx_record("Sysop"),
              hdr=hdr_record(num=3, start=0, blocks=2, board=7, to="Sysop"),
              txt=b"\0" * 512).write(self.node)
        self.put("1.MSG", stored(b"to: first.last@x.y\rHi\r"))
        self.put("2.MSG", stored(b"to: other@x\r", frm="Sysop"))
        os.mkdir(self.node.path("gate", "3.MSG"))
        self.put("4.MSG", stored(b"no address\r", to="Reader"))

        out, code = self.node.run("/diag", "/toss")

        gate, ra = self.node.gate + "/", self.node.ra + "/"
        config = ("DIAG: Network address zone 1\n"
                  "DIAG: Network address net 234\n"
                  "DIAG: Network address node 5\n"
                  "DIAG: Network address point 0\n"
                  "DIAG: Network address zone 1\n"
                  "DIAG: Network address net 234\n"
                  "DIAG: Network address node 99\n"
                  "DIAG: Network address point 0\n"
                  "DIAG: network with %s\n"
                  "DIAG: radir with %s\n"
                  "DIAG: folder with 5\n" % (self.node.gate, self.node.ra))

        def opened(mode, blocks, high, total):
            return ("DIAG: File %smsginfo.bbs opened for update\n" % ra
                    + "".join("DIAG: File %s%s opened for %s\n"
                              % (ra, name, mode) for name in (
                                  "msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs",
                                  "msgtxt.bbs"))
                    + "DIAG: Blk Cnt: %d RA_lowest: 0, RA_highest: %d, "
                      "RA_total: %d\n" % (blocks, high, total))
        expected = (config + banner() + lock_taken(self.node.ra)
                    + opened("apppend", 2, 3, 3)
                    + "    Searching UUCP -> %s\n" % gate
                    + "DIAG: Search %s1.MSG\n" % gate
                    + "DIAG: Toss 1.MSG to Remote Access -> first last\n"
                    + "DIAG: Search %s2.MSG\n" % gate
                    + "DIAG: Search %s3.MSG\n" % gate
                    + "Warning: can't open file: %s3.MSG!\n" % gate
                    + "DIAG: Search %s4.MSG\n" % gate
                    + "DIAG: Toss 4.MSG to Remote Access -> Reader\n"
                    + opened("update", 4, 5, 5)
                    + "    Not scanning for outbound Internet mail\n"
                    + totals(0, 2))
        self.assertEqual(out, expected)
        self.assertEqual(code, 101)


class KeepModeTest(TossTest):

    def test_kept_files_are_marked_and_left_alone_next_time(self):
        self.configure(extra="keep yes\nlog yes\n")
        Board().write(self.node)
        name35 = "uucp" + "abcdefghijklmnopqrstuvwxyz01234"
        name36 = name35 + "5"
        junk = bytes(range(0x41, 0x41 + 31))       # old bytes after the NUL
        texts = {
            "1.MSG": b"Hi\r\nto: first.last@x.y\r\nBye\r\n\0",
            "2.MSG": b"no address\r",
            "3.MSG": b"to: ann@x\r",
            "4.MSG": b"",
            "5.MSG": b"to: not.me@x\r",
        }
        headers = {
            "1.MSG": msg_header(to="All", subject="one"),
            "2.MSG": msg_header(frm=name35, to="Reader", subject="two"),
            "3.MSG": msg_header(frm=name36, to="", subject="three"),
            "4.MSG": (b"uucp\0" + junk + msg_header(to="Joe")[36:]),
            "5.MSG": msg_header(frm="Sysop"),
        }
        for name in texts:
            self.put(name, headers[name] + texts[name])
        before = self.node.files()

        out, code = self.node.run("/toss")

        self.assertEqual(out, self.toss_output(moved=4))
        self.assertEqual(code, 101)
        marked = {
            "1.MSG": cstr(".uucp", 36) + cstr("first last", 36),
            "2.MSG": cstr("." + name35[:34], 36) + cstr("Reader", 36),
            "3.MSG": cstr("." + name36[:34], 36) + cstr("ann", 36),
            "4.MSG": b".uucp\0" + junk[1:] + cstr("Joe", 36),
        }
        expected = dict(before)
        for name, fields in marked.items():
            old = before[self.gate_file(name)]
            expected[self.gate_file(name)] = fields + old[72:]
        board = Board()
        board.add(texts["1.MSG"], "first last", subject="one")
        board.add(texts["2.MSG"], "Reader", frm=name35, subject="two")
        board.add(texts["3.MSG"], "ann", frm=name36[:35], subject="three")
        board.add(texts["4.MSG"], "Joe")
        expected.update(board.files())
        # The log shows the sender as it came in.
        expected["TALVORN.LOG"] = (
            log_entry("first last", "uucp", "one", DATE, 220, "1.MSG")
            + log_entry("Reader", name35, "two", DATE, 201, "2.MSG")
            + log_entry("ann", name36, "three", DATE, 200, "3.MSG")
            + log_entry("Joe", "uucp", "", DATE, 190, "4.MSG"))
        self.assertFiles(expected)

        after = self.node.files()
        out, code = self.node.run("/toss")
        self.assertEqual(out, self.toss_output(moved=0))
        self.assertEqual(code, 0)
        self.assertFiles(after)


class WarningTest(TossTest):

    def test_unreadable_files_are_reported_and_left(self):
        self.configure()
        Board().write(self.node)
        os.mkdir(self.node.path("gate", "1.MSG"))
        self.node.write(os.path.join("gate", "1.MSG", "inside"), b"x")
        self.put("2.MSG", b"")
        self.put("3.MSG", stored(b"")[:189])
        self.put("4.MSG", stored(b"to: four@x\r", subject="four"))
        self.put("5.MSG", stored(b"", to="five"))
        before = self.node.files()

        out, code = self.node.run("/toss")

        gate = self.node.gate + "/"
        self.assertEqual(out, self.toss_output(
            "Warning: can't open file: %s1.MSG!\n"
            "Warning: can't read file: %s2.MSG!\n"
            "Warning: can't read file: %s3.MSG!\n" % (gate, gate, gate),
            moved=2))
        self.assertEqual(code, 101)
        self.assertTrue(os.path.isdir(self.node.path("gate", "1.MSG")))
        board = Board()
        board.add(b"to: four@x\r", "four", subject="four")
        board.add(b"", "five")
        expected = dict(before)
        del expected[self.gate_file("4.MSG")]
        del expected[self.gate_file("5.MSG")]
        expected.update(board.files())
        self.assertFiles(expected)


class NotRegularTest(TossTest):
    """A *.MSG that is not a regular file is left alone: a folder or a
    symbolic link (never opened through: in keep mode the mark would be
    written wherever it points) gets a warning and its reason on standard
    error; the toss goes on with the next file."""

    @posix_only("symbolic links and FIFOs are POSIX matters")
    def test_links_folders_and_fifos_are_left_alone(self):
        for keep in (False, True):
            with self.subTest(keep=keep):
                self.node = Node(self)
                self.configure(extra="keep yes\n" if keep else "")
                Board().write(self.node)
                target = self.node.write("elsewhere/target.msg",
                                         stored(b"to: linked@x\r"))
                os.symlink(target, self.node.path("gate", "1.MSG"))
                os.symlink("nowhere", self.node.path("gate", "2.MSG"))
                os.mkdir(self.node.path("gate", "3.MSG"))
                os.mkfifo(self.node.path("gate", "4.MSG"))
                self.put("5.MSG", stored(b"to: five@x\r", subject="five"))
                before = snapshot(self.node)

                out, code = self.node.run("/toss")

                gate = self.node.gate + "/"
                # A dangling link and a FIFO are named too, never opened.
                self.assertEqual(out, self.toss_output(
                    "Warning: can't open file: %s1.MSG!\n"
                    "Warning: can't open file: %s2.MSG!\n"
                    "Warning: can't open file: %s3.MSG!\n"
                    "Warning: can't open file: %s4.MSG!\n"
                    % (gate, gate, gate, gate), moved=1))
                self.assertEqual(code, 101)
                self.assertEqual(self.node.stderr,
                                 "talvorn: %s1.MSG: Too many levels of "
                                 "symbolic links\n"
                                 "talvorn: %s2.MSG: not a regular file\n"
                                 "talvorn: %s3.MSG: Is a directory\n"
                                 "talvorn: %s4.MSG: not a regular file\n"
                                 % (gate, gate, gate, gate))
                board = Board()
                board.add(b"to: five@x\r", "five", subject="five")
                expected = dict(before)
                expected.update(board.files())
                if keep:
                    expected[self.gate_file("5.MSG")] = stored(
                        b"to: five@x\r", frm=".uucp", to="five",
                        subject="five")
                else:
                    del expected[self.gate_file("5.MSG")]
                # The links, their target and the FIFO as they were.
                self.assertEqual(snapshot(self.node), expected)
                self.assertEqual(expected[self.gate_file("4.MSG")], "fifo")
                self.assertTrue(os.path.isdir(self.node.path("gate", "3.MSG")))

    def test_a_folder_named_like_a_temporary_file_stops_nothing(self):
        # The run removes the temporary files a killed run leaves, and an
        # empty folder in their way, as a name; a folder with something in
        # it can't be removed: that is said on standard error, each run,
        # and the run goes on.
        self.configure()
        Board().write(self.node)
        os.mkdir(self.node.path("gate", "talvorn.tmp"))
        self.node.write("gate/talvorn.t01/inside", b"not ours")
        self.put("1.MSG", stored(b"to: one@x\r", subject="one"))

        for run in range(2):
            out, code = self.node.run("/toss")
            self.assertEqual(out, self.toss_output(moved=1 - run))
            self.assertEqual(code, 101 - 101 * run)
            if not WINDOWS:
                self.assertEqual(self.node.stderr, (
                    "talvorn: %s: %s; left as it is, other temporary names "
                    "are used\n" % (self.node.path("gate", "talvorn.t01"),
                                    os.strerror(errno.ENOTEMPTY))))
        board = Board()
        board.add(b"to: one@x\r", "one", subject="one")
        self.assertFiles(dict(board.files(),
                              **{"gate/talvorn.t01/inside": b"not ours"}))
        self.assertFalse(os.path.exists(self.node.path("gate",
                                                       "talvorn.tmp")))


@posix_only("a writer is seen through a read lease; strace holds the run")
class WholeMessageTest(TossTest):
    """Only whole messages go into the board: a file another program still
    holds open for writing, or that changes while the run reads it, or
    (settle) that changed too recently, is left untouched with a warning and
    tossed whole by a later run."""

    def setUp(self):
        super().setUp()
        self.configure()
        Board().write(self.node)
        self.text = b"to: whole.letter@x\r" + b"first part\r" * 300
        self.rest = b"second part\r" * 300
        self.put("1.MSG", stored(self.text, subject="whole"))
        self.put("2.MSG", stored(b"to: other@x\r", subject="other"))
        self.path = self.node.path("gate", "1.MSG")

    def being_written(self, moved):
        return self.toss_output("Warning: file still being written: %s!\n"
                                % self.path, moved=moved)

    def after_both(self, first_text):
        """The board with 2.MSG tossed first, then 1.MSG whole."""
        board = Board()
        board.add(b"to: other@x\r", "other", subject="other")
        board.add(first_text, "whole letter", subject="whole")
        return board.files()

    def test_file_open_for_writing_is_left_until_its_writer_closes_it(self):
        probe = self.node.write("probe", b"")
        with open(probe, "rb") as f:
            try:
                fcntl.fcntl(f.fileno(), fcntl.F_SETLEASE, fcntl.F_RDLCK)
                fcntl.fcntl(f.fileno(), fcntl.F_SETLEASE, fcntl.F_UNLCK)
            except OSError as e:
                self.skipTest("no read lease here: %s" % e)
        os.remove(probe)
        # The writer has written part of the letter and holds the file open.
        with open(self.path, "ab") as writer:
            before = self.node.files()
            out, code = self.node.run("/toss")
            self.assertEqual((out, code), (self.being_written(1), 101))
            board = Board()
            board.add(b"to: other@x\r", "other", subject="other")
            expected = dict(before)
            del expected[self.gate_file("2.MSG")]
            expected.update(board.files())
            self.assertFiles(expected)
            writer.write(self.rest)
        # Closed: the next run tosses it, whole.
        out, code = self.node.run("/toss")
        self.assertEqual((out, code), (self.toss_output(moved=1), 101))
        self.assertFiles(self.after_both(self.text + self.rest))

    @unittest.skipIf(shutil.which("strace") is None, "strace is not installed")
    def test_file_that_grows_while_read_is_never_in_the_board_in_part(self):
        def append():
            with open(self.path, "ab") as writer:
                writer.write(self.rest)
        # The run is held at its read of the letter's text (the second read
        # of the file), while the writer adds the rest of it.
        out, code = held_run(
            self, self.node, ["/toss"],
            ["-P", self.path, "-e", "trace=pread64",
             "-e", "inject=pread64:signal=STOP:when=2"], append)
        self.assertEqual((out, code), (self.being_written(1), 101))
        board = Board()
        board.add(b"to: other@x\r", "other", subject="other")
        expected = board.files()
        expected[self.gate_file("1.MSG")] = stored(self.text + self.rest,
                                                   subject="whole")
        self.assertFiles(expected)

        out, code = self.node.run("/toss")
        self.assertEqual((out, code), (self.toss_output(moved=1), 101))
        self.assertFiles(self.after_both(self.text + self.rest))

    def test_settle_leaves_files_changed_too_recently(self):
        # Changed now: left. Its time of change set back a day: left all the
        # same, since the file itself is new (its status changed now). A
        # time of change a day ahead of the clock: left too, with a warning
        # that says how far ahead.
        day = 86400
        now = int(time.time())
        self.put("3.MSG", stored(b"to: back@x\r", subject="back"))
        self.put("4.MSG", stored(b"to: ahead@x\r", subject="ahead"))
        os.utime(self.node.path("gate", "3.MSG"), (now - day, now - day))
        os.utime(self.node.path("gate", "4.MSG"), (now + day, now + day))
        os.utime(self.node.path("gate", "2.MSG"), (now - day, now - day))
        self.configure(extra="settle 3600\n")
        before = self.node.files()

        out, code = self.node.run("/toss")
        then = int(time.time())

        gate = self.node.gate + "/"
        # The clock read in the run lies between now and the end of the
        # run (seconds later on a busy machine), or a tick behind now.
        ahead = re.search(r"dated (\d+) seconds", out)
        self.assertIsNotNone(ahead, out)
        self.assertIn(int(ahead.group(1)), range(day - (then - now),
                                                 day + 2))
        self.assertEqual((out, code), (self.toss_output(
            "".join("Warning: file still being written: %s%d.MSG!\n"
                    % (gate, n) for n in (1, 2, 3))
            + "Warning: file dated %s seconds ahead of the clock: %s4.MSG!\n"
            % (ahead.group(1), gate)), 0))
        self.assertFiles(before)

        # The clock mended; a second later every file has settled for
        # "settle 1".
        os.utime(self.node.path("gate", "4.MSG"), (now, now))
        changed = max(changed_ns(self.node.path("gate", "%d.MSG" % n))
                      for n in (1, 2, 3, 4)) / 1e9
        while time.time() < changed + 2.05:
            time.sleep(0.1)
        self.configure(extra="settle 1\n")
        out, code = self.node.run("/toss")
        self.assertEqual((out, code), (self.toss_output(moved=4), 101))
        board = Board()
        board.add(self.text, "whole letter", subject="whole")
        board.add(b"to: other@x\r", "other", subject="other")
        board.add(b"to: back@x\r", "back", subject="back")
        board.add(b"to: ahead@x\r", "ahead", subject="ahead")
        self.assertFiles(board.files())


class LogTest(TossTest):

    def setUp(self):
        super().setUp()
        Board().write(self.node)
        self.first = stored(b"to: first.last@x.y\r", subject="Greetings")
        self.put("17.MSG", self.first)
        self.board = Board()
        self.board.add(b"to: first.last@x.y\r", "first last",
                       subject="Greetings")

    ENTRY = (b"Domain  FidoNet To: first last      From: uucp            "
             b"Sub: Greetings                \r\n"
             b"     Date: 23 Nov 91  09:15:42  - Size: 209 -> 17.MSG\r\n"
             b"\r\n")

    def test_log_made_when_missing(self):
        self.configure(extra="log yes\n")
        self.put("18.msg", stored(b"", frm="UUCP-Gateway-Relay-1",
                                  to="postmaster-general-of-the-node",
                                  subject="A subject longer than 25 chars"))
        self.board.add(b"", "postmaster-general-of-the-node",
                       frm="UUCP-Gateway-Relay-1",
                       subject="A subject longer than 25 chars")
        out, code = self.node.run("/toss")
        self.assertEqual(out, self.toss_output(moved=2))
        self.assertEqual(code, 101)
        expected = self.board.files()
        expected["TALVORN.LOG"] = (
            self.ENTRY
            + b"Domain  FidoNet To: postmaster-gene From: UUCP-Gateway-Re "
              b"Sub: A subject longer than 25 \r\n"
              b"     Date: 23 Nov 91  09:15:42  - Size: 190 -> 18.msg\r\n"
              b"\r\n")
        self.assertFiles(expected)

    def test_existing_log_keeps_its_contents(self):
        self.configure(extra="log yes\n")
        old = b"Domain  UUCP old entry\r\nno line end"
        self.node.write("TALVORN.LOG", old)
        out, code = self.node.run("/toss")
        self.assertEqual(out, self.toss_output(moved=1))
        self.assertEqual(code, 101)
        expected = self.board.files()
        expected["TALVORN.LOG"] = old + self.ENTRY
        self.assertFiles(expected)

    def test_no_log_without_log_yes(self):
        self.configure(extra="log no\n")
        out, code = self.node.run("/toss")
        self.assertEqual(out, self.toss_output(moved=1))
        self.assertEqual(code, 101)
        self.assertFiles(self.board.files())

    def test_log_that_cannot_be_made(self):
        self.configure(extra="log yes\n")
        os.mkdir(self.node.path("TALVORN.LOG"))
        out, code = self.node.run("/toss")
        self.assertEqual(out, self.toss_output(
            moved=1, before="Could not create log file: %s/TALVORN.LOG!\n"
            % self.node.root))
        self.assertEqual(code, 101)
        self.assertFiles(self.board.files())
        self.assertTrue(os.path.isdir(self.node.path("TALVORN.LOG")))

    def test_both_kinds_of_entry_in_a_full_run(self):
        self.configure(extra="log yes\n")
        # One board message waits for the gateway; its block is written as
        # another program would, length 18 with no zero byte counted.
        out_text = b"To: bob@x.y\rHello\r"
        Board(high=1, total=1, boards={5: 1}, idx=idx_record(1, 5),
              toidx=toidx_record("uucp"),
              hdr=hdr_record(num=1, blocks=1, msg_attr=0x20, board=5,
                             to="uucp", frm="Sysop", subject="Out"),
              txt=bytes([len(out_text)]) + out_text
              + b"\0" * (255 - len(out_text))).write(self.node)

        t0 = int(time.time())
        out, code = self.node.run()
        t1 = int(time.time())

        self.assertEqual(out, banner()
                         + "    Searching UUCP -> %s/\n" % self.node.gate
                         + "    Searching FidoNet -> %s/\n" % self.node.ra
                         + totals(1, 1))
        self.assertEqual(code, 102)
        actual = self.node.files()
        exported = actual.get(self.gate_file("18.msg"), b"")
        header = (cstr("Sysop", 36) + cstr("uucp", 36) + cstr("Out", 72)
                  + cstr("Sat 23 Nov 91 09:15", 20)
                  + struct.pack("<13h", 0, 99, 5, 0, 234, 234, 1, 1, 0, 0, 0,
                                0x0182, 0, ))
        serials = ["%08x" % ((18 + 1) * t % 2 ** 32)
                   for t in range(t0, t1 + 1)]
        candidates = [header + b"To: bob@x.y\r\x01MSGID: 1:234/5.0 "
                      + s.encode() + b"\rHello\r\r--- TALVORN 1.4\r"
                      for s in serials]
        self.assertIn(exported, candidates)
        board = Board(high=1, total=1, boards={5: 1}, idx=idx_record(1, 5),
                      toidx=toidx_record("uucp"),
                      hdr=hdr_record(num=1, blocks=1, msg_attr=0, board=5,
                                     to="uucp", frm="Sysop", subject="Out"),
                      txt=bytes([len(out_text)]) + out_text
                      + b"\0" * (255 - len(out_text)))
        board.add(b"to: first.last@x.y\r", "first last", subject="Greetings")
        expected = board.files()
        expected[self.gate_file("18.msg")] = exported
        expected["TALVORN.LOG"] = (
            self.ENTRY
            + b"Domain  UUCP To: uucp            From: Sysop           "
              b"Sub: Out                      \r\n"
              b"     Date: Sat 23 Nov 91 09:15  - Size: 255 -> "
            + self.node.gate.encode() + b"/18.msg\r\n\r\n")
        self.assertFiles(expected)


class NoLostMailTest(TossTest):

    @unittest.skipIf(shutil.which("strace") is None,
                     "strace is not installed: the run cannot be killed at "
                     "its first delete")
    def test_run_killed_at_its_first_delete_is_finished_by_the_next(self):
        self.configure()
        Board().write(self.node)
        first = stored(b"to: first.last@x.y\r" + b"line\r" * 100,
                       subject="one")
        second = stored(b"to: second@x\r", subject="two")
        self.put("1.MSG", first)
        self.put("2.MSG", second)
        states = [(len(data), "%08x" % zlib.crc32(data))
                  for name, data in (("1.MSG", first), ("2.MSG", second))]
        # The kill comes as the delete of the first tossed message is asked
        # for; -P picks that file's delete out of all others. The deletes
        # of a batch come after the whole batch is in the board and synced,
        # and after the record of work in flight says so.
        wrap = ["strace", "-f", "-o", "/dev/null", "-P",
                self.node.path("gate", "1.MSG"), "-e",
                "inject=unlink,unlinkat:signal=KILL:when=1"]
        out, code = self.node.run("/toss", wrap=wrap)
        self.assertEqual(code, -9, out)

        # What the board holds on disk: both messages, counted; the record
        # names the base as it was before the batch, each message added,
        # and the batch as in.
        board = Board()
        board.add(first[190:], "first last", subject="one")
        board.add(second[190:], "second", subject="two")
        expected = board.files()
        expected[self.gate_file("1.MSG")] = first
        expected[self.gate_file("2.MSG")] = second
        hdrs = board.hdr
        expected[os.path.join("ra", journal_name(self.node.gate))] = (
            journal_owner(self.node.gate)
            + journal_line("toss-open", 0, 0, 0, 0, "00" * 406)
            + b"".join(journal_line("toss", i, size, crc,
                                    hdrs[i * 187:(i + 1) * 187].hex(),
                                    "%d.MSG" % (i + 1))
                       for i, (size, crc) in enumerate(states))
            + journal_line("toss-done", 2))
        self.assertFiles(expected)

        # The next run lets go of the originals: each message is in the
        # board once, nothing is tossed again, the record is gone.
        out, code = self.node.run("/toss")
        self.assertEqual(out, self.toss_output(moved=0))
        self.assertEqual(code, 0)
        self.assertFiles(board.files())


if __name__ == "__main__":
    unittest.main()
