"""What reaches the disk before an original is let go of, and what a run
costs per message, both read from the system calls strace records.

The order of the calls that change files is checked whole, across a batch
boundary. The toss notes each batch and every message of it in its record
of work in flight (synced) before it adds anything, and the batch as in
(synced) once the base files are synced; only then are the originals
deleted, the gateway folder synced and the record emptied. A batch ends
sooner once the texts it holds come to a megabyte; a base put right is
synced before the record of the batch that follows. The export writes each
message whole under its temporary name (synced); at the end of a batch it
notes them all in its record with one write, the record is synced, the messages get their numbers by renames,
the folder is synced, then the board records are marked sent and the base
synced. Batches hold up to 64 messages; with "sync no" there is no sync call
at all. The export's calls per message do not grow with the other files in
the gateway folder.
"""
import collections
import os
import re
import shutil
import unittest

from node import (NodeTest, hdr_record, idx_record, journal_name, msg_header,
                  msginfo, posix_only, toidx_record, txt_blocks)

STRACE = shutil.which("strace")
FOLDER = 5
BASE_FILES = ("MSGINFO.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS",
              "MSGTXT.BBS")
SYNC_CALLS = {"fsync", "fdatasync", "sync", "syncfs", "sync_file_range",
              "msync"}
# pid, the call name, then its arguments; -y shows an fd's path as <path>.
CALL = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)$")
FD_PATH = re.compile(r"^\d+<([^>]*)>")
ARG_PATH = re.compile(r'^(?:(?:AT_FDCWD|\d+)(?:<[^>]*>)?,\s*)?"([^"]+)"')


def waiting_base(count):
    """A board of count messages that wait to go out to "uucp"."""
    hdr, idx, toidx, txt = b"", b"", b"", b""
    for i in range(count):
        text = b"To: user%d@example.org\rLine of message %d\r" % (i, i)
        blocks = txt_blocks(text)
        hdr += hdr_record(num=i + 1, start=len(txt) // 256,
                          blocks=len(blocks) // 256, msg_attr=0x20,
                          board=FOLDER, to="uucp", frm="Sysop",
                          subject="Out %d" % i)
        idx += idx_record(i + 1, FOLDER)
        toidx += toidx_record("uucp")
        txt += blocks
    boards = {FOLDER: count}
    return dict(info=msginfo(low=1 if count else 0, high=count, total=count,
                             boards=boards),
                idx=idx, toidx=toidx, hdr=hdr, txt=txt)


def inbound(i):
    return msg_header(frm="uucp", to="Sysop", subject="In %d" % i) + (
        b"to: reader%d@example.org\rA line\r" % i)


def traced(node, *args, extra=(), strings=0):
    """Runs node under strace; returns (stdout, exit code, calls), calls
    being (name, path, rest) in order, path the file named or worked on.
    strings is how many characters of a buffer strace shows."""
    log = node.path("..", os.path.basename(node.root) + ".strace")
    try:
        out, rc = node.run(*args, wrap=[STRACE, "-f", "-qq", "-y", "-s",
                                        str(strings), "-o", log]
                           + list(extra))
        calls = []
        with open(log, encoding="latin-1") as f:
            for line in f:
                m = CALL.match(line)
                if not m:
                    continue
                name, rest = m.groups()
                # A call on a descriptor names the descriptor's file, not
                # a text among its arguments.
                p = FD_PATH.match(rest) or ARG_PATH.match(rest)
                calls.append((name, p.group(1) if p else None, rest))
        return out, rc, calls
    finally:
        if os.path.exists(log):
            os.remove(log)


# The last two numbers of a pwrite64 (or a pread64): its size and offset.
PWRITE = re.compile(r", (\d+), (\d+)\) = ")
# The kind of a line of the record of work in flight: the word behind its CRC.
JOURNAL_KIND = re.compile(r'(?:"|\\n)[0-9a-f]{8} ([a-z-]+)')
TEMP = re.compile(r"talvorn\.t\d\d$")


def file_steps(node, calls):
    """The calls that change the node's files, in order, each as a tuple
    of words: the call, the file's name (the folder's "gate" or "ra"),
    and for a pwrite64 its size and offset, or for a line of the record of
    work in flight ("JNL") its kind. The opens that make a file anew
    (O_TRUNC, O_EXCL) are among them."""
    def name_of(path):
        if path is None:
            return None
        path = path.rstrip("/")
        if path in (node.gate, node.ra):
            return os.path.basename(path)
        if path == os.path.join(node.ra, journal_name(node.gate)):
            return "JNL"
        if os.path.dirname(path) in (node.gate, node.ra):
            return os.path.basename(path)
        return None
    steps = []
    for call, path, rest in calls:
        name = name_of(path)
        if name is None or " = -1 " in rest:
            continue
        if call == "openat" and ("O_TRUNC" in rest or "O_EXCL" in rest):
            steps.append(("create", name))
        elif call == "pwrite64" and name == "JNL":
            # The first write of a record also names its configuration.
            steps.append(("note", JOURNAL_KIND.findall(rest)[-1]))
        elif call == "pwrite64":
            steps.append(("pwrite", name) + PWRITE.search(rest).groups())
        elif call in ("write", "fdatasync", "fsync", "unlink", "unlinkat"):
            steps.append((call, name))
        elif call == "ftruncate":
            steps.append((call, name, rest.split(", ")[-1].split(")")[0]))
        elif call == "renameat2":
            steps.append((call, name, os.path.basename(re.findall(
                r'"([^"]+)"', rest)[-1])))
        elif call == "close" and TEMP.search(name):
            steps.append((call, name))
    return steps


def batches(count, size=64):
    """The sizes of the batches count messages make."""
    return [min(size, count - start) for start in range(0, count, size)]


@posix_only("the system calls are counted with strace")
@unittest.skipUnless(STRACE, "strace is not installed")
class SyncOrderTest(NodeTest):

    def lay_out(self, inbound_count, waiting_count, sync=None, node=None):
        node = node or self.node
        extra = "" if sync is None else "sync %s\n" % sync
        node.config(extra=extra)
        node.base(**waiting_base(waiting_count))
        for i in range(inbound_count):
            node.write("gate/%d.MSG" % (i + 1), inbound(i))

    def base_path(self, name):
        return os.path.join(self.node.ra, name)

    def test_toss_calls_in_their_order(self):
        for sync in (True, False):
            with self.subTest(sync=sync):
                node = self.node = __import__("node").Node(self)
                self.lay_out(70, 0, sync="yes" if sync else "no")
                out, rc, calls = traced(node, "/toss", strings=256)
                self.assertEqual(rc, 101, out)
                want = []
                tossed = 0
                for size in batches(70):
                    first = not want
                    if first:
                        want.append(("create", "JNL"))
                    # The batch's record names every message it adds, with
                    # one write, before the first byte of them is written.
                    want.append(("note", "toss-open"))
                    if sync:
                        want.append(("fdatasync", "JNL"))
                    # The record's name, made by this run, reaches the disk
                    # with its first sync.
                    if sync and first:
                        want.append(("fsync", "ra"))
                    for _ in range(size):
                        want += [("write", "MSGTXT.BBS"),
                                 ("write", "MSGHDR.BBS"),
                                 ("write", "MSGTOIDX.BBS"),
                                 ("write", "MSGIDX.BBS"),
                                 ("pwrite", "MSGINFO.BBS", "406", "0")]
                    if sync:
                        want += [("fdatasync", n) for n in (
                            "MSGTXT.BBS", "MSGHDR.BBS", "MSGTOIDX.BBS",
                            "MSGIDX.BBS", "MSGINFO.BBS")]
                    want.append(("note", "toss-done"))
                    if sync:
                        want.append(("fdatasync", "JNL"))
                    want += [("unlink", "%d.MSG" % n) for n in
                             range(tossed + 1, tossed + size + 1)]
                    tossed += size
                    if sync:
                        want.append(("fsync", "gate"))
                    want.append(("ftruncate", "JNL", "0"))
                    # Emptied on the disk before the next batch's record.
                    if sync:
                        want.append(("fdatasync", "JNL"))
                # Nothing is left in flight: the record goes.
                want.append(("unlink", "JNL"))
                self.assertEqual(file_steps(node, calls), want)
                self.assertEqual(node.listdir(node.gate), [])

    def test_batch_ends_at_a_megabyte_of_text(self):
        self.node.config()
        self.node.base()
        big = b"to: reader@example.org\r" + b"x" * 600000 + b"\r"
        for i in range(3):
            self.node.write("gate/%d.MSG" % (i + 1), msg_header(
                frm="uucp", to="Sysop", subject="Big %d" % i) + big)
        out, rc, calls = traced(self.node, "/toss", strings=4096)
        self.assertEqual(rc, 101, out)
        # The lines of each write of the record, by their kind.
        record = os.path.join(self.node.ra, journal_name(self.node.gate))
        notes = [JOURNAL_KIND.findall(rest) for call, path, rest in calls
                 if call == "pwrite64" and path == record]
        self.assertEqual(notes, [["board", "toss-open", "toss", "toss"],
                                 ["toss-done"],
                                 ["board", "toss-open", "toss"],
                                 ["toss-done"]])

    def test_base_put_right_is_synced_before_the_batch(self):
        # A header record cut short at the end of MSGHDR.BBS.
        base = waiting_base(1)
        base["hdr"] += b"\0" * 20
        self.node.config()
        self.node.base(**base)
        self.node.write("gate/1.MSG", inbound(0))
        out, rc, calls = traced(self.node, "/toss", strings=256)
        self.assertEqual(rc, 101, out)
        steps = file_steps(self.node, calls)
        first = steps.index(("note", "toss-open"))
        self.assertEqual(steps[:first], [
            ("ftruncate", "MSGHDR.BBS", str(187)),
            ("fdatasync", "MSGTXT.BBS"), ("fdatasync", "MSGHDR.BBS"),
            ("fdatasync", "MSGTOIDX.BBS"), ("fdatasync", "MSGIDX.BBS"),
            ("fdatasync", "MSGINFO.BBS"), ("create", "JNL")])

    def test_export_calls_in_their_order(self):
        for sync in (True, False):
            with self.subTest(sync=sync):
                node = self.node = __import__("node").Node(self)
                self.lay_out(0, 70, sync="yes" if sync else "no")
                # Every tenth message has no "To:" line: it goes back to
                # its author, its recipient index rewritten too.
                base = waiting_base(70)
                txt = bytearray(base["txt"])
                bounces = set(range(0, 70, 10))
                for i in bounces:
                    txt[i * 256 + 1:i * 256 + 3] = b"Xo"
                node.write("ra/MSGTXT.BBS", bytes(txt))
                out, rc, calls = traced(node, "/scan", strings=256)
                self.assertEqual(rc, 100, out)
                want = []
                done = 0
                for size in batches(70, 64):
                    for slot in range(size):
                        temp = "talvorn.t%02d" % slot
                        want += [("create", temp), ("write", temp)]
                        if sync:
                            want.append(("fdatasync", temp))
                        want.append(("close", temp))
                    # The temporary names reach the disk before the record
                    # that names them.
                    if sync:
                        want.append(("fsync", "gate"))
                    if not done:
                        want.append(("create", "JNL"))
                    # The batch's lines go out with one write.
                    want.append(("note", "export"))
                    if sync:
                        want.append(("fdatasync", "JNL"))
                    if sync and not done:
                        want.append(("fsync", "ra"))
                    want += [("renameat2", "talvorn.t%02d" % slot,
                              "%d.msg" % (done + slot + 2))
                             for slot in range(size)]
                    if sync:
                        want.append(("fsync", "gate"))
                    for i in range(done, done + size):
                        if i in bounces:
                            want.append(("pwrite", "MSGTOIDX.BBS", "36",
                                         str(i * 36)))
                        want.append(("pwrite", "MSGHDR.BBS", "187",
                                     str(i * 187)))
                    if sync:
                        want += [("fdatasync", n) for n in (
                            "MSGTXT.BBS", "MSGHDR.BBS", "MSGTOIDX.BBS",
                            "MSGIDX.BBS", "MSGINFO.BBS")]
                    want.append(("ftruncate", "JNL", "0"))
                    if sync:
                        want.append(("fdatasync", "JNL"))
                    done += size
                want.append(("unlink", "JNL"))
                self.assertEqual(file_steps(node, calls), want)
                self.assertEqual(sorted(node.listdir(node.gate)),
                                 sorted("%d.msg" % n for n in range(2, 72)))

    def test_sync_no_makes_no_sync_call(self):
        self.lay_out(70, 70, sync="no")
        out, rc, calls = traced(self.node)
        self.assertEqual(rc, 102, out)
        self.assertEqual([c for c in calls if c[0] in SYNC_CALLS], [])
        # The work is done all the same: every message in, every one out.
        self.assertEqual(sorted(n for n in self.node.listdir(self.node.gate)
                                if n.endswith(".MSG")), [])
        self.assertEqual(len([n for n in self.node.listdir(self.node.gate)
                              if n.endswith(".msg")]), 70)


@posix_only("the system calls are counted with strace")
@unittest.skipUnless(STRACE, "strace is not installed")
class ExportCostTest(NodeTest):
    """The export's system calls per message, with an empty gateway folder
    and with 2,000 other files in it: the same, and at most 14 (with "sync
    no": its share of the reads of texts that follow on, the open, write and close of its temporary
    file, its share of the batch's one write of the record of work in
    flight, the look for its number
    in capitals, the rename, the read back of the message under its number
    (open, look, flags, read, close), the write of its record and the
    emptying of the record of work in flight)."""

    # Calls of memory management; the allocator's choices, not file work.
    MEMORY = {"brk", "mmap", "munmap", "mremap"}

    def calls_of(self, waiting, others):
        node = self.node = __import__("node").Node(self)
        node.config(extra="sync no\n")
        node.base(**waiting_base(waiting))
        for i in range(others):
            node.write("gate/other%04d.txt" % i, b"")
        out, rc, calls = traced(node, "/scan")
        self.assertEqual(rc, 100 if waiting else 0, out)
        listings = [c for c in calls if c[0] in ("openat", "open")
                    and "O_DIRECTORY" in c[2]
                    and (c[1] or "").rstrip("/") == node.gate]
        work = [c for c in calls if c[0] not in self.MEMORY
                and c[0] != "getdents64"]
        return len(work), len(listings)

    def test_cost_per_message_does_not_grow_with_the_folder(self):
        figures = {}
        for others in (0, 2000):
            few, listed_few = self.calls_of(20, others)
            many, listed_many = self.calls_of(60, others)
            self.assertEqual((listed_few, listed_many), (1, 1),
                             "the folder is listed once a run")
            figures[others] = (many - few) / 40
        self.assertEqual(figures[0], figures[2000], figures)
        self.assertLessEqual(figures[0], 14, figures)
        print("\nexport system calls per message (sync no): %.2f with an "
              "empty folder, %.2f with 2,000 other files"
              % (figures[0], figures[2000]))


@posix_only("the system calls are counted with strace")
@unittest.skipUnless(STRACE, "strace is not installed")
class ExportTextReadTest(NodeTest):
    """The export reads the texts of waiting messages that follow one
    another in MSGTXT.BBS with one call, up to 1,024 blocks at a time; a
    larger text is read alone, and a text another message's blocks part
    from the one before it starts a read of its own."""

    def test_texts_that_follow_on_are_read_with_one_call(self):
        node = self.node
        node.config(extra="sync no\n")
        # Record order, each text behind the one before: two waiting, an
        # old message of another board, one waiting, a text of 1,100
        # blocks, one waiting more.
        texts = [(b"To: a@example.org\rShort\r", True),
                 (b"To: b@example.org\r" + b"b" * 300 + b"\r", True),
                 (b"An old message\r", False),
                 (b"To: c@example.org\rThird\r", True),
                 (b"To: d@example.org\r" + b"d" * (1100 * 255 - 30) + b"\r",
                  True),
                 (b"To: e@example.org\rLast\r", True)]
        hdr, idx, toidx, txt = b"", b"", b"", b""
        for i, (text, waiting) in enumerate(texts):
            blocks = txt_blocks(text)
            board = FOLDER if waiting else FOLDER + 1
            hdr += hdr_record(num=i + 1, start=len(txt) // 256,
                              blocks=len(blocks) // 256,
                              msg_attr=0x20 if waiting else 0, board=board,
                              to="uucp", frm="Sysop", subject="Out %d" % i)
            idx += idx_record(i + 1, board)
            toidx += toidx_record("uucp")
            txt += blocks
        node.base(info=msginfo(low=1, high=6, total=6,
                               boards={FOLDER: 5, FOLDER + 1: 1}),
                  idx=idx, toidx=toidx, hdr=hdr, txt=txt)

        out, rc, calls = traced(node, "/scan")

        self.assertEqual(rc, 100, out)
        reads = [PWRITE.search(rest).groups() for call, path, rest in calls
                 if call == "pread64" and path == node.path("ra", "MSGTXT.BBS")]
        self.assertEqual(reads, [(str(3 * 256), "0"), (str(256), str(4 * 256)),
                                 (str(1100 * 256), str(5 * 256)),
                                 (str(256), str(1105 * 256))])
        # Each message has its own text, whichever read brought it.
        for number, (text, _) in zip(range(2, 7), [t for t in texts if t[1]]):
            body = node.read("gate/%d.msg" % number)[190:]
            to, _, rest = text.partition(b"\r")
            self.assertTrue(body.startswith(to + b"\r\x01MSGID: "), number)
            self.assertTrue(body.endswith(rest + b"\r--- TALVORN 1.4\r"),
                            number)


if __name__ == "__main__":
    unittest.main()
