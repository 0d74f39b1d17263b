"""The record of work in flight (one a configuration, TVxxxxxx.JNL in the
base folder): a run killed in the middle of a batch is finished or undone by
the next, never tossing or exporting a message twice and never losing one; a
record that does not match the node is set aside and never acted on; new
text never lands where a header points."""
import os
import shutil
import struct
import subprocess
import sys
import zlib

from node import (Node, NodeTest, banner, hdr_record, held_run, idx_record, journal_name,
                  journal_owner, msg_header, msginfo, new_msg,
                  parse_hdr_record, parse_msginfo, posix_only, toidx_record,
                  totals, txt_blocks)

STRACE = shutil.which("strace")
POST = os.path.join(os.path.dirname(__file__), "..", "..", "examples",
                    "post-message")
FOLDER = 5
DATE = "23 Nov 91  09:15:42"


def letter(n, size=300):
    text = b"to: user%d.name@example.org\rLetter %d.\r" % (n, n)
    return msg_header(frm="uucp", to="Sysop", subject="Letter %d" % n,
                      date=DATE) + text + b"." * size + b"\r"


def waiting(num, start, blocks, to="uucp", frm="Ann Lee", subject="Out"):
    return hdr_record(num=num, start=start, blocks=blocks, msg_attr=0x20,
                      board=FOLDER, to=to, frm=frm, subject=subject)


def jnl_line(*fields):
    body = " ".join(str(f) for f in fields).encode("latin-1")
    return b"%08x " % zlib.crc32(body) + body + b"\n"


def headers(data):
    return [parse_hdr_record(data[i:i + 187])
            for i in range(0, len(data) - len(data) % 187, 187)]


class Base(NodeTest):
    def jnl(self, extension="JNL"):
        """The path of the node's record of work in flight (or, with BAD,
        where it is set aside)."""
        return self.node.path("ra", journal_name(self.node.gate,
                                                 extension=extension))

    def node_with_letters(self, count, extra=""):
        self.node.config(extra=extra)
        self.node.base()
        for n in range(1, count + 1):
            self.node.write("gate/%d.MSG" % n, letter(n))

    def reference(self, count, extra=""):
        """Every file of a node that tossed the same letters in one clean run."""
        saved = self.node
        from node import Node
        self.node = Node(self)
        self.node_with_letters(count, extra)
        self.node.run()
        files = self.strip(self.node.files())
        self.node = saved
        return files

    def strip(self, files):
        # The log names the node's own folder; the base and gateway folder
        # are what is compared.
        return {k: v for k, v in files.items()
                if k.startswith(("ra", "gate"))}

    def editor_post(self):
        """The board's editor posts a message for the gateway under the
        base's lock, as a sysop's would."""
        post = subprocess.run(
            [sys.executable, POST, "--from", "Ann Lee", "--subject",
             "Editor's", "friend@example.net"],
            input=b"From the editor.\n", capture_output=True,
            env=dict(os.environ, TALVORN=self.node.root))
        self.assertEqual(post.returncode, 0, post.stderr)

    def killed_run(self, *inject):
        if STRACE is None:
            self.skipTest("strace is not installed")
        names = sorted({i.split(":")[0].split("=")[1] for i in inject})
        words = [STRACE, "-f", "-qq", "-o", os.devnull,
                 "-e", "trace=" + ",".join(names)]
        for i in inject:
            words += ["-e", i]
        _, rc = self.node.run(wrap=words)
        self.assertIn(rc, (-9, 137), self.node.stderr)


@posix_only("strace kills the run at a chosen call")
class TossKilledTest(Base):
    def test_killed_after_the_batch_is_in_lets_go_of_the_originals(self):
        self.node_with_letters(3)
        self.killed_run("inject=unlink:signal=KILL:when=2")
        self.assertTrue(os.path.exists(self.jnl()))
        out, rc = self.node.run()
        self.assertEqual((out, rc), (
            banner() + "    Searching UUCP -> %s/\n" % self.node.gate
            + "    Searching FidoNet -> %s/\n" % self.node.ra
            + totals(0, 0), 0))
        self.assertEqual(self.strip(self.node.files()), self.reference(3))

    def test_killed_inside_a_batch_is_undone_and_tossed_once(self):
        self.node_with_letters(3)
        # pwrite64 calls: the batch's record, all its lines with one write,
        # then MSGINFO.BBS for each letter: the third is the second
        # letter's count.
        self.killed_run("inject=pwrite64:signal=KILL:when=3")
        out, rc = self.node.run()
        self.assertEqual(rc, 101, out)
        self.assertIn("Warning: message base was repaired!\n", out)
        self.assertIn(totals(0, 3), out)
        self.assertEqual(self.strip(self.node.files()), self.reference(3))

    def test_torn_add_behind_which_the_editor_added_is_marked_deleted(self):
        self.node_with_letters(3)
        self.killed_run("inject=pwrite64:signal=KILL:when=3")
        ra = self.node.ra
        # The board's editor adds a message while no run holds the base: it
        # reads the counters (letter 1 counted, letter 2 written but not yet
        # counted) and appends behind everything.
        info = parse_msginfo(self.node.read("ra/MSGINFO.BBS"))
        self.assertEqual(info["high"], 1)
        txt = self.node.read("ra/MSGTXT.BBS")
        start = len(txt) // 256
        hdr = self.node.read("ra/MSGHDR.BBS")
        editor = hdr_record(num=2, start=start, blocks=1, board=FOLDER,
                            to="All", frm="Sysop", subject="Editor's")
        self.node.write("ra/MSGTXT.BBS", txt + txt_blocks("From the editor.\r"))
        self.node.write("ra/MSGHDR.BBS", hdr + editor)
        self.node.write("ra/MSGIDX.BBS",
                        self.node.read("ra/MSGIDX.BBS") + idx_record(2, FOLDER))
        self.node.write("ra/MSGTOIDX.BBS",
                        self.node.read("ra/MSGTOIDX.BBS") + toidx_record("All"))
        self.node.write("ra/MSGINFO.BBS",
                        msginfo(high=2, total=2, boards={FOLDER: 2}))

        out, rc = self.node.run()
        self.assertEqual(rc, 101, out)
        records = headers(self.node.read("ra/MSGHDR.BBS"))
        self.assertEqual([(r["msgNum"], r["subject"], r["msgAttr"] & 1)
                          for r in records],
                         [(1, b"Letter 1", 0), (2, b"Letter 2", 1),
                          (2, b"Editor's", 0), (3, b"Letter 2", 0),
                          (4, b"Letter 3", 0)])
        self.assertEqual(records[2]["raw"], editor)
        idx = self.node.read("ra/MSGIDX.BBS")
        self.assertEqual(idx, idx_record(1, FOLDER) + idx_record(-1, FOLDER)
                         + idx_record(2, FOLDER) + idx_record(3, FOLDER)
                         + idx_record(4, FOLDER))
        toidx = self.node.read("ra/MSGTOIDX.BBS")
        self.assertEqual(toidx[36:72], toidx_record("* Deleted *"))
        self.assertEqual(toidx[72:108], toidx_record("All"))
        self.assertEqual(parse_msginfo(self.node.read("ra/MSGINFO.BBS"))
                         ["boards"][FOLDER - 1], 4)
        self.assertEqual(os.listdir(self.node.gate), [])
        # The editor's text is still its own.
        self.assertEqual(self.node.read("ra/MSGTXT.BBS")[start * 256:
                                                        start * 256 + 17],
                         b"\x12From the editor.")

    def test_editor_added_where_the_batch_had_planned_its_first(self):
        # Killed once its record named the 3 letters, before (or in) the
        # add of the first: the editor then adds its message at the header
        # the record planned for letter 1. The batch is in the base with
        # nothing of its own that counts; its originals are as they were
        # read: the record is dropped without a word, the next toss takes
        # the letters and the export the editor's message, each once.
        # where the run is killed, whether letter 1's text is written
        kills = (("inject=fdatasync:signal=KILL:when=1", False),
                 ("inject=write:signal=KILL:when=2", True))
        for kill, texted in kills:
            with self.subTest(kill=kill):
                self.node = Node(self)
                self.node_with_letters(3)
                self.killed_run(kill)
                self.assertTrue(os.path.exists(self.jnl()))
                self.assertEqual(os.path.getsize(self.node.path(
                    "ra", "MSGHDR.BBS")), 0)
                self.assertEqual(os.path.getsize(self.node.path(
                    "ra", "MSGTXT.BBS")) > 0, texted)
                self.editor_post()
                hdr = self.node.read("ra/MSGHDR.BBS")
                self.assertEqual(len(hdr), 187)

                out, rc = self.node.run()
                self.assertEqual((out, rc), (
                    banner() + "    Searching UUCP -> %s/\n" % self.node.gate
                    + "    Searching FidoNet -> %s/\n" % self.node.ra
                    + totals(1, 3), 102), self.node.stderr)
                self.assertFalse(os.path.exists(self.jnl("BAD")))
                self.assertFalse(os.path.exists(self.jnl()))
                records = headers(self.node.read("ra/MSGHDR.BBS"))
                self.assertEqual([(r["msgNum"], r["subject"], r["msgAttr"] & 1)
                                  for r in records],
                                 [(1, b"Editor's", 0), (2, b"Letter 1", 0),
                                  (3, b"Letter 2", 0), (4, b"Letter 3", 0)])
                self.assertEqual(self.node.read("ra/MSGINFO.BBS"),
                                 msginfo(1, 4, 4, {FOLDER: 4}))
                gate = os.listdir(self.node.gate)
                self.assertEqual(len(gate), 1, gate)
                self.assertIn(b"From the editor.",
                              self.node.read("gate/" + gate[0]))

    def test_recovery_killed_once_it_let_go_is_finished_quietly(self):
        # Letter 1 in the base, letter 2's header written but not counted,
        # then the editor's message behind them. The next run marks letter
        # 2's header deleted, puts the base right, deletes 1.MSG and is
        # killed before it empties the record. The run after it finds
        # letter 1 whole and counted with its original gone: what the
        # recovery left, nothing to set aside or put right.
        self.node_with_letters(3)
        self.killed_run("inject=pwrite64:signal=KILL:when=3")
        self.editor_post()
        # The sixth fdatasync is the first after the delete of 1.MSG.
        self.killed_run("inject=fdatasync:signal=KILL:when=6")
        self.assertTrue(os.path.exists(self.jnl()))
        self.assertEqual(sorted(os.listdir(self.node.gate)),
                         ["2.MSG", "3.MSG"])

        out, rc = self.node.run()
        self.assertEqual((out, rc), (
            banner() + "    Searching UUCP -> %s/\n" % self.node.gate
            + "    Searching FidoNet -> %s/\n" % self.node.ra
            + totals(1, 2), 102), self.node.stderr)
        self.assertFalse(os.path.exists(self.jnl("BAD")))
        records = headers(self.node.read("ra/MSGHDR.BBS"))
        self.assertEqual([(r["msgNum"], r["subject"], r["msgAttr"] & 1)
                          for r in records],
                         [(1, b"Letter 1", 0), (2, b"Letter 2", 1),
                          (2, b"Editor's", 0), (3, b"Letter 2", 0),
                          (4, b"Letter 3", 0)])
        self.assertEqual(parse_msginfo(self.node.read("ra/MSGINFO.BBS"))
                         ["boards"][FOLDER - 1], 4)
        gate = os.listdir(self.node.gate)
        self.assertEqual(len(gate), 1, gate)
        self.assertIn(b"From the editor.", self.node.read("gate/" + gate[0]))


@posix_only("strace kills the run at a chosen call")
class ExportKilledTest(Base):
    def board(self):
        self.node.config()
        text = txt_blocks("To: a@b.c\rHello.\r")
        self.node.base(info=msginfo(high=2, total=2, boards={FOLDER: 2}),
                       idx=idx_record(1, FOLDER) + idx_record(2, FOLDER),
                       toidx=toidx_record("uucp") * 2,
                       hdr=waiting(1, 0, 1) + waiting(2, 1, 1),
                       txt=text + text)

    def check_sent_once(self, out, rc, moved):
        self.assertEqual(rc, 100 if moved else 0, out)
        self.assertEqual(sorted(os.listdir(self.node.gate)),
                         [new_msg(2), new_msg(3)])
        for r in headers(self.node.read("ra/MSGHDR.BBS")):
            self.assertEqual(r["msgAttr"] & 0x20, 0)
        self.assertFalse(os.path.exists(self.jnl()))

    def test_killed_after_the_names_marks_the_records(self):
        self.board()
        # fsync calls: the gateway folder (the temporary names), the base
        # folder (the record's name), the gateway folder after the renames,
        # before the records are marked.
        self.killed_run("inject=fsync:signal=KILL:when=3")
        self.assertEqual(sorted(os.listdir(self.node.gate)),
                         [new_msg(2), new_msg(3)])
        out, rc = self.node.run()
        self.check_sent_once(out, rc, moved=False)

    def test_killed_before_the_names_exports_again(self):
        self.board()
        self.killed_run("inject=renameat2:signal=KILL:when=2")
        out, rc = self.node.run()
        self.check_sent_once(out, rc, moved=True)
        self.assertIn(totals(1, 0), out)

    def test_gone_from_the_folder_is_sent_again_with_a_warning(self):
        # Killed once the messages had their numbers: the gateway took
        # message 2 meanwhile (or the sysop emptied the folder); message 3
        # is still there. Only a message found under its number is marked
        # sent; the other can't be told sent from lost: it goes out again.
        self.board()
        self.killed_run("inject=fsync:signal=KILL:when=3")
        os.remove(os.path.join(self.node.gate, new_msg(2)))
        kept = self.node.read("gate/" + new_msg(3))
        out, rc = self.node.run()
        self.assertEqual((out, rc), (
            banner() + "Warning: %s names board message 1, which is in %s/ "
            "neither as talvorn.t00 nor under a number; it is sent again!\n"
            % (journal_name(self.node.gate), self.node.gate)
            + "    Searching UUCP -> %s/\n" % self.node.gate
            + "    Searching FidoNet -> %s/\n" % self.node.ra
            + totals(1, 0), 100))
        self.assertEqual(sorted(os.listdir(self.node.gate)),
                         [new_msg(3), new_msg(4)])
        self.assertEqual(self.node.read("gate/" + new_msg(3)), kept)
        self.assertIn(b"Hello.", self.node.read("gate/" + new_msg(4)))
        for r in headers(self.node.read("ra/MSGHDR.BBS")):
            self.assertEqual(r["msgAttr"] & 0x20, 0)
        self.assertFalse(os.path.exists(self.jnl()))


class MismatchTest(Base):
    def test_record_of_another_state_is_set_aside(self):
        self.node_with_letters(1)
        # A record saying letter 1 is in the base as header 0: but the base
        # was restored from a backup since, and holds another header there.
        other = hdr_record(num=1, board=FOLDER, frm="Sysop", subject="Old")
        self.node.base(info=msginfo(high=1, total=1, boards={FOLDER: 1}),
                       idx=idx_record(1, FOLDER), toidx=toidx_record("uucp"),
                       hdr=other, txt=b"")
        size = os.path.getsize(self.node.path("gate", "1.MSG"))
        crc = "%08x" % zlib.crc32(self.node.read("gate/1.MSG"))
        ours = hdr_record(num=1, board=FOLDER, frm="uucp", subject="Letter 1")
        jnl = (journal_owner(self.node.gate)
               + jnl_line("toss-open", 0, 0, 0, 0, "00" * 406)
               + jnl_line("toss", 0, size, crc, ours.hex(), "1.MSG")
               + jnl_line("toss-done", 1))
        self.node.write(self.jnl(), jnl)
        out, rc = self.node.run()
        self.assertIn("Warning: %s does not match the message base or the "
                      "gateway folder, set aside as %s!\n"
                      % (journal_name(self.node.gate),
                         journal_name(self.node.gate, extension="BAD")), out)
        with open(self.jnl("BAD"), "rb") as f:
            self.assertEqual(f.read(), jnl)
        self.assertFalse(os.path.exists(self.jnl()))
        # Then the run goes on as without a record: the letter is tossed.
        self.assertEqual(rc, 101, out)
        self.assertEqual([r["subject"] for r in
                          headers(self.node.read("ra/MSGHDR.BBS"))],
                         [b"Old", b"Letter 1"])

    def test_original_replaced_since_is_not_deleted(self):
        self.node_with_letters(1)
        self.node.base(info=msginfo(high=1, total=1, boards={FOLDER: 1}),
                       idx=idx_record(1, FOLDER), toidx=toidx_record("x"),
                       hdr=hdr_record(num=1, board=FOLDER, to="x"), txt=b"")
        jnl = (journal_owner(self.node.gate)
               + jnl_line("toss-open", 0, 0, 0, 0, "00" * 406)
               + jnl_line("toss", 0, 999, "00000001", hdr_record(num=1, board=FOLDER,
                                                       to="x").hex(), "1.MSG")
               + jnl_line("toss-done", 1))
        self.node.write(self.jnl(), jnl)
        out, rc = self.node.run("/scan")
        self.assertIn("Warning: %s names %s/1.MSG, which has changed since; "
                      "left as it is!\n" % (journal_name(self.node.gate),
                                            self.node.gate), out)
        self.assertTrue(os.path.exists(self.node.path("gate", "1.MSG")))

    def test_record_whose_first_page_never_reached_the_disk_is_passed_over(self):
        # Zeros where the first line would be: a power failure before the
        # record's first sync, when nothing it names was begun.
        self.node_with_letters(1)
        self.node.write(self.jnl(), b"\x00" * 100 + b"garbage\n")
        out, rc = self.node.run()
        self.assertEqual(rc, 101, out)
        self.assertNotIn("Warning", out)
        self.assertFalse(os.path.exists(self.jnl()))


@posix_only("strace kills the run at a chosen call")
class StaleRecordTest(Base):
    """A record put back by a restore or a copy of the base folder, from
    before a batch that has been in the base for long: its letters are
    never taken out of the base on its word, it is set aside with a
    warning."""

    def stale(self, record):
        """Five letters tossed for good, then record in place of the
        record of work in flight: the next run keeps every letter once."""
        self.node.run()
        tossed = self.strip(self.node.files())
        self.assertEqual(os.listdir(self.node.gate), [])
        self.node.write("ra/" + journal_name(self.node.gate), record)
        out, rc = self.node.run()
        self.assertIn("Warning: %s does not match the message base or the "
                      "gateway folder, set aside as %s!\n"
                      % (journal_name(self.node.gate),
                         journal_name(self.node.gate, extension="BAD")), out)
        self.assertNotIn("repaired", out)
        self.assertIn(journal_name(self.node.gate), self.node.stderr)
        with open(self.jnl("BAD"), "rb") as f:
            self.assertEqual(f.read(), record)
        after = self.strip(self.node.files())
        del after["ra/" + journal_name(self.node.gate, extension="BAD")]
        self.assertEqual((rc, after), (0, tossed))

    def test_record_of_a_batch_tossed_again_since(self):
        # A run killed before its batch's base files were synced: the
        # record names all 5 letters. The next run undoes the batch and
        # tosses them again, to the same places, deleting the originals.
        self.node_with_letters(5)
        self.killed_run("inject=fdatasync:signal=KILL:when=2")
        with open(self.jnl(), "rb") as f:
            record = f.read()
        self.assertEqual(record.count(b" toss "), 5)
        self.stale(record)

    def test_record_of_a_batch_that_had_not_begun(self):
        # Only the line of the batch's start: the letters tossed since are
        # headers the record does not name.
        self.node_with_letters(5)
        self.stale(journal_owner(self.node.gate)
                   + jnl_line("toss-open", 0, 0, 0, 0, msginfo().hex()))

    def test_done_batch_whose_text_is_not_in_the_base(self):
        # The batch is recorded as in the base, but MSGTXT.BBS was put back
        # from a copy older than it: the header is there, its text is not.
        # The original stays, with a warning, and is tossed again beside
        # the damaged one.
        self.node_with_letters(1)
        self.killed_run("inject=unlink:signal=KILL:when=1")
        txt = self.node.read("ra/MSGTXT.BBS")
        self.node.write("ra/MSGTXT.BBS", bytes(len(txt)))
        out, rc = self.node.run()
        self.assertIn("Warning: message base does not hold the message of "
                      "%s/1.MSG whole; file kept!\n" % self.node.gate, out)
        self.assertEqual(rc, 101, out)
        self.assertEqual(os.listdir(self.node.gate), [])
        records = headers(self.node.read("ra/MSGHDR.BBS"))
        self.assertEqual([(r["msgNum"], r["subject"]) for r in records],
                         [(1, b"Letter 1"), (2, b"Letter 1")])
        self.assertEqual(self.node.read("ra/MSGTXT.BBS")[len(txt):],
                         txt_blocks(letter(1)[190:]))


@posix_only("strace kills the run at a chosen call")
class WholeInTheBaseTest(Base):
    """A batch recorded as in the base, its run killed before the deletes;
    then one byte of the message's records or text is not what the toss
    wrote. Its original is kept with a warning (and tossed again), never
    deleted on the strength of the header alone."""

    def test_every_part_of_the_message_is_compared(self):
        def flip(name, at):
            def change(node):
                data = bytearray(node.read("ra/" + name))
                data[at(len(data))] ^= 0x01
                node.write("ra/" + name, bytes(data))
            return change

        def cut(node):
            data = node.read("ra/MSGTXT.BBS")
            node.write("ra/MSGTXT.BBS", data[:-256])
        cases = [
            ("index record", flip("MSGIDX.BBS", lambda n: 0)),
            ("recipient index record", flip("MSGTOIDX.BBS", lambda n: 5)),
            ("length of the first block", flip("MSGTXT.BBS", lambda n: 0)),
            ("a character", flip("MSGTXT.BBS", lambda n: 300)),
            ("a zero byte behind the text", flip("MSGTXT.BBS",
                                                 lambda n: n - 1)),
            ("the last block missing", cut),
        ]
        for what, change in cases:
            with self.subTest(what):
                from node import Node
                self.node = Node(self)
                self.node_with_letters(1)
                self.killed_run("inject=unlink:signal=KILL:when=1")
                change(self.node)
                out, rc = self.node.run()
                self.assertIn("Warning: message base does not hold the "
                              "message of %s/1.MSG whole; file kept!\n"
                              % self.node.gate, out)
                self.assertEqual(rc, 101, out)
                self.assertEqual(os.listdir(self.node.gate), [])
                self.assertEqual(len(headers(self.node.read(
                    "ra/MSGHDR.BBS"))), 2)


@posix_only("strace stops the run at a chosen call")
class BatchEndTest(Base):
    def test_original_kept_when_its_message_is_not_whole(self):
        """Between the sync of the batch's base files and the deletes, a
        program that does not take the lock writes over the text of the
        second letter: its original stays, with a warning; the others go."""
        if STRACE is None:
            self.skipTest("strace is not installed")
        self.node_with_letters(3)
        def write_over():
            second = headers(self.node.read("ra/MSGHDR.BBS"))[1]
            txt = bytearray(self.node.read("ra/MSGTXT.BBS"))
            txt[second["startBlock"] * 256 + 1] ^= 0x20
            self.node.write("ra/MSGTXT.BBS", bytes(txt))
        # fdatasync calls: the record, the five base files, then the
        # record saying the batch is in.
        out, code = held_run(
            self, self.node, ["/toss"],
            ["-f", "-e", "trace=fdatasync",
             "-e", "inject=fdatasync:signal=STOP:when=7"], write_over)
        self.assertIn("Warning: message base does not hold the message of "
                      "%s/2.MSG whole; file kept!\n" % self.node.gate, out)
        self.assertEqual(code, 101)
        self.assertEqual(os.listdir(self.node.gate), ["2.MSG"])
        self.assertFalse(os.path.exists(self.jnl()))


@posix_only("strace kills the run at a chosen call")
class TextLostBehindAnEditorTest(Base):
    def test_whole_headers_without_their_text_are_tossed_again(self):
        """A batch of 3 letters whose headers and counts reached the disk
        but whose text did not (a power cut kept MSGTXT.BBS as before the
        batch); then the board's editor added a message behind it, its
        text where the batch's first letter's was. The letters are marked
        deleted, no longer counted, and tossed again; the editor's message
        keeps its text."""
        self.node_with_letters(3)
        self.killed_run("inject=fdatasync:signal=KILL:when=2")
        self.assertEqual(parse_msginfo(self.node.read("ra/MSGINFO.BBS"))
                         ["high"], 3)
        self.node.write("ra/MSGTXT.BBS", b"")
        editor = hdr_record(num=4, start=0, blocks=1, board=FOLDER,
                            to="All", frm="Sysop", subject="Editor's")
        self.node.write("ra/MSGTXT.BBS", txt_blocks("From the editor.\r"))
        for name, data in (("MSGHDR.BBS", editor),
                           ("MSGIDX.BBS", idx_record(4, FOLDER)),
                           ("MSGTOIDX.BBS", toidx_record("All"))):
            self.node.write("ra/" + name, self.node.read("ra/" + name) + data)
        self.node.write("ra/MSGINFO.BBS",
                        msginfo(high=4, total=4, boards={FOLDER: 4}))

        out, rc = self.node.run()
        self.assertEqual(rc, 101, out)
        records = headers(self.node.read("ra/MSGHDR.BBS"))
        self.assertEqual([(r["msgNum"], r["subject"], r["msgAttr"] & 1,
                           r["numBlocks"]) for r in records],
                         [(1, b"Letter 1", 1, 0), (2, b"Letter 2", 1, 0),
                          (3, b"Letter 3", 1, 0), (4, b"Editor's", 0, 1),
                          (5, b"Letter 1", 0, 2), (6, b"Letter 2", 0, 2),
                          (7, b"Letter 3", 0, 2)])
        self.assertEqual(records[3]["raw"], editor)
        info = parse_msginfo(self.node.read("ra/MSGINFO.BBS"))
        self.assertEqual((info["high"], info["total"],
                          info["boards"][FOLDER - 1]), (7, 4, 4))
        self.assertEqual(self.node.read("ra/MSGIDX.BBS"),
                         idx_record(-1, FOLDER) * 3 + b"".join(
                             idx_record(n, FOLDER) for n in (4, 5, 6, 7)))
        txt = self.node.read("ra/MSGTXT.BBS")
        self.assertEqual(txt[:256], txt_blocks("From the editor.\r"))
        for r, n in zip(records[4:], (1, 2, 3)):
            start = r["startBlock"] * 256
            self.assertEqual(txt[start:start + 512],
                             txt_blocks(letter(n)[190:]))
        self.assertEqual(os.listdir(self.node.gate), [])


class TextPastTheEndTest(NodeTest):
    def test_letter_gets_blocks_of_its_own(self):
        # A waiting board message whose header claims 2 blocks where
        # MSGTXT.BBS holds 1 (cut short by a crash or a copy), and a private
        # letter for a board user in the gateway folder.
        node = self.node
        node.config()
        first = "To: out@example.org\r" + "b" * 235
        node.base(info=msginfo(high=1, total=1, boards={FOLDER: 1}),
                  idx=idx_record(1, FOLDER), toidx=toidx_record("uucp"),
                  hdr=waiting(1, 0, 2), txt=txt_blocks(first)[:256])
        private = b"to: joe.user@f1.n234.z1.fidonet.org\rSecret text.\r"
        node.write("gate/7.MSG", msg_header(frm="uucp", to="Sysop",
                                           subject="Private", date=DATE,
                                           attribute=1) + private)
        out, rc = node.run()
        self.assertEqual(rc, 102, out)
        txt = node.read("ra/MSGTXT.BBS")
        self.assertEqual(txt[256:512], b"\0" * 256)
        records = headers(node.read("ra/MSGHDR.BBS"))
        self.assertEqual(records[1]["startBlock"], 2)
        self.assertEqual(txt[512:512 + 1 + len(private)],
                         bytes([len(private) + 1]) + private)
        sent = node.read("gate/" + new_msg(8))
        self.assertNotIn(b"Secret", sent)
        self.assertIn(b"b" * 235, sent)
