"""The program in the company of the other programs of a node, on the files
they share: CrashMail II (Debian package crashmail), which tosses packets
from the gateway into the gateway folder and packs the stored messages the
program writes there; the ifgate gateway (Debian package ifgate), which
takes that mail to the Internet; and any program still writing a stored
message when a run comes to it.

What the peers do, as these tests rely on it (see test_crashmail and
test_gateway for the rest):
- CrashMail keeps 1.msg as its high-water mark and never packs it; its own
  toss into an empty folder begins at 2.msg. It writes a stored message in
  pieces of 4 KiB (one open with O_TRUNC, the writes, one close).
- The gateway labels a mail with the character set its CHRS (or older
  CHARSET) control line names, and with ISO-8859-1 when there is none.
"""
import os
import random
import re
import shutil
import struct
import subprocess
import threading
import time
import unittest

from node import (Node, NodeTest, banner, hdr_record, idx_record, msg_header, msginfo,
                  parse_hdr_record, posix_only, random_letters, toidx_record, totals,
                  txt_blocks)
from test_crashmail import (CRASHMAIL, NOT_INBOUND, NOT_OUTBOUND, CrashMail, address,
                            parse_packet)
from test_export import SIG, Board, ExportTestCase, heading, sent, stored_header
from test_gateway import IFUNPACK, Gateway

STRACE = shutil.which("strace")


def still_being_written(path):
    return "Warning: file still being written: %s!\n" % path


def searching(node):
    return "    Searching UUCP -> %s/\n" % node.gate


# --- the first number of an empty folder -------------------------------------

@posix_only("crashmail of Linux packs only N.msg; talvorn.exe names its "
            "messages N.MSG, as on Windows")
@unittest.skipUnless(CRASHMAIL, "crashmail (Debian package crashmail) is "
                     "not on PATH")
class FirstNumberTest(ExportTestCase):

    TEXT = b"To: someone@example.com\rMeeting next week, room 4.\r"

    def test_first_message_into_an_empty_folder_is_2_and_is_packed(self):
        # 1.msg is CrashMail's high-water mark, which it never packs: the
        # first message of an empty folder is 2.msg, and CrashMail sends it.
        node = self.node
        config = node.config()
        board = Board()
        board.add(self.TEXT, frm="John Doe", subject="Meeting next week")
        board.write(node)
        before = node.files()

        out, code, t0, t1 = self.scan()

        self.assertEqual(out, banner() + NOT_INBOUND + heading(node)
                         + totals(1, 0))
        self.assertEqual(code, 100)
        self.assertEqual(node.listdir(node.gate), ["2.msg"])
        data = node.read("gate/2.msg")
        stored = (stored_header(frm="John Doe", subject="Meeting next week")
                  + b"To: someone@example.com\r" + self.msgid(data, 2, t0, t1)
                  + b"Meeting next week, room 4.\r" + SIG)
        expected = dict(before)
        expected["ra/MSGHDR.BBS"] = board.hdr_file({0: sent(board.hdrs[0])})
        expected["gate/2.msg"] = stored
        self.assertEqual(node.files(), expected)

        cm = CrashMail(self, node.gate)
        cm.run("SCAN")
        produced = cm.produced()
        self.assertEqual(sorted(produced), ["outbound/00ea0063.cut"],
                         cm.output)
        _, messages = parse_packet(produced["outbound/00ea0063.cut"])
        self.assertEqual(len(messages), 1, cm.output)
        msg = messages[0]
        self.assertEqual((msg["fromUserName"], msg["toUserName"],
                          msg["subject"], msg["text"][:len(stored) - 190]),
                         (b"John Doe", b"uucp", b"Meeting next week",
                          stored[190:]))
        # CrashMail marks the message sent (and writes its own values into
        # the zone and point words); nothing else changes.
        files = node.files()
        packed = bytearray(files.get("gate/2.msg", b""))
        packed[176:184] = stored[176:184]
        files["gate/2.msg"] = bytes(packed)
        marked = bytearray(stored)
        marked[186:188] = struct.pack("<H", 0x0182 | 0x0008)
        expected["gate/2.msg"] = bytes(marked)
        self.assertEqual(files, expected)


# --- the character set of exported mail --------------------------------------

UTF8_TEXT = "Grüße aus Köln, das Ticket kostet 5 €."
LATIN1_TEXT = "Grüße aus Köln, à bientôt."


class CharsetTest(ExportTestCase):
    """The board text's first CHRS (or older CHARSET) control line goes
    with the mail, the last of the export's own control lines; no other
    control line of the board text does, and with "kludge no" none at all.
    The "To:" line is not the first line of these texts, so the control
    lines stand as written, each ended by CR LF."""

    def test_first_charset_line_goes_with_the_mail(self):
        utf8 = UTF8_TEXT.encode("utf-8")
        latin1 = LATIN1_TEXT.encode("latin-1")
        chrs = b"\x01CHRS: UTF-8 2"
        charset = b"\x01CHARSET: LATIN-1"
        # system, gate, extra configuration, board text, body as stored,
        # the control lines after MSGID, attribute.
        cases = [
            ("utf-8", "1:234/5.0", "1:234/99.0", "",
             b"\x01PID: Editor 1.0\r" + chrs + b"\r\x01MSGID: 2:2/2 1a2b3c4d\r"
             b"Hallo Anna,\rTo: anna@example.org\r" + utf8 + b"\r",
             b"Hallo Anna,\r" + utf8 + b"\r", [chrs], 0x0182),
            ("every control line of the export",
             "2:234/5.7", "1:345/99.3", "hold yes\nimmediate yes\n",
             chrs + b"\rHallo Anna,\rTo: anna@example.org\r" + utf8 + b"\r",
             b"Hallo Anna,\r" + utf8 + b"\r",
             [b"\x01FLAGS IMM, DIR", b"\x01FMPT 7", b"\x01TOPT 3",
              b"\x01INTL 1:345/99.3 2:234/5.7", chrs], 0x0382),
            ("the older CHARSET form", "1:234/5.0", "1:234/99.0", "",
             charset + b"\rBonjour,\rTo: anna@example.org\r" + latin1 + b"\r",
             b"Bonjour,\r" + latin1 + b"\r", [charset], 0x0182),
            ("the first of several", "1:234/5.0", "1:234/99.0", "",
             charset + b"\r\x01CHRS: UTF-8 2\rBonjour,\r"
             b"To: anna@example.org\r" + latin1 + b"\r\x01CHRS: CP437 2\r"
             b"\x01CHARSET: UTF-8\rEnd.\r",
             b"Bonjour,\r" + latin1 + b"\rEnd.\r", [charset], 0x0182),
            ("kludge no", "1:234/5.0", "1:234/99.0", "kludge no\n",
             b"\x01PID: Editor 1.0\r" + chrs + b"\rHallo Anna,\r"
             b"To: anna@example.org\r" + utf8 + b"\r",
             b"Hallo Anna,\r" + utf8 + b"\r", None, 0x0182),
        ]
        for name, system, gate, extra, text, body, lines, attribute in cases:
            with self.subTest(name):
                self.node = node = Node(self)
                node.config(system=system, gate=gate, extra=extra)
                board = Board()
                board.add(text, frm="John Doe", subject="Zeichen")
                board.write(node)
                before = node.files()

                out, code, t0, t1 = self.scan()

                self.assertEqual(out, banner(system, gate) + NOT_INBOUND
                                 + heading(node) + totals(1, 0))
                self.assertEqual(code, 100)
                self.assertEqual(node.listdir(node.gate), ["2.msg"])
                data = node.read("gate/2.msg")
                control = b""
                if lines is not None:
                    msgid = self.msgid(data, 2, t0, t1, system)[:-1]
                    control = b"".join(line + b"\r\n"
                                       for line in [msgid] + lines)
                expected = dict(before)
                expected["ra/MSGHDR.BBS"] = board.hdr_file(
                    {0: sent(board.hdrs[0])})
                expected["gate/2.msg"] = (
                    stored_header(frm="John Doe", subject="Zeichen",
                                  attribute=attribute,
                                  system=address(system), gate=address(gate))
                    + b"To: anna@example.org\r" + control + body + SIG)
                self.assertEqual(node.files(), expected)


@posix_only("crashmail of Linux packs only N.msg; talvorn.exe names its "
            "messages N.MSG, as on Windows")
@unittest.skipUnless(CRASHMAIL and IFUNPACK,
                     "crashmail and ifgate (Debian packages crashmail and "
                     "ifgate) are not installed")
class CharsetGatewayTest(unittest.TestCase):
    maxDiff = None

    def test_mail_arrives_labelled_with_its_character_set(self):
        # subject, board text, the charset of the mail, the line of its body
        cases = [
            ("UTF-8", b"\x01CHRS: UTF-8 2\rTo: anna@example.org\r"
             + UTF8_TEXT.encode("utf-8") + b"\r", "utf-8", UTF8_TEXT),
            ("Latin-1", b"\x01CHARSET: LATIN-1\rTo: anna@example.org\r"
             + LATIN1_TEXT.encode("latin-1") + b"\r", "iso-8859-1",
             LATIN1_TEXT),
        ]
        node = Node(self)
        node.config()
        board = Board()
        for subject, text, _, _ in cases:
            board.add(text, frm="John Doe", subject=subject)
        board.write(node)

        self.assertEqual(node.run("/scan"), (
            banner() + NOT_INBOUND + heading(node) + totals(len(cases), 0),
            100))

        cm = CrashMail(self, node.gate)
        cm.run("SCAN")
        produced = cm.produced()
        self.assertEqual(sorted(produced), ["outbound/00ea0063.cut"],
                         cm.output)
        mails, log = Gateway(self).unpack(produced["outbound/00ea0063.cut"])
        self.assertEqual(len(mails), len(cases), log)
        for (subject, _, charset, line), (_, envelope, mail) in zip(cases,
                                                                  mails):
            with self.subTest(subject):
                self.assertEqual(mail["Subject"], subject)
                self.assertEqual(envelope, ["anna@example.org"])
                self.assertEqual(mail.get_content_charset(), charset, log)
                body = mail.get_payload(decode=True).decode(charset)
                self.assertIn(line, body.splitlines(), body)


# --- a file another program is still writing ----------------------------------

LETTER = (b"to: Ada.Berg@example.org\r"
          + b"".join(b"Line %03d of a letter written in two goes.\r" % i
                     for i in range(60)))


def tossed_board(text):
    """The empty base of Node.base with text added as its one message."""
    return {
        "ra/MSGINFO.BBS": msginfo(0, 1, 1, {5: 1}),
        "ra/MSGIDX.BBS": idx_record(1, 5),
        "ra/MSGTOIDX.BBS": toidx_record("Ada Berg"),
        "ra/MSGHDR.BBS": hdr_record(
            num=1, start=0, blocks=len(txt_blocks(text)) // 256, board=5,
            to="Ada Berg", frm="uucp", subject="Two goes"),
        "ra/MSGTXT.BBS": txt_blocks(text),
    }


@posix_only("the writer is a process outside wine, whose open files the "
            "sharing checks of wine do not see")
class WriterTest(NodeTest):
    """A stored message is taken only whole: not while another program
    holds it open for writing, nor when it changes while it is read. It is
    left as it is, with a warning, and taken by a later run."""

    HEAD = msg_header(to="All", subject="Two goes")

    def setUp(self):
        super().setUp()
        self.config = self.node.config()
        self.node.base()
        self.path = self.node.path("gate", "2.msg")

    def toss(self, wrap=None):
        return self.node.run("/toss", wrap=wrap)

    def test_file_held_open_by_its_writer_is_left_until_closed(self):
        half = len(LETTER) // 2
        with open(self.path, "wb") as writer:
            writer.write(self.HEAD + LETTER[:half])
            writer.flush()
            before = self.node.files()
            for _ in range(2):
                out, code = self.toss()
                self.assertEqual(out, banner() + searching(self.node)
                                 + still_being_written(self.path)
                                 + NOT_OUTBOUND + totals(0, 0))
                self.assertEqual(code, 0)
                self.assertEqual(self.node.files(), before)
            writer.write(LETTER[half:])

        out, code = self.toss()
        self.assertEqual(out, banner() + searching(self.node) + NOT_OUTBOUND
                         + totals(0, 1))
        self.assertEqual(code, 101)
        expected = tossed_board(LETTER)
        expected["TALVORN.CFG"] = self.config.encode()
        self.assertEqual(self.node.files(), expected)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_file_that_grows_while_read_is_left_and_taken_whole_later(self):
        # The run is held by strace right after its first read of the file;
        # meanwhile the writer adds the rest of the letter.
        half = len(LETTER) // 2
        self.node.write("gate/2.msg", self.HEAD + LETTER[:half])
        before = self.node.files()
        trace = self.node.path("..", os.path.basename(self.node.root)
                               + "-strace.log")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        reads = "read,pread64,readv,preadv,preadv2"
        result = []
        run = threading.Thread(target=lambda: result.append(self.toss(wrap=[
            "strace", "-f", "-qq", "-o", trace, "-P", self.path,
            "-e", "trace=" + reads,
            "-e", "inject=%s:delay_exit=3000000:when=1" % reads])))
        run.start()
        try:
            deadline = time.monotonic() + 60
            while run.is_alive() and time.monotonic() < deadline:
                if os.path.exists(trace):
                    with open(trace, encoding="latin-1") as f:
                        if "(DELAYED)" in f.read():
                            break
                time.sleep(0.01)
            with open(self.path, "ab") as writer:
                writer.write(LETTER[half:])
        finally:
            run.join()
        with open(trace, encoding="latin-1") as f:
            self.assertIn("(DELAYED)", f.read(), "the run never read the file")

        out, code = result[0]
        self.assertEqual(out, banner() + searching(self.node)
                         + still_being_written(self.path) + NOT_OUTBOUND
                         + totals(0, 0))
        self.assertEqual(code, 0)
        before["gate/2.msg"] = self.HEAD + LETTER
        self.assertEqual(self.node.files(), before)

        out, code = self.toss()
        self.assertEqual(out, banner() + searching(self.node) + NOT_OUTBOUND
                         + totals(0, 1))
        self.assertEqual(code, 101)
        expected = tossed_board(LETTER)
        expected["TALVORN.CFG"] = self.config.encode()
        self.assertEqual(self.node.files(), expected)


# --- CrashMail tossing while the program tosses --------------------------------

# One trial of a hundred letters by default; TALVORN_PEER_TRIALS=10 runs ten,
# each with letters of its own.
TRIALS = int(os.environ.get("TALVORN_PEER_TRIALS", "1"))
LETTERS = 100
# Each write of CrashMail is held this long (microseconds), as on a slow
# disk or a network share.
WRITE_DELAY = 3000

RUN_LINE = re.compile(r"Warning: file still being written: (.*)!\n")


def counted(blocks):
    """The characters text blocks count."""
    return b"".join(blocks[i + 1:i + 1 + blocks[i]]
                    for i in range(0, len(blocks), 256))


@posix_only("crashmail is a Linux program, and the sharing checks of wine do "
            "not see its open files")
@unittest.skipUnless(CRASHMAIL, "crashmail (Debian package crashmail) is "
                     "not on PATH")
@unittest.skipUnless(STRACE, "strace is not installed")
class CrashMailTossTest(unittest.TestCase):
    maxDiff = None

    def check_run(self, node, out, code):
        """How many stored messages one run moved. Besides the lines of
        every toss it may only warn of files still being written in the
        gateway folder, which it leaves to a later run."""
        prefix = banner() + searching(node)
        self.assertTrue(out.startswith(prefix), out)
        rest = out[len(prefix):]
        warned = []
        while True:
            found = RUN_LINE.match(rest)
            if not found:
                break
            warned.append(found.group(1))
            rest = rest[found.end():]
        found = re.search(r"There were (\d+) messages moved from UUCP", rest)
        moved = int(found.group(1)) if found else -1
        self.assertEqual(rest, NOT_OUTBOUND + totals(0, moved), out)
        self.assertEqual(code, 101 if moved else 0, out)
        for path in warned:
            self.assertEqual(os.path.dirname(path), node.gate, out)
        return moved

    def test_letters_tossed_meanwhile_reach_the_board_once_and_whole(self):
        for trial in range(TRIALS):
            with self.subTest(trial=trial):
                self.trial(random.Random(trial))

    def trial(self, rng):
        node = Node(self)
        config = node.config()
        node.base()
        letters = random_letters(rng, LETTERS, 5 * 1024, 30 * 1024)
        cm = CrashMail(self, node.gate)
        slowed = cm.start_slow_toss(letters, WRITE_DELAY)
        moved, runs = 0, 0
        deadline = time.monotonic() + 300
        try:
            while slowed.poll() is None and time.monotonic() < deadline:
                out, code = node.run("/toss")
                moved += self.check_run(node, out, code)
                runs += 1
        finally:
            cm_output = slowed.communicate(timeout=300)[0].decode("latin-1")
        self.assertEqual(slowed.returncode, 0, cm_output)
        out, code = node.run("/toss")
        moved += self.check_run(node, out, code)
        self.assertEqual(moved, LETTERS, "%d runs meanwhile" % runs)
        self.assertEqual(cm.produced(), {}, cm_output)
        self.assertEqual(node.listdir(node.gate), [])

        # The board holds every letter once, in the order the runs took
        # them; each whole, as CrashMail wrote it (with its closing zero).
        files = node.files()
        hdr = files.get("ra/MSGHDR.BBS", b"")
        txt = files.get("ra/MSGTXT.BBS", b"")
        headers = [parse_hdr_record(hdr[i:i + 187])
                   for i in range(0, len(hdr) - len(hdr) % 187, 187)]
        order = [h["subject"].decode("latin-1") for h in headers]
        self.assertEqual(sorted(order), sorted(letters), "runs meanwhile: %d"
                         % runs)
        cut = []
        for h, subject in zip(headers, order):
            text = counted(txt[h["startBlock"] * 256:
                               (h["startBlock"] + h["numBlocks"]) * 256])
            whole = counted(txt_blocks(letters[subject][1] + b"\0"))
            if text != whole:
                cut.append("%s: %d bytes of %d" % (subject, len(text),
                                                   len(whole)))
        self.assertEqual(cut, [], "letters not whole in the board; runs "
                         "meanwhile: %d" % runs)
        expected = {"TALVORN.CFG": config.encode(),
                    "ra/MSGINFO.BBS": msginfo(0, LETTERS, LETTERS,
                                              {5: LETTERS})}
        idx = toidx = hdrs = texts = b""
        for num, subject in enumerate(order, 1):
            name, text = letters[subject]
            blocks = txt_blocks(text + b"\0")
            idx += idx_record(num, 5)
            toidx += toidx_record(name)
            hdrs += hdr_record(
                num=num, start=len(texts) // 256, blocks=len(blocks) // 256,
                dest_net=234, dest_node=5, orig_net=234, orig_node=99,
                dest_zone=1, orig_zone=1, net_attr=0x02, board=5,
                time="09:15", date="11-23-91", to=name, frm="uucp",
                subject=subject)
            texts += blocks
        expected.update({"ra/MSGIDX.BBS": idx, "ra/MSGTOIDX.BBS": toidx,
                         "ra/MSGHDR.BBS": hdrs, "ra/MSGTXT.BBS": texts})
        self.assertEqual(sorted(files), sorted(expected))
        for name in sorted(expected):
            # Where the bytes first differ: a diff of megabytes takes long.
            got, want = files[name], expected[name]
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
                      min(len(got), len(want)))
            self.assertTrue(got == want, "%s differs at byte %d (%d bytes, %d "
                            "expected): %r against %r; runs meanwhile: %d"
                            % (name, at, len(got), len(want), got[at:at + 40],
                               want[at:at + 40], runs))


if __name__ == "__main__":
    unittest.main()
