"""Sharing the node: a transfer run holds the lock of the board's programs,
an exclusive lock on byte 407 of MSGINFO.BBS, from before its first look at
the base or the gateway folder to its end. Another process holding it makes
the run wait (asking it to let go with MBUNLOCK.NOW) and, after lockwait
seconds, give up with nothing written. Two runs started together on one node
therefore take turns. A base file in two letter cases is refused.

The other process is a few lines of Python taking a classic fcntl lock, as
the board's own programs do.
"""
import errno
import fcntl
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

from node import (BIN, WINDOWS, Node, NodeTest, banner, hdr_record, msg_header, posix_only, untraced_leaks,
                  msginfo, parse_hdr_record, parse_msginfo, totals,
                  txt_blocks)
from test_run import EXTRA, RunNode

LOCKED = "Message base is locked by another program!\n"

HOLDER = r"""
import fcntl, sys
f = open(sys.argv[1], "r+b")
fcntl.lockf(f, fcntl.LOCK_EX, 1, 407)
print("held", flush=True)
sys.stdin.readline()
"""


def waiting(seconds):
    return ("Waiting up to %d second%s for the message base, locked by "
            "another program\n" % (seconds, "" if seconds == 1 else "s"))


class Holder:
    """Another process holding byte 407 of a file until release()."""

    def __init__(self, path):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, path],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"held\n"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.write(b"\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=120)
        self.proc.stdout.close()


def unlock_request(proc):
    """The MBUNLOCK.NOW that the run proc makes: its name and process
    number."""
    return b"TALVORN %d\r\n" % proc.pid


def lock_is_held(path):
    """True when some other process holds byte 407 of path."""
    with open(path, "r+b") as f:
        try:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 407)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EACCES):
                return True
            raise
        fcntl.lockf(f, fcntl.LOCK_UN, 1, 407)
        return False


def start(node, *args, wrap=None):
    """The binary started on node, its output readable line by line."""
    environ = dict(os.environ)
    environ["TALVORN"] = node.root
    if wrap and os.path.basename(wrap[0]) == "strace":
        untraced_leaks(environ)
    return subprocess.Popen((wrap or []) + [BIN] + list(args), cwd=node.root,
                            env=environ, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def read_until(proc, last):
    """The output of proc up to and including the line last."""
    out = b""
    while True:
        line = proc.stdout.readline()
        if not line:
            raise AssertionError("the run ended without %r:\n%s"
                                 % (last, out.decode("latin-1")))
        out += line
        if line.decode("latin-1") == last:
            return out.decode("latin-1")


def finish(proc):
    out, _ = proc.communicate(timeout=300)
    return out.decode("latin-1"), proc.returncode


class LockTest(RunNode):
    """The node of test_run (two messages each way, one of them bouncing,
    a log), run while another process holds the lock."""

    def setUp(self):
        super().setUp()
        self.info = self.node.path("ra", "MSGINFO.BBS")
        self.holders = []

    def tearDown(self):
        for holder in self.holders:
            holder.release()

    def hold(self):
        holder = Holder(self.info)
        self.holders.append(holder)
        return holder

    @posix_only("the lock is held by a Linux process with fcntl, which the "
                "LockFileEx of wine does not see")
    def test_run_waits_and_goes_on_when_the_lock_is_freed(self):
        files = self.lay_out()
        holder = self.hold()
        self.t0 = int(time.time())
        proc = start(self.node)
        out = read_until(proc, waiting(30))
        self.assertEqual(out, banner() + waiting(30))
        # Nothing touched yet but the request to let go, which names the
        # run that made it.
        self.assertEqual(self.node.files(),
                         dict(files,
                              **{"ra/MBUNLOCK.NOW": unlock_request(proc)}))
        time.sleep(1.5)
        holder.release()
        rest, rc = finish(proc)
        self.t1 = int(time.time())
        inbound, outbound = self.searching()
        # The same lines, files and exit code as a run that never waited,
        # but for the one line that says it waits; the request is gone.
        self.assertEqual(out + rest, banner() + waiting(30) + inbound
                         + outbound + totals(2, 2))
        self.assertEqual(rc, 102)
        self.tossed(files)
        self.exported(files, 6)
        self.assertFiles(files)

    @posix_only("the lock is held by a Linux process with fcntl, which the "
                "LockFileEx of wine does not see")
    def test_diag_tells_how_long_the_run_waited(self):
        self.lay_out()
        holder = self.hold()
        began = time.monotonic()
        proc = start(self.node, "/diag", "/toss", "/scan")
        read_until(proc, waiting(30))
        time.sleep(2.5)
        holder.release()
        rest, rc = finish(proc)
        # The run counts the seconds it waited; on a busy machine the lock
        # may be let go of, and taken, later than 2.5 s after the line that
        # says it waits, but never later than the run lasted.
        lasted = math.ceil(time.monotonic() - began)
        self.assertEqual(rc, 0)
        found = re.search(r"^DIAG: Lock on (.*) taken after a wait of (\d+) "
                          r"s\nDIAG: File ", rest, re.M)
        self.assertIsNotNone(found, rest)
        self.assertEqual(found.group(1), self.node.ra + "/msginfo.bbs")
        self.assertIn(int(found.group(2)), range(2, max(4, lasted) + 1))

    def test_run_gives_up_after_lockwait_with_nothing_written(self):
        # A leftover temporary file and a log to be made show that nothing
        # of the folder or the log is touched before the lock is held. A
        # request to let go that another program left is left to it.
        cases = [(2, None), (1, None), (0, None), (2, "ra/mbunlock.now")]
        for seconds, request in cases:
            with self.subTest(lockwait=seconds, request=request):
                self.node = Node(self)
                self.info = self.node.path("ra", "MSGINFO.BBS")
                self.lay_out(extra=EXTRA + "lockwait %d\n" % seconds)
                self.node.write("gate/talvorn.tmp", b"half a message")
                if request:
                    self.node.write(request, b"")
                before = self.node.files()
                self.hold()
                began = time.monotonic()
                out, rc = self.node.run()
                took = time.monotonic() - began
                wait = waiting(seconds) if seconds else ""
                self.assertEqual(out, banner() + wait + LOCKED)
                self.assertEqual(rc, 16)
                self.assertEqual(self.node.files(), before)
                self.assertGreaterEqual(took, seconds)
                self.assertLess(took, seconds + 10)

    @posix_only("the lock is held by a Linux process with fcntl, which the "
                "LockFileEx of wine does not see")
    def test_request_to_let_go_is_there_while_the_run_waits(self):
        self.lay_out(extra=EXTRA + "lockwait 3\n")
        self.hold()
        proc = start(self.node)
        read_until(proc, waiting(3))
        self.assertEqual(self.node.read("ra/MBUNLOCK.NOW"),
                         unlock_request(proc))
        out, rc = finish(proc)
        self.assertEqual((out, rc), (LOCKED, 16))
        self.assertFalse(os.path.exists(self.node.path("ra", "MBUNLOCK.NOW")))

    @posix_only("the lock is held by a Linux process with fcntl, which the "
                "LockFileEx of wine does not see")
    def test_request_left_by_a_killed_run_is_removed_by_the_next(self):
        # A run killed while it waits leaves its request to let go: the
        # next run removes it, as its process is gone, and moves the mail.
        # A request of other content, or one naming a process that still
        # runs, is another program's: it stays.
        files = self.lay_out(extra=EXTRA + "lockwait 60\n")
        holder = self.hold()
        proc = start(self.node)
        read_until(proc, waiting(60))
        proc.kill()
        proc.communicate(timeout=60)
        left = self.node.read("ra/MBUNLOCK.NOW")
        self.assertEqual(left, unlock_request(proc))
        holder.release()
        cases = [(left, False), (b"", True), (b"RA 1234\r\n", True),
                 (b"TALVORN %d\r\n" % os.getpid(), True),
                 (b"TALVORN -1\r\n", True), (b"TALVORN 0\r\n", True),
                 (b"TALVORN 01\r\n", True), (b"TALVORN %d\r\n\0" % proc.pid,
                                              True)]
        for content, stays in cases:
            with self.subTest(content=content):
                if content is not left:
                    self.node = Node(self)
                    files = self.lay_out(extra=EXTRA + "lockwait 60\n")
                    self.node.write("ra/MBUNLOCK.NOW", content)
                out, rc = self.run_node("/diag")
                path = self.node.path("ra", "MBUNLOCK.NOW")
                removed = ("DIAG: Removed %s, left by process %d\n"
                           % (path, proc.pid))
                self.assertEqual(removed in out, not stays, out)
                self.assertEqual(rc, 102)
                self.tossed(files)
                self.exported(files, 6)
                if stays:
                    files["ra/MBUNLOCK.NOW"] = content
                else:
                    files.pop("ra/MBUNLOCK.NOW", None)
                self.assertFiles(files)

    @posix_only("the lock is checked and failed with strace")
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_lock_is_still_held_after_the_base_is_reopened(self):
        # The run is stopped as the export makes its first stored message,
        # after the base was closed and opened again for the export.
        files = self.lay_out()
        tmp = self.node.path("gate", "talvorn.t00")
        self.t0 = int(time.time())
        proc = start(self.node, wrap=[
            "strace", "-f", "-qq", "-o", os.devnull, "-P", tmp,
            "-e", "trace=openat", "-e",
            "inject=openat:signal=SIGSTOP:when=1"])
        child = self.stopped_child(proc, tmp)
        try:
            self.assertTrue(lock_is_held(self.info))
        finally:
            os.kill(child, signal.SIGCONT)
        out, rc = finish(proc)
        self.t1 = int(time.time())
        inbound, outbound = self.searching()
        self.assertEqual(out, banner() + inbound + outbound + totals(2, 2))
        self.assertEqual(rc, 102)
        self.assertFalse(lock_is_held(self.info))   # gone with the process
        self.tossed(files)
        self.exported(files, 6)
        self.assertFiles(files)

    @posix_only("the system calls are read with strace")
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_counters_file_is_read_and_written_short_of_the_locked_byte(self):
        # Where locks are enforced, a transfer of MSGINFO.BBS over byte 407
        # fails even through the run's own handle: the record is read with
        # one positioned read of its 406 bytes at each open of the base, and
        # written with one positioned write of them for each added message.
        files = self.lay_out()
        trace = self.node.path("..", os.path.basename(self.node.root)
                               + "-strace.log")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        out, rc = self.run_node(wrap=[
            "strace", "-f", "-qq", "-y", "-s", "0", "-o", trace,
            "-P", self.info])
        inbound, outbound = self.searching()
        self.assertEqual(out, banner() + inbound + outbound + totals(2, 2))
        self.assertEqual(rc, 102)
        self.tossed(files)
        self.exported(files, 6)
        self.assertFiles(files)

        with open(trace, encoding="latin-1") as f:
            calls = [re.sub(r"^\d+ +", "", line.rstrip("\n")) for line in f]
        transfers = re.compile(
            r"(read|pread64|readv|preadv2?|write|pwrite64|writev|pwritev2?|"
            r"sendfile|copy_file_range|splice|mmap)\(")
        seen = []
        for call in calls:
            if transfers.match(call):
                seen.append(re.sub(r"\(\d+<[^>]*>, \"\"\.*, ", "(FD, ", call))
        self.assertEqual(seen, [
            "pread64(FD, 406, 0) = 406",      # the open for the toss
            "pwrite64(FD, 406, 0) = 406",     # Kim's message added
            "pwrite64(FD, 406, 0) = 406",     # Ann's
            "pread64(FD, 406, 0) = 406",      # the open for the export
        ], "\n".join(calls))

    def stopped_child(self, proc, made):
        """The pid of the traced run once it has made the file made and
        stopped."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/task/%d/children"
                          % (proc.pid, proc.pid)) as f:
                    children = [int(p) for p in f.read().split()]
                states = []
                for pid in children:
                    with open("/proc/%d/stat" % pid) as f:
                        states.append(f.read().rsplit(")", 1)[1].split()[0])
            except (OSError, ValueError):
                children, states = [], []
            if (children and os.path.exists(made)
                    and states[0] in ("T", "t")):
                time.sleep(0.2)   # a stop at the traced call, not a pass
                with open("/proc/%d/stat" % children[0]) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                        return children[0]
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("the run did not stop at %s" % made)

    @posix_only("the lock is checked and failed with strace")
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_file_system_without_locks_costs_a_warning(self):
        for error in ("ENOLCK", "EINVAL"):
            with self.subTest(error=error):
                self.node = Node(self)
                self.info = self.node.path("ra", "MSGINFO.BBS")
                files = self.lay_out()
                self.t0 = int(time.time())
                # The first fcntl of MSGINFO.BBS is the lock's: the handle
                # it is taken on is opened for it alone; those of the base's
                # own opens are left as they are.
                out, rc = self.node.run(wrap=[
                    "strace", "-f", "-qq", "-o", os.devnull, "-P", self.info,
                    "-e", "trace=fcntl",
                    "-e", "inject=fcntl:error=%s:when=1" % error])
                self.t1 = int(time.time())
                inbound, outbound = self.searching()
                self.assertEqual(out, banner() + "Warning: no byte-range locks "
                                 "on this file system, message base used "
                                 "unlocked!\n" + inbound + outbound
                                 + totals(2, 2))
                self.assertEqual(rc, 102)
                self.tossed(files)
                self.exported(files, 6)
                self.assertFiles(files)


class SpellingTest(NodeTest):

    def test_base_file_in_two_letter_cases_is_refused(self):
        # Every file found in more than one spelling is named on the one
        # line, in the order of the five files, each with all its spellings.
        names = ["MSGINFO.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS",
                 "MSGTXT.BBS"]
        cases = [[(name, name.lower())] for name in names] + [
            [(name, name.lower()) for name in names],
            [("MSGTXT.BBS", "msgtxt.bbs"), ("MSGIDX.BBS", "msgidx.bbs")],
            [("MSGHDR.BBS", "MsgHdr.bbs", "msghdr.bbs")],
        ]
        for twins in cases:
            with self.subTest(twins=twins):
                self.node = Node(self)
                self.node.base(info=msginfo(1, 1, 1, {5: 1}),
                               hdr=hdr_record(num=1, board=5, msg_attr=0x20),
                               txt=txt_blocks("To: a@b.c\rHi\r"))
                for spellings in twins:
                    for spelling in spellings[1:]:
                        self.node.write("ra/" + spelling, b"")
                self.node.write("gate/1.MSG", msg_header(frm="uucp")
                                + b"to: x@y\rHi\r")
                self.node.write("gate/talvorn.tmp", b"half")
                self.node.config(extra="log yes\n")
                before = self.node.files()
                out, rc = self.node.run()
                ra = self.node.ra + "/"
                pairs = "; ".join(
                    " and ".join(ra + spelling for spelling in spellings)
                    for spellings in sorted(twins, key=lambda t: names.index(
                        t[0])))
                self.assertEqual(out, banner() + "Message base file exists "
                                 "in more than one letter case: %s!\n"
                                 % pairs)
                self.assertEqual(rc, 16)
                self.assertEqual(self.node.files(), before)
                if not WINDOWS:
                    self.assertEqual(self.node.stderr, (
                        "talvorn: %s: give the five message base files one "
                        "spelling and keep only the board's copy of each; "
                        "small letters (msginfo.bbs) where a message editor "
                        "on Linux shares the base, since it opens and makes "
                        "those names only\n" % ra))

    def test_bad_lockwait_is_refused_before_the_banner(self):
        for value in ("3601", "-5", "", "later", "65566"):
            with self.subTest(value=value):
                self.node = Node(self)
                self.node.base()
                self.node.config(extra="log yes\nlockwait %s\n" % value)
                before = self.node.files()
                out, rc = self.node.run()
                self.assertEqual(out, "Lockwait value in configuration is "
                                 "invalid!\n")
                self.assertEqual(rc, 12)
                self.assertEqual(self.node.files(), before)


# --- two runs started together ----------------------------------------------

# CI runs a few small trials; TALVORN_RACE=20x50 gives the full figures.
TRIALS, MESSAGES = (int(n) for n in
                    os.environ.get("TALVORN_RACE", "3x10").split("x"))


def race_node(node, count):
    """count messages from the gateway, count waiting on board 5."""
    hdr = txt = b""
    for n in range(1, count + 1):
        text = txt_blocks("To: out%d@example.com\rOutbound %d\r" % (n, n))
        hdr += hdr_record(num=n, start=len(txt) // 256, blocks=len(text) // 256,
                          board=5, msg_attr=0x20, to="uucp", frm="Sysop",
                          subject="Out %d" % n)
        txt += text
        node.write("gate/%d.MSG" % n, msg_header(
            frm="uucp", to="Sysop", subject="In %d" % n)
            + b"to: in%d@example.com\rInbound %d\r" % (n, n))
    idx = b"".join(struct.pack("<hB", n, 5) for n in range(1, count + 1))
    toidx = b"".join(bytes([4]) + b"uucp" + b"\0" * 31
                     for _ in range(count))
    node.base(info=msginfo(1, count, count, {5: count}), idx=idx,
              toidx=toidx, hdr=hdr, txt=txt)
    node.config(extra="log yes\n")


def race_problems(node, count):
    """What is wrong with the node after both runs."""
    problems = []
    hdr = node.read("ra/MSGHDR.BBS")
    records = [parse_hdr_record(hdr[i:i + 187])
               for i in range(0, len(hdr) - len(hdr) % 187, 187)]
    subjects = [r["subject"].decode() for r in records]
    for n in range(1, count + 1):
        if subjects.count("In %d" % n) != 1:
            problems.append("In %d is %d times in the board"
                            % (n, subjects.count("In %d" % n)))
        if subjects.count("Out %d" % n) != 1:
            problems.append("Out %d is %d times in the board"
                            % (n, subjects.count("Out %d" % n)))
    if len(hdr) % 187:
        problems.append("MSGHDR.BBS ends in a part record")
    numbers = [r["msgNum"] for r in records]
    if len(set(numbers)) != len(numbers):
        problems.append("message numbers given twice")
    info = parse_msginfo(node.read("ra/MSGINFO.BBS"))
    if (info["high"], info["total"], info["boards"][4]) != (
            max(numbers), len(records), len(records)):
        problems.append("counters %r against %d records" % (
            (info["high"], info["total"], info["boards"][4]), len(records)))
    for name, size in (("MSGIDX.BBS", 3), ("MSGTOIDX.BBS", 36)):
        if len(node.read("ra/" + name)) != size * len(records):
            problems.append("%s does not match MSGHDR.BBS" % name)
    if any(r["msgAttr"] & 0x20 for r in records):
        problems.append("messages still waiting")
    gate = sorted(node.listdir(node.gate))
    sent = []
    for name in gate:
        data = node.read(os.path.join("gate", name))
        sent.append(data[72:144].split(b"\0", 1)[0].decode())
    for n in range(1, count + 1):
        if sent.count("Out %d" % n) != 1:
            problems.append("Out %d is %d times in the gateway folder"
                            % (n, sent.count("Out %d" % n)))
    if len(gate) != count:
        problems.append("gateway folder holds %r" % gate)
    return problems


class RaceTest(unittest.TestCase):

    maxDiff = None

    def test_two_runs_started_together_take_turns(self):
        damaged = []
        for trial in range(TRIALS):
            node = Node(self)
            race_node(node, MESSAGES)
            runs = [start(node), start(node)]
            results = sorted(finish(run)[1] for run in runs)
            problems = race_problems(node, MESSAGES)
            if results != [0, 102]:
                problems.append("exit codes %r" % results)
            if problems:
                damaged.append("trial %d: %s" % (trial, "; ".join(problems)))
        print("\nrace: %d trials of %d + %d messages, %d damaged"
              % (TRIALS, MESSAGES, MESSAGES, len(damaged)), file=sys.stderr)
        self.assertEqual(damaged, [])


if __name__ == "__main__":
    unittest.main()
