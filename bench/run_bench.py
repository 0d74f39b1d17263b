#!/usr/bin/env python3
"""The transfer benchmark: the export (/scan) and the toss (/toss) of
TALVORN on generated nodes, each beside its floor, the least file work of
the same messages (bench/floor.cpp), measured in the same run.

For every case it prints the time per message, the ratio to the floor in
wall and CPU time, the system calls per message (under strace, when it is
installed) and the peak memory, with `sync no` and with the default
`sync yes`, and then whether each target is met. When crashmail (CrashMail
II) is installed, it tosses the same number of messages with the same
texts from one packet into a *.msg area of its own, as a second yardstick.

    python3 bench/run_bench.py                   # the full run, build/talvorn
    python3 bench/run_bench.py --quick           # smaller nodes, a minute or so
    python3 bench/run_bench.py --bin path/to/talvorn --repeat 5

Only the standard library is used; the floor is built with g++ when it is
missing or older than its source.
"""
import argparse
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)

BOARD = 5
WAITING = 0x20
BLOCK = 256
CHARS = 255
BATCH = 64
MB = 1 << 20

MOVED = re.compile(r"There were (\d+) messages moved from FidoNet ==> UUCP\n"
                   r"There were (\d+) messages moved from UUCP ==> FidoNet")

# Targets
FLOOR_RATIO = 1.3      # each direction, wall and CPU time, at most its floor's
FLAT = 1.25            # per-message time may grow by this much at most
MEMORY_PER_LARGEST = 3  # peak memory may grow by 3 times the largest message
MEMORY_SPREAD_KB = 1024  # and 1 MB

# The system calls of the design, per message and per batch of BATCH (with
# sync no the export's batch is one message). The limit on the calls a
# message adds is these; the start of a run, the same whatever the count,
# is left out by comparing the smallest and the largest count.
#
# Export, per message: one read of the board text; the temporary file's
# create, write and close (and, with sync, its fdatasync); the line of the
# record of work in flight; the look for the number in capitals and the
# rename to it; the positioned write of the header record marked sent.
# Per batch: the record of work in flight emptied; with sync also the
# gateway folder's open, fsync and close before the record is written, its
# fdatasync, the folder's open, fsync and close after the renames, the
# fdatasync of the five base files and of the emptied record.
EXPORT_CALLS = {False: 8, True: 9}
EXPORT_BATCH_CALLS = {False: 1, True: 14}
# Toss, per message: the stored message's open, fstat (a regular file),
# the fcntl of the stream opened on it, fstat (its size and time), read of
# the header, the read lease taken and given up
# (no other program writes it), the read of the text, fstat (unchanged
# while read) and close; the line of the record of work in flight; the
# four appends and the positioned write of MSGINFO.BBS; the delete. What
# the folder allows (faccessat, stat) is looked at once a run. Per batch:
# the opening and closing lines, the record emptied; the batch read back
# before its originals go (one read of its header, index and recipient
# index records each, its text in pieces of a megabyte: one for a
# batch of these texts, and the piece's memory mapped and given back);
# with sync also the fdatasync of the lines, of the five base files and of
# the emptied record, and the folder's open, fsync and close.
TOSS_CALLS = {False: 17, True: 17}
TOSS_BATCH_CALLS = {False: 9, True: 19}

FULL = {"base": 30000, "export": [250, 1000, 4000, 5000], "others": 10000,
        "toss_base": 10000, "toss": [250, 1000, 5000], "large": [1, 4, 8]}
QUICK = {"base": 3000, "export": [50, 200, 500], "others": 2000,
         "toss_base": 1000, "toss": [50, 200, 500], "large": [1, 8]}


# ---------------------------------------------------------------- records

def pstr(text, capacity):
    data = text.encode("latin-1")[:capacity]
    return bytes([len(data)]) + data + b"\0" * (capacity - len(data))


def cstr(text, width):
    data = text.encode("latin-1")[:width - 1]
    return data + b"\0" * (width - len(data))


def hdr_record(num, start, blocks, msg_attr, board, to, frm, subject):
    """One 187-byte MSGHDR.BBS record."""
    data = struct.pack("<4hHH4hBBhBBB", num, 0, 0, 0, start, blocks,
                       0, 0, 0, 0, 0, 0, 0, msg_attr, 0, board)
    data += (pstr("09:15", 5) + pstr("11-23-91", 8) + pstr(to, 35)
             + pstr(frm, 35) + pstr(subject, 72))
    assert len(data) == 187
    return data


def text_blocks(data):
    """Text in 256-byte blocks, 255 characters a block."""
    out = bytearray()
    for i in range(0, len(data), CHARS):
        chunk = data[i:i + CHARS]
        out += bytes([len(chunk)]) + chunk + b"\0" * (CHARS - len(chunk))
    return bytes(out)


def stored_header(frm, to, subject):
    """The 190-byte header of a stored message."""
    head = (cstr(frm, 36) + cstr(to, 36) + cstr(subject, 72)
            + cstr("23 Nov 91  09:15:42", 20))
    tail = struct.pack("<13h", 0, 10, 99, 0, 250, 250, 2, 2, 0, 0, 0, 0, 0)
    return head + tail


WORDS = ("the gateway carries mail both ways between the board and the net "
         "a message waits here until the next run takes it out and marks it "
         "sent so that it goes out once and never twice by the next poll "
         "sysop users echo netmail crash hold point node zone").split()


def body(rng, size):
    """size bytes of ordinary text in CR-ended lines of up to 70 chars."""
    lines, length = [], 0
    while length < size:
        line = []
        while sum(len(w) + 1 for w in line) < rng.randint(40, 70):
            line.append(rng.choice(WORDS))
        text = (" ".join(line) + "\r").encode("latin-1")
        lines.append(text)
        length += len(text)
    return b"".join(lines)[:size - 1] + b"\r"


def big_body(size):
    """A large text made from one repeated paragraph, quick to build."""
    para = body(random.Random(1), 4096)
    return (para * (size // len(para) + 1))[:size - 1] + b"\r"


def message_sizes(rng, count):
    """Realistic sizes: mostly under a KB or two, a few up to 4 KB."""
    return [int(min(4096, max(250, rng.lognormvariate(math.log(900), 0.6))))
            for _ in range(count)]


# ------------------------------------------------------------------ nodes

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_config(root, sync, keep=False):
    text = ("system 2:250/10.0\ngate 2:250/99.0\nnetwork %s\nradir %s\n"
            "folder %d\nsync %s\n" % (os.path.join(root, "gate"),
                                      os.path.join(root, "ra"), BOARD,
                                      "yes" if sync else "no"))
    if keep:
        text += "keep yes\n"
    write(os.path.join(root, "TALVORN.CFG"), text.encode("latin-1"))


def write_base(ra, records, waiting_texts, rng):
    """A base of records headers; the texts of waiting_texts become
    waiting messages to uucp spread evenly through it, the others are old
    messages of one block each (sent ones on the board, and other boards)."""
    count = len(waiting_texts)
    at = set(int(i * records / count) for i in range(count)) if count else set()
    hdr, idx, toidx, txt = [], [], [], bytearray()
    boards = {}
    texts = iter(waiting_texts)
    blocks_used = 0
    for i in range(records):
        num = i + 1
        if i in at:
            data = next(texts)
            board, attr, to = BOARD, WAITING, "uucp"
            frm, subject = "Sysop %d" % (i % 97), "Waiting message %d" % num
        else:
            data = b"An old message.\r"
            board = BOARD if i % 2 == 0 else 1 + i % 7
            attr, to = 0, "uucp" if board == BOARD else "All"
            frm, subject = "User %d" % (i % 211), "Old message %d" % num
        blocks = text_blocks(data)
        nblocks = len(blocks) // BLOCK
        hdr.append(hdr_record(num, blocks_used, nblocks, attr, board, to, frm,
                              subject))
        idx.append(struct.pack("<hB", num, board))
        toidx.append(pstr(to, 35))
        txt += blocks
        blocks_used += nblocks
        boards[board] = boards.get(board, 0) + 1
    if blocks_used > 65536:
        raise SystemExit("generated base too large: %d blocks" % blocks_used)
    counts = [0] * 200
    for board, n in boards.items():
        counts[board - 1] = n
    write(os.path.join(ra, "MSGINFO.BBS"),
          struct.pack("<3h200h", 1 if records else 0, records, records,
                      *counts))
    write(os.path.join(ra, "MSGIDX.BBS"), b"".join(idx))
    write(os.path.join(ra, "MSGTOIDX.BBS"), b"".join(toidx))
    write(os.path.join(ra, "MSGHDR.BBS"), b"".join(hdr))
    write(os.path.join(ra, "MSGTXT.BBS"), bytes(txt))


def export_text(rng, size, num):
    head = ("To: reader%d@example.com\r\r" % num).encode("latin-1")
    return head + body(rng, max(16, size - len(head)))


def write_sent(gate, first, count):
    """The gateway keeps its sent messages: numbered stored messages from
    the board, that the export numbers its own above and the toss leaves."""
    rng = random.Random(3)
    for n in range(first, first + count):
        data = (stored_header("Sysop", "uucp", "Sent %d" % n)
                + export_text(rng, 300, n))
        write(os.path.join(gate, "%d.MSG" % n), data)


def make_export_node(root, records, texts, others=0):
    os.makedirs(os.path.join(root, "gate"))
    write_base(os.path.join(root, "ra"), records, texts, random.Random(2))
    write_sent(os.path.join(root, "gate"), 1, others)


def toss_message(rng, size, n):
    head = ("to: Reader.%d@f10.n250.z2.fidonet.org\r\r" % n).encode("latin-1")
    text = head + (body(rng, max(16, size - len(head))) if size < MB
                   else big_body(size - len(head)))
    return stored_header("uucp", "UUCP", "Mail %d" % n) + text


def make_toss_node(root, records, sizes, others=0):
    """A node with stored messages to toss; returns their texts."""
    os.makedirs(os.path.join(root, "gate"))
    write_base(os.path.join(root, "ra"), records, [], random.Random(4))
    rng = random.Random(5)
    texts = []
    for n, size in enumerate(sizes, 1):
        data = toss_message(rng, size, n)
        write(os.path.join(root, "gate", "%d.MSG" % n), data)
        texts.append(data[190:])
    write_sent(os.path.join(root, "gate"), len(sizes) + 1, others)
    return texts


# The yardstick: CrashMail II on the same messages in a *.msg netmail area
# of its own. For the export, its toss of a packet of the same texts: one
# stored message written for each. For the toss, its scan of the same
# stored messages (addressed to the gateway's node): each read, put into
# one packet and marked sent where it lies; beside it stands the toss with
# `keep yes`, which marks its originals too instead of deleting them.
# CrashMail II makes no syncs, so both stand beside runs with sync no.
CRASHMAIL_PREFS = """SYSOP "Sysop"
LOGFILE "{root}/crashmail.log"
LOGLEVEL 1
DUPEFILE "{root}/dupes" 200
DUPEMODE IGNORE
INBOUND "{root}/in"
OUTBOUND "{root}/out"
TEMPDIR "{root}/tmp"
CREATEPKTDIR "{root}/tmp"
PACKETDIR "{root}/out"
STATSFILE "{root}/stats"
AKA 2:250/10.0
DOMAIN "FidoNet"
NODE 2:250/99.0 "" "" PACKNETMAIL
ROUTE "2:250/99.0" "2:250/99.0" 2:250/10.0
NETMAIL "NETMAIL" 2:250/10.0 MSG "{root}/net"
AREA "BAD" 2:250/10.0 MSG "{root}/bad"
"""
SENT = 0x0008


def packet(texts):
    """A type 2 packet from 2:250/99 to 2:250/10 of netmails to this node,
    one for each text."""
    data = struct.pack("<12H", 99, 10, 1991, 10, 23, 9, 15, 42, 0, 2, 250,
                       250)
    data += b"\xfe\0" + b"\0" * 8 + struct.pack("<2H", 2, 2) + b"\0" * 20
    out = [data]
    for n, text in enumerate(texts, 1):
        head = struct.pack("<7H", 2, 99, 10, 250, 250, 0, 0)
        head += b"23 Nov 91  09:15:42\0"
        head += b"Reader %d\0uucp\0Mail %d\0" % (n, n)
        kludges = b"\x01INTL 2:250/10 2:250/99\r\x01MSGID: 2:250/99 %08x\r" % n
        out.append(head + kludges + text.replace(b"\0", b"") + b"\0")
    out.append(b"\0\0")
    return b"".join(out)


def make_crashmail_node(root, texts, scan):
    """With scan, the texts as stored messages 2.msg, ... (1.msg is kept
    for the area's mark of the highest) from this node to 2:250/99, to be
    sent; else one packet of them in the inbound."""
    for name in ("in", "out", "tmp", "net", "bad"):
        os.makedirs(os.path.join(root, name))
    if not scan:
        write(os.path.join(root, "in", "0000abcd.pkt"), packet(texts))
        return
    for n, text in enumerate(texts, 2):
        head = (cstr("Sysop", 36) + cstr("uucp", 36) + cstr("Mail %d" % n, 72)
                + cstr("23 Nov 91  09:15:42", 20))
        head += struct.pack("<13h", 0, 99, 10, 0, 250, 250, 2, 2, 0, 0, 0,
                            0x0100, 0)
        kludges = b"\x01INTL 2:250/99 2:250/10\r\x01MSGID: 2:250/10 %08x\r" % n
        write(os.path.join(root, "net", "%d.msg" % n),
              head + kludges + text.replace(b"\0", b""))


def crashmail_done(root, scan):
    """The messages CrashMail II tossed (stored messages in its area) or
    scanned (its stored messages marked sent)."""
    net = os.path.join(root, "net")
    done = 0
    for name in os.listdir(net):
        if not name.endswith(".msg"):
            continue
        if not scan:
            done += 1
            continue
        with open(os.path.join(net, name), "rb") as f:
            attribute = struct.unpack("<H", f.read(190)[186:188])[0]
        done += 1 if attribute & SENT else 0
    return done


# ------------------------------------------------------------ measuring

class Runner:
    def __init__(self, opts, floor):
        self.opts = opts
        self.floor = floor
        self.strace = None if opts.no_strace else shutil.which("strace")

    def fresh(self, template, sync):
        """A copy of a template node to run on, synced to the disk so that
        no run pays for writing back the copy."""
        root = tempfile.mkdtemp(prefix="run-", dir=self.opts.work)
        shutil.rmtree(root)
        shutil.copytree(template, root)
        write_config(root, sync)
        os.sync()
        return root

    def launch(self, argv, env, out):
        """(wall, cpu, maxrss_kb, exit code) of one run of argv."""
        proc = subprocess.run([self.floor, "run", out, "--"] + argv, env=env,
                              stdout=subprocess.PIPE, check=True)
        wall, user, system, rss, code = proc.stdout.split()
        return float(wall), float(user) + float(system), int(rss), int(code)

    def calls(self, argv, env):
        """System calls of one run under strace -f -c, or None."""
        if not self.strace:
            return None
        fd, report = tempfile.mkstemp(dir=self.opts.work, suffix=".strace")
        os.close(fd)
        env = dict(env, ASAN_OPTIONS="detect_leaks=0")
        subprocess.run([self.strace, "-f", "-c", "-o", report] + argv,
                       env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        total = None
        with open(report) as f:
            for line in f:
                words = line.split()
                if words and words[-1] == "total":
                    total = int(words[3])
        os.unlink(report)
        return total

    def crashmail(self, template, count, scan):
        """The best of --repeat runs of CrashMail II tossing the packet (or,
        with scan, scanning the area) of fresh copies of template, and the
        system calls of one more (or None)."""
        def once(counting):
            root = tempfile.mkdtemp(prefix="cm-", dir=self.opts.work)
            shutil.rmtree(root)
            shutil.copytree(template, root)
            prefs = os.path.join(root, "crashmail.prefs")
            write(prefs, CRASHMAIL_PREFS.format(root=root).encode("latin-1"))
            os.sync()
            argv = [self.opts.crashmail, "SETTINGS", prefs]
            argv += ["SCAN"] if scan else ["TOSS", "NOSECURITY"]
            if counting:
                result = self.calls(argv, dict(os.environ))
            else:
                result = self.launch(argv, dict(os.environ), os.devnull)[:3]
            done = crashmail_done(root, scan)
            shutil.rmtree(root)
            if done != count:
                raise SystemExit("crashmail did %d of %d messages"
                                 % (done, count))
            return result

        return self.best_and_calls(once)

    def best_and_calls(self, once):
        """The best of --repeat runs of once(False) (fewer when one runs
        longer than --long), and once(True), the system calls of one more
        run, or None without strace."""
        samples = []
        for _ in range(self.opts.repeat):
            samples.append(once(False))
            if samples[-1][0] > self.opts.long:
                break
        return best(samples), once(True) if self.strace else None

    def kept_toss(self, template, count):
        """The best of --repeat runs of the toss with keep yes and sync no,
        and the system calls of one more (or None)."""
        def once(counting):
            root = self.fresh(template, False)
            write_config(root, False, keep=True)
            os.sync()
            env = dict(os.environ, TALVORN=root)
            argv = [self.opts.bin, "/toss"]
            if counting:
                result = self.calls(argv, env)
            else:
                out = os.path.join(self.opts.work, "stdout.txt")
                result = self.launch(argv, env, out)
                with open(out, encoding="latin-1") as f:
                    moved = MOVED.search(f.read())
                if result[3] != 101 or not moved or \
                        int(moved.group(2)) != count:
                    raise SystemExit("the kept toss went wrong")
                result = result[:3]
            shutil.rmtree(root)
            return result

        return self.best_and_calls(once)

    def talvorn(self, template, switch, sync, env_extra=None):
        root = self.fresh(template, sync)
        env = dict(os.environ, TALVORN=root)
        out = os.path.join(self.opts.work, "stdout.txt")
        result = self.launch([self.opts.bin, switch], env, out)
        with open(out, encoding="latin-1") as f:
            text = f.read()
        return root, result, text, env


def best(samples):
    return (min(s[0] for s in samples), min(s[1] for s in samples),
            max(s[2] for s in samples))


def alternate(runner, mine_once, floor_once):
    """Best of --repeat runs of each, the program's and its floor's taken in
    turn, so that what else the machine does weighs on both alike; a run
    that takes longer than --long seconds is not repeated (its noise is
    small beside its length)."""
    mine, floor = [], []
    for _ in range(runner.opts.repeat):
        mine.append(mine_once())
        floor.append(floor_once())
        if max(mine[-1][0], floor[-1][0]) > runner.opts.long:
            break
    return best(mine), best(floor)


def floor_once(runner, template, sync, floor_argv):
    """(wall, cpu, maxrss_kb) of one run of the floor on a fresh copy."""
    root = runner.fresh(template, sync)
    result = runner.launch(floor_argv(root), dict(os.environ), os.devnull)
    shutil.rmtree(root)
    return result[:3]


def both_calls(runner, template, sync, switch, floor_argv):
    """System calls of the program's run with switch and of its floor's,
    each on a fresh copy of template; (None, None) without strace."""
    if not runner.strace:
        return None, None
    root = runner.fresh(template, sync)
    calls = runner.calls([runner.opts.bin, switch],
                         dict(os.environ, TALVORN=root))
    shutil.rmtree(root)
    root = runner.fresh(template, sync)
    floor_calls = runner.calls(floor_argv(root), dict(os.environ))
    shutil.rmtree(root)
    return calls, floor_calls


def measure_export(runner, name, template, count, others, sync):
    """TALVORN's export of template and its floor, in one case."""
    problems = []
    sizes = None

    def talvorn_once():
        nonlocal sizes
        root, (wall, cpu, rss, code), text, _ = runner.talvorn(
            template, "/scan", sync)
        moved = MOVED.search(text)
        if code != (100 if count else 0) or not moved or \
                int(moved.group(1)) != count:
            problems.append("exit %d, output %r" % (code, text[-200:]))
        if sizes is None:
            gate = os.path.join(root, "gate")
            made = [n for n in os.listdir(gate)
                    if n.endswith(".msg") and int(n[:-4]) > others]
            made.sort(key=lambda n: int(n[:-4]))
            sizes = [os.path.getsize(os.path.join(gate, n)) for n in made]
        shutil.rmtree(root)
        return wall, cpu, rss

    def floor_argv(root):
        """The floor's export of the sizes the program's messages came to."""
        listing = os.path.join(root, "sizes.txt")
        with open(listing, "w") as f:
            f.write("\n".join(str(s) for s in sizes) + "\n")
        return [runner.floor, "export", os.path.join(root, "gate"),
                os.path.join(root, "ra"), str(others + 1), listing,
                "1" if sync else "0"]

    mine, floor = alternate(runner, talvorn_once, lambda: floor_once(
        runner, template, sync, floor_argv))
    calls, floor_calls = both_calls(runner, template, sync, "/scan",
                                    floor_argv)
    return Result("export", name, count, sync, mine, floor, calls,
                  floor_calls, problems, max(sizes) if sizes else 0)


def measure_toss(runner, name, template, count, largest, sync):
    problems = []

    def talvorn_once():
        root, (wall, cpu, rss, code), text, _ = runner.talvorn(
            template, "/toss", sync)
        moved = MOVED.search(text)
        if code != 101 or not moved or int(moved.group(2)) != count:
            problems.append("exit %d, output %r" % (code, text[-200:]))
        shutil.rmtree(root)
        return wall, cpu, rss

    def floor_argv(root):
        return [runner.floor, "toss", os.path.join(root, "gate"),
                os.path.join(root, "ra"), "1" if sync else "0"]

    mine, floor = alternate(runner, talvorn_once, lambda: floor_once(
        runner, template, sync, floor_argv))
    calls, floor_calls = both_calls(runner, template, sync, "/toss",
                                    floor_argv)
    return Result("toss", name, count, sync, mine, floor, calls, floor_calls,
                  problems, largest)


class Result:
    def __init__(self, direction, name, count, sync, mine, floor, calls,
                 floor_calls, problems, largest):
        self.direction, self.name, self.count, self.sync = (direction, name,
                                                            count, sync)
        self.largest = largest  # bytes of the largest stored message
        self.wall, self.cpu, self.rss = mine
        self.floor_wall, self.floor_cpu, _ = floor
        self.calls, self.floor_calls = calls, floor_calls
        self.problems = problems

    def per(self, value):
        return value / self.count * 1e6

    @property
    def wall_ratio(self):
        return self.wall / self.floor_wall

    @property
    def cpu_ratio(self):
        # A floor too quick to show CPU time gives no ratio.
        return self.cpu / self.floor_cpu if self.floor_cpu > 0 else math.inf

    def calls_per(self, calls):
        return None if calls is None else calls / self.count


class Yardstick:
    """A run without a floor beside it: CrashMail II on the messages of a
    case (kind "crashm"), or the toss with keep yes (kind "toss")."""
    def __init__(self, kind, name, count, best_run, calls):
        self.kind, self.name, self.count = kind, name, count
        self.wall, self.cpu, self.rss = best_run
        self.calls = calls

    def per(self, value):
        return value / self.count * 1e6


# -------------------------------------------------------------- reporting

def calls_text(value):
    return "%7.1f" % value if value is not None else "      -"


def row(r):
    return ("%-6s %-26s %-4s %6d %9.1f %9.1f %6.2f %9.1f %9.1f %6.2f %s %s "
            "%7.1f" % (r.direction, r.name, "yes" if r.sync else "no",
                       r.count, r.per(r.wall), r.per(r.floor_wall),
                       r.wall_ratio, r.per(r.cpu), r.per(r.floor_cpu),
                       r.cpu_ratio, calls_text(r.calls_per(r.calls)),
                       calls_text(r.calls_per(r.floor_calls)), r.rss / 1024))


def yardstick_row(y):
    return ("%-6s %-26s %-4s %6d %9.1f %9s %6s %9.1f %9s %6s %s %7s %7.1f"
            % (y.kind, y.name, "no", y.count,
               y.per(y.wall), "-", "", y.per(y.cpu), "-", "",
               calls_text(None if y.calls is None else y.calls / y.count),
               "-", y.rss / 1024))


HEADING = ("%-6s %-26s %-4s %6s %9s %9s %6s %9s %9s %6s %7s %7s %7s\n"
           % ("", "case", "sync", "msgs", "wall", "floor", "ratio", "CPU",
              "floor", "ratio", "calls", "floor", "peak") +
           "%-6s %-26s %-4s %6s %9s %9s %6s %9s %9s %6s %7s %7s %7s"
           % ("", "", "", "", "us/msg", "us/msg", "wall", "us/msg", "us/msg",
              "CPU", "/msg", "/msg", "MB"))


def verdict(ok):
    return "met" if ok else "NOT MET"


def batches(count, sync, direction):
    size = BATCH if sync or direction == "toss" else 1
    return (count + size - 1) // size


def call_limit(first, last):
    """The calls the design makes for the messages of last beyond those of
    first, per message."""
    direction, sync = last.direction, last.sync
    per_message = (EXPORT_CALLS if direction == "export" else TOSS_CALLS)
    per_batch = (EXPORT_BATCH_CALLS if direction == "export"
                 else TOSS_BATCH_CALLS)
    more = last.count - first.count
    more_batches = (batches(last.count, sync, direction)
                    - batches(first.count, sync, direction))
    return per_message[sync] + per_batch[sync] * more_batches / more


def targets(results, yardsticks, opts, strace):
    """Lines saying whether each target is met."""
    lines = []

    def find(direction, name, sync):
        for r in results:
            if (r.direction, r.name, r.sync) == (direction, name, sync):
                return r
        return None

    for direction in ("export", "toss"):
        counts = opts.sizes[direction]
        largest = "%d %s" % (counts[-1], "waiting" if direction == "export"
                             else "stored")
        smallest = "%d %s" % (counts[0], "waiting" if direction == "export"
                              else "stored")
        crowded = "%s, %d others" % (largest, opts.sizes["others"])
        for sync in (False, True):
            label = "%-6s sync %-3s" % (direction, "yes" if sync else "no")
            r = find(direction, largest, sync)
            small = find(direction, smallest, sync)
            crowd = find(direction, crowded, sync)
            if r:
                lines.append("%s %s: %.2f x floor wall, %.2f x floor CPU "
                             "(at most %.1f): %s"
                             % (label, largest, r.wall_ratio, r.cpu_ratio,
                                FLOOR_RATIO, verdict(
                                    max(r.wall_ratio, r.cpu_ratio) <=
                                    FLOOR_RATIO)))
            if small and r and crowd:
                grow = r.per(r.wall) / small.per(small.wall)
                grow_crowd = crowd.per(crowd.wall) / r.per(r.wall)
                lines.append("%s per message flat: %d -> %d x%.2f, with %d "
                             "others x%.2f (at most x%.2f): %s"
                             % (label, counts[0], counts[-1], grow,
                                opts.sizes["others"], grow_crowd, FLAT,
                                verdict(max(grow, grow_crowd) <= FLAT)))
            if small and r and strace and r.calls is not None and \
                    small.calls is not None and r.count > small.count:
                more = (r.calls - small.calls) / (r.count - small.count)
                limit = call_limit(small, r)
                # A few calls of the whole run (under 0.05 a message) vary
                # with the count beside the design's: the folder's listing
                # at the start, the headers read in pieces.
                lines.append("%s %.2f system calls a message, %d -> %d "
                             "(the design: %.2f): %s"
                             % (label, more, small.count, r.count, limit,
                                verdict(more <= limit + 0.05)))
            y = yardsticks.get(direction)
            mine = r if direction == "export" else yardsticks.get("kept")
            if y and mine and not sync:
                lines.append("%s %s: %.1f us a message, CrashMail II's %s "
                             "%.1f (no slower): %s"
                             % (label, mine.name, mine.per(mine.wall),
                                "toss" if direction == "export" else "scan",
                                y.per(y.wall),
                                verdict(mine.per(mine.wall) <=
                                        y.per(y.wall))))
    if not strace:
        lines.append("system calls: strace is not installed; not measured")
    if not yardsticks:
        lines.append("CrashMail II: crashmail is not installed; not compared")
    for direction in ("export", "toss"):
        # Over the cases of sync no: the peak beyond the least peak, within
        # three times the case's largest message and 1 MB.
        group = [r for r in results if r.direction == direction and
                 not r.sync]
        if not group:
            continue
        def allowed(r):
            return MEMORY_PER_LARGEST * r.largest / 1024 + MEMORY_SPREAD_KB

        low = min(group, key=lambda r: r.rss)
        worst = max(group, key=lambda r: (r.rss - low.rss) / allowed(r))
        lines.append("%-6s peak memory %.1f MB (%s) to %.1f MB (%s, largest "
                     "message %.0f KB): %.2f MB more (at most %.2f): %s"
                     % (direction, low.rss / 1024, low.name,
                        worst.rss / 1024, worst.name, worst.largest / 1024,
                        (worst.rss - low.rss) / 1024, allowed(worst) / 1024,
                        verdict(worst.rss - low.rss <= allowed(worst))))
    return lines


# ------------------------------------------------------------------ main

def build_floor(opts):
    source = os.path.join(HERE, "floor.cpp")
    target = opts.floor
    if os.path.exists(target) and \
            os.path.getmtime(target) >= os.path.getmtime(source):
        return target
    os.makedirs(os.path.dirname(target), exist_ok=True)
    compiler = os.environ.get("CXX", "g++")
    subprocess.run([compiler, "-std=c++20", "-O2", "-o", target, source],
                   check=True)
    return target


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Time TALVORN's export and toss against their floors.")
    parser.add_argument("--bin", default=os.path.join(TOP, "build",
                                                      "talvorn"),
                        help="the program to measure (build/talvorn)")
    parser.add_argument("--floor", default=os.path.join(TOP, "build",
                                                        "bench", "floor"),
                        help="the floor program, built when missing "
                             "(build/bench/floor)")
    parser.add_argument("--quick", action="store_true",
                        help="smaller nodes: %s" % QUICK)
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each measurement, the best counts (3)")
    parser.add_argument("--long", type=float, default=20.0,
                        help="a run longer than this many seconds is not "
                             "repeated (20)")
    parser.add_argument("--only", choices=("export", "toss"),
                        help="one direction only")
    parser.add_argument("--no-strace", action="store_true",
                        help="leave out the system call counts")
    parser.add_argument("--no-crashmail", action="store_true",
                        help="leave out the comparison with CrashMail II")
    parser.add_argument("--work", help="folder for the nodes (a new "
                                       "temporary folder, removed after)")
    opts = parser.parse_args(argv)
    opts.bin = os.path.abspath(opts.bin)
    opts.sizes = QUICK if opts.quick else FULL
    opts.crashmail = None if opts.no_crashmail else shutil.which("crashmail")
    if not os.access(opts.bin, os.X_OK):
        parser.error("no program at %s (build it, or give --bin)" % opts.bin)
    return opts


def main(argv):
    opts = parse_args(argv)
    floor = build_floor(opts)
    made_work = opts.work is None
    opts.work = os.path.abspath(opts.work or tempfile.mkdtemp(
        prefix="talvorn-bench-"))
    os.makedirs(opts.work, exist_ok=True)
    runner = Runner(opts, floor)
    sizes = opts.sizes
    started = time.time()
    print("TALVORN %s, nodes in %s, best of %d%s"
          % (opts.bin, opts.work, opts.repeat,
             "" if runner.strace else "; strace not installed, no system "
                                      "call counts"), flush=True)
    results, yardsticks = [], {}
    try:
        def report(result):
            results.append(result)
            print(row(result), flush=True)
            for problem in result.problems[:1]:
                print("       ! the run went wrong: %s" % problem)

        def yardstick(key, kind, name, best_run, calls, count):
            yardsticks[key] = Yardstick(kind, name, count, best_run, calls)
            print(yardstick_row(yardsticks[key]), flush=True)

        def compare(direction, name, texts, template):
            """CrashMail II on the texts of the case, when installed; for
            the toss, the toss of template with keep yes beside it."""
            if not opts.crashmail:
                return
            scan = direction == "toss"
            if scan:
                best_run, calls = runner.kept_toss(template, len(texts))
                yardstick("kept", "toss", name + ", kept", best_run, calls,
                          len(texts))
            node = os.path.join(opts.work, "crashmail")
            make_crashmail_node(node, texts, scan)
            best_run, calls = runner.crashmail(node, len(texts), scan)
            shutil.rmtree(node)
            yardstick(direction, "crashm", "%s of %s" % (
                "scan" if scan else "toss", name), best_run, calls,
                len(texts))

        print(HEADING, flush=True)
        if opts.only in (None, "export"):
            rng = random.Random(14)
            cases = [("%d waiting" % n, n, 0) for n in sizes["export"]]
            cases.append(("%d waiting, %d others" % (sizes["export"][-1],
                                                     sizes["others"]),
                          sizes["export"][-1], sizes["others"]))
            for name, count, others in cases:
                template = os.path.join(opts.work, "template")
                texts = [export_text(rng, s, i) for i, s in
                         enumerate(message_sizes(rng, count))]
                make_export_node(template, sizes["base"], texts, others)
                for sync in (False, True):
                    report(measure_export(runner, name, template, count,
                                          others, sync))
                if count == sizes["export"][-1] and not others:
                    compare("export", name, texts, template)
                shutil.rmtree(template)
            for size in sizes["large"]:
                template = os.path.join(opts.work, "template")
                head = b"To: reader@example.com\r\r"
                make_export_node(template, sizes["base"],
                                 [head + big_body(size * MB - len(head))])
                report(measure_export(runner, "one of %d MB" % size,
                                      template, 1, 0, False))
                shutil.rmtree(template)
        if opts.only in (None, "toss"):
            rng = random.Random(15)
            cases = [("%d stored" % n, message_sizes(rng, n), 0)
                     for n in sizes["toss"]]
            cases.append(("%d stored, %d others" % (sizes["toss"][-1],
                                                    sizes["others"]),
                          cases[-1][1], sizes["others"]))
            cases += [("one of %d MB" % size, [size * MB], 0)
                      for size in sizes["large"]]
            for name, message_list, others in cases:
                template = os.path.join(opts.work, "template")
                texts = make_toss_node(template, sizes["toss_base"],
                                       message_list, others)
                largest = max(len(t) for t in texts) + 190
                for sync in ((False, True) if "MB" not in name else (False,)):
                    report(measure_toss(runner, name, template,
                                        len(message_list), largest, sync))
                if len(texts) == sizes["toss"][-1] and not others:
                    compare("toss", name, texts, template)
                shutil.rmtree(template)
        print()
        print("Export: base of %d records; toss: base of %d records. "
              "Floor: %s." % (sizes["base"], sizes["toss_base"],
                              "bench/floor.cpp"))
        for line in targets(results, yardsticks, opts, runner.strace):
            print(line)
        print("(%.0f s)" % (time.time() - started))
    finally:
        if made_work:
            shutil.rmtree(opts.work, ignore_errors=True)
    return 1 if any(r.problems for r in results) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
