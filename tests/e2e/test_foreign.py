"""What other programs leave in the board and the gateway folder: messages
deleted in a message editor, the zero byte the board counts behind a text,
a stored message too large for any base, a gateway folder whose files can't
be deleted, files of another user (a sticky folder, a read-only file), a
base of 32768 records, and stored dates in both forms."""
import os
import pwd
import shutil
import subprocess
import unittest

from node import (BIN, Node, NodeTest, banner, hdr_record, idx_record, msg_header,
                  msginfo, posix_only, pstr, toidx_record, totals, txt_blocks)
from test_export import (NOT_INBOUND, SIG, TEAR, Board, ExportTestCase,
                         clock, heading, log_entry, sent, stored_header)
from test_toss import Board as TossBoard

NOT_OUTBOUND = "    Not scanning for outbound Internet mail\n"
ORIGIN = " * Origin: Editor test board (1:234/5)"
DELETED = "* Deleted *"


def searching_uucp(node):
    return "    Searching UUCP -> %s/\n" % node.gate


class DeletedMessageTest(ExportTestCase):
    """A message the editor deleted keeps its waiting bit; it must not go
    out. The editor marks the header 0x01, the index 0xFFFF and the
    recipient index "* Deleted *"."""

    def test_deleted_waiting_message_is_not_exported(self):
        node = self.node
        node.config()
        board = Board()
        gone = board.add("To: gone@example.com\rTake this back\r", attr=0x21,
                         subject="Deleted")
        live = board.add("To: live@example.com\rStill here\r",
                         subject="Live")
        gone_too = board.add("To: x@example.com\r", attr=0xFF,
                             to="UUCPgate")
        board.write(node)
        idx = bytearray(node.read("ra/MSGIDX.BBS"))
        toidx = bytearray(node.read("ra/MSGTOIDX.BBS"))
        for index in (gone, gone_too):
            idx[index * 3:index * 3 + 2] = b"\xff\xff"
            toidx[index * 36:(index + 1) * 36] = toidx_record(DELETED)
        node.write("ra/MSGIDX.BBS", bytes(idx))
        node.write("ra/MSGTOIDX.BBS", bytes(toidx))
        before = node.files()

        out, code, t0, t1 = self.scan()

        self.assertEqual((out, code), (banner() + NOT_INBOUND + heading(node)
                                       + totals(1, 0), 100))
        after = node.files()
        expected = dict(before)
        expected["gate/2.msg"] = (
            stored_header(subject="Live") + b"To: live@example.com\r"
            + self.msgid(after.get("gate/2.msg", b""), 2, t0, t1)
            + b"Still here\r" + SIG)
        # The deleted records keep every bit, the waiting one too.
        expected["ra/MSGHDR.BBS"] = board.hdr_file(
            {live: sent(board.hdrs[live])})
        self.assertEqual(after, expected)


class ZeroByteTest(ExportTestCase):
    """The board counts a zero byte behind the text of a message's last
    block; a stored message ends at its first zero byte, so none is
    copied."""

    def test_zero_bytes_are_not_copied(self):
        node = self.node
        node.config(extra="log yes\norigin%s\n" % ORIGIN)
        board = Board()
        # As the board writes them: the last block counts one zero more.
        plain = b"To: joe@example.com\rHello Joe.\r"
        board.add(chunks=[txt_blocks(plain)[1:1 + len(plain) + 1]])
        # A zero byte inside a line, and one before a "to:" line, which
        # the fix-up then sees at the start of its line; two blocks.
        long_ = b"Hi\0 there\r\0to: ann@example.org\r" + b"z" * 300 + b"\r"
        blocks = txt_blocks(long_)
        board.add(chunks=[blocks[1:256], blocks[257:257 + blocks[256]]],
                  subject="Two")
        board.write(node)
        self.assertEqual(node.read("ra/MSGTXT.BBS")[256 * 2:],
                         blocks[256:], "the board's own layout")
        before = node.files()

        out, code, t0, t1 = self.scan()

        self.assertEqual((out, code), (banner() + NOT_INBOUND + heading(node)
                                       + totals(2, 0), 100))
        after = node.files()
        m1, m2 = (after.get("gate/%d.msg" % n, b"") for n in (2, 3))
        close = b"\r" + ORIGIN.encode() + b"\r\r" + TEAR
        expected = dict(before)
        expected["gate/2.msg"] = (
            stored_header() + b"To: joe@example.com\r"
            + self.msgid(m1, 2, t0, t1) + b"Hello Joe.\r" + close)
        expected["gate/3.msg"] = (
            stored_header(subject="Two") + b"To: ann@example.org\r"
            + self.msgid(m2, 3, t0, t1) + b"\nHi there\r" + b"z" * 300 + b"\r"
            + close)
        expected["ra/MSGHDR.BBS"] = board.hdr_file(
            {i: sent(board.hdrs[i]) for i in range(2)})
        expected["TALVORN.LOG"] = (
            log_entry(self.gate_path(2), 255, "Sysop", "Hello",
                      "Sat 23 Nov 91 09:15")
            + log_entry(self.gate_path(3), 510, "Sysop", "Two",
                        "Sat 23 Nov 91 09:15"))
        self.assertEqual(after, expected)
        for data in (m1, m2):
            self.assertNotIn(b"\0", data[190:])


# A text of this many bytes needs 65536 blocks: more than numBlocks can
# count, so no base can ever take it.
TOO_LARGE = 65535 * 255 + 1


class OversizedMessageTest(ExportTestCase):
    """A stored message too large for even an empty base stays where it is;
    the mail after it and the outbound phase go on."""

    OUT = b"To: out@example.com\rOutbound\r"
    SMALL = b"to: small.mail@x\rHi\r"

    def lay_out(self, size, keep, blocks):
        """A base of blocks text blocks, the last one holding a waiting
        board message; the oversized 1.MSG (mostly zero bytes: a sparse
        file costs no disk) and a small 2.MSG in the gateway folder."""
        node = self.node
        node.config(extra="keep yes\n" if keep else "")
        base = TossBoard(high=1, total=1, boards={5: 1},
                         idx=idx_record(1, 5), toidx=toidx_record("uucp"),
                         hdr=hdr_record(num=1, start=blocks - 1, blocks=1,
                                        msg_attr=0x20, board=5, to="uucp",
                                        frm="Sysop", subject="Out"),
                         txt=b"\0" * 256 * (blocks - 1) + txt_blocks(self.OUT))
        base.write(node)
        big = node.write("gate/1.MSG", msg_header(to="All")
                         + b"to: big.mail@x\r")
        os.truncate(big, 190 + size)
        node.write("gate/2.MSG", msg_header(to="All", subject="Small")
                   + self.SMALL)
        return base

    def assertSameFiles(self, after, expected):
        self.assertEqual(sorted(after), sorted(expected))
        for name in sorted(expected):
            self.assertTrue(after[name] == expected[name], name)

    def test_message_too_large_for_any_base_is_left_in_place(self):
        rows = [
            # text bytes, keep mode, blocks in MSGTXT.BBS
            (TOO_LARGE, False, 1),
            (65536 * 255, False, 1),
            (TOO_LARGE, True, 1),
            (TOO_LARGE, False, 100),
        ]
        for size, keep, blocks in rows:
            with self.subTest(size=size, keep=keep, blocks=blocks):
                self.node = node = Node(self)
                base = self.lay_out(size, keep, blocks)
                before = node.files()
                out_record = base.hdr

                t0 = clock()
                out, code = node.run()
                t1 = clock() + 1

                big = node.gate + "/1.MSG"
                self.assertEqual((out, code), (
                    banner() + searching_uucp(node)
                    + "Warning: message too large for the message base: "
                      "%s!\n" % big
                    + "    Searching FidoNet -> %s/\n" % node.ra
                    + totals(1, 1), 102))
                after = node.files()
                base.add(self.SMALL, "small mail", subject="Small")
                base.hdr = sent(out_record) + base.hdr[187:]
                expected = {k: v for k, v in before.items()
                            if k != "gate/2.MSG"}
                expected.update(base.files())
                if keep:
                    expected["gate/2.MSG"] = (
                        msg_header(frm=".uucp", to="small mail",
                                   subject="Small") + self.SMALL)
                # The toss came first: numbers go on from 2.MSG.
                data = after.get("gate/3.msg", b"")
                expected["gate/3.msg"] = (
                    stored_header(subject="Out") + b"To: out@example.com\r"
                    + self.msgid(data, 3, t0, t1) + b"Outbound\r" + SIG)
                self.assertSameFiles(after, expected)

    def test_message_that_fits_an_emptier_base_still_stops_the_run(self):
        node = self.node
        # 65535 blocks fit an empty base, not one holding two blocks.
        self.lay_out(65535 * 255, False, 2)
        before = node.files()

        out, code = node.run()

        self.assertEqual((out, code), (
            banner() + searching_uucp(node)
            + "ERROR: Message base is full, message not added!\n", 18))
        self.assertSameFiles(node.files(), before)


def unprivileged_wrap():
    """Words that run the binary as a user who can't write a folder of
    ours, or None when there is no such user. Someone who isn't root is
    that user already."""
    if os.geteuid() != 0:
        return []
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        return None
    setpriv = shutil.which("setpriv")
    if setpriv:
        return [setpriv, "--reuid=%d" % nobody.pw_uid,
                "--regid=%d" % nobody.pw_gid, "--clear-groups"]
    runuser = shutil.which("runuser")
    if runuser:
        return [runuser, "-u", "nobody", "--"]
    return None


WRAP = unprivileged_wrap()


@posix_only("the run is made by another user with setpriv")
@unittest.skipIf(WRAP is None, "no unprivileged user to run as")
class UndeletableFolderTest(NodeTest):
    """A gateway folder whose files can be read and written but not
    deleted: tossing them would add them to the board on every run."""

    def lay_out(self, keep):
        node = self.node
        node.config(extra="keep yes\n" if keep else "")
        TossBoard().write(node)
        node.write("gate/1.MSG", msg_header(to="All", subject="One")
                   + b"to: ann.lee@x\rOne\r")
        node.write("gate/2.MSG", msg_header(to="All", subject="Two")
                   + b"to: bob@x\rTwo\r")
        os.chmod(node.root, 0o755)
        user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
        for folder, names in ((node.ra, os.listdir(node.ra)),
                              (node.gate, os.listdir(node.gate))):
            for name in names:
                path = os.path.join(folder, name)
                os.chmod(path, 0o666)
                if user:
                    os.chown(path, user.pw_uid, user.pw_gid)
        if user:
            os.chown(node.ra, user.pw_uid, user.pw_gid)
        os.chmod(node.gate, 0o555)
        self.addCleanup(os.chmod, node.gate, 0o755)
        probe = os.path.join(node.gate, "probe")
        subprocess.run(WRAP + ["sh", "-c", ': > "$1"', "sh", probe],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.path.exists(probe):
            self.skipTest("this user may write to any folder")
        if subprocess.run(WRAP + ["test", "-x", BIN]).returncode != 0:
            self.skipTest("the unprivileged user can't run %s" % BIN)

    def run_twice(self):
        results = []
        self.errors = []
        for _ in range(2):
            results.append(self.node.run(wrap=WRAP))
            results.append(self.node.files())
            self.errors.append(self.node.stderr)
        return results

    def test_nothing_is_tossed_and_nothing_added_twice(self):
        node = self.node
        self.lay_out(keep=False)
        before = node.files()

        out1, files1, out2, files2 = self.run_twice()

        # Each file is judged on its own and left untouched.
        expected = (banner() + searching_uucp(node)
                    + "Warning: can't delete file: %s/1.MSG!\n" % node.gate
                    + "Warning: can't delete file: %s/2.MSG!\n" % node.gate
                    + "    Searching FidoNet -> %s/\n" % node.ra
                    + totals(0, 0), 0)
        self.assertEqual(out1, expected)
        self.assertEqual(files1, before)
        self.assertEqual(out2, expected)
        self.assertEqual(files2, before)
        # Standard error tells why, once for each file.
        for errors in self.errors:
            self.assertEqual(errors, "".join(
                "talvorn: %s/%s: Permission denied\n" % (node.gate, name)
                for name in ("1.MSG", "2.MSG")))

    def test_keep_mode_needs_no_delete(self):
        node = self.node
        self.lay_out(keep=True)
        before = node.files()

        (out1, code1), files1, (out2, code2), files2 = self.run_twice()

        tail = "    Searching FidoNet -> %s/\n" % node.ra
        self.assertEqual((out1, code1), (banner() + searching_uucp(node)
                                         + tail + totals(0, 2), 101))
        self.assertEqual((out2, code2), (banner() + searching_uucp(node)
                                         + tail + totals(0, 0), 0))
        self.assertEqual(files2, files1)
        board = TossBoard()
        board.add(b"to: ann.lee@x\rOne\r", "ann lee", subject="One")
        board.add(b"to: bob@x\rTwo\r", "bob", subject="Two")
        expected = dict(before)
        expected.update(board.files())
        expected["gate/1.MSG"] = (msg_header(frm=".uucp", to="ann lee",
                                             subject="One")
                                  + b"to: ann.lee@x\rOne\r")
        expected["gate/2.MSG"] = (msg_header(frm=".uucp", to="bob",
                                             subject="Two")
                                  + b"to: bob@x\rTwo\r")
        self.assertEqual(files1, expected)


@posix_only("files of two users, the run made by one of them with setpriv")
@unittest.skipIf(WRAP is None or os.geteuid() != 0,
                 "needs root to make files of two users")
class OtherUsersFilesTest(NodeTest):
    """The run, as an unprivileged user, in a gateway folder shared with
    the gateway's own user (here root): each file is tossed only when the
    run can let go of it, judged for that file."""

    def lay_out(self, folder_mode, keep):
        """gate/1.MSG is the other user's, mode 0644; gate/2.MSG the run's
        own. The run's user owns the base; the folder is root's with
        folder_mode."""
        node = self.node
        node.config(extra="keep yes\n" if keep else "")
        TossBoard().write(node)
        node.write("gate/1.MSG", msg_header(to="All", subject="One")
                   + b"to: ann.lee@x\rOne\r")
        node.write("gate/2.MSG", msg_header(to="All", subject="Two")
                   + b"to: bob@x\rTwo\r")
        user = pwd.getpwnam("nobody")
        os.chmod(node.root, 0o755)
        for name in os.listdir(node.ra):
            os.chown(os.path.join(node.ra, name), user.pw_uid, user.pw_gid)
        os.chown(node.ra, user.pw_uid, user.pw_gid)
        os.chmod(os.path.join(node.gate, "1.MSG"), 0o644)
        os.chown(os.path.join(node.gate, "2.MSG"), user.pw_uid, user.pw_gid)
        os.chmod(node.gate, folder_mode)
        self.addCleanup(os.chmod, node.gate, 0o755)
        if subprocess.run(WRAP + ["test", "-x", BIN]).returncode != 0:
            self.skipTest("the unprivileged user can't run %s" % BIN)
        return node.files()

    def toss_output(self, warning, moved):
        return (banner() + searching_uucp(self.node) + warning
                + "    Searching FidoNet -> %s/\n" % self.node.ra
                + totals(0, moved), 101 if moved else 0)

    def test_sticky_folder_leaves_the_other_users_file(self):
        # In a sticky folder (mode 1777) a file is deletable only by its
        # owner and the folder's owner: the other user's file is left, run
        # after run, and nothing is added twice.
        before = self.lay_out(0o1777, keep=False)
        path = self.node.path("gate", "1.MSG")
        warning = "Warning: can't delete file: %s!\n" % path
        board = TossBoard()
        board.add(b"to: bob@x\rTwo\r", "bob", subject="Two")
        expected = dict(before)
        del expected["gate/2.MSG"]
        expected.update(board.files())
        for run in range(3):
            with self.subTest(run=run):
                out = self.node.run(wrap=WRAP)
                self.assertEqual(out, self.toss_output(warning,
                                                       1 if run == 0 else 0))
                self.assertEqual(self.node.stderr, "talvorn: %s: Operation "
                                 "not permitted\n" % path)
                self.assertEqual(self.node.files(), expected)

    def test_read_only_file_in_a_writable_folder(self):
        # The other user's file can be read and, the folder being writable,
        # deleted: it is tossed. In keep mode it would have to be written
        # to: it is left with a warning, and the run's own file is tossed.
        cases = [  # keep, the warning
            (False, ""),
            (True, "Warning: can't update file: %s!\n"),
        ]
        for keep, warning in cases:
            with self.subTest(keep=keep):
                self.node = Node(self)
                before = self.lay_out(0o777, keep=keep)
                path = self.node.path("gate", "1.MSG")

                out = self.node.run(wrap=WRAP)

                board = TossBoard()
                if not keep:
                    board.add(b"to: ann.lee@x\rOne\r", "ann lee",
                              subject="One")
                board.add(b"to: bob@x\rTwo\r", "bob", subject="Two")
                self.assertEqual(out, self.toss_output(
                    warning % path if warning else "", 1 if keep else 2))
                self.assertEqual(self.node.stderr, "talvorn: %s: Permission "
                                 "denied\n" % path if keep else "")
                expected = dict(before)
                expected.update(board.files())
                if keep:
                    expected["gate/2.MSG"] = (
                        msg_header(frm=".uucp", to="bob", subject="Two")
                        + b"to: bob@x\rTwo\r")
                else:
                    del expected["gate/1.MSG"]
                    del expected["gate/2.MSG"]
                self.assertEqual(self.node.files(), expected)


class FullBaseExportTest(ExportTestCase):
    """A base of as many records as the 16-bit record index reaches."""

    def lay_out(self, records, waiting):
        node = self.node
        node.config()
        text = txt_blocks(b"To: last@example.com\rThe last one\r")
        plain = hdr_record(num=1, board=5, to="Sysop", frm="Anne")
        hdr = bytearray(plain * records)
        # Each waiting record has a text block of its own.
        for block, index in enumerate(waiting):
            hdr[index * 187:(index + 1) * 187] = hdr_record(
                num=1, start=block, blocks=1, msg_attr=0x20, board=5,
                to="uucp", frm="Anne", subject="Index %d" % index)
        # The counters stop at 32767; the records go on.
        count = min(records, 32767)
        node.base(info=msginfo(low=1, high=count, total=count,
                               boards={5: count}),
                  idx=idx_record(1, 5) * records,
                  toidx=toidx_record("Sysop") * records, hdr=bytes(hdr),
                  txt=text * len(waiting))
        return bytes(hdr)

    def test_waiting_message_at_the_last_index_is_exported(self):
        rows = [
            # records, waiting indexes, of which exported
            (32768, (32767,), (32767,)),
            (32769, (32767, 32768), (32767,)),   # 32768 is past the index
        ]
        for records, waiting, exported in rows:
            with self.subTest(records=records):
                self.node = node = Node(self)
                hdr = self.lay_out(records, waiting)
                before = node.files()

                out, code, t0, t1 = self.scan()

                self.assertEqual((out, code), (
                    banner() + NOT_INBOUND + heading(node)
                    + totals(len(exported), 0), 100))
                after = node.files()
                expected = dict(before)
                done = bytearray(hdr)
                for number, index in enumerate(exported, 2):
                    data = after.get("gate/%d.msg" % number, b"")
                    expected["gate/%d.msg" % number] = (
                        stored_header(frm="Anne", subject="Index %d" % index)
                        + b"To: last@example.com\r"
                        + self.msgid(data, number, t0, t1)
                        + b"The last one\r" + SIG)
                    done[index * 187 + 24] &= 0xDF
                expected["ra/MSGHDR.BBS"] = bytes(done)
                self.assertTrue(after == expected)


class StoredDateTest(NodeTest):
    """Stored dates in both forms, "01 Jan 86  02:34:56" and
    "Mon  1 Jan 86 02:34", and texts that only look like the second,
    tossed into the board: postDate and postTime of each."""

    # dateTime text (zero-filled to 20 bytes), postDate, postTime, the text
    # of the month warning or None.
    CASES = [
        ("01 Jan 86  02:34:56", "01-01-86", "02:34", None),
        ("23 Nov 91  09:15:42", "11-23-91", "09:15", None),
        ("Mon  1 Jan 86 02:34", "01-01-86", "02:34", None),
        ("Sat 23 Nov 91 09:15", "11-23-91", "09:15", None),
        ("Tue 29 Feb 00 23:59", "02-29-00", "23:59", None),
        ("Sun 31 Dec 79 00:00", "12-31-79", "00:00", None),
        ("Fri 13 Aug 99 7:05", "08-13-99", "7:05\0", None),
        ("Thu  7 Mar 96", "03-07-96", "\0" * 5, None),
        ("Wed  5 NOV 03 12:00", "01-05-03", "12:00", "NOV 03 12:00"),
        # a weekday and a blank, the day not padded: read at the places of
        # the second form all the same
        ("Mon 1 Jan 86 02:34", "01-01-06", "2:34\0", "an 86 02:34"),
        # look-alikes: read as the first form, as before
        ("mon  1 Jan 86 02:34", "01-00-00", "86 02", "  1 Jan 86 02:34"),
        ("MON  1 Jan 86 02:34", "01-00-00", "86 02", "  1 Jan 86 02:34"),
        ("Mon,  1 Jan 86 02:34", "01-00-00", " 86 0", ",  1 Jan 86 02:34"),
        ("Monday 1 Jan 86", "01-00-01", "n 86\0", "day 1 Jan 86"),
        ("Mon\t 1 Jan 86 02:34", "01-00-00", "86 02", "\t 1 Jan 86 02:34"),
        ("Mon\0 1 Jan 86 02:34", "01-00-00", "86 02", ""),
        ("Mo   1 Jan 86 02:34", "01-00-00", "86 02", "  1 Jan 86 02:34"),
        ("Xyz  1 Jan 86 02:34", "01-00-00", "86 02", "  1 Jan 86 02:34"),
    ]

    def test_both_forms_and_look_alikes(self):
        node = self.node
        cfg = node.config()
        TossBoard().write(node)
        hdr = b""
        txt = b""
        warnings = ""
        for number, (date, post_date, post_time, warning) in enumerate(
                self.CASES, 1):
            field = (date.encode("latin-1") + b"\0" * 20)[:20]
            data = msg_header(to="All", subject="case %d" % number)
            node.write("gate/%d.MSG" % number,
                       data[:144] + field + data[164:] + b"Hi\r")
            hdr += hdr_record(num=number, start=number - 1, blocks=1,
                              board=5, to="All", frm="uucp",
                              subject="case %d" % number, time=post_time,
                              date=post_date)
            txt += txt_blocks(b"Hi\r")
            if warning is not None:
                warnings += ("Warning: Unable to determine what month this "
                             "is: %s\n" % warning)
        count = len(self.CASES)

        out, code = node.run("/toss")

        self.assertEqual((out, code), (
            banner() + searching_uucp(node) + warnings + NOT_OUTBOUND
            + totals(0, count), 101))
        self.assertEqual(node.files(), {
            "TALVORN.CFG": cfg.encode(),
            "ra/MSGINFO.BBS": msginfo(0, count, count, {5: count}),
            "ra/MSGIDX.BBS": b"".join(idx_record(n, 5)
                                      for n in range(1, count + 1)),
            "ra/MSGTOIDX.BBS": toidx_record("All") * count,
            "ra/MSGHDR.BBS": hdr,
            "ra/MSGTXT.BBS": txt})
        for number, case in enumerate(self.CASES):
            record = hdr[number * 187:(number + 1) * 187]
            self.assertEqual((record[27:33], record[33:42]),
                             (pstr(case[2], 5), pstr(case[1], 8)), case[0])


if __name__ == "__main__":
    unittest.main()
