"""Only whole mail, and only what can be let go: a stored message another
program still has open for writing, one that changes while the run reads
it, or one changed less than `settle` seconds ago is left for a later run;
one the run may not delete (or, in keep mode, write) is left; a name that
is no regular file is left alone. Every entry of the node is compared."""
import math
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from node import (BIN, Node, NodeTest, banner, cstr, posix_only, totals,
                  untraced_leaks)
from test_toss import Board, stored

# A user that is neither the one the run is made as nor any folder's owner.
OTHER_UID = 4242

LONG = b"to: ann.lee@x\r" + b"A line of a long letter, written in parts.\r" * 200


def tree(root):
    """Every entry under root, opening nothing but regular files: bytes for
    a file, ("link", target) for a symbolic link, "folder", "fifo"."""
    result = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root)
            mode = os.lstat(full).st_mode
            if stat.S_ISLNK(mode):
                result[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(mode):
                result[rel] = "folder"
            elif stat.S_ISFIFO(mode):
                result[rel] = "fifo"
            else:
                with open(full, "rb") as f:
                    result[rel] = f.read()
    return result


def marked(data, recipient):
    """A stored message as keep mode leaves it: the sender marked, the
    recipient found in the text written in, the rest as it was."""
    return cstr(".uucp", 36) + cstr(recipient, 36) + data[72:]


class WholeTest(NodeTest):

    def configure(self, extra=""):
        self.node.config(extra=extra)

    def put(self, name, data):
        return self.node.write(os.path.join("gate", name), data)

    def gate_path(self, name):
        return os.path.join(self.node.gate, name)

    def toss_output(self, lines="", moved=0):
        return (banner() + "    Searching UUCP -> %s/\n" % self.node.gate
                + lines + "    Not scanning for outbound Internet mail\n"
                + totals(0, moved))

    def warning(self, what, name):
        return "Warning: %s: %s!\n" % (what, self.gate_path(name))

    def assertToss(self, result, lines, moved, expected):
        """The run's console and exit code, then every entry of the node."""
        out, code = result
        self.assertEqual(out, self.toss_output(lines, moved))
        self.assertEqual(code, 101 if moved else 0)
        self.assertEqual(tree(self.node.root), expected)

    def expect(self, before, board, gone=(), changed=None):
        """before with the board's files, without the stored messages gone
        and with those changed."""
        expected = dict(before)
        for name in gone:
            del expected[os.path.join("gate", name)]
        for name, data in (changed or {}).items():
            expected[os.path.join("gate", name)] = data
        expected.update(board.files())
        return expected

    def as_nobody(self):
        """Words that run the binary as the user nobody, with the node
        handed to that user; skips unless this test runs as root, who alone
        can give files to other users."""
        if os.geteuid() != 0:
            self.skipTest("only root can lay out files of other users")
        try:
            user = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody")
        if shutil.which("setpriv"):
            wrap = ["setpriv", "--reuid=%d" % user.pw_uid,
                    "--regid=%d" % user.pw_gid, "--clear-groups"]
        elif shutil.which("runuser"):
            wrap = ["runuser", "-u", "nobody", "--"]
        else:
            self.skipTest("neither setpriv nor runuser is installed")
        self.nobody = user.pw_uid
        for folder, dirs, names in os.walk(self.node.root):
            for name in [folder] + [os.path.join(folder, n)
                                    for n in dirs + names]:
                os.chown(name, user.pw_uid, user.pw_gid)
        if subprocess.run(wrap + ["test", "-x", BIN]).returncode != 0:
            self.skipTest("nobody can't run %s" % BIN)
        return wrap


# A writer that has opened the file it names anew (truncating it) and
# written the first part read from its input: it says so and waits, then
# writes the rest of its input and closes the file.
WRITER = r"""
import sys
with open(sys.argv[1], "wb") as f:
    f.write(sys.stdin.buffer.read(int(sys.argv[2])))
    f.flush()
    print("written", flush=True)
    f.write(sys.stdin.buffer.read())
"""


@posix_only("another process holds the file open; a read lease tells it")
class WriterTest(WholeTest):
    """The read lease that tells a writer is there may be taken only by
    the file's owner (or root): the run is made as root and as the owner.
    A run of any other user can't see a writer that way and has only the
    check after the read, which a writer that waits between two writes
    passes."""

    def held_open(self, path, data, first):
        writer = subprocess.Popen(
            [sys.executable, "-c", WRITER, path, str(first)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        # Cleanups run last first: the writer is ended, then waited for.
        self.addCleanup(writer.stdout.close)
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        writer.stdin.write(data[:first])
        writer.stdin.flush()
        self.assertEqual(writer.stdout.readline(), b"written\n")
        return writer

    def test_a_file_held_open_by_its_writer_is_tossed_once_it_is_closed(self):
        for who, keep in (("root", ""), ("root", "keep yes\n"),
                          ("the file's owner", "")):
            with self.subTest(who=who, keep=keep):
                self.node = Node(self)
                self.configure(keep)
                Board().write(self.node)
                data = stored(LONG, subject="In parts")
                path = self.put("1.MSG", b"")
                wrap = self.as_nobody() if who != "root" else None
                writer = self.held_open(path, data, 4096)
                before = tree(self.node.root)
                self.assertEqual(before["gate/1.MSG"], data[:4096])

                self.assertToss(self.node.run("/toss", wrap=wrap),
                                self.warning("file still being written",
                                             "1.MSG"), 0, before)

                writer.stdin.write(data[4096:])
                writer.stdin.close()
                self.assertEqual(writer.wait(timeout=120), 0)
                board = Board()
                board.add(LONG, "ann lee", subject="In parts")
                if keep:
                    expected = self.expect(before, board, changed={
                        "1.MSG": marked(data, "ann lee")})
                else:
                    expected = self.expect(before, board, gone=["1.MSG"])
                self.assertToss(self.node.run("/toss", wrap=wrap), "", 1,
                                expected)


@posix_only("the run is held in its read by strace")
@unittest.skipIf(shutil.which("strace") is None, "strace is not installed")
class ChangedWhileReadTest(WholeTest):
    """The run is stopped (strace sends it SIGSTOP) just after a call on the
    file: the open's look at it (before the file's one read), its read, or
    the one that takes the lease; meanwhile another program writes to the
    file or opens it for writing, then the run goes on."""

    def append(self, path):
        with open(path, "ab") as f:
            f.write(b"The rest of the letter.\r")

    def write_again_shorter(self, path):
        with open(path, "r+b") as f:
            f.truncate(190)
            f.seek(190)
            f.write(b"to: ann.lee@x\rShort.\r")

    def touch(self, path):
        os.utime(path)

    def set_times_back(self, path):
        # Its times as they were: only the time of its status change moves.
        info = os.stat(path)
        os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))

    # What is changed, and when: just after the open's look at the file
    # (its first fstat, before the read), or just after the read (before the
    # lease is taken).
    CASES = [
        ("appended before it was read", "%fstat", 1, append),
        ("cut short and written again before it was read", "%fstat", 1,
         write_again_shorter),
        ("appended after it was read", "pread64", 1, append),
        ("touched after it was read", "pread64", 1, touch),
        ("its times set back after it was read", "pread64", 1,
         set_times_back),
        ("touched before it was read", "%fstat", 1, touch),
    ]

    def run_stopped(self, path, call, when, change):
        """A /toss run stopped (by strace) just after its when-th call of
        call on path, change made to the file, then the run let go on: its
        console and exit code, the file's bytes as changed, and the calls
        on the file as strace saw them."""
        logs = tempfile.mkdtemp(prefix="talvorn-strace-")
        self.addCleanup(shutil.rmtree, logs, True)
        log = os.path.join(logs, "strace.log")
        environ = untraced_leaks(dict(os.environ))
        environ["TALVORN"] = self.node.root
        run = subprocess.Popen(
            ["strace", "-f", "-o", log, "-P", path, "-e",
             "trace=pread64,fcntl,%fstat",
             "-e", "inject=%s:signal=STOP:when=%d" % (call, when), BIN,
             "/toss"],
            cwd=self.node.root, env=environ, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        deadline = time.monotonic() + 120
        stopped = None
        while stopped is None and time.monotonic() < deadline:
            time.sleep(0.01)
            if run.poll() is not None:
                break
            with open(log, "a+") as f:
                f.seek(0)
                stopped = next((line for line in f
                                if "--- stopped by SIGSTOP ---" in line), None)
        self.assertIsNotNone(stopped, "the run was not stopped")
        change(self, path)
        with open(path, "rb") as f:
            changed = f.read()
        os.kill(int(stopped.split()[0]), signal.SIGCONT)
        out, _ = run.communicate(timeout=60)
        with open(log) as f:
            calls = f.read()
        return (out.decode("latin-1"), run.returncode), changed, calls

    def test_a_file_changed_while_read_is_left_then_tossed_whole_and_once(
            self):
        for what, call, when, change in self.CASES:
            with self.subTest(what):
                self.node = Node(self)
                self.configure()
                Board().write(self.node)
                first = stored(LONG, subject="Long")
                second = stored(b"to: bob@x\rHi\r", subject="Short")
                path = self.put("1.MSG", first)
                self.put("2.MSG", second)
                before = tree(self.node.root)

                result, now, calls = self.run_stopped(path, call, when,
                                                      change)
                self.assertEqual(calls.count("pread64("), 1, calls)

                board = Board()
                board.add(b"to: bob@x\rHi\r", "bob", subject="Short")
                self.assertToss(result, self.warning(
                    "file still being written", "1.MSG"), 1,
                    self.expect(before, board, gone=["2.MSG"],
                                changed={"1.MSG": now}))

                board.add(now[190:], "ann lee", subject="Long")
                self.assertToss(self.node.run("/toss"), "", 1,
                                self.expect(before, board,
                                            gone=["1.MSG", "2.MSG"]))
                self.assertToss(self.node.run("/toss"), "", 0,
                                self.expect(before, board,
                                            gone=["1.MSG", "2.MSG"]))

    def open_for_writing(self, path):
        # Not waiting for the lease to be given up: the open fails at once,
        # and the run holding the lease is sent SIGIO.
        with self.assertRaises(BlockingIOError):
            os.open(path, os.O_WRONLY | os.O_NONBLOCK)

    def test_a_writer_that_opens_the_file_during_the_lease_ends_nothing(self):
        self.configure()
        Board().write(self.node)
        data = stored(LONG, subject="Long")
        path = self.put("1.MSG", data)
        before = tree(self.node.root)
        # The first fcntl on the file takes the lease: the run is stopped
        # holding it, and the writer's open breaks it.
        result, _, calls = self.run_stopped(
            path, "fcntl", 1, ChangedWhileReadTest.open_for_writing)
        self.assertRegex(calls, r"F_SETLEASE, F_RDLCK\) *= 0\n.*--- SIGSTOP")
        self.assertIn("--- SIGIO ", calls)
        board = Board()
        board.add(LONG, "ann lee", subject="Long")
        self.assertToss(result, "", 1,
                        self.expect(before, board, gone=["1.MSG"]))


class SettleTest(WholeTest):

    def wait_until_older_than(self, seconds, *paths):
        """Sleeps until every path's last change (of data or status) lies
        more than seconds whole seconds back on the clock."""
        latest = max(max(os.stat(p).st_mtime_ns, os.stat(p).st_ctime_ns)
                     for p in paths)
        # The whole seconds of time() may lag a clock tick behind.
        until = math.ceil(latest / 1e9) + seconds + 0.1
        while time.time() < until:
            time.sleep(until - time.time())

    def ahead_warning(self, out, name, seconds, t0, t1):
        """The warning of a file dated ahead of the clock, as out holds it:
        the clock read during the run lies in t0..t1 (or a tick behind t0),
        so the file's time of change, seconds whole seconds past t0, was
        seconds - (t1 - t0) to seconds + 1 ahead of it."""
        found = re.search(r"Warning: file dated (\d+) seconds ahead of the "
                          r"clock: %s!\n" % re.escape(self.gate_path(name)),
                          out)
        self.assertIsNotNone(found, out)
        self.assertIn(int(found.group(1)), range(seconds - (t1 - t0),
                                                 seconds + 2))
        return found.group(0)

    def test_files_changed_less_than_settle_seconds_ago_are_left(self):
        self.configure("settle 3600\n")
        Board().write(self.node)
        texts = {name: b"to: %s@x\r" % name[0].encode() + name.encode()
                 for name in ("1.MSG", "2.MSG", "3.MSG", "4.MSG")}
        data = {name: stored(text, subject=name)
                for name, text in texts.items()}
        paths = {name: self.put(name, data[name]) for name in
                 ("1.MSG", "2.MSG", "3.MSG")}
        hour = 3600
        t0 = int(time.time())
        # A server whose clock runs an hour ahead: the change lies in the
        # future, which tells nothing of how long ago the file was written.
        os.utime(paths["2.MSG"], ns=(t0 * 10 ** 9, (t0 + hour) * 10 ** 9))
        # Its time of modification set back an hour, as a copy that keeps
        # the original's time does at its end: its status changed just now.
        os.utime(paths["3.MSG"], ns=((t0 - hour) * 10 ** 9,
                                     (t0 - hour) * 10 ** 9))
        before = tree(self.node.root)

        out, code = self.node.run("/toss")
        ahead = self.ahead_warning(out, "2.MSG", hour, t0, int(time.time()))
        self.assertToss((out, code),
                        self.warning("file still being written", "1.MSG")
                        + ahead
                        + self.warning("file still being written", "3.MSG"),
                        0, before)

        # Seconds later, with settle 3: those two are old enough, a new
        # one is not (three seconds leave a busy machine time to lay it
        # down and start the run), and the one dated ahead is still ahead.
        self.configure("settle 3\n")
        self.wait_until_older_than(3, paths["1.MSG"], paths["3.MSG"])
        self.put("4.MSG", data["4.MSG"])
        before = tree(self.node.root)
        board = Board()
        board.add(texts["1.MSG"], "1", subject="1.MSG")
        board.add(texts["3.MSG"], "3", subject="3.MSG")
        out, code = self.node.run("/toss")
        ahead = self.ahead_warning(out, "2.MSG", hour, t0, int(time.time()))
        self.assertToss((out, code), ahead
                        + self.warning("file still being written", "4.MSG"),
                        2, self.expect(before, board,
                                       gone=["1.MSG", "3.MSG"]))

        # Without settle, nothing waits, whatever its date.
        self.configure()
        before = tree(self.node.root)
        board.add(texts["2.MSG"], "2", subject="2.MSG")
        board.add(texts["4.MSG"], "4", subject="4.MSG")
        self.assertToss(self.node.run("/toss"), "", 2,
                        self.expect(before, board, gone=["2.MSG", "4.MSG"]))

    @posix_only("the clock of talvorn.exe under wine is not the one set")
    @unittest.skipIf(shutil.which("faketime") is None,
                     "faketime is not installed")
    def test_status_changed_ahead_of_the_clock_is_left(self):
        # A time of status change can't be set; the run's clock is set back
        # ten minutes instead, so that a file written just now was changed
        # ten minutes ahead of it. The file's own times are not faked.
        Board().write(self.node)
        text = b"to: ahead@x\r"
        path = self.put("1.MSG", stored(text, subject="ahead"))
        shift = 600
        # A sanitizer build wants its runtime first among the libraries;
        # faketime's is put in front of it.
        options = os.environ.get("ASAN_OPTIONS")
        env = {"NO_FAKE_STAT": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
               "ASAN_OPTIONS": (options + ":" if options else "")
               + "verify_asan_link_order=0"}
        wrap = [shutil.which("faketime"), "-f", "-%ds" % shift]
        for settle in ("settle 3600\n", "settle 1\n"):
            with self.subTest(settle=settle):
                self.configure(settle)
                before = tree(self.node.root)
                t0 = math.floor(os.stat(path).st_ctime)
                out, code = self.node.run("/toss", env=env, wrap=wrap)
                ahead = self.ahead_warning(out, "1.MSG", shift, t0,
                                           int(time.time()))
                self.assertToss((out, code), ahead, 0, before)
        # With settle 0 the date plays no part.
        self.configure()
        before = tree(self.node.root)
        board = Board()
        board.add(text, "ahead", subject="ahead")
        self.assertToss(self.node.run("/toss", env=env, wrap=wrap), "", 1,
                        self.expect(before, board, gone=["1.MSG"]))

    @posix_only("the clock of talvorn.exe under wine is not the one set")
    @unittest.skipIf(shutil.which("faketime") is None,
                     "faketime is not installed")
    def test_clock_read_in_whole_seconds(self):
        # The run's clock stopped at T, a day from now, the times of
        # modification set around it: the times of status change, now,
        # lie long before T.
        t = int(time.time()) + 86400
        wrap = [shutil.which("faketime"), "-f",
                time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))]
        options = os.environ.get("ASAN_OPTIONS")
        env = {"TZ": "UTC", "NO_FAKE_STAT": "1",
               "ASAN_OPTIONS": (options + ":" if options else "")
               + "verify_asan_link_order=0"}
        self.configure("settle 3600\n")
        Board().write(self.node)
        rows = [  # nanoseconds past T, the warning
            (-3600 * 10 ** 9, None),  # settled: tossed
            (-3600 * 10 ** 9 + 1, "file still being written"),
            (500 * 10 ** 6, "file still being written"),
            # A file just written may be dated a tick into the second after
            # the clock's: only fresh.
            (2 * 10 ** 9 - 1, "file still being written"),
            (2 * 10 ** 9, "file dated 2 seconds ahead of the clock"),
            (3600 * 10 ** 9 + 700 * 10 ** 6,
             "file dated 3600 seconds ahead of the clock"),
        ]
        text = b"to: settled@x\r"
        for n, (offset, _) in enumerate(rows, 1):
            path = self.put("%d.MSG" % n, stored(text, subject=str(n)))
            os.utime(path, ns=(t * 10 ** 9, t * 10 ** 9 + offset))
        before = tree(self.node.root)
        board = Board()
        board.add(text, "settled", subject="1")
        self.assertToss(self.node.run("/toss", env=env, wrap=wrap),
                        "".join(self.warning(what, "%d.MSG" % n)
                                for n, (_, what) in enumerate(rows, 1)
                                if what),
                        1, self.expect(before, board, gone=["1.MSG"]))

    def test_refused_values(self):
        for value in ("-1", "3601", "x", ""):
            with self.subTest(value=value):
                self.configure("settle %s\n" % value)
                Board().write(self.node)
                self.put("1.MSG", stored(b"to: a@x\r"))
                before = tree(self.node.root)
                self.assertEqual(self.node.run("/toss"), (
                    "Settle value in configuration is invalid!\n", 12))
                self.assertEqual(tree(self.node.root), before)


@posix_only("the run is made by another user with setpriv")
class LetGoTest(WholeTest):
    """A file is tossed only when the run may delete it or, in keep mode,
    write it; one that can't be let go would be added on every run."""

    def own(self, path, uid, mode=None):
        os.chown(path, uid, uid)
        if mode is not None:
            os.chmod(path, mode)

    def test_sticky_folder_with_a_file_of_another_user(self):
        self.configure()
        Board().write(self.node)
        theirs = stored(b"to: ann@x\rTheirs\r", subject="theirs")
        path = self.put("1.MSG", theirs)
        wrap = self.as_nobody()
        self.own(self.node.gate, 0, 0o1777)
        self.own(path, OTHER_UID, 0o666)
        before = tree(self.node.root)
        for _ in range(3):
            self.assertToss(self.node.run("/toss", wrap=wrap),
                            self.warning("can't delete file", "1.MSG"), 0,
                            before)

        # The run's own file in the same folder is tossed.
        mine = stored(b"to: bob@x\rMine\r", subject="mine")
        self.own(self.put("2.MSG", mine), self.nobody, 0o644)
        before = tree(self.node.root)
        board = Board()
        board.add(b"to: bob@x\rMine\r", "bob", subject="mine")
        self.assertToss(self.node.run("/toss", wrap=wrap),
                        self.warning("can't delete file", "1.MSG"), 1,
                        self.expect(before, board, gone=["2.MSG"]))

    def test_sticky_folder_of_the_run_or_a_file_it_may_write(self):
        # The folder's owner may delete any file in it; in keep mode a file
        # that may be written is let go of by writing it, whoever may delete.
        for folder_owner, keep in (("nobody", ""), ("root", "keep yes\n")):
            with self.subTest(folder_owner=folder_owner, keep=keep):
                self.node = Node(self)
                self.configure(keep)
                Board().write(self.node)
                theirs = stored(b"to: ann@x\rTheirs\r", subject="theirs")
                path = self.put("1.MSG", theirs)
                wrap = self.as_nobody()
                self.own(self.node.gate,
                         self.nobody if folder_owner == "nobody" else 0,
                         0o1777)
                self.own(path, OTHER_UID, 0o666)
                before = tree(self.node.root)
                board = Board()
                board.add(b"to: ann@x\rTheirs\r", "ann", subject="theirs")
                if keep:
                    expected = self.expect(before, board, changed={
                        "1.MSG": marked(theirs, "ann")})
                else:
                    expected = self.expect(before, board, gone=["1.MSG"])
                self.assertToss(self.node.run("/toss", wrap=wrap), "", 1,
                                expected)

    def test_read_only_files_in_a_folder_the_run_may_write(self):
        for keep in ("", "keep yes\n"):
            with self.subTest(keep=keep):
                self.node = Node(self)
                self.configure(keep)
                Board().write(self.node)
                texts = {"1.MSG": b"to: ann@x\rTheirs\r",
                         "2.MSG": b"to: bob@x\rRead-only\r",
                         "3.MSG": b"to: cid@x\rMine\r"}
                data = {name: stored(text, subject=name)
                        for name, text in texts.items()}
                paths = {name: self.put(name, data[name]) for name in data}
                wrap = self.as_nobody()
                self.own(paths["1.MSG"], OTHER_UID, 0o644)
                self.own(paths["2.MSG"], self.nobody, 0o444)
                self.own(paths["3.MSG"], self.nobody, 0o644)
                before = tree(self.node.root)
                board = Board()
                if keep:
                    board.add(texts["3.MSG"], "cid", subject="3.MSG")
                    self.assertToss(
                        self.node.run("/toss", wrap=wrap),
                        self.warning("can't update file", "1.MSG")
                        + self.warning("can't update file", "2.MSG"), 1,
                        self.expect(before, board, changed={
                            "3.MSG": marked(data["3.MSG"], "cid")}))
                else:
                    board.add(texts["1.MSG"], "ann", subject="1.MSG")
                    board.add(texts["2.MSG"], "bob", subject="2.MSG")
                    board.add(texts["3.MSG"], "cid", subject="3.MSG")
                    self.assertToss(self.node.run("/toss", wrap=wrap), "", 3,
                                    self.expect(before, board, gone=data))


@posix_only("symbolic links and pipes")
class NotAFileTest(WholeTest):

    def test_a_folder_named_talvorn_tmp_does_not_stop_the_toss(self):
        self.configure()
        Board().write(self.node)
        self.node.write("gate/talvorn.tmp/inside", b"not ours")
        first = stored(b"to: ann@x\r", subject="one")
        second = stored(b"to: bob@x\r", subject="two")
        self.put("1.MSG", first)
        self.put("2.MSG", second)
        before = tree(self.node.root)
        board = Board()
        board.add(b"to: ann@x\r", "ann", subject="one")
        board.add(b"to: bob@x\r", "bob", subject="two")
        self.assertToss(self.node.run("/toss"), "", 2,
                        self.expect(before, board, gone=["1.MSG", "2.MSG"]))

    def test_links_and_folders_are_left_alone(self):
        for keep in ("", "keep yes\n"):
            with self.subTest(keep=keep):
                self.node = Node(self)
                self.configure(keep)
                Board().write(self.node)
                # The link points at a stored message of the gateway's:
                # followed, keep mode would write its mark into it.
                target = self.node.write("elsewhere/9.MSG", stored(
                    b"to: eve@x\r", subject="elsewhere"))
                os.symlink(target, self.gate_path("3.MSG"))
                os.mkdir(self.gate_path("4.MSG"))
                first = stored(b"to: ann@x\r", subject="one")
                self.put("1.MSG", first)
                before = tree(self.node.root)
                board = Board()
                board.add(b"to: ann@x\r", "ann", subject="one")
                if keep:
                    expected = self.expect(before, board, changed={
                        "1.MSG": marked(first, "ann")})
                else:
                    expected = self.expect(before, board, gone=["1.MSG"])
                self.assertToss(self.node.run("/toss", timeout=120),
                                self.warning("can't open file", "3.MSG")
                                + self.warning("can't open file", "4.MSG"),
                                1, expected)

    def lay_out_pipe_and_dangling_link(self):
        self.configure("keep yes\n")
        Board().write(self.node)
        os.mkfifo(self.gate_path("5.MSG"))
        os.symlink(self.node.path("nowhere"), self.gate_path("6.MSG"))
        return tree(self.node.root)

    def test_a_pipe_and_a_dangling_link_are_left_alone(self):
        before = self.lay_out_pipe_and_dangling_link()
        _, code = self.node.run("/toss", timeout=120)
        self.assertEqual(code, 0)
        self.assertEqual(tree(self.node.root), before)

    # Names that are neither a file nor a folder (a pipe, a device, a link
    # that leads nowhere) are named in a warning, and never opened.
    def test_a_pipe_and_a_dangling_link_are_named_in_a_warning(self):
        before = self.lay_out_pipe_and_dangling_link()
        self.assertToss(self.node.run("/toss", timeout=120),
                        self.warning("can't open file", "5.MSG")
                        + self.warning("can't open file", "6.MSG"), 0,
                        before)

if __name__ == "__main__":
    unittest.main()
