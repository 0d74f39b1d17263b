"""SIGINT, SIGTERM and SIGHUP end a transfer run between two steps: before
the next stored message is tossed, or before the next board record is looked
at for the export. The open batch is completed first (what is in the board
lets go of its original, what is in the gateway folder is marked sent), the
terminal is left as it was, and the run ends with 128 plus the signal's
number, "talvorn: stopped by signal N" on standard error and nothing more
on standard output. A run that waits for the lock ends at once, without the
MBUNLOCK.NOW it made. A normal run afterwards finds every message exactly
once.

The run is held at a chosen call with strace (a SIGSTOP injected there),
signalled, and let go on.
"""
import fcntl
import os
import pty
import random
import select
import shutil
import signal
import subprocess
import termios
import time
import unittest

from node import (BIN, Node, NodeTest, banner, hdr_record, idx_record,
                  msginfo, parse_hdr_record, posix_only, toidx_record,
                  txt_blocks)
from test_lock import (Holder, race_node, race_problems, read_until,
                       start, unlock_request, waiting)

STRACE = shutil.which("strace")
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Each way; past one batch of 64.
COUNT = 70


def stopped(line):
    return "talvorn: stopped by signal %d\n" % line


def finish(proc):
    """The rest of the run's standard output, its standard error and its
    exit code."""
    out, err = proc.communicate(timeout=300)
    return out.decode("latin-1"), err.decode("latin-1"), proc.returncode


def held_child(proc, timeout=60):
    """The pid of the run strace (proc) started, once a SIGSTOP injected
    by strace holds it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                children = [int(p) for p in f.read().split()]
            if children and state(children[0]) in "Tt":
                time.sleep(0.2)  # a stop that lasts, not a pass through one
                if state(children[0]) in "Tt":
                    return children[0]
        except (OSError, ValueError):
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise AssertionError("the run was not held")


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


@posix_only("signals are sent by a Linux process")
class LockWaitTest(NodeTest):
    """Another process holds the lock; the run waits and is signalled."""

    def test_signal_ends_the_wait_at_once(self):
        # A request to let go that another program made stays; the run's
        # own goes with it.
        cases = [(sig, None) for sig in SIGNALS]
        cases.append((signal.SIGTERM, "ra/mbunlock.now"))
        for sig, request in cases:
            with self.subTest(signal=sig.name, request=request):
                node = self.node = Node(self)
                race_node(node, 3)
                node.config(extra="log yes\nlockwait 60\n")
                if request:
                    node.write(request, b"")
                before = node.files()
                holder = Holder(node.path("ra", "MSGINFO.BBS"))
                self.addCleanup(holder.release)
                proc = start(node)
                out = read_until(proc, waiting(60))
                if not request:
                    self.assertEqual(node.read("ra/MBUNLOCK.NOW"),
                                     unlock_request(proc))
                began = time.monotonic()
                proc.send_signal(sig)
                rest, err, rc = finish(proc)
                took = time.monotonic() - began
                self.assertEqual((out + rest, rc),
                                 (banner() + waiting(60), 128 + sig))
                self.assertEqual(err, stopped(sig))
                # Well before the 60 seconds of lockwait: the sleep was cut.
                self.assertLess(took, 30)
                self.assertEqual(node.files(), before)


@posix_only("the run is held with strace and signalled")
@unittest.skipUnless(STRACE, "strace is not installed")
class StopTest(NodeTest):
    """COUNT messages each way, the run stopped in the toss or in the
    export, then a normal run."""

    def held_run(self, node, call, path, when):
        """The run started under strace, held after the when-th call of
        call (on path, when given)."""
        only = ["-P", path] if path else []
        proc = start(node, wrap=[
            STRACE, "-f", "-qq", "-o", os.devnull] + only + [
            "-e", "trace=" + call,
            "-e", "inject=%s:signal=SIGSTOP:when=%d" % (call, when)])
        return proc, held_child(proc)

    def stop(self, proc, child, sig):
        os.kill(child, sig)
        os.kill(child, signal.SIGCONT)
        out, err, rc = finish(proc)
        return out, rc, err

    def board(self, node):
        hdr = node.read("ra/MSGHDR.BBS")
        return [parse_hdr_record(hdr[i:i + 187])
                for i in range(0, len(hdr) - len(hdr) % 187, 187)]

    def test_signal_in_the_toss(self):
        # Held as the 66th stored message is opened: the first batch of
        # 64 is done, the second is open with 65 and 66.
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                node = self.node = Node(self)
                race_node(node, COUNT)
                proc, child = self.held_run(
                    node, "openat", node.path("gate", "66.MSG"), 1)
                out, rc, err = self.stop(proc, child, sig)
                self.assertEqual((out, rc), (
                    banner() + "    Searching UUCP -> %s/\n" % node.gate,
                    128 + sig))
                self.assertEqual(err, stopped(sig))
                subjects = [r["subject"].decode() for r in self.board(node)]
                tossed = ["In %d" % n for n in range(1, 67)]
                self.assertEqual(sorted(s for s in subjects
                                        if s.startswith("In ")),
                                 sorted(tossed))
                # Every message in the board let go of its original.
                self.assertEqual(sorted(node.listdir(node.gate)),
                                 sorted("%d.MSG" % n
                                        for n in range(67, COUNT + 1)))
                self.assertEqual(node.listdir(node.ra).count(
                    "MBUNLOCK.NOW"), 0)
                self.after(node, 102)

    def test_signal_in_the_export(self):
        # Held as the 30th stored message is written under its temporary
        # name: the batch of 30 is open, none of it has its number yet.
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                node = self.node = Node(self)
                race_node(node, COUNT)
                proc, child = self.held_run(
                    node, "openat", node.path("gate", "talvorn.t29"), 1)
                out, rc, err = self.stop(proc, child, sig)
                self.assertEqual((out, rc), (
                    banner() + "    Searching UUCP -> %s/\n" % node.gate
                    + "    Searching FidoNet -> %s/\n" % node.ra, 128 + sig))
                self.assertEqual(err, stopped(sig))
                records = self.board(node)
                outbound = [r for r in records
                            if r["subject"].startswith(b"Out ")]
                waiting_now = [r["subject"].decode() for r in outbound
                               if r["msgAttr"] & 0x20]
                self.assertEqual(waiting_now, ["Out %d" % n for n in
                                               range(31, COUNT + 1)])
                sent = sorted(n for n in node.listdir(node.gate)
                              if n.endswith(".msg"))
                self.assertEqual(len(sent), 30)
                self.after(node, 100)

    def after(self, node, code):
        out, rc = node.run()
        self.assertEqual(rc, code, out)
        self.assertEqual(race_problems(node, COUNT), [])


# CI tries a few times; TALVORN_PTY_TRIES=20 tries as often as the fault
# was once seen (6 of 20 tries left the terminal without echo).
TRIES = int(os.environ.get("TALVORN_PTY_TRIES", "5"))


@posix_only("a pseudo-terminal of Linux")
class TerminalTest(NodeTest):
    """Ctrl-C typed on the run's terminal while the export reads the
    keyboard between two records: the terminal keeps its echo and its line
    editing."""

    def test_ctrl_c_during_the_export_leaves_the_terminal_as_it_was(self):
        for attempt in range(TRIES):
            with self.subTest(attempt=attempt):
                self.ctrl_c_in_the_export(random.uniform(0, 0.2))

    def ctrl_c_in_the_export(self, delay):
        node = self.node = Node(self)
        race_node(node, 0)
        board_of(node, 3000)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        before = termios.tcgetattr(slave)
        self.assertTrue(before[3] & termios.ECHO and before[3] & termios.ICANON)

        def own_terminal():
            # The pseudo-terminal becomes the run's controlling terminal and
            # the run its foreground: Ctrl-C typed there is its SIGINT.
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        proc = subprocess.Popen([BIN], cwd=node.root,
                                env=dict(os.environ, TALVORN=node.root),
                                stdin=slave, stdout=slave,
                                stderr=subprocess.PIPE,
                                start_new_session=True,
                                preexec_fn=own_terminal)
        self.addCleanup(proc.stderr.close)
        shown = read_terminal(master, "    Searching FidoNet -> %s/\n"
                              % node.ra)
        time.sleep(delay)   # somewhere among the records
        os.write(master, b"\x03")
        rc = proc.wait(timeout=300)
        err = proc.stderr.read().decode("latin-1")
        shown += read_terminal(master, None)
        self.assertEqual((rc, err), (130, stopped(signal.SIGINT)), shown)
        self.assertNotIn("There were", shown)
        self.assertEqual(termios.tcgetattr(slave), before)


def read_terminal(master, last):
    """What the run wrote on its terminal (LF for its CR LF) up to and
    including the line last; with last None, what is there to read."""
    out = ""
    while last is None or not out.endswith(last):
        ready, _, _ = select.select([master], [], [], 60 if last else 0.2)
        if not ready:
            if last is None:
                return out
            raise AssertionError("the run did not show %r:\n%s" % (last, out))
        out += os.read(master, 4096).decode("latin-1").replace("\r\n", "\n")
    return out


def board_of(node, count):
    """count messages waiting on board 5 to go out: a long export."""
    hdr = txt = idx = toidx = b""
    for n in range(1, count + 1):
        text = txt_blocks("To: out%d@example.com\rOutbound %d\r" % (n, n))
        hdr += hdr_record(num=n, start=len(txt) // 256,
                          blocks=len(text) // 256, board=5, msg_attr=0x20,
                          to="uucp", frm="Sysop", subject="Out %d" % n)
        idx += idx_record(n, 5)
        toidx += toidx_record("uucp")
        txt += text
    node.base(info=msginfo(1, count, count, {5: count}), idx=idx,
              toidx=toidx, hdr=hdr, txt=txt)


if __name__ == "__main__":
    unittest.main()
