"""The record of work in flight is believed only when it checks out, and
only by its own configuration.

Two configurations sharing a base (boards 5 and 6, each with its gateway
folder) keep a record each: one never finishes, clears or undoes the
other's. A record that fails its checks (a damaged line, garbage, fields
out of their range, a size no batch writes) is set aside with a warning and
kept; the run goes on as without it, a duplicate at worst and never a
silent one. The export's recovery marks a board message sent only when a
numbered message of the record's gateway folder holds its bytes, also after
a run killed between the link and the unlink of a rename made without
RENAME_NOREPLACE.

Each case ends with every letter in the board once (or twice, with the
warning) and every board message once in its gateway folder, and nothing
outside the node touched.
"""
import collections
import os
import random
import shutil
import sys

from node import (NodeTest, banner, cfield, hdr_record, idx_record,
                  journal_line, journal_name, journal_owner, msg_header,
                  msginfo, new_msg, parse_hdr_record, parse_msg_header,
                  posix_only, toidx_record, totals, txt_blocks)

STRACE = shutil.which("strace")
DATE = "23 Nov 91  09:15:42"


def letter(board, n):
    text = (b"to: user%d.name@example.org\rLetter %d for board %d.\r"
            % (n, n, board)) + b"." * 300 + b"\r"
    return msg_header(frm="uucp", to="Sysop",
                      subject="B%d letter %d" % (board, n), date=DATE) + text


class Shared(NodeTest):
    """A base shared by board 5 (gateway folder gate/, configuration in
    the node's top folder) and board 6 (gate6/, configuration in cfg6/);
    each board has waiting messages for the gateway and letters in its
    folder."""

    def lay_out(self, letters=(3, 2), waiting=(3, 2)):
        node = self.node
        self.gate6 = node.path("gate6")
        os.mkdir(self.gate6)
        node.config()  # the node's own, board 5
        node.write("cfg6/TALVORN.CFG",
                   "system 1:234/5.0\ngate 1:234/99.0\nnetwork %s\n"
                   "radir %s\nfolder 6\n" % (self.gate6, node.ra))
        hdr = idx = toidx = txt = b""
        num = 0
        for board, count in zip((5, 6), waiting):
            for n in range(1, count + 1):
                num += 1
                blocks = txt_blocks("To: out%d@example.org\rBoard %d "
                                    "message %d.\r" % (num, board, n))
                hdr += hdr_record(num=num, start=len(txt) // 256,
                                  blocks=len(blocks) // 256, msg_attr=0x20,
                                  board=board, to="uucp", frm="Ann Lee",
                                  subject="B%d out %d" % (board, n))
                idx += idx_record(num, board)
                toidx += toidx_record("uucp")
                txt += blocks
        node.base(info=msginfo(low=1 if num else 0, high=num, total=num,
                               boards={5: waiting[0], 6: waiting[1]}),
                  idx=idx, toidx=toidx, hdr=hdr, txt=txt)
        for board, count in zip((5, 6), letters):
            folder = "gate" if board == 5 else "gate6"
            for n in range(1, count + 1):
                node.write("%s/%d.MSG" % (folder, n), letter(board, n))
        self.letters, self.waiting = letters, waiting

    def run_board(self, board, *args, wrap=None):
        env = None if board == 5 else {"TALVORN": self.node.path("cfg6")}
        return self.node.run(*args, env=env, wrap=wrap)

    def killed(self, board, *strace_args):
        if STRACE is None:
            self.skipTest("strace is not installed")
        _, rc = self.run_board(board, wrap=[STRACE, "-f", "-qq", "-o",
                                            os.devnull] + list(strace_args))
        self.assertIn(rc, (-9, 137), self.node.stderr)

    def record(self, board):
        gate = self.node.gate if board == 5 else self.gate6
        return self.node.path("ra", journal_name(gate, board))

    def survey(self):
        """(letters in the board, board messages in each gateway folder,
        still waiting), each a Counter of subjects."""
        hdr = self.node.read("ra/MSGHDR.BBS")
        txt = self.node.read("ra/MSGTXT.BBS")
        board = collections.Counter()
        waiting = collections.Counter()
        for at in range(0, len(hdr) - len(hdr) % 187, 187):
            h = parse_hdr_record(hdr[at:at + 187])
            if h["msgAttr"] & 0x01:
                continue
            subject = h["subject"].decode("latin-1")
            if h["msgAttr"] & 0x20:
                waiting[subject] += 1
            elif "letter" in subject:
                # On its board, with its own text.
                b, n = int(subject[1]), int(subject.split()[-1])
                self.assertEqual(b, h["board"], subject)
                blocks = txt[h["startBlock"] * 256:
                             (h["startBlock"] + h["numBlocks"]) * 256]
                self.assertIn(b"Letter %d for board %d." % (n, b), blocks,
                              subject)
                board[subject] += 1
        sent = {}
        for board_no, folder in ((5, self.node.gate), (6, self.gate6)):
            sent[board_no] = collections.Counter()
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    data = f.read()
                subject = cfield(parse_msg_header(data)["subject"]).decode(
                    "latin-1")
                if "letter" in subject:  # not tossed: still there
                    board[subject + " (left)"] += 1
                    continue
                # Whole, with its own text.
                n = int(subject.split()[-1])
                self.assertIn(b"Board %d message %d.\r" % (board_no, n), data)
                self.assertTrue(data.endswith(b"--- TALVORN 1.4\r"), name)
                sent[board_no][subject] += 1
        return board, sent, waiting

    def assert_once(self, letters_twice=()):
        board, sent, waiting = self.survey()
        want = collections.Counter()
        for b, count in zip((5, 6), self.letters):
            for n in range(1, count + 1):
                subject = "B%d letter %d" % (b, n)
                want[subject] = 2 if subject in letters_twice else 1
        self.assertEqual(board, want)
        for b, count in zip((5, 6), self.waiting):
            self.assertEqual(sent[b], collections.Counter(
                {"B%d out %d" % (b, n): 1 for n in range(1, count + 1)}))
        self.assertEqual(waiting, collections.Counter())
        self.assertFalse(os.path.exists(self.record(5)))
        self.assertFalse(os.path.exists(self.record(6)))


@posix_only("strace kills the run at a chosen call")
class TwoConfigurationsTest(Shared):
    def test_names_differ_by_board_and_folder(self):
        names = {journal_name("/srv/gate", 5), journal_name("/srv/gate", 6),
                 journal_name("/srv/gate6", 5)}
        self.assertEqual(len(names), 3)

    def test_toss_of_one_board_is_finished_by_its_own_next_run(self):
        self.lay_out(letters=(5, 2), waiting=(1, 1))
        # Board 5 killed at the delete of its first original: its batch is
        # in the base, its record says so.
        self.killed(5, "-P", self.node.path("gate", "1.MSG"),
                    "-e", "inject=unlink,unlinkat:signal=KILL:when=1")
        with open(self.record(5), "rb") as f:
            kept = f.read()
        out, rc = self.run_board(6)
        self.assertEqual(rc, 102, out)
        self.assertNotIn("Warning", out)
        with open(self.record(5), "rb") as f:
            self.assertEqual(f.read(), kept)
        # Its letters are let go of, not tossed again; its waiting message,
        # which the killed run never reached, goes out.
        out, rc = self.run_board(5)
        self.assertNotIn("Warning", out)
        self.assertIn(totals(1, 0), out)
        self.assert_once()

    def test_toss_cut_short_is_undone_without_the_other_boards_letters(self):
        self.lay_out(letters=(3, 2), waiting=(0, 0))
        # Board 5 killed inside its batch (pwrite64 calls: the record's
        # lines, with one write, then per letter MSGINFO.BBS: the third is
        # the second letter's count); board 6 tosses behind it.
        self.killed(5, "-e", "trace=pwrite64",
                    "-e", "inject=pwrite64:signal=KILL:when=3")
        out, rc = self.run_board(6)
        self.assertEqual(rc, 101, out)
        out, rc = self.run_board(5)
        self.assertEqual(rc, 101, out)
        self.assert_once()

    def test_export_of_one_board_is_not_marked_by_the_other(self):
        self.lay_out(letters=(1, 1), waiting=(3, 2))
        # Board 5 killed before its first rename: its three messages are
        # written under their temporary names and named in its record.
        self.killed(5, "-e", "trace=renameat2",
                    "-e", "inject=renameat2:signal=KILL:when=1")
        self.assertTrue(os.path.exists(self.record(5)))
        out, rc = self.run_board(6)
        self.assertEqual((rc, "Warning" in out), (102, False), out)
        out, rc = self.run_board(5)
        self.assertEqual((rc, "Warning" in out), (100, False), out)
        self.assertIn(totals(3, 0), out)
        self.assert_once()

    def test_record_of_the_other_configuration_is_not_acted_on(self):
        # Board 6's record copied under board 5's name (a restore, a copy
        # of the base folder): board 5 sets it aside, with a warning, and
        # moves its own mail; board 6's own record is left alone.
        self.lay_out(letters=(2, 1), waiting=(2, 1))
        other = (journal_owner(self.gate6, 6)
                 + journal_line("export", 2, 0, 0,
                                self.node.read("ra/MSGHDR.BBS")[2 * 187:
                                                                3 * 187].hex(),
                                2, 100, "00000000"))
        self.node.write(self.record(5), other)
        self.node.write(self.record(6), other)
        out, rc = self.run_board(5)
        self.assertIn("Warning: %s is the record of board 6 and gateway "
                      "folder %s/, not of this configuration, set aside as "
                      "%s!\n" % (journal_name(self.node.gate), self.gate6,
                                 journal_name(self.node.gate,
                                              extension="BAD")), out)
        self.assertEqual(rc, 102, out)
        with open(self.record(6), "rb") as f:
            self.assertEqual(f.read(), other)
        with open(self.node.path("ra", journal_name(self.node.gate,
                                                    extension="BAD")),
                  "rb") as f:
            self.assertEqual(f.read(), other)
        # Board 6's own record names a message its folder never got: sent
        # again, with a warning.
        out, rc = self.run_board(6)
        self.assertIn("it is sent again!", out)
        self.assert_once()


class Single(Shared):
    """One configuration, board 5: the record of a batch of three letters
    tossed and counted in the base whose originals are still in the
    gateway folder, as a run killed at its first delete leaves it."""

    def lay_out_killed_toss(self):
        self.lay_out(letters=(3, 0), waiting=(0, 0))
        self.killed(5, "-P", self.node.path("gate", "1.MSG"),
                    "-e", "inject=unlink,unlinkat:signal=KILL:when=1")
        with open(self.record(5), "rb") as f:
            return f.read()

    def set_aside_run(self, why):
        """The next run: the record set aside with the warning, then the
        run as without it."""
        out, rc = self.run_board(5)
        name = journal_name(self.node.gate)
        bad = journal_name(self.node.gate, extension="BAD")
        self.assertEqual(out.count("Warning:"), 1, out)
        self.assertIn("Warning: %s %s, set aside as %s!\n" % (name, why, bad),
                      out)
        self.assertNotEqual(rc, 28, out)
        self.assertFalse(os.path.exists(self.record(5)))
        return out, rc, self.node.path("ra", bad)


@posix_only("strace kills the run at a chosen call")
class DamagedRecordTest(Single):
    def test_damaged_record_is_set_aside_and_kept(self):
        def one_byte(record):
            return record[:3] + bytes([record[3] ^ 0x01]) + record[4:]

        def garbage(record):
            rng = random.Random(7)
            junk = bytes(rng.randrange(1, 256) for _ in range(70 * 1024))
            return junk + record[record.index(b"\n") + 1:]

        def fields(record, change):
            lines = record.split(b"\n")[:-1]
            out = b""
            for line in lines:
                words = line[9:].decode("latin-1").split(" ")
                out += journal_line(*change(words))
            return out

        def negative_lengths(words):
            if words[0] == "toss-open":
                words[1:5] = ["-3", "-36", "-187", "-256"]
            return words

        def index_past_limits(words):
            if words[0] == "toss":
                words[1] = "99999999999"
            return words

        def whole_line_out_of_place(words):
            if words[0] == "toss-done":
                words[1] = "65"
            return words

        cases = (("one damaged byte in the first line", one_byte),
                 ("70 KB of garbage for the first line", garbage),
                 ("negative lengths, good checksums",
                  lambda r: fields(r, negative_lengths)),
                 ("an index beyond any base",
                  lambda r: fields(r, index_past_limits)),
                 ("a count beyond a batch",
                  lambda r: fields(r, whole_line_out_of_place)))
        for label, damage in cases:
            with self.subTest(label):
                self.node = type(self.node)(self)
                record = self.lay_out_killed_toss()
                damaged = damage(record)
                with open(self.record(5), "wb") as f:
                    f.write(damaged)
                outside = self.node.files()
                out, rc, bad = self.set_aside_run("is damaged")
                self.assertEqual(rc, 101, out)
                with open(bad, "rb") as f:
                    self.assertEqual(f.read(), damaged)
                # Not knowing the batch in, the run tosses its letters
                # again: the duplicate the warning told of.
                self.assert_once(letters_twice={"B5 letter 1", "B5 letter 2",
                                                "B5 letter 3"})
                # The next run finds nothing more to do.
                out, rc = self.run_board(5)
                self.assertEqual((rc, "Warning" in out), (0, False), out)
                self.assertEqual(
                    {k: v for k, v in self.node.files().items()
                     if not k.startswith(("ra", "gate"))},
                    {k: v for k, v in outside.items()
                     if not k.startswith(("ra", "gate"))})

    def test_page_lost_behind_the_lines_is_passed_over(self):
        # What a power failure leaves behind the lines a run wrote: zeros
        # where a page never reached the disk, and the start of a line
        # behind them. The record is believed up to there: the batch in the
        # base is finished, nothing tossed twice, no warning.
        record = self.lay_out_killed_toss()
        with open(self.record(5), "wb") as f:
            f.write(record + b"\0" * 300 + b"1234abcd toss-d\n" + b"\0" * 40)
        out, rc = self.run_board(5)
        self.assertEqual((rc, "Warning" in out), (0, False), out)
        self.assert_once()

    def test_record_of_a_gigabyte_is_not_read(self):
        record = self.lay_out_killed_toss()
        with open(self.record(5), "r+b") as f:
            f.truncate(1 << 30)  # sparse: a gigabyte of zeros behind it
        # The peak memory of the run, from a wrapper that waits for it.
        wrapper = [sys.executable, "-c",
                   "import resource, subprocess, sys\n"
                   "rc = subprocess.call(sys.argv[1:])\n"
                   "peak = resource.getrusage(resource.RUSAGE_CHILDREN)"
                   ".ru_maxrss\n"
                   "sys.stderr.write('peak %d\\n' % peak)\n"
                   "sys.exit(rc)\n"]
        out, rc = self.node.run(wrap=wrapper)
        peak_kib = int(self.node.stderr.rsplit("peak ", 1)[1])
        self.assertLess(peak_kib, 256 * 1024)  # far from a gigabyte
        bad = journal_name(self.node.gate, extension="BAD")
        self.assertIn("Warning: %s is damaged, set aside as %s!\n"
                      % (journal_name(self.node.gate), bad), out)
        self.assertEqual(rc, 101, out)
        info = os.stat(self.node.path("ra", bad))
        self.assertEqual(info.st_size, 1 << 30)
        with open(self.node.path("ra", bad), "rb") as f:
            self.assertEqual(f.read(len(record)), record)
        self.assert_once(letters_twice={"B5 letter 1", "B5 letter 2",
                                        "B5 letter 3"})


class NotAFileTest(Shared):
    @posix_only("a pipe and a link made with os.mkfifo and os.symlink")
    def test_what_is_not_a_record_is_never_read_or_written_through(self):
        outside = os.path.join(self.node.root, "..",
                               os.path.basename(self.node.root) + ".outside")
        self.addCleanup(lambda: os.path.exists(outside) and os.remove(outside))
        with open(outside, "wb") as f:
            f.write(b"not the node's\n")

        def link(path):
            os.symlink(outside, path)

        def full_folder(path):
            os.mkdir(path)
            with open(os.path.join(path, "inside"), "wb") as f:
                f.write(b"not a record\n")

        # What can be removed as a name goes, and the mail moves; a folder
        # that holds files stays, and the run stops before it moves any.
        for kind, make, removed in (("link", link, True),
                                    ("pipe", os.mkfifo, True),
                                    ("empty folder", os.mkdir, True),
                                    ("folder of files", full_folder, False)):
            with self.subTest(kind):
                self.node = type(self.node)(self)
                self.lay_out(letters=(1, 0), waiting=(1, 0))
                before = self.node.files()
                make(self.record(5))
                out, rc = self.run_board(5)
                with open(outside, "rb") as f:
                    self.assertEqual(f.read(), b"not the node's\n")
                if removed:
                    self.assertEqual((rc, self.node.stderr), (102, ""), out)
                    self.assertNotIn("Warning", out)
                    self.assertFalse(os.path.lexists(self.record(5)))
                    self.assert_once()
                    continue
                self.assertEqual((out, rc), (
                    banner() + "File: %s could not be opened!\n"
                    % self.record(5), 16))
                self.assertEqual(self.node.stderr, (
                    "talvorn: %s: not a file of this program's, and it could "
                    "not be removed: remove it\n" % self.record(5)))
                shutil.rmtree(self.record(5))
                self.assertEqual(self.node.files(), before)

    def test_set_aside_name_taken_by_a_folder_removes_the_record(self):
        self.lay_out(letters=(1, 0), waiting=(0, 0))
        bad = self.node.path("ra", journal_name(self.node.gate,
                                                extension="BAD"))
        os.mkdir(bad)
        os.mkdir(os.path.join(bad, "kept"))
        self.node.write(self.record(5), b"garbage\n")
        out, rc = self.run_board(5)
        self.assertIn("Warning: %s is damaged, removed!\n"
                      % journal_name(self.node.gate), out)
        self.assertEqual(self.node.stderr, (
            "talvorn: %s: taken by what is not a record; the record is "
            "removed instead\n" % bad))
        self.assertEqual(rc, 101, out)
        self.assertEqual(os.listdir(bad), ["kept"])
        self.assert_once()


@posix_only("strace kills the run at a chosen call")
class ExportRecoveryTest(Single):
    def killed_before_the_first_rename(self):
        self.lay_out(letters=(0, 0), waiting=(3, 0))
        self.killed(5, "-e", "trace=renameat2",
                    "-e", "inject=renameat2:signal=KILL:when=1")
        self.assertEqual(sorted(os.listdir(self.node.gate)),
                         ["talvorn.t00", "talvorn.t01", "talvorn.t02"])

    def test_temporary_files_gone_are_sent_again_with_a_warning(self):
        def cleaned(node):
            for name in os.listdir(node.gate):
                os.remove(os.path.join(node.gate, name))

        def moved(node):
            os.rename(node.gate, node.path("gate.moved"))
            os.mkdir(node.gate)

        for label, change in (("the sysop emptied the folder", cleaned),
                              ("another folder put in its place", moved)):
            with self.subTest(label):
                self.node = type(self.node)(self)
                self.killed_before_the_first_rename()
                change(self.node)
                elsewhere = {k: v for k, v in self.node.files().items()
                             if not k.startswith(("ra", "gate/"))}
                out, rc = self.run_board(5)
                self.assertEqual((out, rc), (
                    banner() + "".join(
                        "Warning: %s names board message %d, which is in %s/ "
                        "neither as talvorn.t%02d nor under a number; it is "
                        "sent again!\n" % (journal_name(self.node.gate), n,
                                           self.node.gate, n - 1)
                        for n in (1, 2, 3))
                    + "    Searching UUCP -> %s/\n" % self.node.gate
                    + "    Searching FidoNet -> %s/\n" % self.node.ra
                    + totals(3, 0), 100))
                self.assert_once()
                self.assertEqual({k: v for k, v in self.node.files().items()
                                  if not k.startswith(("ra", "gate/"))},
                                 elsewhere)

    def test_rename_by_link_killed_before_the_unlink_is_published_once(self):
        # Where renameat2 refuses RENAME_NOREPLACE, a message gets its
        # number by a link and the unlink of its temporary name. Killed
        # between the two, the first message has both names.
        self.lay_out(letters=(0, 0), waiting=(3, 0))
        first = self.node.path("gate", "talvorn.t00")
        self.killed(5, "-P", first, "-e", "trace=renameat2,link,unlink",
                    "-e", "inject=renameat2:error=ENOSYS",
                    "-e", "inject=unlink:signal=KILL:when=1")
        numbered = self.node.path("gate", new_msg(2))
        self.assertTrue(os.path.samefile(first, numbered))
        self.assertEqual(os.stat(first).st_nlink, 2)
        out, rc = self.run_board(5)
        self.assertEqual((out, rc), (
            banner() + "    Searching UUCP -> %s/\n" % self.node.gate
            + "    Searching FidoNet -> %s/\n" % self.node.ra
            + totals(2, 0), 100))
        self.assertEqual(sorted(os.listdir(self.node.gate)),
                         [new_msg(2), new_msg(3), new_msg(4)])
        self.assertEqual(os.stat(numbered).st_nlink, 1)
        self.assert_once()
