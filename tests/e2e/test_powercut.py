"""Power cuts through the real binary: a run of 70 messages each way (across
the end of a batch of 64) recorded with strace, then states a disk could
hold after a cut at a change of that run, on a strict POSIX model, on an
ext4-like ordered one and on one that keeps each unsynced 4 KiB page of a
file or not on its own (see powercut), each run on normally, twice.

With "sync yes" every state must come out of the next run with no message
lost, none doubled (tossed twice or tossed and still in the gateway folder,
exported twice or exported and still waiting), the node undamaged (the base
files whole and in line, MSGINFO.BBS counting the headers, no message number
given twice, no text block claimed twice or past the end of MSGTXT.BBS, no
partial stored message in the gateway folder) and nothing left unmoved; the
second run then has nothing to do. With "sync no" a cut may lose or double
mail: its figures are shown, not judged.

The model itself is checked first, against hand-made traces and a trace of
a small program whose possible states are known.

A state the page model finds is also laid out by hand: a header of the
batch torn at a page boundary.

Small by default (a sample of the cut points, one random state per model
beside the extremes); TALVORN_POWERCUT=full takes every cut point and four
random states per model. TALVORN_POWERCUT_CUTS (a number or "all"),
TALVORN_POWERCUT_STATES and TALVORN_POWERCUT_SEED set each part;
TALVORN_POWERCUT_KEEP names a folder every failing state is copied to
(as they were before the next run).
"""
import collections
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

import exactly_once
import powercut
from exactly_once import (batch_mail, damaged, doubled, lost, shortened,
                          survey, unmoved)
from node import Node, WINDOWS, journal_name, journal_owner
from strace_log import (STRACE, parse, parse_line, record, recording_words,
                        strace_words)

ORIGIN = b" * Origin: Power cut test board (1:234/5)"
CALLS = "%file,%desc,sync"
FULL = os.environ.get("TALVORN_POWERCUT", "small") == "full"
CUTS = os.environ.get("TALVORN_POWERCUT_CUTS", "all" if FULL else "40")
STATES = int(os.environ.get("TALVORN_POWERCUT_STATES", "4" if FULL else "1"))
SEED = int(os.environ.get("TALVORN_POWERCUT_SEED", "1994"))
KEEP = os.environ.get("TALVORN_POWERCUT_KEEP")
MESSAGES = 70
BASE = ("MSGINFO.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS",
        "MSGTXT.BBS")
NORMAL_EXITS = (0, 100, 101, 102)


def figure(text):
    sys.stderr.write("\n[power cut figures] " + text + "\n")
    sys.stderr.flush()


# ------------------------------------------------------------ the model

def hexed(data):
    return "".join("\\x%02x" % b for b in data)


class HandTrace:
    """strace lines written by hand for a run in root, parsed as strace's
    own would be."""

    def __init__(self, root):
        self.root, self.lines, self.paths = root, [], {}

    def full(self, rel):
        return os.path.join(self.root, rel) if rel else self.root

    def fd(self, fd):
        return "%d<%s>" % (fd, hexed(self.paths[fd].encode()))

    def string(self, text):
        return '"%s"' % hexed(text if isinstance(text, bytes)
                              else text.encode())

    def call(self, name, args, result):
        cwd = "AT_FDCWD<%s>" % hexed(self.root.encode())
        self.lines.append("1 %s(%s) = %s" % (name, ", ".join(
            a.replace("CWD", cwd) for a in args), result))

    def open(self, fd, rel, flags, shown=None):
        self.paths[fd] = shown or self.full(rel)
        self.call("openat", ["CWD", self.string(self.full(rel)), flags,
                             "0666"], "%d<%s>" % (fd, hexed(
                                 self.paths[fd].encode())))

    def write(self, fd, data):
        self.call("write", [self.fd(fd), self.string(data), str(len(data))],
                  str(len(data)))

    def pwrite(self, fd, data, offset):
        self.call("pwrite64", [self.fd(fd), self.string(data),
                               str(len(data)), str(offset)], str(len(data)))

    def writev(self, fd, *pieces):
        iov = ", ".join("{iov_base=%s, iov_len=%d}" % (self.string(p), len(p))
                        for p in pieces)
        total = sum(len(p) for p in pieces)
        self.call("writev", [self.fd(fd), "[%s]" % iov, str(len(pieces))],
                  str(total))

    def lseek(self, fd, offset):
        self.call("lseek", [self.fd(fd), str(offset), "SEEK_SET"],
                  str(offset))

    def sync(self, name, fd):
        self.call(name, [self.fd(fd)], "0")

    def close(self, fd):
        self.call("close", [self.fd(fd)], "0")

    def rename(self, old, new):
        self.call("rename", [self.string(self.full(old)),
                             self.string(self.full(new))], "0")

    def link_fd(self, fd, new):
        self.call("linkat", [self.fd(fd), '""', "CWD",
                             self.string(self.full(new)), "AT_EMPTY_PATH"],
                  "0")

    def failed_unlink(self, rel):
        self.call("unlink", [self.string(self.full(rel))],
                  "-1 ENOENT (No such file or directory)")

    def calls(self):
        return [parse_line(i, line) for i, line in enumerate(self.lines)]


def reachable(recording, cut, draws=400, seed=7):
    """The distinct disks (frozensets of (path, bytes)) the models give for
    a cut, by model: {"strict": set, "ext4": set, "pages": set}; "everything
    kept" counts for each, the extremes for their own models."""
    rng = random.Random(seed)
    found = {"strict": set(), "ext4": set(), "pages": set()}
    for model in found:
        found[model].add(frozenset(recording.everything(cut)
                                   .files()[0].items()))
    for model in ("strict", "ext4"):
        found[model].add(frozenset(recording.nothing(cut, model)
                                   .files()[0].items()))
    found["pages"].add(frozenset(recording.pages(cut, None)
                                 .files()[0].items()))
    for _ in range(draws):
        found["strict"].add(frozenset(recording.strict_random(cut, rng)
                                      .files()[0].items()))
        found["ext4"].add(frozenset(recording.ext4(cut, rng)
                                    .files()[0].items()))
        found["pages"].add(frozenset(recording.pages(cut, rng)
                                     .files()[0].items()))
    return found


def disks(*trees):
    return {frozenset(t.items()) for t in trees}


# A new version of d/old written the safe way: a new file, its data synced,
# renamed over the old one, the folder synced. After each change: the disks
# each model allows.
OLD = {"d/old": b"OLD"}
SAFE = [
    ("create d/tmp",
     disks(OLD, dict(OLD, **{"d/tmp": b""})),
     disks(OLD, dict(OLD, **{"d/tmp": b""}))),
    ("write NEW",
     disks(OLD, dict(OLD, **{"d/tmp": b""}), dict(OLD, **{"d/tmp": b"NEW"}),
           dict(OLD, **{"d/tmp": b"\0\0\0"})),
     disks(OLD, dict(OLD, **{"d/tmp": b""}),
           dict(OLD, **{"d/tmp": b"NEW"}))),
    ("fdatasync: the data and size durable, the name not",
     disks(OLD, dict(OLD, **{"d/tmp": b"NEW"})),
     # ext4 commits the new file's name with its size
     disks(dict(OLD, **{"d/tmp": b"NEW"}))),
    ("rename over d/old",
     disks(OLD, dict(OLD, **{"d/tmp": b"NEW"}), {"d/old": b"NEW"}),
     disks(dict(OLD, **{"d/tmp": b"NEW"}), {"d/old": b"NEW"})),
    ("fsync of d", disks({"d/old": b"NEW"}), disks({"d/old": b"NEW"})),
]


def lay_out_safe(root):
    os.mkdir(os.path.join(root, "d"))
    with open(os.path.join(root, "d", "old"), "wb") as f:
        f.write(b"OLD")


SAFE_PROGRAM = """
import os, sys
d = os.path.join(sys.argv[1], "d")
fd = os.open(os.path.join(d, "tmp"), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
os.write(fd, b"NEW")
os.fdatasync(fd)
os.close(fd)
os.rename(os.path.join(d, "tmp"), os.path.join(d, "old"))
fd = os.open(d, os.O_RDONLY)
os.fsync(fd)
os.close(fd)
"""


class ModelTest(unittest.TestCase):
    """The disks the models give after each change of small runs whose
    answers are known."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="talvorn-powercut-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def check_safe(self, recording):
        self.assertEqual(len(recording.changes), len(SAFE),
                         recording.changes)
        for cut, (what, strict, ext4) in enumerate(SAFE):
            with self.subTest(change=what):
                found = reachable(recording, cut)
                self.assertEqual(found["strict"], strict)
                self.assertEqual(found["ext4"], ext4)
                # Files of one page each: the pages are the strict model.
                self.assertEqual(found["pages"], strict)

    def test_safe_replace_by_hand(self):
        lay_out_safe(self.root)
        before = powercut.snapshot(self.root)
        t = HandTrace(self.root)
        t.open(3, "d/tmp", "O_WRONLY|O_CREAT|O_EXCL")
        t.write(3, b"NEW")
        t.sync("fdatasync", 3)
        t.close(3)
        t.failed_unlink("d/none")  # a call that failed changes nothing
        t.rename("d/tmp", "d/old")
        t.open(4, "d", "O_RDONLY|O_DIRECTORY")
        t.sync("fsync", 4)
        t.close(4)
        self.check_safe(powercut.Recording(self.root, before, t.calls()))

    @unittest.skipIf(WINDOWS or not STRACE, "strace of a POSIX program")
    def test_safe_replace_by_a_program(self):
        """The same steps made by a real program, recorded by strace: the
        same disks, and with every change kept the disk it left."""
        lay_out_safe(self.root)
        before = powercut.snapshot(self.root)
        log = self.root + ".tr"
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        subprocess.run(recording_words(log, data=True, calls=CALLS)
                       + [sys.executable, "-S", "-c", SAFE_PROGRAM,
                          self.root], check=True)
        recording = powercut.Recording(self.root, before, parse(log))
        self.check_safe(recording)
        self.assertEqual(recording.everything(len(SAFE) - 1).files(),
                         powercut.snapshot(self.root))

    def test_unsynced_overwrite(self):
        """A file cut to nothing and written again, never synced: strict
        keeps the cut, the write and the size apart; ext4 keeps the file's
        changes in order and its size with them."""
        with open(os.path.join(self.root, "f"), "wb") as f:
            f.write(b"ABCDEF")
        before = powercut.snapshot(self.root)
        t = HandTrace(self.root)
        t.open(3, "f", "O_WRONLY|O_TRUNC")
        t.write(3, b"xy")
        recording = powercut.Recording(self.root, before, t.calls())
        found = reachable(recording, 1)
        contents = [b"xy\0\0\0\0", b"", b"xy", b"\0" * 6, b"\0\0",
                    b"xyCDEF", b"ABCDEF", b"AB"]
        self.assertEqual(found["strict"],
                         disks(*({"f": c} for c in contents)))
        self.assertEqual(found["ext4"],
                         disks({"f": b"ABCDEF"}, {"f": b""}, {"f": b"xy"}))

    def test_pages_kept_each_on_their_own(self):
        """One write over two pages of a file, and one appended over two
        pages of another, unsynced: the page model keeps any of the pages
        (an appended page not kept reads as zeros below a size kept); the
        strict model keeps each write whole or not at all."""
        page = powercut.PAGE
        with open(os.path.join(self.root, "f"), "wb") as f:
            f.write(b"A" * 2 * page)
        open(os.path.join(self.root, "g"), "wb").close()
        before = powercut.snapshot(self.root)
        t = HandTrace(self.root)
        t.open(3, "f", "O_WRONLY")
        t.pwrite(3, b"B" * page, page // 2)
        t.open(4, "g", "O_WRONLY|O_APPEND")
        t.write(4, b"x" * (page + 8))
        recording = powercut.Recording(self.root, before, t.calls())
        found = reachable(recording, 1, draws=600)
        half = b"A" * (page // 2)
        fs = [b"A" * 2 * page, half + b"B" * page + half,
              half + b"B" * (page // 2) + b"A" * page,
              b"A" * page + b"B" * (page // 2) + half]
        gs = [b"", b"x" * (page + 8), b"x" * page + b"\0" * 8,
              b"\0" * page + b"x" * 8, b"\0" * (page + 8)]
        self.assertEqual(found["pages"], disks(*(
            {"f": f, "g": g} for f in fs for g in gs)))
        self.assertEqual(found["strict"], disks(*(
            {"f": f, "g": g} for f in fs[:2] for g in (
                b"", b"x" * (page + 8), b"\0" * (page + 8)))))

    def test_writes_synced_by_the_open_flags(self):
        """A file opened with O_DSYNC: each write is durable as it
        returns."""
        with open(os.path.join(self.root, "f"), "wb") as f:
            f.write(b"abc")
        before = powercut.snapshot(self.root)
        t = HandTrace(self.root)
        t.open(3, "f", "O_WRONLY|O_DSYNC")
        t.write(3, b"XYZW")
        recording = powercut.Recording(self.root, before, t.calls())
        found = reachable(recording, len(recording.changes) - 1)
        for model in ("strict", "ext4", "pages"):
            self.assertEqual(found[model], disks({"f": b"XYZW"}), model)

    def test_one_sync_of_the_file_system(self):
        """A syncfs: every file's data and size and every folder's names
        made before it are durable at once, on every model (the node is on
        one file system); a change after it is not."""
        for folder in ("d", "e"):
            os.mkdir(os.path.join(self.root, folder))
        with open(os.path.join(self.root, "d", "a"), "wb") as f:
            f.write(b"A")
        before = powercut.snapshot(self.root)
        t = HandTrace(self.root)
        t.open(3, "d/tmp", "O_WRONLY|O_CREAT|O_EXCL")
        t.write(3, b"NEW")
        t.close(3)
        t.rename("d/tmp", "e/new")
        t.open(4, "d/a", "O_WRONLY")
        t.pwrite(4, b"B" * (powercut.PAGE + 8), 0)
        t.sync("syncfs", 4)
        t.pwrite(4, b"C", 0)
        recording = powercut.Recording(self.root, before, t.calls())
        synced = {"d/a": b"B" * (powercut.PAGE + 8), "e/new": b"NEW"}
        later = dict(synced, **{"d/a": b"C" + b"B" * (powercut.PAGE + 7)})
        for cut, expected in ((4, disks(synced)),
                              (5, disks(synced, later))):
            found = reachable(recording, cut)
            for model in ("strict", "ext4", "pages"):
                self.assertEqual(found[model], expected, (cut, model))

    def test_data_before_a_later_name(self):
        """Data written in place, then a new file made: on ext4 the new
        name is never on the disk without the data written before it."""
        with open(os.path.join(self.root, "f"), "wb") as f:
            f.write(b"1")
        before = powercut.snapshot(self.root)
        t = HandTrace(self.root)
        t.open(3, "f", "O_WRONLY")
        t.write(3, b"2")
        t.open(4, "g", "O_WRONLY|O_CREAT")
        recording = powercut.Recording(self.root, before, t.calls())
        found = reachable(recording, 1)
        self.assertEqual(found["strict"], disks(
            {"f": b"1"}, {"f": b"2"}, {"f": b"1", "g": b""},
            {"f": b"2", "g": b""}))
        self.assertEqual(found["ext4"], disks(
            {"f": b"1"}, {"f": b"2"}, {"f": b"2", "g": b""}))

    def test_file_without_a_name_and_positions(self):
        """An O_TMPFILE file linked to its name, written with write, writev
        and pwrite64 after a seek; a file opened for appending. Every change
        kept gives the bytes the calls wrote; the link unsynced may be lost
        on both models, the synced data of the linked file never; the
        appended bytes may be lost, and on the strict model read as zeros."""
        with open(os.path.join(self.root, "log"), "wb") as f:
            f.write(b"0123")
        before = powercut.snapshot(self.root)
        t = HandTrace(self.root)
        t.open(3, "", "O_WRONLY|O_CLOEXEC|O_TMPFILE",
               shown=os.path.join(self.root, "#1234"))
        t.write(3, b"head")
        t.writev(3, b"-one", b"-two")
        t.lseek(3, 2)
        t.write(3, b"AD")
        t.pwrite(3, b"!", 20)
        t.sync("fdatasync", 3)
        t.link_fd(3, "5.msg")
        t.open(4, "log", "O_WRONLY|O_APPEND")
        t.lseek(4, 0)
        t.write(4, b"45")
        recording = powercut.Recording(self.root, before, t.calls())
        last = len(recording.changes) - 1
        whole = b"heAD-one-two" + b"\0" * 8 + b"!"
        self.assertEqual(recording.everything(last).files()[0],
                         {"5.msg": whole, "log": b"012345"})
        found = reachable(recording, last)
        named = [{}, {"5.msg": whole}]
        logs = {"strict": [b"0123", b"012345", b"0123\0\0"],
                "ext4": [b"0123", b"012345"]}
        for model, contents in logs.items():
            self.assertEqual(found[model], disks(*(
                dict(n, log=c) for n in named for c in contents)), model)


# ------------------------------------------------------------ the program

def examples(failing):
    """The report of the first failing state of each model and each kind
    of failure (failing: (model, kinds, report) in order)."""
    shown, seen = [], set()
    for model, kinds, report in failing:
        new = {(model, kind) for kind in kinds} - seen
        if new:
            seen |= new
            shown.append(report)
    return shown


def keep_record(node, keep):
    """The record of work in flight of a node copied to keep, renamed and
    its first line rewritten for the copy's gateway folder, so that a run
    of the copy finds it as the node's run would have."""
    old = os.path.join(keep, "ra", journal_name(node.gate))
    if not os.path.exists(old):
        return
    with open(old, "rb") as f:
        data = f.read()
    os.remove(old)
    gate = os.path.join(keep, "gate")
    with open(os.path.join(keep, "ra", journal_name(gate)), "wb") as f:
        f.write(journal_owner(gate) + data.split(b"\n", 1)[-1]
                if data.startswith(journal_owner(node.gate)) else data)


Verdict = collections.namedtuple("Verdict", "lost doubled damaged stuck")


def verdict(node, mail, out, rc, second=False):
    """What a state is after a normal run that printed out and ended with
    rc; the second run has nothing to move."""
    s = survey(node, mail)
    stuck = unmoved(s, mail)
    if rc not in ((0,) if second else NORMAL_EXITS):
        last = out.strip().splitlines()[-1:] or [""]
        stuck = ["exit code %d (%s)" % (rc, last[0])] + stuck
    return Verdict(lost(s, mail), doubled(s, mail), damaged(s), stuck)


@unittest.skipIf(WINDOWS, "POSIX host only: the run is recorded with strace")
@unittest.skipUnless(STRACE, "strace is not installed")
class PowerCutTest(unittest.TestCase):

    maxDiff = None

    def recorded(self, mail, extra):
        """A run of the node recorded: the Recording, with its replay
        checked against the disk the run left."""
        node = Node(self)
        mail.lay_out(node, extra)
        before = powercut.snapshot(node.root)
        out, rc, calls = record(node, data=True, calls=CALLS)
        self.assertEqual(rc, 102, out)
        recording = powercut.Recording(node.root, before, calls)
        self.assertEqual(
            recording.everything(len(recording.changes) - 1).files(),
            powercut.snapshot(node.root),
            "every change kept is what the run left")
        # Each state is judged where the run was made: the power comes back
        # on the same machine, the node's folders under the same names.
        self.where = node.root
        return recording

    def sweep(self, sync, cuts_wanted, states):
        mail = batch_mail(MESSAGES, ORIGIN)
        extra = "sync %s\n" % sync
        recording = self.recorded(mail, extra)
        rng = random.Random(SEED)
        every = powercut.cut_points(recording)
        cuts = every if cuts_wanted == "all" else powercut.sample_cuts(
            recording, int(cuts_wanted), rng)
        figures = collections.Counter()
        failing = []
        seen = set()
        for cut in cuts:
            for state in recording.states(cut, states, rng):
                files, folders = state.files()
                key = (frozenset(files.items()), frozenset(folders))
                model = state.label.split(",")[0]
                if key in seen:
                    figures["states alike skipped"] += 1
                    continue
                seen.add(key)
                figures["states"] += 1
                problems = self.judge(mail, extra, files, folders, figures,
                                      "state-%d" % (len(failing) + 1))
                for what in problems:
                    figures["%s: %s" % (model, what)] += 1
                if problems:
                    figures["failing states"] += 1
                    report = "%s\n    %s" % (state.describe(), "\n    ".join(
                        problems.values()))
                    failing.append((model, set(problems), report))
                    if KEEP:
                        with open(os.path.join(KEEP, "state-%d.txt"
                                               % len(failing)), "w") as f:
                            f.write(report + "\n")
        figure("sync %s, %d messages each way, %d of %d cut points, %d "
               "random states per model (seed %d): %s" % (
                   sync, MESSAGES, len(cuts), len(every), states, SEED,
                   "; ".join("%s %d" % item
                             for item in sorted(figures.items()))))
        return failing

    def judge(self, mail, extra, files, folders, figures, name):
        """Runs the program twice on a state; returns {kind: text} of what
        is wrong (kind: lost, doubled, damaged, stuck). With KEEP, a failing
        state is kept there under name."""
        shutil.rmtree(self.where, True)
        os.mkdir(self.where)
        node = Node(root=self.where)
        try:
            powercut.materialize(files, folders, node.root)
            mail.configure(node, extra)
            at_cut = survey(node, mail)
            figures["partial stored messages right after the cut"] += len(
                at_cut.partial)
            if KEEP:
                keep = os.path.join(KEEP, name)
                shutil.rmtree(keep, True)
                shutil.copytree(node.root, keep)
                config = os.path.join(keep, "TALVORN.CFG")
                with open(config, encoding="latin-1") as f:
                    text = f.read().replace(node.root, keep)
                with open(config, "w", encoding="latin-1") as f:
                    f.write(text)
                keep_record(node, keep)
            problems = {}
            for run in ("first", "second"):
                out, rc = node.run()
                found = verdict(node, mail, out, rc, second=run == "second")
                for kind, items in found._asdict().items():
                    if items and kind not in problems:
                        problems[kind] = "%s after the %s run: %s" % (
                            kind, run, shortened(items))
            if KEEP and not problems:
                shutil.rmtree(keep, True)
            return problems
        finally:
            shutil.rmtree(node.root, True)

    def test_sync_yes_neither_loses_nor_doubles_nor_damages(self):
        failing = self.sweep("yes", CUTS, STATES)
        self.assertEqual(examples(failing), [],
                         "%d states failed" % len(failing))

    def test_sync_no_figures(self):
        """Informative: with "sync no" a power cut may lose or double mail,
        as the README says."""
        self.sweep("no", CUTS if FULL else "8", STATES)


@unittest.skipIf(WINDOWS, "POSIX host only: the run is killed by strace")
@unittest.skipUnless(STRACE, "strace is not installed")
class TornHeaderTest(unittest.TestCase):
    """A state the page model finds, laid out by hand: a run with "sync
    yes" tossing 8 letters beside 81 records waiting, killed before the
    base files of its batch were synced; then a power cut keeps of
    MSGHDR.BBS its first 16 KiB (the rest zeros, the size kept), and of
    the other four base files nothing the run wrote. A header of the batch
    straddles the page boundary: half its bytes, half zeros. The next run
    must neither lose nor double a letter, nor keep the torn header as a
    message."""

    def test_torn_header_rolls_the_batch_back(self):
        waiting = batch_mail(81, ORIGIN)
        letters = batch_mail(8, ORIGIN)
        mail = exactly_once.Mail(letters.inbound, waiting.records,
                                 waiting.exported, waiting.bounced, {},
                                 waiting.info, ORIGIN)
        node = Node(self)
        mail.lay_out(node, "sync yes\n")
        before = {name: node.read("ra/" + name) for name in BASE}
        _, rc = node.run(wrap=strace_words(
            "-o", os.devnull, "-e", "trace=fdatasync",
            "-e", "inject=fdatasync:signal=KILL:when=2"))
        self.assertIn(rc, (-9, 137), node.stderr)
        hdr = node.read("ra/MSGHDR.BBS")
        page = 4 * powercut.PAGE
        first = len(before["MSGHDR.BBS"]) // 187
        self.assertEqual(len(hdr), (first + 8) * 187, "all 8 headers added")
        torn = (page - len(before["MSGHDR.BBS"])) // 187
        self.assertTrue(0 < torn < 7 and page % 187, "a header straddles")
        node.write("ra/MSGHDR.BBS", hdr[:page] + bytes(len(hdr) - page))
        for name, data in before.items():
            if name != "MSGHDR.BBS":
                node.write("ra/" + name, data)

        for run in ("first", "second"):
            out, rc = node.run()
            found = verdict(node, mail, out, rc, second=run == "second")
            self.assertEqual(found, Verdict([], [], [], []),
                             "after the %s run:\n%s" % (run, out))
        self.assertEqual(sorted(n for n in os.listdir(node.gate)
                                if not exactly_once.is_msg_name(n)), [])
        tossed = survey(node, mail).tossed
        self.assertEqual(sorted(tossed), sorted(m.name for m in
                                                letters.inbound))


if __name__ == "__main__":
    unittest.main()
