"""A node laid out in a temporary directory, and the real binary run on it.

Fixture bytes are built here with struct from the record layouts, never by
the program's own encoders, so a mistake shared by encoder and decoder still
shows.
"""
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

BIN = os.environ.get("TALVORN_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "talvorn")
BIN = os.path.abspath(BIN)

# The host the program was built for: "posix", or "windows" for talvorn.exe
# under wine. The few rules that differ between hosts are switched here.
HOST = os.environ.get("TALVORN_HOST", "posix")
WINDOWS = HOST == "windows"
# The extension of a stored message the program makes.
NEW_MSG = ".MSG" if WINDOWS else ".msg"


def new_msg(number):
    """The name the program gives the new stored message of that number."""
    return "%d%s" % (number, NEW_MSG)


def posix_only(reason):
    """Skips a test on Windows, saying why: it needs a POSIX mechanism
    (strace, a terminal, signals, another user) or checks a POSIX text."""
    return unittest.skipIf(WINDOWS, "POSIX host only: " + reason)


def listdir(folder, made=()):
    """The names in folder as the tests spell them: on Windows the stored
    messages a run of the program made (in made, relative to the node)
    are written N.msg, as the program names them on POSIX hosts."""
    names = os.listdir(folder)
    if not WINDOWS:
        return names
    return [os.path.basename(posix_name(os.path.join(folder, n), made))
            for n in names]


# A new stored message: a number and the extension, in either case.
NUMBERED = re.compile(r"^\d+\.msg$", re.IGNORECASE)


def posix_name(path, made):
    """path (absolute, or relative to the node) with the last name in the
    spelling of a POSIX host when a run made it; unchanged otherwise."""
    for name in made:
        if path == name or path.endswith("/" + name):
            return path[:-len(NEW_MSG)] + ".msg"
    return path


def stored(path):
    """A configured path as the program keeps and prints it: either
    separator becomes the host's."""
    if WINDOWS:
        return path.replace("/", "\\")
    return path.replace("\\", "/")


def from_host(text, root, made=(), relative=()):
    """What the program printed (or logged), in the form the tests spell
    out: on Windows every line must end in CR LF and every path under root
    must be printed with '\\'; both are checked, then written the POSIX way.
    A path printed with '/' there, or a bare LF, is an error. relative are
    folders configured by a relative name: a path printed beginning with one
    of them and '\\' is written the POSIX way too. The line of /diag that
    shows a configured value as it was read ("DIAG: network with ...") is
    left as it is."""
    if not WINDOWS:
        return text
    bare = text.replace("\r\n", "")
    if "\n" in bare:
        raise AssertionError("a line ends without CR LF on Windows: %r" % text)
    shown = root.replace("/", "\\")
    starts = [shown] + [name + "\\" for name in relative]
    lines = []
    for line in text.split("\r\n"):
        if line.startswith("DIAG: ") and " with " in line:
            lines.append(line)
            continue
        if root in line:
            raise AssertionError("a path printed with '/' on Windows: %r"
                                 % line)
        lines.append(posix_paths(line, starts, made))
    return "\n".join(lines)


def posix_paths(line, starts, made):
    """line with every path that begins with one of starts written with
    '/' (and a stored message the run made spelled N.msg)."""
    out, at = [], 0
    while at < len(line):
        found = [(line.find(s, at), s) for s in starts]
        found = [(f, s) for f, s in found if f >= 0 and
                 (s is starts[0] or f == 0 or line[f - 1] == " ")]
        if not found:
            break
        begin = min(found)[0]
        end = begin
        while end < len(line) and line[end] not in " !\0":
            end += 1
        out.append(line[at:begin])
        out.append(posix_name(line[begin:end].replace("\\", "/"), made))
        at = end
    out.append(line[at:])
    return "".join(out)


def numbered(root):
    """Every N.MSG (any case) under root, relative paths."""
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            if NUMBERED.match(name):
                found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def made_since(root, before):
    """The stored messages under root that are not in before (numbered()
    of an earlier moment): a run of the program made them, and on Windows
    each must be spelled N.MSG."""
    made = numbered(root) - before
    for rel in made:
        if not rel.endswith(NEW_MSG):
            raise AssertionError("a new stored message not named N%s "
                                 "on Windows: %s" % (NEW_MSG, rel))
    return made


def host_log(data, root, made=(), relative=()):
    """TALVORN.LOG's bytes as the tests spell them out (see from_host); the
    log is CR LF on every host."""
    if not WINDOWS:
        return data
    text = from_host(data.decode("latin-1"), root, made, relative)
    return text.replace("\n", "\r\n").encode("latin-1")


def cstr(text, width):
    """A NUL-terminated text field of a stored message header, zero-filled."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    assert len(data) <= width
    return data + b"\0" * (width - len(data))


def pstr(text, capacity):
    """A length-prefixed text field of a message base record, zero-filled."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    assert len(data) <= capacity
    return bytes([len(data)]) + data + b"\0" * (capacity - len(data))


def msg_header(frm="uucp", to="", subject="", date="23 Nov 91  09:15:42",
               times_read=0, dest_node=0, orig_node=0, cost=0, orig_net=0,
               dest_net=0, dest_zone=0, orig_zone=0, dest_point=0,
               orig_point=0, reply_to=0, attribute=0, next_reply=0):
    """The 190-byte stored message header."""
    head = (cstr(frm, 36) + cstr(to, 36) + cstr(subject, 72) + cstr(date, 20))
    tail = struct.pack("<13h", times_read, dest_node, orig_node, cost,
                       orig_net, dest_net, dest_zone, orig_zone, dest_point,
                       orig_point, reply_to, attribute - 0x10000
                       if attribute >= 0x8000 else attribute, next_reply)
    data = head + tail
    assert len(data) == 190
    return data


def parse_msg_header(data):
    """Fields of a 190-byte stored message header, text fields as raw bytes."""
    assert len(data) >= 190
    names = ("timesRead destNode origNode cost origNet destNet destZone "
             "origZone destPoint origPoint replyTo attribute nextReply").split()
    values = struct.unpack("<13h", data[164:190])
    fields = dict(zip(names, values))
    fields["attribute"] &= 0xFFFF
    fields["fromUserName"] = data[0:36]
    fields["toUserName"] = data[36:72]
    fields["subject"] = data[72:144]
    fields["dateTime"] = data[144:164]
    return fields


def cfield(raw):
    """The text of a NUL-terminated field."""
    return raw.split(b"\0", 1)[0]


def msginfo(low=0, high=0, total=0, boards=None):
    """MSGINFO.BBS: 406 bytes; boards maps board number to its count."""
    counts = [0] * 200
    for board, count in (boards or {}).items():
        counts[board - 1] = count
    return struct.pack("<3h200h", low, high, total, *counts)


def parse_msginfo(data):
    values = struct.unpack("<3h200h", data[:406])
    return {"low": values[0], "high": values[1], "total": values[2],
            "boards": list(values[3:])}


def idx_record(num, board):
    return struct.pack("<hB", num, board)


def toidx_record(name):
    return pstr(name, 35)


def hdr_record(num=1, prev_reply=0, next_reply=0, times_read=0, start=0,
               blocks=0, dest_net=0, dest_node=0, orig_net=0, orig_node=0,
               dest_zone=0, orig_zone=0, cost=0, msg_attr=0, net_attr=0,
               board=1, time="09:15", date="11-23-91", to="uucp",
               frm="Sysop", subject="Hello"):
    """One 187-byte MSGHDR.BBS record."""
    data = struct.pack("<4hHH4hBBhBBB", num, prev_reply, next_reply,
                       times_read, start, blocks, dest_net, dest_node,
                       orig_net, orig_node, dest_zone, orig_zone, cost,
                       msg_attr, net_attr, board)
    data += (pstr(time, 5) + pstr(date, 8) + pstr(to, 35) + pstr(frm, 35)
             + pstr(subject, 72))
    assert len(data) == 187
    return data


def parse_hdr_record(data):
    assert len(data) == 187
    (num, prev_reply, next_reply, times_read, start, blocks, dest_net,
     dest_node, orig_net, orig_node, dest_zone, orig_zone, cost, msg_attr,
     net_attr, board) = struct.unpack("<4hHH4hBBhBBB", data[:27])

    def p(offset, capacity):
        length = data[offset]
        return data[offset + 1:offset + 1 + min(length, capacity)]
    return {"msgNum": num, "prevReply": prev_reply, "nextReply": next_reply,
            "timesRead": times_read, "startBlock": start, "numBlocks": blocks,
            "destNet": dest_net, "destNode": dest_node, "origNet": orig_net,
            "origNode": orig_node, "destZone": dest_zone,
            "origZone": orig_zone, "cost": cost, "msgAttr": msg_attr,
            "netAttr": net_attr, "board": board, "postTime": p(27, 5),
            "postDate": p(33, 8), "whoTo": p(42, 35), "whoFrom": p(78, 35),
            "subject": p(114, 72), "raw": data}


def txt_blocks(text):
    """Text cut into 256-byte MSGTXT.BBS blocks the way the board writes it:
    255 characters a block, the last block counting one zero byte more."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    blocks = b""
    while len(data) >= 255:
        blocks += bytes([255]) + data[:255]
        data = data[255:]
    if data:
        blocks += bytes([len(data) + 1]) + data + b"\0" * (255 - len(data))
    return blocks


def journal_line(*fields):
    """One line of a record of work in flight (TVxxxxxx.JNL): the CRC-32 of
    the fields (joined by blanks) in eight hex digits, a blank, the fields,
    LF."""
    body = " ".join(str(f) for f in fields).encode("latin-1")
    return b"%08x " % zlib.crc32(body) + body + b"\n"


def journal_name(gate, board=5, extension="JNL"):
    """The name of the record of work in flight of the configuration of
    board and gateway folder gate (as configured, without its separator):
    TV, six hex digits of the CRC-32 of "BOARD FOLDER" (the folder as the
    program keeps it, a separator at its end), the extension."""
    folder = stored(gate)
    folder += "\\" if WINDOWS else "/"
    crc = zlib.crc32(("%d %s" % (board, folder)).encode("latin-1"))
    return "TV%06X.%s" % (crc & 0xFFFFFF, extension)


def journal_owner(gate, board=5):
    """The first line of every record of work in flight: its configuration."""
    folder = stored(gate) + ("\\" if WINDOWS else "/")
    return journal_line("board", board, folder)


def changed_ns(path):
    """The time of last change of a file as a record of work in flight
    notes it: nanoseconds, the later of its modification and status
    change."""
    info = os.stat(path)
    return max(info.st_mtime_ns, info.st_ctime_ns)


def untraced_leaks(environ):
    """A sanitizer build looks for leaks at exit by stopping the program
    with ptrace, which cannot be done under strace: a run under strace has
    LeakSanitizer off (the other checks stay on)."""
    options = environ.get("ASAN_OPTIONS", "")
    environ["ASAN_OPTIONS"] = (options + ":" if options else "") + \
        "detect_leaks=0"
    return environ


def random_letters(rng, count, least, most):
    """subject -> (recipient name, text) of count letters of least to most
    bytes from rng, each line telling its letter."""
    letters = {}
    for n in range(1, count + 1):
        size = rng.randint(least, most)
        text = b"to: reader.%03d@example.org\r" % n
        line = 0
        while len(text) < size:
            text += b"Letter %03d, line %04d: %s\r" % (
                n, line, bytes(rng.choice(b"abcdefghij klmnop")
                               for _ in range(rng.randint(0, 60))))
            line += 1
        letters["Letter %03d" % n] = ("reader %03d" % n, text)
    return letters


def wait_for_stop(tracer, trace_log, seconds=60):
    """The pid of the tracer's child once strace reports it stopped by the
    injected signal, or None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(trace_log) as f:
                stopped = "--- stopped by SIGSTOP ---" in f.read()
            if stopped:
                with open("/proc/%d/task/%d/children" % (tracer, tracer)) as f:
                    return int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
        time.sleep(0.02)
    return None


def held_run(test, node, args, strace_args, act):
    """Runs the program under strace until the injected SIGSTOP holds it,
    calls act(), lets it go on; returns (stdout, exit code)."""
    log = node.path("..", os.path.basename(node.root) + ".trace")
    test.addCleanup(lambda: os.path.exists(log) and os.remove(log))
    env = untraced_leaks(dict(os.environ, TALVORN=node.root))
    proc = subprocess.Popen(
        [shutil.which("strace"), "-o", log] + strace_args + [BIN] + args,
        cwd=node.root, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        child = wait_for_stop(proc.pid, log)
        test.assertIsNotNone(child, "the run never stopped")
        act()
        os.kill(child, signal.SIGCONT)
        stdout, _ = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return stdout.decode("latin-1"), proc.returncode


class Node:
    """A temporary node directory: TALVORN.CFG and TALVORN.LOG live in its
    top folder, the gateway folder in gate/, the message base in ra/."""

    def __init__(self, test=None, root=None):
        # root: an empty folder to lay the node out in, instead of a new one.
        self.root = root or tempfile.mkdtemp(prefix="talvorn-e2e-")
        # The stored messages the program made (relative paths): on
        # Windows they are N.MSG and are shown to the tests as N.msg.
        self.made = set()
        if test is not None:
            test.addCleanup(shutil.rmtree, self.root, True)
        self.gate = os.path.join(self.root, "gate")
        self.ra = os.path.join(self.root, "ra")
        os.mkdir(self.gate)
        os.mkdir(self.ra)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relpath, data):
        full = self.path(relpath)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(data, str):
            data = data.encode("latin-1")
        with open(full, "wb") as f:
            f.write(data)
        return full

    def read(self, relpath):
        if WINDOWS and relpath[:-len(NEW_MSG)] + NEW_MSG in self.made \
                and relpath.endswith(".msg"):
            relpath = relpath[:-len(NEW_MSG)] + NEW_MSG
        with open(self.path(relpath), "rb") as f:
            data = f.read()
        if os.path.basename(relpath).upper() == "TALVORN.LOG":
            return self.host_log(data)
        return data

    def config(self, system="1:234/5.0", gate="1:234/99.0", folder=5,
               extra="", network=None, radir=None):
        """Writes a valid TALVORN.CFG (LF line ends) and returns its text."""
        lines = []
        if system is not None:
            lines.append("system %s" % system)
        if gate is not None:
            lines.append("gate %s" % gate)
        lines.append("network %s" % (network if network is not None
                                     else self.gate))
        lines.append("radir %s" % (radir if radir is not None else self.ra))
        if folder is not None:
            lines.append("folder %s" % folder)
        text = "\n".join(lines) + "\n" + extra
        self.write("TALVORN.CFG", text)
        return text

    def base(self, info=None, idx=b"", toidx=b"", hdr=b"", txt=b""):
        """Writes the five message base files with their upper-case names."""
        self.write("ra/MSGINFO.BBS", info if info is not None else msginfo())
        self.write("ra/MSGIDX.BBS", idx)
        self.write("ra/MSGTOIDX.BBS", toidx)
        self.write("ra/MSGHDR.BBS", hdr)
        self.write("ra/MSGTXT.BBS", txt)

    def run(self, *args, env=None, cwd=None, wrap=None, timeout=120):
        """Runs the binary with TALVORN set to the node; returns
        (stdout text, exit code). wrap is a list of words put in front of
        the binary (strace, say)."""
        environ = dict(os.environ)
        environ["TALVORN"] = self.root
        if env:
            for key, value in env.items():
                if value is None:
                    environ.pop(key, None)
                else:
                    environ[key] = value
        if wrap and os.path.basename(wrap[0]) == "strace":
            if WINDOWS:
                raise unittest.SkipTest(
                    "POSIX host only: strace sees the system calls of wine, "
                    "not those of talvorn.exe")
            untraced_leaks(environ)
        command = (wrap or []) + [BIN] + list(args)
        before = self.numbered() if WINDOWS else None
        proc = subprocess.run(command, cwd=cwd or self.root, env=environ,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
        if WINDOWS:
            self.note_made(before)
        self.stderr = proc.stderr.decode("latin-1")  # of the latest run
        return (from_host(proc.stdout.decode("latin-1"), self.root,
                          self.made), proc.returncode)

    def listdir(self, folder):
        """os.listdir, with the program's stored messages spelled as the
        tests spell them (see posix_name)."""
        return listdir(folder, self.made)

    def numbered(self):
        """Every N.MSG (any case) under the node, relative paths."""
        return numbered(self.root)

    def note_made(self, before):
        """The stored messages that appeared in a run are the program's."""
        self.made |= made_since(self.root, before)

    def files(self):
        """Every file under the node: relative path -> bytes."""
        result = {}
        for folder, _, names in os.walk(self.root):
            for name in names:
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, self.root)
                with open(full, "rb") as f:
                    data = f.read()
                rel = posix_name(rel, self.made)
                result[rel] = data
                if name.upper() == "TALVORN.LOG":
                    result[rel] = self.host_log(result[rel])
        return result

    def host_log(self, data):
        """The log as the tests spell it out (see host_log)."""
        return host_log(data, self.root, self.made)


BANNER = ("\nTALVORN version 1.4 running between %s and %s\n")


def banner(system="1:234/5.0", gate="1:234/99.0"):
    return BANNER % (system, gate)


def lock_taken(ra, waited=0):
    """The /diag line of the message base lock; ra is the base folder."""
    return "DIAG: Lock on %s/msginfo.bbs taken after a wait of %d s\n" % (
        ra.rstrip("/"), waited)


def totals(to_uucp, to_fidonet):
    return ("\nThere were %d messages moved from FidoNet ==> UUCP\n"
            "There were %d messages moved from UUCP ==> FidoNet\n"
            % (to_uucp, to_fidonet))


class NodeTest(unittest.TestCase):
    """Base class: self.node is a fresh node for every test."""

    maxDiff = None

    def setUp(self):
        self.node = Node(self)
