"""Crash safety through the real binary: a run killed at any file system call,
real write, read, seek and open faults on the files of the message base and
the gateway folder, a torn message base put right, a failed delete.

A killed or failed run may toss a message twice or export it twice, but it
never loses one, never leaves the three parallel index files out of line for
good, and never leaves the gateway a stored message that is not complete.

Faults are injected with strace: signal=KILL at the K-th call of a name, and
error=ENOSPC/EIO/EACCES at the call touching one file (-P path), whose number
is found from a trace of a normal run of the same node."""
import collections
import os
import re
import shutil
import struct
import sys
import unittest

from node import (Node, NodeTest, banner, hdr_record, idx_record, msg_header,
                  msginfo, parse_hdr_record, parse_msginfo, pstr,
                  toidx_record, totals, txt_blocks)

STRACE = shutil.which("strace")

ORIGIN = b" * Origin: Crash test board (1:234/5)"
EXTRA = "log yes\norigin" + ORIGIN.decode() + "\n"
TEAR = b"--- TALVORN 1.4\r"
DATE = "23 Nov 91  09:15:42"
FOLDER = 5
REPAIRED = "Warning: message base was repaired!\n"


def long_text(prefix, lines):
    return prefix + b"".join(b"Line %03d of a longer message text.\r" % i
                             for i in range(lines))


def padded(prefix, size):
    """prefix, filled with dots up to size bytes, ending in a CR."""
    return prefix + b"." * (size - len(prefix) - 1) + b"\r"


# Inbound mail from the gateway: file name, sender, subject, text, and the
# recipient the board must show.
Inbound = collections.namedtuple("Inbound", "name frm subject text to")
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

# The board before the run: message number, board, msgAttr, recipient,
# sender, subject, text; and what the export makes of it.
Record = collections.namedtuple("Record", "num board attr to frm subject text")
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
EXPORTED = (1, 3, 4)  # record indexes the export takes
BOUNCED = 4           # of which this one has no "to:" line
INFO = dict(low=101, high=105, total=5, boards={5: 4, 7: 1})


def base_files(records=RECORDS, info=INFO):
    """The five files of the base: (info, idx, toidx, hdr, txt) bytes."""
    idx = toidx = hdr = txt = b""
    for r in records:
        blocks = txt_blocks(r.text)
        hdr += hdr_record(num=r.num, start=len(txt) // 256,
                          blocks=len(blocks) // 256, msg_attr=r.attr,
                          board=r.board, to=r.to, frm=r.frm,
                          subject=r.subject)
        idx += idx_record(r.num, r.board)
        toidx += toidx_record(r.to)
        txt += blocks
    return msginfo(**info), idx, toidx, hdr, txt


def exported_hdr(index):
    """Record index as the export leaves it: not waiting, and the bounced one
    addressed to its author. A bounce keeps the old bytes of a field behind
    the new text and its zero byte."""
    info, idx, toidx, hdr, txt = base_files()
    rec = bytearray(hdr[index * 187:(index + 1) * 187])
    rec[24] &= ~0x20 & 0xFF
    if index == BOUNCED:
        author = RECORDS[index].frm.encode()
        rec[42:78] = pstr(author, 35)
        rec[78] = 7
        rec[79:87] = b"TALVORN\0"
        rec[114:187] = pstr("TO: ADDRESS MISSING!", 72)
    return bytes(rec)


def board_text(text):
    """The characters the blocks of text count (the text, and a zero byte
    when its last block is not full) as the export copies them: without
    their zero bytes."""
    blocks = txt_blocks(text)
    return b"".join(blocks[i + 1:i + 1 + blocks[i]]
                    for i in range(0, len(blocks), 256)).replace(b"\0", b"")


def filter_control(text):
    out = bytearray()
    inside = False
    for c in text:
        if inside:
            inside = c != 0x0D
        elif c == 0x01:
            inside = True
        else:
            out.append(c)
    return bytes(out)


def fix_up(text):
    """The text with its "to:" lines brought to the top as "To: address",
    the last one first; None when it has none."""
    pieces, line = [], b""
    for c in text:
        line += bytes([c])
        if c == 0x0D or len(line) == 400:
            pieces.append(line)
            line = b""
    if line:
        pieces.append(line)
    tos, rest = [], []
    for piece in pieces:
        body = piece[:-1] if piece.endswith(b"\r") else piece
        bare = body.lstrip(b" \t\n\v\f\r")
        if bare[:3].lower() != b"to:":
            rest.append(piece)
            continue
        if not body.startswith(b"To: "):
            body = b"To: " + bare[3:].lstrip(b" \t\n\v\f\r")
        tos.insert(0, body + b"\r")
    return b"".join(tos + rest) if tos else None


SERIAL = b"\0SERIAL\0"


def exported_pattern(index, records=RECORDS):
    """A regular expression for the whole stored message the export makes of
    record index (the MSGID serial depends on the clock)."""
    r = records[index]
    text = (b"\x01MSGID: 1:234/5.0 " + SERIAL + b"\r\n"
            + filter_control(board_text(r.text))
            + b"\r" + ORIGIN + b"\r\r" + TEAR)
    fixed = fix_up(text)
    attribute = 0x0182 if fixed is not None else 0x038A
    head = msg_header(frm=r.frm, to="uucp", subject=r.subject,
                      date="Sat 23 Nov 91 09:15", dest_node=99, orig_node=5,
                      orig_net=234, dest_net=234, dest_zone=1, orig_zone=1,
                      attribute=attribute)
    whole = head + (fixed if fixed is not None else text)
    return re.compile(re.escape(whole).replace(re.escape(SERIAL),
                                               b"[0-9a-f]{8}"), re.S)


PATTERNS = {i: exported_pattern(i) for i in EXPORTED}


def inbound_file(msg):
    return msg_header(frm=msg.frm, to="Sysop", subject=msg.subject,
                      date=DATE) + msg.text


def tossed_hdr(msg, num, start):
    """The header record the toss must append for an inbound message."""
    return hdr_record(num=num, start=start,
                      blocks=len(txt_blocks(msg.text)) // 256, board=FOLDER,
                      to=msg.to, frm=msg.frm, subject=msg.subject)


def lay_out(node):
    """The node of the crash tests: inbound mail and a foreign stored message
    in the gateway folder, a board with messages waiting to go out; the log
    on, one origin line."""
    node.config(extra=EXTRA)
    for msg in INBOUND:
        node.write("gate/" + msg.name, inbound_file(msg))
    node.write("gate/" + FOREIGN[0], FOREIGN[1])
    i, x, t, h, b = base_files()
    node.base(info=i, idx=x, toidx=t, hdr=h, txt=b)


def is_msg_name(name):
    return name.lower().endswith(".msg")


Survey = collections.namedtuple(
    "Survey", "partial exported inbound_left tossed waiting torn bad tmp")


def survey(node):
    """Reads the node back after a run.

    partial: stored messages in the gateway folder that are neither one laid
    out nor a complete exported message; exported: record index -> number of
    complete stored messages made of it; inbound_left: inbound files still
    there (unchanged); tossed: inbound file name -> messages added for it;
    waiting: exported record indexes still waiting; torn: ways the base is
    out of line; bad: added or changed records that are wrong."""
    partial, bad, torn = [], [], []
    exported = collections.Counter()
    inbound_left = set()
    originals = {m.name: inbound_file(m) for m in INBOUND}
    originals[FOREIGN[0]] = FOREIGN[1]
    for name in sorted(os.listdir(node.gate)):
        if not is_msg_name(name):
            continue
        data = node.read("gate/" + name)
        if originals.get(name) == data:
            if name != FOREIGN[0]:
                inbound_left.add(name)
            continue
        for i, pattern in PATTERNS.items():
            if pattern.fullmatch(data):
                exported[i] += 1
                break
        else:
            partial.append(name)
    if FOREIGN[0] not in os.listdir(node.gate):
        bad.append("foreign stored message gone")
    tmp = "talvorn.tmp" in os.listdir(node.gate)

    info0, idx0, toidx0, hdr0, txt0 = base_files()
    names = {n.lower(): n for n in os.listdir(node.ra)}
    raw = {k: node.read("ra/" + names[k]) for k in
           ("msginfo.bbs", "msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs",
            "msgtxt.bbs")}
    info, idx, toidx, hdr, txt = (raw["msginfo.bbs"], raw["msgidx.bbs"],
                                  raw["msgtoidx.bbs"], raw["msghdr.bbs"],
                                  raw["msgtxt.bbs"])
    for name, data, size in (("MSGIDX", idx, 3), ("MSGTOIDX", toidx, 36),
                             ("MSGHDR", hdr, 187), ("MSGTXT", txt, 256)):
        if len(data) % size:
            torn.append("%s not whole records (%d bytes)" % (name, len(data)))
    used = 0  # the end of the last text block a header uses
    for at in range(0, len(hdr) - 186, 187):
        start, blocks = struct.unpack_from("<HH", hdr, at + 8)
        if blocks:
            used = max(used, start + blocks)
    if len(txt) > used * 256:
        torn.append("MSGTXT %d blocks behind the last one used"
                    % ((len(txt) - used * 256 + 255) // 256))
    counts = (len(idx) // 3, len(toidx) // 36, len(hdr) // 187)
    if len(set(counts)) != 1:
        torn.append("record counts %r" % (counts,))
    records = min(counts)
    r0 = len(RECORDS)
    added = records - r0
    mi = parse_msginfo(info) if len(info) == 406 else None
    if mi is None:
        torn.append("MSGINFO %d bytes" % len(info))
    else:
        want = parse_msginfo(info0)
        want["high"] += added
        want["total"] += added
        want["boards"][FOLDER - 1] += added
        if mi != want:
            torn.append("MSGINFO %r/%r/%r for %d records" % (
                mi["high"], mi["total"], mi["boards"][FOLDER - 1], records))
    if txt[:len(txt0)] != txt0:
        bad.append("old text blocks changed")

    waiting = set()
    for i in range(min(records, r0)):
        h = hdr[i * 187:(i + 1) * 187]
        original = hdr0[i * 187:(i + 1) * 187]
        if i in EXPORTED:
            if h == original:
                waiting.add(i)
            elif h != exported_hdr(i):
                bad.append("record %d: %r" % (i, h))
        elif h != original:
            bad.append("record %d changed" % i)
        if idx[i * 3:i * 3 + 3] != idx0[i * 3:i * 3 + 3]:
            bad.append("index %d changed" % i)
        t = toidx[i * 36:(i + 1) * 36]
        if t[:1 + t[0]] != h[42:43 + h[42]] and not (
                i == BOUNCED and i in waiting
                and t[:1 + t[0]] == pstr(RECORDS[i].frm, 35)[:1 + t[0]]):
            torn.append("recipient index %d %r, header %r" % (
                i, t[:1 + t[0]], h[42:43 + h[42]]))

    tossed = collections.Counter()
    counted = r0 + (mi["high"] - INFO["high"] if mi else 0)
    by_subject = {m.subject.encode(): m for m in INBOUND}
    for i in range(r0, records):
        h = parse_hdr_record(hdr[i * 187:(i + 1) * 187])
        msg = by_subject.get(h["subject"])
        if msg is None:
            bad.append("record %d: unknown %r" % (i, h["subject"]))
            continue
        if i < counted:
            tossed[msg.name] += 1
        num = INFO["high"] + 1 + i - r0
        start = h["startBlock"]
        blocks = txt_blocks(msg.text)
        if h["raw"] != tossed_hdr(msg, num, start):
            bad.append("record %d of %s: %r" % (i, msg.name, h["raw"]))
        if txt[start * 256:start * 256 + len(blocks)] != blocks:
            bad.append("text of record %d (%s)" % (i, msg.name))
        if idx[i * 3:i * 3 + 3] != idx_record(num, FOLDER):
            bad.append("index record %d" % i)
        if toidx[i * 36:(i + 1) * 36] != toidx_record(msg.to):
            bad.append("recipient index record %d" % i)
    return Survey(partial, exported, inbound_left, tossed, waiting, torn, bad,
                  tmp)


def lost(s):
    """Messages that are neither where they came from nor where they went."""
    gone = [m.name for m in INBOUND
            if m.name not in s.inbound_left and s.tossed[m.name] == 0]
    gone += ["record %d" % i for i in EXPORTED
             if i not in s.waiting and s.exported[i] == 0]
    return gone


def strace_words(*options):
    return [STRACE, "-f", "-qq"] + list(options)


def killed(rc):
    return rc in (-9, 128 + 9)


CALL = re.compile(r"^\d+\s+(\w+)\((.*)$")
ARG_PATH = re.compile(r'^(?:AT_FDCWD<[^>]*>, |\d+<[^>]*>, )?"([^"]*)"')
FD_PATH = re.compile(r"^\d+<([^>]*)>")
# A stored message being written has no name yet: it is opened in its folder
# with O_TMPFILE, and the system shows it as "#inode" until it is linked.
NEW = "(a new message)"
UNNAMED = re.compile(r"^(.*)/#\d+(?: \(deleted\))?$")


def file_of(name, rest, path):
    """The file a call works on, with every file without a name yet shown as
    NEW in its folder."""
    if path is None:
        return None
    if name == "openat" and "O_TMPFILE" in rest:
        return os.path.join(path, NEW)
    unnamed = UNNAMED.match(path)
    return os.path.join(unnamed.group(1), NEW) if unnamed else path


def trace(node, *args):
    """The file system calls of a normal run of node, in order, as
    (name, path) pairs: path is the file the call names or works on (an
    fd's file), None when there is none."""
    out = os.path.join(node.root, "..", os.path.basename(node.root) + ".tr")
    try:
        node.run(*args, wrap=strace_words("-y", "-s", "0", "-o", out,
                                          "-e", "trace=%file,%desc"))
        calls = []
        with open(out, encoding="latin-1") as f:
            for line in f:
                m = CALL.match(line)
                if not m:
                    continue
                name, rest = m.groups()
                p = ARG_PATH.match(rest)
                if not (p and p.group(1)):
                    p = FD_PATH.match(rest)
                calls.append((name, file_of(name, rest,
                                            p.group(1) if p else None)))
        return calls
    finally:
        if os.path.exists(out):
            os.remove(out)


def figure(text):
    sys.stderr.write("\n[crash figures] " + text + "\n")
    sys.stderr.flush()


@unittest.skipUnless(STRACE, "strace is not installed")
class KillEverywhereTest(unittest.TestCase):
    """A toss of three messages and an export of three records (one of which
    bounces), killed before each of its file system calls in turn and then
    run again normally."""

    def make_node(self):
        node = Node(self)
        lay_out(node)
        return node

    def test_killed_at_every_call_and_run_again(self):
        counts = collections.Counter(
            name for name, _ in trace(self.make_node()) if name != "execve")
        problems = []
        figures = collections.Counter()
        for name in sorted(counts):
            for k in range(1, counts[name] + 1):
                where = "%s #%d" % (name, k)
                node = self.make_node()
                _, rc = node.run(wrap=strace_words(
                    "-o", os.devnull, "-e", "trace=" + name,
                    "-e", "inject=%s:signal=KILL:when=%d" % (name, k)))
                figures["kill points tried"] += 1
                if not killed(rc):
                    problems.append("%s: not killed (exit %d)" % (where, rc))
                    shutil.rmtree(node.root, True)
                    continue
                after_kill = survey(node)
                figures["partial files"] += len(after_kill.partial)
                figures["messages lost"] += len(lost(after_kill))
                figures["torn by the kill, repaired by the next run"] += bool(
                    after_kill.torn)
                figures["talvorn.tmp left by the kill"] += after_kill.tmp
                for label, items in (("partial stored messages",
                                      after_kill.partial),
                                     ("lost", lost(after_kill)),
                                     ("wrong records", after_kill.bad)):
                    if items:
                        problems.append("%s, after the kill: %s %r"
                                        % (where, label, items))

                out, rc = node.run()
                again = survey(node)
                figures["partial files"] += len(again.partial)
                figures["messages lost"] += len(lost(again))
                figures["torn bases"] += bool(again.torn)
                figures["tossed twice"] += sum(
                    1 for n in again.tossed.values() if n == 2)
                figures["exported twice"] += sum(
                    1 for n in again.exported.values() if n == 2)
                checks = [
                    ("exit code",
                     rc if rc not in (0, 100, 101, 102) else None),
                    ("partial stored messages", again.partial),
                    ("lost", lost(again)),
                    ("torn base", again.torn),
                    ("wrong records", again.bad),
                    ("talvorn.tmp left", again.tmp),
                    ("still waiting", sorted(again.waiting)),
                    ("inbound left", sorted(again.inbound_left)),
                    ("tossed other than once or twice",
                     [m.name for m in INBOUND
                      if again.tossed[m.name] not in (1, 2)]),
                    ("exported other than once or twice",
                     [i for i in EXPORTED if again.exported[i] not in (1, 2)]),
                ]
                for label, value in checks:
                    if value:
                        problems.append("%s, after the next run: %s %r"
                                        % (where, label, value))
                shutil.rmtree(node.root, True)
        figure("; ".join("%s: %d" % item for item in sorted(figures.items()))
               + " (calls: " + ", ".join("%s %d" % item
                                         for item in sorted(counts.items()))
               + ")")
        self.assertEqual(problems[:20], [], "%d problems" % len(problems))
        self.assertEqual(figures["kill points tried"], sum(counts.values()))


def nth_call(calls, name, path, k=1, after=0, any_file=False):
    """The count strace's -P path filter gives the k-th call name on path
    made at or after position after of calls; with any_file, the count
    among all calls of that name, as strace gives it without a filter."""
    count = 0
    for i, call in enumerate(calls):
        if call == (name, path) or (any_file and call[0] == name):
            count += 1
        if call == (name, path):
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
# still there, records still waiting, records already exported.
Fault = collections.namedtuple(
    "Fault", "code message call file k after error shown left waiting "
    "exported")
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
    # The counters are read with one positioned read of their 406 bytes.
    Fault(19, "I was unable to read file: MSGINFO.BBS!\n", "pread64",
          "ra/MSGINFO.BBS", 1, "start", "EIO", "open", ALL_IN, ALL_OUT, ()),
    Fault(19, "I was unable to read file: MSGINFO.BBS!\n", "pread64",
          "ra/MSGINFO.BBS", 1, "reopen", "EIO", "toss", (), ALL_OUT, ()),
    # A new stored message is written without a name and then linked.
    Fault(25, "I was unable to write message file!\n", "write",
          "gate/" + NEW, 1, "reopen", "ENOSPC", "export", (), ALL_OUT, ()),
    # The second message: the first is exported and marked sent.
    Fault(25, "I was unable to write message file!\n", "write",
          "gate/" + NEW, 2, "reopen", "ENOSPC", "export", (), (3, 4), (1,)),
    # The bounced message, the third export.
    Fault(25, "I was unable to write message file!\n", "write",
          "gate/" + NEW, 3, "reopen", "EIO", "export", (), (4,), (1, 3)),
    Fault(24, "I was unable to create message file!\n", "linkat",
          "gate/" + NEW, 1, "reopen", "ENOSPC", "export", (), ALL_OUT, ()),
    Fault(24, "I was unable to create message file!\n", "linkat",
          "gate/" + NEW, 2, "reopen", "EACCES", "export", (), (3, 4), (1,)),
    Fault(27, "Copy of message incompleate!\n", "pread64", "ra/MSGTXT.BBS",
          1, "reopen", "EIO", "export", (), ALL_OUT, ()),
    Fault(28, "Unable to reseek to msgheader!\n", "pread64", "ra/MSGHDR.BBS",
          1, "reopen", "EIO", "export", (), ALL_OUT, ()),
    # The bounce: its stored message is made, its record still waits.
    Fault(28, "Unable to reseek to msgtoidx!\n", "pwrite64",
          "ra/MSGTOIDX.BBS", 1, "reopen", "EIO", "export", (), (4,),
          (1, 3, 4)),
    # The records are marked sent after the whole batch is written: a
    # failed mark leaves the batch's records waiting, to go out again.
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
        # A file without a name can't be picked out by path: its call is
        # counted among all calls of that name.
        unnamed = fault.file.endswith(NEW)
        n = nth_call(calls, fault.call, os.path.join(probe.root, fault.file),
                     fault.k, start, any_file=unnamed)

        node = self.node
        lay_out(node)
        before = node.files()
        path = os.path.join(node.root, fault.file)
        only = [] if unnamed else ["-P", path]
        out, rc = node.run(wrap=strace_words(
            "-o", os.devnull, *only, "-e", "trace=" + fault.call,
            "-e", "inject=%s:error=%s:when=%d%s" % (
                fault.call, fault.error, n, "" if unnamed else "+")))
        message = fault.message.format(ra=node.ra, gate=node.gate)
        self.assertEqual((out, rc), (heading(node, fault.shown) + message,
                                     fault.code))

        s = survey(node)
        self.check_survives(s, "after the fault")
        self.assertEqual(sorted(s.inbound_left), sorted(fault.left))
        self.assertEqual(sorted(s.waiting), sorted(fault.waiting))
        self.assertEqual(dict(s.exported), {i: 1 for i in fault.exported})
        if fault.shown == "open":
            after = node.files()
            after.pop("TALVORN.LOG", None)
            before.pop("TALVORN.LOG", None)
            self.assertEqual(after, before, "nothing changed")

        torn = bool(s.torn)
        out, rc = node.run()
        repaired = REPAIRED if torn else ""
        moved_out, moved_in = len(fault.waiting), len(fault.left)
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
        self.assertEqual(dict(s.tossed), {m.name: 1 for m in INBOUND})
        twice = set(fault.exported) & set(fault.waiting)
        self.assertEqual(dict(s.exported),
                         {i: 2 if i in twice else 1 for i in EXPORTED})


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


class DamagedTextTest(NodeTest):
    """A header record that points past the end of MSGTXT.BBS: the export
    stops with "Copy of message incompleate!" and leaves no stored message
    of that record; the records before it stay done."""

    def test_text_past_the_end(self):
        # startBlock of record 1 past the end; numBlocks of record 3 past it.
        cases = ((1, 8, 200, ()), (3, 10, 200, (1,)))
        for index, offset, value, done in cases:
            with self.subTest(record=index):
                node = self.node = Node(self)
                lay_out(node)
                hdr = bytearray(base_files()[3])
                struct.pack_into("<H", hdr, index * 187 + offset, value)
                node.write("ra/MSGHDR.BBS", bytes(hdr))
                for _ in range(2):  # and the same on the next run
                    out, rc = node.run()
                    self.assertEqual(
                        (out, rc),
                        (heading(node, "export")
                         + "Copy of message incompleate!\n", 27))
                    s = survey(node)
                    self.assertEqual(s.partial, [])
                    self.assertFalse(s.tmp)
                    self.assertEqual(dict(s.tossed),
                                     {m.name: 1 for m in INBOUND})
                    self.assertEqual(dict(s.exported), {i: 1 for i in done})
                    now = node.read("ra/MSGHDR.BBS")
                    self.assertEqual(now[index * 187:(index + 1) * 187],
                                     hdr[index * 187:(index + 1) * 187])
                    for path in log_entries(node):
                        self.assertTrue(os.path.exists(path), path)
