"""Crash safety through the real binary: a run killed at any file system call,
real write, read, seek and open faults on the files of the message base and
the gateway folder, a torn message base put right, a failed delete.

A killed run, run again normally, has moved every message exactly once:
none lost, none doubled (tossed twice, or exported twice), the three
parallel index files in line and the gateway never handed a stored message
that is not complete. A run ended by a fault loses nothing either.

Faults are injected with strace: signal=KILL at the K-th call of a name, and
error=ENOSPC/EIO/EACCES at the call touching one file (-P path), whose number
is found from a trace of a normal run of the same node.

The kill sweep runs small by default: the node of three messages each way
killed at every call, with "sync yes" and "sync no", and a node of 66
messages each way (across the end of a batch of 64) killed at a sample of
its calls. TALVORN_KILL=full kills that node at every call too;
TALVORN_KILL_SEED picks another sample."""
import collections
import itertools
import os
import random
import re
import shutil
import struct
import sys
import unittest

import exactly_once
from exactly_once import (Inbound, Mail, Record, base_files as mail_base_files,
                          batch_mail, doubled, inbound_file, long_text,
                          padded, read_base, shortened, tossed_hdr)
from node import Node, NodeTest, banner, journal_name, msg_header, totals
from strace_log import STRACE, call_path, parse, recording_words, strace_words

ORIGIN = b" * Origin: Crash test board (1:234/5)"
EXTRA = "log yes\norigin" + ORIGIN.decode() + "\n"
REPAIRED = "Warning: message base was repaired!\n"
FULL = os.environ.get("TALVORN_KILL", "small") == "full"
SEED = int(os.environ.get("TALVORN_KILL_SEED", "22"))
SAMPLE = 24  # kill points of the batch node in a small sweep, per mode

INBOUND = [
    Inbound("1.msg", "uucp", "Inbound short",
            b"to: alice.smith@example.com\rHello Alice.\r", "alice smith"),
    Inbound("2.MSG", "UUCP", "Inbound long",
            long_text(b"Path: gate!host\rTo: bob@example.com\r", 20), "bob"),
    Inbound("4.msg", "uucpgate", "Inbound block",
            padded(b"Hi\r  TO: carol.jones@example.net\r", 255),
            "carol jones"),
]
# A stored message the toss must leave alone, byte for byte.
FOREIGN = ("3.msg", msg_header(frm="Sysop", to="uucp", subject="Gone before",
                               date="Sat 23 Nov 91 09:15", attribute=0x038A)
           + b"To: x@y.z\r--- TALVORN 1.4\r")

# The board before the run; the export takes EXPORTED, of which BOUNCED has
# no "to:" line.
RECORDS = [
    Record(101, 5, 0x00, "Sysop", "Anne Other", "Board note",
           b"Just a board message.\r"),
    Record(102, 5, 0x20, "uucp", "John Doe", "Out one",
           b"Hi there\rTo: dave@example.org\rBye\r"),
    Record(103, 7, 0x20, "uucp", "Other Board", "Not our board",
           b"To: x@y.z\rNot ours\r"),
    Record(104, 5, 0x28, "UUCP", "Jane Roe", "Out two",
           long_text(b"\x01PID: Editor 1\rDear Erin,\r"
                     b"to:   erin@example.net\r", 18)),
    Record(105, 5, 0x20, "uucp", "Max Bounce", "Out three",
           b"No address in here.\r"),
]
EXPORTED = (1, 3, 4)
BOUNCED = 4
INFO = dict(low=101, high=105, total=5, boards={5: 4, 7: 1})
MAIL = Mail(INBOUND, RECORDS, EXPORTED, {BOUNCED}, dict([FOREIGN]), INFO,
            ORIGIN)


def base_files(records=RECORDS, info=INFO):
    """The five files of the base: (info, idx, toidx, hdr, txt) bytes."""
    return mail_base_files(records, info)


def exported_hdr(index):
    return MAIL.exported_hdr(index)


def exported_pattern(index, records=RECORDS):
    """A regular expression for the whole stored message the export makes of
    record index (the MSGID serial depends on the clock)."""
    return exactly_once.exported_pattern(records[index], ORIGIN)


def lay_out(node, extra=""):
    """The node of the crash tests: inbound mail and a foreign stored message
    in the gateway folder, a board with messages waiting to go out; the log
    on, one origin line."""
    MAIL.lay_out(node, "log yes\n" + extra)


def survey(node, mail=MAIL):
    return exactly_once.survey(node, mail)


def lost(s, mail=MAIL):
    return exactly_once.lost(s, mail)


def killed(rc):
    return rc in (-9, 128 + 9)


def trace(node, *args):
    """The file system calls of a normal run of node, in order, as
    (name, path) pairs: path is the file the call names or works on (an
    fd's file), None when there is none."""
    out = os.path.join(node.root, "..", os.path.basename(node.root) + ".tr")
    try:
        node.run(*args, wrap=recording_words(out))
        return [(c.name, call_path(c)) for c in parse(out)]
    finally:
        if os.path.exists(out):
            os.remove(out)


def figure(text):
    sys.stderr.write("\n[crash figures] " + text + "\n")
    sys.stderr.flush()


# Calls that change a file or make it durable: a kill before any other call
# leaves what a kill before the next of these leaves.
CHANGES = {"openat", "open", "creat", "write", "pwrite64", "writev",
           "pwritev", "pwritev2", "ftruncate", "truncate", "rename",
           "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat",
           "mkdir", "mkdirat", "fsync", "fdatasync", "sync_file_range"}


def kill_points(calls):
    """Every call of a run as (name, k): the k-th call of that name."""
    seen = collections.Counter()
    points = []
    for name, _ in calls:
        seen[name] += 1
        if name != "execve":
            points.append((name, seen[name]))
    return points


@unittest.skipUnless(STRACE, "strace is not installed")
class KillEverywhereTest(unittest.TestCase):
    """Runs killed before one of their file system calls, each run again
    normally: a toss of three messages and an export of three records (one
    of which bounces) killed at every call, and one of 66 each way killed at
    a sample of its calls (at every one with TALVORN_KILL=full), each with
    "sync yes" and "sync no"."""

    maxDiff = None

    def sweep(self, mail, extra, points, label):
        problems = []
        figures = collections.Counter()
        for name, k in points:
            where = "%s, %s #%d" % (label, name, k)
            node = Node()
            mail.lay_out(node, extra)
            _, rc = node.run(wrap=strace_words(
                "-o", os.devnull, "-e", "trace=" + name,
                "-e", "inject=%s:signal=KILL:when=%d" % (name, k)))
            figures["kill points tried"] += 1
            if not killed(rc):
                problems.append("%s: not killed (exit %d)" % (where, rc))
                shutil.rmtree(node.root, True)
                continue
            after_kill = survey(node, mail)
            figures["partial files"] += len(after_kill.partial)
            figures["messages lost"] += len(lost(after_kill, mail))
            figures["torn by the kill, repaired by the next run"] += bool(
                after_kill.torn)
            figures["temporary files left by the kill"] += len(
                after_kill.temporary)
            for what, items in (("partial stored messages",
                                 after_kill.partial),
                                ("lost", lost(after_kill, mail)),
                                ("wrong records", after_kill.bad)):
                if items:
                    problems.append("%s, after the kill: %s %s"
                                    % (where, what, shortened(items)))

            out, rc = node.run()
            again = survey(node, mail)
            twice = doubled(again, mail)
            figures["partial files"] += len(again.partial)
            figures["messages lost"] += len(lost(again, mail))
            figures["torn bases"] += bool(again.torn)
            figures["tossed twice"] += sum(1 for m in mail.inbound
                                           if m.name in twice)
            figures["exported twice"] += sum(
                1 for i in mail.exported if "record %d" % i in twice)
            figures["kill points that doubled"] += bool(twice)
            figures["temporary files left after the next run"] += len(
                again.temporary)
            checks = [
                ("exit code", rc if rc not in (0, 100, 101, 102) else None),
                ("partial stored messages", again.partial),
                ("lost", lost(again, mail)),
                ("doubled", twice),
                ("torn base", again.torn),
                ("wrong records", again.bad),
                ("still waiting", sorted(again.waiting)),
                ("inbound left", sorted(again.inbound_left)),
            ]
            for what, value in checks:
                if value:
                    problems.append("%s, after the next run: %s %s" % (
                        where, what, shortened(value)
                        if isinstance(value, list) else value))
            shutil.rmtree(node.root, True)
        figure(label + ": " + "; ".join(
            "%s: %d" % item for item in sorted(figures.items())))
        self.assertEqual(figures["kill points tried"], len(points))
        return problems

    def test_killed_at_every_call_and_run_again(self):
        problems = []
        for sync in ("yes", "no"):
            with self.subTest(sync=sync):
                extra = "log yes\nsync %s\n" % sync
                probe = Node(self)
                MAIL.lay_out(probe, extra)
                points = kill_points(trace(probe))
                counts = collections.Counter(name for name, _ in points)
                figure("sync %s calls: " % sync + ", ".join(
                    "%s %d" % item for item in sorted(counts.items())))
                problems += self.sweep(MAIL, extra, points,
                                       "3 each way, sync " + sync)
        self.assertEqual(problems[:20], [], "%d problems" % len(problems))

    def test_killed_across_a_batch_and_run_again(self):
        mail = batch_mail(66, ORIGIN)
        problems = []
        for sync in ("yes", "no"):
            with self.subTest(sync=sync):
                extra = "sync %s\n" % sync
                probe = Node(self)
                mail.lay_out(probe, extra)
                points = kill_points(trace(probe))
                if not FULL:
                    changes = [p for p in points if p[0] in CHANGES]
                    points = sorted(random.Random(SEED).sample(
                        changes, min(SAMPLE, len(changes))),
                        key=points.index)
                problems += self.sweep(mail, extra, points,
                                       "66 each way, sync %s, %s" % (
                                           sync, "every call" if FULL else
                                           "%d calls (seed %d)" % (
                                               len(points), SEED)))
        self.assertEqual(problems[:20], [], "%d problems" % len(problems))


def nth_call(calls, name, path, k=1, after=0):
    """The count strace's -P path filter gives the k-th call name on path
    made at or after position after of calls."""
    count = 0
    for i, call in enumerate(calls):
        if call == (name, path):
            count += 1
            if i >= after:
                k -= 1
                if k == 0:
                    return count
    raise AssertionError("no call %s #%d on %s" % (name, k, path))


def update_mode_start(calls, node):
    """Where the base is opened again for the outbound phase: the third
    open of MSGINFO.BBS (the first takes the lock)."""
    info = node.ra + "/MSGINFO.BBS"
    opens = [i for i, c in enumerate(calls) if c == ("openat", info)]
    return opens[2]


# Faults: exit code, message, the call that fails (name, file, its number
# among the calls on that file from the start of the run or from the reopen
# of the base for the export), the error, the phase the console shows ("open":
# the banner only, "toss", "export"), and what the run leaves: inbound files
# still there, records still waiting, records already exported, and the
# temporary files of stored messages left in the gateway folder.
Fault = collections.namedtuple(
    "Fault", "code message call file k after error shown left waiting "
    "exported temps", defaults=((),))
ALL_IN = ("1.msg", "2.MSG", "4.msg")
ALL_OUT = (1, 3, 4)
FAULTS = [
    Fault(16, "File: {ra}/msghdr.bbs could not be opened!\n", "openat",
          "ra/MSGHDR.BBS", 1, "start", "EACCES", "open", ALL_IN, ALL_OUT, ()),
    Fault(16, "File: {ra}/msghdr.bbs could not be opened!\n", "openat",
          "ra/MSGHDR.BBS", 1, "reopen", "ENOENT", "toss", (), ALL_OUT, ()),
    Fault(18, "I was unable to write file: MSGTXT.BBS!\n", "write",
          "ra/MSGTXT.BBS", 1, "start", "ENOSPC", "toss", ALL_IN, ALL_OUT, ()),
    Fault(18, "I was unable to write file: MSGHDR.BBS!\n", "write",
          "ra/MSGHDR.BBS", 1, "start", "ENOSPC", "toss", ALL_IN, ALL_OUT, ()),
    Fault(18, "I was unable to write file: MSGTOIDX.BBS!\n", "write",
          "ra/MSGTOIDX.BBS", 1, "start", "ENOSPC", "toss", ALL_IN, ALL_OUT,
          ()),
    Fault(18, "I was unable to write file: MSGIDX.BBS!\n", "write",
          "ra/MSGIDX.BBS", 1, "start", "ENOSPC", "toss", ALL_IN, ALL_OUT, ()),
    Fault(18, "I was unable to write file: MSGINFO.BBS!\n", "pwrite64",
          "ra/MSGINFO.BBS", 1, "start", "ENOSPC", "toss", ALL_IN, ALL_OUT,
          ()),
    # The second message of the toss: the first stays tossed.
    Fault(18, "I was unable to write file: MSGTXT.BBS!\n", "write",
          "ra/MSGTXT.BBS", 2, "start", "EIO", "toss", ("2.MSG", "4.msg"),
          ALL_OUT, ()),
    # MSGINFO.BBS is read with one pread64 of its 406 bytes.
    Fault(19, "I was unable to read file: MSGINFO.BBS!\n", "pread64",
          "ra/MSGINFO.BBS", 1, "start", "EIO", "open", ALL_IN, ALL_OUT, ()),
    Fault(19, "I was unable to read file: MSGINFO.BBS!\n", "pread64",
          "ra/MSGINFO.BBS", 1, "reopen", "EIO", "toss", (), ALL_OUT, ()),
    # A stored message is written whole, with one write, as talvorn.tNN
    # (NN its place in the batch); the failed file is removed.
    Fault(25, "I was unable to write message file!\n", "write",
          "gate/talvorn.t00", 1, "reopen", "ENOSPC", "export", (), ALL_OUT,
          ()),
    # The second message: the batch of the first is completed on the way
    # out, so the first is exported and marked sent.
    Fault(25, "I was unable to write message file!\n", "write",
          "gate/talvorn.t01", 1, "reopen", "ENOSPC", "export", (), (3, 4),
          (1,)),
    # The bounced message, the third export.
    Fault(25, "I was unable to write message file!\n", "write",
          "gate/talvorn.t02", 1, "reopen", "EIO", "export", (), (4,), (1, 3)),
    # At the end of the batch the messages get their numbers by renames
    # that never replace a file. The first fails: none has a number, the
    # next run removes the temporary files and exports all three.
    Fault(24, "I was unable to create message file!\n", "renameat2",
          "gate/talvorn.t00", 1, "reopen", "ENOSPC", "export", (), ALL_OUT,
          (), ("talvorn.t00", "talvorn.t01", "talvorn.t02")),
    # The second fails: the first has its number, its record still waits;
    # the next run marks it sent from the record of work in flight (its
    # numbered message holds it) and exports the other two.
    Fault(24, "I was unable to create message file!\n", "renameat2",
          "gate/talvorn.t01", 1, "reopen", "EACCES", "export", (), ALL_OUT,
          (1,), ("talvorn.t01", "talvorn.t02")),
    Fault(27, "Copy of message incompleate!\n", "pread64", "ra/MSGTXT.BBS",
          1, "reopen", "EIO", "export", (), ALL_OUT, ()),
    Fault(28, "Unable to reseek to msgheader!\n", "pread64", "ra/MSGHDR.BBS",
          1, "reopen", "EIO", "export", (), ALL_OUT, ()),
    # The records are marked sent once the whole batch has its numbers.
    # The bounce's recipient index fails: all three are out, the bounce
    # still waits; the next run marks it from the record of work in
    # flight, sends nothing twice.
    Fault(28, "Unable to reseek to msgtoidx!\n", "pwrite64",
          "ra/MSGTOIDX.BBS", 1, "reopen", "EIO", "export", (), (4,),
          (1, 3, 4)),
    # The first mark fails: every record of the batch still waits, each
    # already out; the next run marks them all.
    Fault(29, "Can't update header file record message 1!\n", "pwrite64",
          "ra/MSGHDR.BBS", 1, "reopen", "EIO", "export", (), ALL_OUT,
          (1, 3, 4)),
    Fault(29, "Can't update header file record message 4!\n", "pwrite64",
          "ra/MSGHDR.BBS", 3, "reopen", "EIO", "export", (), (4,), (1, 3, 4)),
]


def heading(node, shown):
    """The console up to the phase shown: "open", "toss" or "export"."""
    text = banner()
    if shown in ("toss", "export"):
        text += "    Searching UUCP -> %s/\n" % node.gate
    if shown == "export":
        text += "    Searching FidoNet -> %s/\n" % node.ra
    return text


def log_entries(node):
    """The stored messages the log names as exported."""
    try:
        text = node.read("TALVORN.LOG").decode("latin-1")
    except FileNotFoundError:
        return []
    return re.findall(r"Domain  UUCP .*\r\n     Date: .* -> (.*)\r\n", text)


@unittest.skipUnless(STRACE, "strace is not installed")
class FaultTest(NodeTest):
    """Real faults on the call that touches one file: the run ends with the
    message and exit code of that file, loses nothing, hands the gateway no
    partial message, and the next run finishes the work."""

    def check_survives(self, s, what):
        self.assertEqual(s.partial, [], what + ": partial stored messages")
        self.assertEqual(s.bad, [], what + ": wrong records")
        self.assertEqual(lost(s), [], what + ": lost")
        self.assertFalse(s.tmp, what + ": talvorn.tmp left")
        for path in log_entries(self.node):
            name = os.path.basename(path)
            self.assertTrue(os.path.exists(path), what + ": log names " + path)
            self.assertRegex(name, r"^\d+\.msg$", what)

    def test_faults(self):
        for fault in FAULTS:
            with self.subTest(code=fault.code, call=fault.call,
                              file=fault.file, k=fault.k, after=fault.after):
                self.node = Node(self)
                self.run_fault(fault)
        figure("fatal paths provoked with real faults: %d (exit codes %s)" % (
            len(FAULTS), ", ".join(str(c) for c in
                                   sorted({f.code for f in FAULTS}))))

    def run_fault(self, fault):
        probe = Node(self)
        lay_out(probe)
        calls = trace(probe)
        start = 0
        if fault.after == "reopen":
            start = update_mode_start(calls, probe)
        n = nth_call(calls, fault.call, os.path.join(probe.root, fault.file),
                     fault.k, start)

        node = self.node
        lay_out(node)
        before = node.files()
        path = os.path.join(node.root, fault.file)
        out, rc = node.run(wrap=strace_words(
            "-o", os.devnull, "-P", path, "-e", "trace=" + fault.call,
            "-e", "inject=%s:error=%s:when=%d+" % (
                fault.call, fault.error, n)))
        message = fault.message.format(ra=node.ra, gate=node.gate)
        self.assertEqual((out, rc), (heading(node, fault.shown) + message,
                                     fault.code))

        s = survey(node)
        self.check_survives(s, "after the fault")
        self.assertEqual(sorted(s.inbound_left), sorted(fault.left))
        self.assertEqual(sorted(s.waiting), sorted(fault.waiting))
        self.assertEqual(dict(s.exported), {i: 1 for i in fault.exported})
        self.assertEqual(s.temporary, list(fault.temps))
        if fault.shown == "open":
            after = node.files()
            after.pop("TALVORN.LOG", None)
            before.pop("TALVORN.LOG", None)
            self.assertEqual(after, before, "nothing changed")

        torn = bool(s.torn)
        out, rc = node.run()
        repaired = REPAIRED if torn else ""
        # A record both out and still waiting is marked sent by the next
        # run, from the record of work in flight, before its export: only
        # the others go out.
        moved_out = len(set(fault.waiting) - set(fault.exported))
        moved_in = len(fault.left)
        self.assertEqual(
            (out, rc),
            (heading(node, "toss") + repaired
             + "    Searching FidoNet -> %s/\n" % node.ra
             + totals(moved_out, moved_in),
             (100 if moved_out else 0) + (1 if moved_in else 0)
             + (1 if moved_out and moved_in else 0)))
        s = survey(node)
        self.check_survives(s, "after the next run")
        self.assertEqual(s.torn, [])
        self.assertEqual(s.inbound_left, set())
        self.assertEqual(s.waiting, set())
        self.assertEqual(s.temporary, [])
        self.assertEqual(dict(s.tossed), {m.name: 1 for m in INBOUND})
        self.assertEqual(dict(s.exported), {i: 1 for i in EXPORTED})
        # The log names each stored message made, once.
        made = sorted(n for n in os.listdir(node.gate)
                      if n.lower().endswith(".msg") and n != FOREIGN[0])
        self.assertEqual(sorted(os.path.basename(p)
                                for p in log_entries(node)), made)


@unittest.skipUnless(STRACE, "strace is not installed")
class FailedDeleteTest(NodeTest):
    """A tossed stored message that can't be deleted is reported; the next
    run tosses it again, so the board holds it twice, never not at all."""

    def test_failed_delete_is_reported(self):
        node = self.node
        lay_out(node)
        path = node.gate + "/" + INBOUND[1].name
        out, rc = node.run(wrap=strace_words(
            "-o", os.devnull, "-P", path, "-e", "trace=unlink,unlinkat",
            "-e", "inject=unlink,unlinkat:error=EACCES"))
        self.assertEqual(
            (out, rc),
            (heading(node, "toss") + "Warning: can't delete file: %s!\n" % path
             + "    Searching FidoNet -> %s/\n" % node.ra + totals(3, 3), 102))
        s = survey(node)
        self.assertEqual(s.inbound_left, {INBOUND[1].name})
        self.assertEqual(dict(s.tossed), {m.name: 1 for m in INBOUND})
        self.assertEqual((s.partial, s.bad, s.torn), ([], [], []))

        out, rc = node.run()
        self.assertEqual((out, rc), (heading(node, "export") + totals(0, 1),
                                     101))
        s = survey(node)
        self.assertEqual(s.inbound_left, set())
        self.assertEqual(dict(s.tossed), {INBOUND[0].name: 1,
                                          INBOUND[1].name: 2,
                                          INBOUND[2].name: 1})
        self.assertEqual((s.partial, s.bad, s.torn), ([], [], []))


def damaged_mail(index, offset, value, sent_text=None, inbound=INBOUND):
    """The crash tests' mail with a 16-bit field of header record index
    (offset 8 startBlock, 10 numBlocks) set to value; sent_text, when
    given, is the text the export reads for that record. Without inbound
    mail the toss adds nothing."""
    mail = Mail(inbound, RECORDS, EXPORTED, {BOUNCED}, dict([FOREIGN]), INFO,
                ORIGIN)
    hdr = bytearray(mail.files[3])
    struct.pack_into("<H", hdr, index * 187 + offset, value)
    mail.files = mail.files[:3] + (bytes(hdr),) + mail.files[4:]
    if sent_text is not None:
        mail.patterns[index] = exactly_once.exported_pattern(
            RECORDS[index]._replace(text=sent_text), ORIGIN)
        if b"to:" not in sent_text.lower():
            mail.bounced.add(index)
    return mail


def scan_heading(node):
    """The console of a /scan run up to the export."""
    return (banner() + "    Not scanning for inbound Internet mail\n"
            "    Searching FidoNet -> %s/\n" % node.ra)


class DamagedTextTest(NodeTest):
    """A header record that points past the end of MSGTXT.BBS. Before the
    first add of a run the file is made up with empty blocks to the end of
    the last block a header claims, so new text never lands where a header
    points, and the record goes out with its missing blocks empty. A run
    that adds nothing before the export leaves the record waiting, with a
    warning naming its number, and sends the others; so does a record whose
    blocks another one claims too: its text may be that other's."""

    # Damaged field (record, offset, value), the warnings of the records
    # left waiting, and the records the export sends.
    LEFT = ((1, 8, 200,  # startBlock of record 1 past the end
             ((102, "past the end of MSGTXT.BBS"),), (3, 4)),
            (3, 10, 200,  # numBlocks of record 3 past it, over record 4's
             ((104, "past the end of MSGTXT.BBS"),
              (105, "of another message")), (1,)))

    def test_text_past_the_end_with_nothing_added(self):
        for (index, offset, value, left, done), how in itertools.product(
                self.LEFT, ("/scan", "no inbound mail")):
            with self.subTest(record=index, how=how):
                node = self.node = Node(self)
                scan = how == "/scan"
                mail = damaged_mail(index, offset, value,
                                    inbound=INBOUND if scan else ())
                mail.lay_out(node, "log yes\n")
                args = ["/scan"] if scan else []
                shown = scan_heading(node) if scan else heading(node,
                                                                "export")
                warnings = "".join(
                    "Warning: message %d claims text %s, left waiting!\n"
                    % w for w in left)
                inbound_left = set(ALL_IN) if scan else set()
                base = read_base(node.ra)
                damage = survey(node, mail).torn
                for sent in (len(done), 0):  # and the same on the next run
                    out, rc = node.run(*args)
                    self.assertEqual((out, rc), (shown + warnings
                                                 + totals(sent, 0),
                                                 100 if sent else 0))
                    # Why, on standard error: the blocks claimed.
                    self.assertEqual(len(node.stderr.splitlines()),
                                     len(left), node.stderr)
                    self.assertIn("msgtxt.bbs: message %d (record %d) "
                                  "claims blocks " % (left[0][0], index),
                                  node.stderr)
                    s = survey(node, mail)
                    self.assertEqual((s.partial, s.bad, s.temporary),
                                     ([], [], []))
                    self.assertEqual(s.torn, damage)
                    self.assertEqual(s.inbound_left, inbound_left)
                    self.assertEqual(dict(s.tossed), {})
                    self.assertEqual(dict(s.exported), {i: 1 for i in done})
                    self.assertEqual(s.waiting, set(EXPORTED) - set(done))
                    # Nothing added: the base is as it was but for the
                    # records marked sent.
                    now = read_base(node.ra)
                    self.assertEqual(now["msgtxt.bbs"], base["msgtxt.bbs"])
                    self.assertEqual(now["msghdr.bbs"][index * 187:
                                                       (index + 1) * 187],
                                     mail.files[3][index * 187:
                                                   (index + 1) * 187])
                    for path in log_entries(node):
                        self.assertTrue(os.path.exists(path), path)

    def test_text_past_the_end_made_up_before_the_toss(self):
        # The damaged field, the text the export then reads for the record,
        # and the block past the last one the header claims.
        cases = (
            # Record 1's only block is past the end: it goes out empty,
            # a bounce without a "To:" line, returned to its author.
            (1, 8, 200, b"", 201),
            # Record 4 claims 200 blocks where the file holds one of its
            # own: it goes out with its own text.
            (4, 10, 200, RECORDS[4].text, 6 + 200))
        for index, offset, value, text, claimed in cases:
            with self.subTest(record=index):
                node = self.node = Node(self)
                mail = damaged_mail(index, offset, value, text)
                mail.lay_out(node, "log yes\n")
                self.assertNotEqual(survey(node, mail).torn, [])
                old_txt = mail.files[4]
                out, rc = node.run()
                self.assertEqual((out, rc), (
                    heading(node, "toss") + REPAIRED
                    + "    Searching FidoNet -> %s/\n" % node.ra
                    + totals(3, 3), 102))
                s = survey(node, mail)
                self.assertEqual((s.partial, s.bad, s.torn, s.temporary),
                                 ([], [], [], []))
                self.assertEqual(s.inbound_left, set())
                self.assertEqual(s.waiting, set())
                self.assertEqual(dict(s.tossed), {m.name: 1 for m in INBOUND})
                self.assertEqual(dict(s.exported), {i: 1 for i in EXPORTED})
                # Empty blocks up to the last one claimed; the tossed text
                # behind them.
                txt = read_base(node.ra)["msgtxt.bbs"]
                self.assertEqual(txt[len(old_txt):claimed * 256],
                                 bytes(claimed * 256 - len(old_txt)))
                hdr = read_base(node.ra)["msghdr.bbs"]
                starts = [struct.unpack_from("<H", hdr, at + 8)[0]
                          for at in range(len(RECORDS) * 187, len(hdr), 187)]
                self.assertEqual(min(starts), claimed)
                for path in log_entries(node):
                    self.assertTrue(os.path.exists(path), path)

                out, rc = node.run()  # nothing left to do or put right
                self.assertEqual((out, rc),
                                 (heading(node, "export") + totals(0, 0), 0))
                self.assertEqual(survey(node, mail), s)

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_failed_sync_of_the_open_batch_keeps_the_first_error(self):
        # Record 1 goes out as 32767.msg and waits in the open batch;
        # record 3 finds no number left, with nothing added before.
        # Completing the batch, a sync fails: the run still ends with its
        # first error's one line and code, the failed sync told on standard
        # error only. The syncs, in the order the batch makes them: the
        # gateway folder's before the record of work in flight is written,
        # the record's (and the base folder's, its first sync of the run),
        # the base files' once the records are marked.
        cases = (("fsync", "gate", "gate/", False),
                 ("fdatasync", "ra/JNL", "ra/JNL", True),
                 ("fsync", "ra", "ra/", True),
                 ("fdatasync", "ra/MSGHDR.BBS", "ra/msghdr.bbs", True))
        highest = ("32766.msg", msg_header(frm="Sysop", to="uucp",
                                           subject="Highest number",
                                           attribute=0x038A)
                   + b"To: x@y.z\r--- TALVORN 1.4\r")
        no_number = "I was unable to create message file!\n"
        for call, target, told, scan_only in cases:
            with self.subTest(call=call, file=target):
                node = self.node = Node(self)
                # The record of work in flight is named for its
                # configuration.
                target, told = (t.replace("JNL", journal_name(node.gate))
                                for t in (target, told))
                mail = Mail(INBOUND if scan_only else (), RECORDS, EXPORTED,
                            {BOUNCED}, dict([FOREIGN, highest]), INFO,
                            ORIGIN)
                mail.lay_out(node, "log yes\n")
                args = ["/scan"] if scan_only else []
                if scan_only:
                    shown, left = scan_heading(node), set(ALL_IN)
                else:
                    shown, left = heading(node, "export"), set()
                why = ("talvorn: %s/: no message number is free above the "
                       "highest, 32767\n" % node.gate)
                out, rc = node.run(*args, wrap=strace_words(
                    "-o", os.devnull, "-P", os.path.join(node.root, target),
                    "-e", "trace=" + call,
                    "-e", "inject=%s:error=EIO" % call))
                self.assertEqual((out, rc), (shown + no_number, 24))
                self.assertEqual(node.stderr,
                                 why + "talvorn: %s: Input/output error\n"
                                 % os.path.join(node.root, told))
                s = survey(node, mail)
                self.assertEqual((s.partial, s.bad, s.tmp), ([], [], False))
                self.assertEqual(s.torn, [])
                self.assertEqual(lost(s, mail), [])
                self.assertEqual(doubled(s, mail), [])
                self.assertEqual(s.inbound_left, left)

                # The next run finishes record 1 (out once, marked sent)
                # and stops at record 3 again.
                out, rc = node.run(*args)
                self.assertEqual((out, rc), (shown + no_number, 24))
                self.assertEqual(node.stderr, why)
                s = survey(node, mail)
                self.assertEqual((s.partial, s.bad, s.temporary),
                                 ([], [], []))
                self.assertEqual(s.torn, [])
                self.assertEqual(dict(s.exported), {1: 1})
                self.assertEqual(s.waiting, {3, 4})
                self.assertEqual(s.inbound_left, left)
