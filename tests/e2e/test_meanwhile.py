"""Files another program changes while a run works on them.

The toss lets go of an original (deletes it, or in keep mode writes its
header marked) only while its name still refers to the file it read,
unchanged: a letter rewritten in place or put in its place by a rename
meanwhile is left for the next run, which tosses it. The export looks at
each message it gave a number, just before its board record is marked
sent: one that another program wrote over (CrashMail II looks whether
N.msg is free, then creates it with O_TRUNC, so a rename landing between
the two is written over) is exported again under a new number.

The run is held at the moment that matters by strace (a SIGSTOP injected
at a system call), the other program's part is played, and the run goes
on. A randomized trial runs CrashMail II tossing slowly into the gateway
folder, an editor posting under the base's lock and runs killed at random.
"""
import collections
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from node import (BIN, NodeTest, Node, banner, hdr_record, idx_record,
                  msg_header, msginfo, parse_hdr_record, parse_msg_header,
                  cfield, posix_only, toidx_record, totals, txt_blocks,
                  held_run, random_letters)
from test_crashmail import CRASHMAIL, NOT_INBOUND, NOT_OUTBOUND, CrashMail
from test_export import (SIG, Board, ExportTestCase, clock, heading, sent,
                         stored_header)

STRACE = shutil.which("strace")
POST = os.path.join(os.path.dirname(__file__), "..", "..", "examples",
                    "post-message")


def searching(node):
    return "    Searching UUCP -> %s/\n" % node.gate


def tossed_base(letters):
    """The empty base of Node.base with letters (subject, recipient, text)
    tossed into it in that order."""
    idx = toidx = hdr = txt = b""
    for num, (subject, to, text) in enumerate(letters, 1):
        blocks = txt_blocks(text)
        hdr += hdr_record(num=num, start=len(txt) // 256,
                          blocks=len(blocks) // 256, board=5, to=to,
                          frm="uucp", subject=subject)
        idx += idx_record(num, 5)
        toidx += toidx_record(to)
        txt += blocks
    n = len(letters)
    return {"ra/MSGINFO.BBS": msginfo(0, n, n, {5: n} if n else {}),
            "ra/MSGIDX.BBS": idx, "ra/MSGTOIDX.BBS": toidx,
            "ra/MSGHDR.BBS": hdr, "ra/MSGTXT.BBS": txt}


# --- an original changed after the toss read it -----------------------------

OLD = ("Old", "Ann Lee", b"to: Ann.Lee@example.org\rThe letter as it was "
       b"read.\r")
# The same size as the old letter: only its time of change tells.
SAME_SIZE = ("New", "Bob Ray", b"to: Bob.Ray@example.org\rThe letter that "
             b"came next.\r")
LONGER = ("Longer", "Cy Dunn", b"to: Cy.Dunn@example.org\rA longer letter "
          b"that took the old one's name.\r")
assert len(OLD[2]) == len(SAME_SIZE[2])


def letter(subject, text):
    return msg_header(frm="uucp", to="Sysop", subject=subject) + text


@posix_only("the run is held by strace")
@unittest.skipUnless(STRACE, "strace is not installed")
class ChangedWhileTossedTest(NodeTest):
    """The toss read 2.MSG; before its batch lets go of it, another program
    rewrites it in place or puts another letter in its place. The old
    letter is in the board, the new one stays, untouched, with a warning,
    and the next run tosses it."""

    def test_new_letter_is_left_for_the_next_run(self):
        def rewrite(path, new):
            with open(path, "r+b") as f:
                f.truncate(0)
                f.write(new)

        def replace(path, new):
            other = path + ".new"
            with open(other, "wb") as f:
                f.write(new)
            os.rename(other, path)

        for keep in (False, True):
            for how, new in ((rewrite, SAME_SIZE), (replace, LONGER)):
                with self.subTest(keep=keep, how=how.__name__):
                    self.node = Node(self)
                    self.check(keep, how, new)

    def check(self, keep, how, new):
        node = self.node
        config = node.config(extra="keep yes\n" if keep else "")
        node.base()
        path = node.write("gate/2.MSG", letter(OLD[0], OLD[2]))
        new_bytes = letter(new[0], new[2])
        # Held once the letter is read and closed.
        out, code = held_run(
            self, node, ["/toss"],
            ["-P", path, "-e", "trace=close",
             "-e", "inject=close:signal=STOP:when=1"],
            lambda: how(path, new_bytes))

        self.assertEqual((out, code), (
            banner() + searching(node)
            + "Warning: file changed while tossed, left for the next run: "
            "%s!\n" % path + NOT_OUTBOUND + totals(0, 1), 101))
        expected = tossed_base([OLD])
        expected["TALVORN.CFG"] = config.encode()
        expected["gate/2.MSG"] = new_bytes
        self.assertEqual(node.files(), expected)

        out, code = node.run("/toss")
        self.assertEqual((out, code), (banner() + searching(node)
                                       + NOT_OUTBOUND + totals(0, 1), 101))
        expected.update(tossed_base([OLD, new]))
        if keep:
            # Marked now: "." before the sender, the recipient set.
            marked = bytearray(new_bytes)
            marked[0:6] = b".uucp\0"
            name = new[1].encode()
            marked[36:36 + len(name) + 1] = name + b"\0"
            expected["gate/2.MSG"] = bytes(marked)
        else:
            del expected["gate/2.MSG"]
        self.assertEqual(node.files(), expected)


# --- an exported message written over before its record is marked --------------

TEXT = b"To: someone@example.com\rMeeting next week, room 4.\r"
THEIRS = msg_header(frm="uucp", to="Sysop", subject="Tossed meanwhile") + \
    b"to: sysop@example.org\rA letter another program tossed.\r\0"


@posix_only("the run is held by strace")
@unittest.skipUnless(STRACE, "strace is not installed")
class WrittenOverTest(ExportTestCase):
    """The export renamed talvorn.t00 to 2.msg; before the board record is
    marked sent, another program writes over 2.msg (as a tosser that found
    the name free a moment before creates it with O_TRUNC), puts another
    file in its place, takes it away or marks it in its header. Only a
    message whose text is gone is exported again, under a new number."""

    def test_message_written_over_is_exported_again(self):
        def overwrite(path):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
            os.write(fd, THEIRS)
            os.close(fd)

        def replace(path):
            with open(path + ".new", "wb") as f:
                f.write(THEIRS)
            os.rename(path + ".new", path)

        def take(path):
            os.remove(path)

        def mark(path):
            # A packer marks what it packed sent, in the header only.
            with open(path, "r+b") as f:
                f.seek(186)
                f.write(b"\x8a\x01")

        # what the other program does, whether it is exported again
        cases = [(overwrite, True), (replace, True), (take, False),
                 (mark, False)]
        for sync in ("yes", "no"):
            for act, again in cases:
                with self.subTest(sync=sync, act=act.__name__):
                    self.node = Node(self)
                    self.check(sync, act, again)

    def check(self, sync, act, again):
        node = self.node
        node.config(extra="sync %s\n" % sync)
        board = Board()
        board.add(TEXT, frm="John Doe", subject="Meeting next week")
        board.write(node)
        before = node.files()
        path = os.path.join(node.gate, "2.msg")
        seen = []

        def played():
            seen.append(os.path.exists(path))
            act(path)

        t0 = clock()
        # Held right after the rename that gave the message its number.
        out, code = held_run(
            self, node, ["/scan"],
            ["-e", "trace=renameat2",
             "-e", "inject=renameat2:signal=STOP:when=1"], played)
        t1 = int(time.time())
        self.assertEqual(seen, [True], "held before the rename")

        warning = ("Warning: %s was written over by another program, "
                   "exported again as %s!\n" % (path, self.gate_path(3))
                   if again else "")
        self.assertEqual((out, code), (
            banner() + NOT_INBOUND + heading(node) + warning + totals(1, 0),
            100))
        expected = dict(before)
        expected["ra/MSGHDR.BBS"] = board.hdr_file({0: sent(board.hdrs[0])})
        files = node.files()
        # Written again byte for byte: its control line tells the number it
        # was made for, as of a message whose number was taken meanwhile.
        number = 3 if again else 2
        ours = files.get("gate/%d.msg" % number, b"")
        if act.__name__ != "take":
            expected["gate/%d.msg" % number] = (
                stored_header(frm="John Doe", subject="Meeting next week")
                + b"To: someone@example.com\r"
                + self.msgid(ours, 2, t0, t1)
                + b"Meeting next week, room 4.\r" + SIG)
        if again:
            expected["gate/2.msg"] = THEIRS
        elif act.__name__ == "mark":
            marked = bytearray(expected["gate/2.msg"])
            marked[186:188] = b"\x8a\x01"
            expected["gate/2.msg"] = bytes(marked)
        self.assertEqual(files, expected)


# --- CrashMail, an editor and killed runs at once ------------------------------

# One trial each with "sync yes" and "sync no" by default;
# TALVORN_MEANWHILE_TRIALS=20 runs twenty of each, TALVORN_MEANWHILE_MAIL=70
# as many letters and posts each trial (default 24), TALVORN_MEANWHILE_SEED
# the first seed.
TRIALS = int(os.environ.get("TALVORN_MEANWHILE_TRIALS", "1"))
MAIL = int(os.environ.get("TALVORN_MEANWHILE_MAIL", "24"))
SEED = int(os.environ.get("TALVORN_MEANWHILE_SEED", "27"))
# Each write of CrashMail is held this long (microseconds).
WRITE_DELAY = 2000
# What a run may print besides its headings and totals.
RUN_LINES = re.compile(
    r"(Warning: file still being written: .*!"
    r"|Warning: message base was repaired!"
    r"|Warning: .* was written over by another program, exported again as"
    r" .*!"
    r"|Warning: .* names board message \d+, which is in .* neither as .* nor"
    r" under a number; it is sent again!)\n")


@posix_only("crashmail is a Linux program, and the editor locks with fcntl")
@unittest.skipUnless(CRASHMAIL, "crashmail (Debian package crashmail) is "
                     "not on PATH")
@unittest.skipUnless(STRACE, "strace is not installed")
class NeighboursTrialTest(unittest.TestCase):
    """CrashMail II tosses letters slowly into the gateway folder, an editor
    posts messages for the gateway under the base's lock, and runs of the
    program go on meanwhile, some killed at a random moment. After a last
    clean run every letter is in the board once and whole, and every post
    is in the gateway folder once and whole, its record sent."""

    maxDiff = None

    def test_every_message_once_and_whole_both_ways(self):
        for sync in ("yes", "no"):
            for trial in range(TRIALS):
                with self.subTest(sync=sync, seed=SEED + trial):
                    self.trial(sync, random.Random(SEED + trial))

    def post(self, node, n, rng):
        """Starts the editor posting message n; returns the process and the
        body as the board holds it."""
        body = "".join("Post %03d, line %d of %s\n" % (n, i, "x" * rng.randint(0, 70))
                       for i in range(rng.randint(1, 40)))
        proc = subprocess.Popen(
            [sys.executable, POST, "--from", "Writer %03d" % n,
             "--subject", "Post %03d" % n, "friend%03d@example.net" % n],
            stdin=subprocess.PIPE, env=dict(os.environ, TALVORN=node.root),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(body.encode())
        proc.stdin.close()
        proc.stdin = None
        return proc, body.replace("\n", "\r").encode()

    def run_once(self, node, rng, kill):
        """One run of the program; killed after a random moment when kill."""
        env = dict(os.environ, TALVORN=node.root)
        proc = subprocess.Popen([BIN], cwd=node.root, env=env,
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        if kill:
            # From a tenth of a millisecond to 30 ms, as many short as long.
            time.sleep(10 ** rng.uniform(-4, -1.5))
            proc.kill()
        out, err = proc.communicate(timeout=120)
        if kill and proc.returncode == -signal.SIGKILL:
            self.counts["killed"] += 1
            return
        self.counts["whole runs"] += 1
        out, err = out.decode("latin-1"), err.decode("latin-1")
        self.assertIn(proc.returncode, (0, 1, 100, 101, 102), out + err)
        lines = out[len(banner()):]
        lines = lines.replace(searching(node), "", 1)
        lines = lines.replace(heading(node), "", 1)
        lines = re.sub(r"\nThere were \d+ messages moved from FidoNet ==> "
                       r"UUCP\nThere were \d+ messages moved from UUCP ==> "
                       r"FidoNet\n$", "", lines)
        self.assertEqual(RUN_LINES.sub("", lines), "", out + err)
        self.counts["exported again"] += out.count(" was written over by ")

    def trial(self, sync, rng):
        self.counts = collections.Counter()
        node = Node(self)
        node.config(extra="sync %s\n" % sync)
        node.base()
        # CrashMail's mark of the highest number, which it never packs.
        node.write("gate/1.msg", OutboundPlaceholder)
        letters = random_letters(rng, MAIL, 1024, 12 * 1024)
        slowed = CrashMail(self, node.gate).start_slow_toss(letters, WRITE_DELAY)
        posts = {}
        deadline = time.monotonic() + 600
        try:
            while ((slowed.poll() is None or len(posts) < MAIL)
                   and time.monotonic() < deadline):
                # The editor posts while the run works, under the lock.
                editor = None
                if len(posts) < MAIL and rng.random() < 0.7:
                    n = len(posts) + 1
                    editor, posts["Post %03d" % n] = self.post(node, n, rng)
                self.run_once(node, rng, kill=rng.random() < 0.5)
                if editor is not None:
                    _, err = editor.communicate(timeout=120)
                    # A run killed in an add leaves the base for the next
                    # run to put right; the editor won't add to it till then.
                    if b"needs repair" in err:
                        del posts["Post %03d" % n]
                        continue
                    self.assertEqual(editor.returncode, 0, err)
        finally:
            cm_output = slowed.communicate(timeout=600)[0].decode("latin-1")
        self.assertEqual(slowed.returncode, 0, cm_output)
        self.assertEqual(len(posts), MAIL, "the trial ran out of time")
        for _ in range(2):
            self.run_once(node, rng, kill=False)
        sys.stderr.write("\n[neighbours] sync %s, %d letters and %d posts: %s\n"
                         % (sync, MAIL, MAIL, ", ".join(
                             "%s %d" % item for item in sorted(self.counts.items()))))
        self.check_inbound(node, letters)
        self.check_outbound(node, posts)

    def check_inbound(self, node, letters):
        files = node.files()
        hdr = files["ra/MSGHDR.BBS"]
        txt = files["ra/MSGTXT.BBS"]
        headers = [parse_hdr_record(hdr[i:i + 187])
                   for i in range(0, len(hdr) - len(hdr) % 187, 187)]
        tossed = [h for h in headers if h["subject"].startswith(b"Letter ")
                  and not h["msgAttr"] & 0x01]
        subjects = sorted(h["subject"].decode() for h in tossed)
        self.assertEqual(subjects, sorted(letters))
        for h in tossed:
            text = counted(txt[h["startBlock"] * 256:
                               (h["startBlock"] + h["numBlocks"]) * 256])
            want = counted(txt_blocks(letters[h["subject"].decode()][1]
                                      + b"\0"))
            self.assertEqual(text, want, h["subject"])
        left = [n for n in os.listdir(node.gate)
                if n.lower().endswith(".msg")
                and parse_msg_header(files["gate/" + n])["subject"]
                .startswith(b"Letter")]
        self.assertEqual(left, [])

    def check_outbound(self, node, posts):
        files = node.files()
        found = {}
        for name in os.listdir(node.gate):
            data = files["gate/" + name]
            if not name.lower().endswith(".msg"):
                self.fail("left in the gateway folder: %s" % name)
            subject = cfield(parse_msg_header(data)["subject"]).decode()
            if subject.startswith("Post "):
                found.setdefault(subject, []).append(data)
        self.assertEqual(sorted(found), sorted(posts))
        for subject, body in posts.items():
            copies = found[subject]
            self.assertEqual(len(copies), 1, subject)
            self.assertIn(body, copies[0], subject)
            self.assertTrue(copies[0].endswith(SIG), subject)
        hdr = files["ra/MSGHDR.BBS"]
        waiting = [parse_hdr_record(hdr[i:i + 187])["subject"]
                   for i in range(0, len(hdr) - len(hdr) % 187, 187)
                   if hdr[i + 24] & 0x20]
        self.assertEqual(waiting, [])


OutboundPlaceholder = msg_header(frm="CrashMail II", to="All",
                                 subject="HighWater mark", attribute=0x0008)


def counted(blocks):
    """The characters text blocks count."""
    return b"".join(blocks[i + 1:i + 1 + blocks[i]]
                    for i in range(0, len(blocks), 256))


if __name__ == "__main__":
    unittest.main()
