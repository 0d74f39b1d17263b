"""What reaches the disk before an original is let go of, and what a run
costs per message, both read from the system calls strace records.

A tossed stored message is deleted only after the base files that hold it
were synced; a board record is marked sent only after its stored message and
the gateway folder were synced. Syncs come once per batch of up to 64
messages; with "sync no" there are none. The export's calls per message do
not grow with the other files in the gateway folder.
"""
import collections
import os
import re
import shutil
import unittest

from node import (NodeTest, hdr_record, idx_record, msg_header, msginfo, posix_only,
                  toidx_record, txt_blocks)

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


def traced(node, *args, extra=()):
    """Runs node under strace; returns (stdout, exit code, calls), calls
    being (name, path, rest) in order, path the file named or worked on."""
    log = node.path("..", os.path.basename(node.root) + ".strace")
    try:
        out, rc = node.run(*args, wrap=[STRACE, "-f", "-qq", "-y", "-s", "0",
                                        "-o", log] + list(extra))
        calls = []
        with open(log, encoding="latin-1") as f:
            for line in f:
                m = CALL.match(line)
                if not m:
                    continue
                name, rest = m.groups()
                p = ARG_PATH.match(rest) or FD_PATH.match(rest)
                calls.append((name, p.group(1) if p else None, rest))
        return out, rc, calls
    finally:
        if os.path.exists(log):
            os.remove(log)


@posix_only("the system calls are counted with strace")
@unittest.skipUnless(STRACE, "strace is not installed")
class SyncOrderTest(NodeTest):

    def lay_out(self, inbound_count, waiting_count, sync=None):
        extra = "" if sync is None else "sync %s\n" % sync
        self.node.config(extra=extra)
        self.node.base(**waiting_base(waiting_count))
        for i in range(inbound_count):
            self.node.write("gate/%d.MSG" % (i + 1), inbound(i))

    def base_path(self, name):
        return os.path.join(self.node.ra, name)

    def test_deletes_follow_a_sync_of_the_base_files(self):
        self.lay_out(70, 0)
        out, rc, calls = traced(self.node, "/toss")
        self.assertEqual(rc, 101, out)
        info = self.base_path("MSGINFO.BBS")
        adds = [i for i, c in enumerate(calls)
                if c[0] == "pwrite64" and c[1] == info]
        deletes = [i for i, c in enumerate(calls)
                   if c[0] in ("unlink", "unlinkat")
                   and (c[1] or "").startswith(self.node.gate + "/")
                   and c[1].endswith(".MSG")]
        self.assertEqual((len(adds), len(deletes)), (70, 70))
        for add, delete in zip(adds, deletes):
            between = calls[add:delete]
            for name in BASE_FILES:
                self.assertIn(("fdatasync", self.base_path(name)),
                              [(c[0], c[1]) for c in between],
                              "delete %s: no sync of %s after its add"
                              % (calls[delete][1], name))
        # Two batches: 64 and 6.
        syncs = collections.Counter(c[1] for c in calls
                                    if c[0] == "fdatasync")
        self.assertEqual(syncs, {self.base_path(n): 2 for n in BASE_FILES})

    def test_records_are_marked_sent_after_a_sync_of_message_and_folder(self):
        self.lay_out(0, 70)
        out, rc, calls = traced(self.node, "/scan")
        self.assertEqual(rc, 100, out)
        hdr = self.base_path("MSGHDR.BBS")
        renames = [i for i, c in enumerate(calls)
                   if c[0] in ("renameat2", "rename", "renameat", "link",
                               "linkat")]
        marks = [i for i, c in enumerate(calls)
                 if c[0] == "pwrite64" and c[1] == hdr]
        self.assertEqual((len(renames), len(marks)), (70, 70))
        name_of = re.compile(r'"([^"]*\.msg)"')
        for rename, mark in zip(renames, marks):
            target = os.path.join(self.node.gate, name_of.findall(
                calls[rename][2])[-1])
            # A message written without a name is synced through the
            # descriptor it was linked from, which strace shows as "#inode".
            linked_from = calls[rename][1]
            between = [(c[0], c[1]) for c in calls[rename:mark]]
            self.assertTrue(any(c == ("fdatasync", target)
                                or c == ("fdatasync", linked_from)
                                for c in between),
                            "record marked before %s was synced" % target)
            self.assertTrue(any(c[0] == "fsync" and c[1] in (
                self.node.gate, self.node.gate + "/") for c in
                calls[rename:mark]),
                "record marked before the folder was synced")
        folder_syncs = [c for c in calls if c[0] == "fsync"]
        self.assertEqual(len(folder_syncs), 2)  # batches of 64 and 6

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
    and with 2,000 other files in it: the same, and at most 8."""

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
        self.assertLessEqual(figures[0], 8, figures)
        print("\nexport system calls per message (sync no): %.2f with an "
              "empty folder, %.2f with 2,000 other files"
              % (figures[0], figures[2000]))


if __name__ == "__main__":
    unittest.main()
