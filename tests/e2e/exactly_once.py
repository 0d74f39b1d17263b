"""The mail of a node laid out for the crash tests, and the survey that reads
the node back: where each message is (still in the gateway folder, in the
board, exported, still waiting), and every way the base or the gateway
folder is damaged.

The survey knows the files by what is in them, not by the names a run gives
them: a stored message is any *.MSG of the gateway folder, whatever else the
program keeps there or in the base folder (a record of work in flight,
temporary names) is not mail. A header marked deleted (msgAttr 0x01) holds
no message.
"""
import collections
import os
import re
import struct

from node import (hdr_record, idx_record, msg_header, msginfo,
                  parse_hdr_record, parse_msginfo, pstr, toidx_record,
                  txt_blocks)

FOLDER = 5
DATE = "23 Nov 91  09:15:42"
TEAR = b"--- TALVORN 1.4\r"
DELETED = 0x01  # msgAttr
WAITING = 0x20
BASE_NAMES = ("msginfo.bbs", "msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs",
              "msgtxt.bbs")
# Names the program may use in the gateway folder for a stored message
# being written; never *.MSG.
TEMPORARY = re.compile(r"^talvorn\.(?:tmp|t\d\d)$", re.IGNORECASE)

# Inbound mail from the gateway: file name, sender, subject, text, and the
# recipient the board must show.
Inbound = collections.namedtuple("Inbound", "name frm subject text to")
# A record of the board before the run: message number, board, msgAttr,
# recipient, sender, subject, text.
Record = collections.namedtuple("Record", "num board attr to frm subject text")


def long_text(prefix, lines):
    return prefix + b"".join(b"Line %03d of a longer message text.\r" % i
                             for i in range(lines))


def padded(prefix, size):
    """prefix, filled with dots up to size bytes, ending in a CR."""
    return prefix + b"." * (size - len(prefix) - 1) + b"\r"


def base_files(records, info):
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
        if (bare[:3].lower() != b"to:"
                or not bare[3:].strip(b" \t\n\v\f\r")):
            rest.append(piece)
            continue
        if not body.startswith(b"To: "):
            body = b"To: " + bare[3:].lstrip(b" \t\n\v\f\r")
        tos.insert(0, body + b"\r")
    return b"".join(tos + rest) if tos else None


SERIAL = b"\0SERIAL\0"


def exported_pattern(record, origin):
    """A regular expression for the whole stored message the export makes of
    record (the MSGID serial depends on the clock)."""
    text = (b"\x01MSGID: 1:234/5.0 " + SERIAL + b"\r\n"
            + filter_control(board_text(record.text))
            + b"\r" + origin + b"\r\r" + TEAR)
    fixed = fix_up(text)
    attribute = 0x0182 if fixed is not None else 0x038A
    head = msg_header(frm=record.frm, to="uucp", subject=record.subject,
                      date="Sat 23 Nov 91 09:15", dest_node=99, orig_node=5,
                      orig_net=234, dest_net=234, dest_zone=1, orig_zone=1,
                      attribute=attribute)
    whole = head + (fixed if fixed is not None else text)
    return re.compile(re.escape(whole).replace(re.escape(SERIAL),
                                               b"[0-9a-f]{8}"), re.S)


def inbound_file(msg):
    return msg_header(frm=msg.frm, to="Sysop", subject=msg.subject,
                      date=DATE) + msg.text


def tossed_hdr(msg, num, start, folder=FOLDER):
    """The header record the toss must append for an inbound message."""
    return hdr_record(num=num, start=start,
                      blocks=len(txt_blocks(msg.text)) // 256, board=folder,
                      to=msg.to, frm=msg.frm, subject=msg.subject)


def is_msg_name(name):
    return name.lower().endswith(".msg")


class Mail:
    """What a node holds before the run: inbound stored messages, foreign
    stored messages the toss must leave alone (name -> bytes), the board's
    records and MSGINFO.BBS (the msginfo() arguments). exported are the
    indexes of the records the export takes; bounced those of them that
    have no "to:" line. origin is the configured origin line."""

    def __init__(self, inbound, records, exported, bounced, foreign, info,
                 origin):
        self.inbound, self.records = list(inbound), list(records)
        self.exported, self.bounced = tuple(exported), set(bounced)
        self.foreign, self.info, self.origin = dict(foreign), info, origin
        self.files = base_files(self.records, info)
        self.patterns = {i: exported_pattern(self.records[i], origin)
                         for i in self.exported}

    def configure(self, node, extra=""):
        """Writes TALVORN.CFG: the origin line and extra."""
        node.config(extra="origin" + self.origin.decode() + "\n" + extra)

    def lay_out(self, node, extra=""):
        """Writes the configuration, the gateway folder and the base."""
        self.configure(node, extra)
        for msg in self.inbound:
            node.write("gate/" + msg.name, inbound_file(msg))
        for name, data in self.foreign.items():
            node.write("gate/" + name, data)
        i, x, t, h, b = self.files
        node.base(info=i, idx=x, toidx=t, hdr=h, txt=b)

    def exported_hdr(self, index):
        """Record index as the export leaves it: not waiting, and a bounced
        one addressed to its author. A bounce keeps the old bytes of a field
        behind the new text and its zero byte."""
        hdr = self.files[3]
        rec = bytearray(hdr[index * 187:(index + 1) * 187])
        rec[24] &= ~WAITING & 0xFF
        if index in self.bounced:
            author = self.records[index].frm.encode()
            rec[42:78] = pstr(author, 35)
            rec[78] = 7
            rec[79:87] = b"TALVORN\0"
            rec[114:187] = pstr("TO: ADDRESS MISSING!", 72)
        return bytes(rec)


def batch_mail(count, origin):
    """count inbound messages and count records waiting (one of them
    without a "to:" line), beside a board note and a record of another
    board: more than a batch each way."""
    inbound = []
    for i in range(count):
        text = b"To: reader%d@example.org\rInbound number %d.\r" % (i, i)
        if i % 9 == 4:
            text = long_text(text, 12)  # two blocks
        inbound.append(Inbound("%d.%s" % (i + 1, "MSG" if i % 3 else "msg"),
                               "uucp", "In %d" % i, text, "reader%d" % i))
    records = [Record(1, FOLDER, 0x00, "Sysop", "Anne Other", "Board note",
                      b"Just a board message.\r"),
               Record(2, 7, 0x20, "uucp", "Other Board", "Not ours",
                      b"To: x@y.z\rNot ours\r")]
    for i in range(count):
        text = b"Hi\rTo: user%d@example.org\rOutbound number %d.\r" % (i, i)
        if i == count // 2:
            text = b"No address in here.\r"
        elif i % 7 == 3:
            text = long_text(text, 10)
        records.append(Record(len(records) + 1, FOLDER, 0x20, "uucp",
                              "Writer %d" % i, "Out %d" % i, text))
    exported = range(2, len(records))
    bounced = {2 + count // 2}
    info = dict(low=1, high=len(records), total=len(records),
                boards={FOLDER: len(records) - 1, 7: 1})
    return Mail(inbound, records, exported, bounced, {}, info, origin)


Survey = collections.namedtuple(
    "Survey", "partial exported inbound_left tossed waiting torn bad tmp "
    "temporary deleted")


def read_base(ra):
    """The five base files by their names in any case: name -> bytes (a
    missing file reads as None)."""
    names = {n.lower(): n for n in os.listdir(ra)}
    raw = {}
    for key in BASE_NAMES:
        if key in names:
            with open(os.path.join(ra, names[key]), "rb") as f:
                raw[key] = f.read()
        else:
            raw[key] = None
    return raw


def survey(node, mail):
    """Reads the node back after a run.

    partial: stored messages in the gateway folder that are neither one laid
    out nor a complete exported message; exported: record index -> number of
    complete stored messages made of it; inbound_left: inbound files still
    there (unchanged); tossed: inbound file name -> live headers added for
    it; waiting: exported record indexes still waiting; torn: ways the base
    is out of line; bad: added or changed records that are wrong; tmp:
    talvorn.tmp is in the gateway folder; temporary: every temporary name
    there; deleted: headers added and marked deleted."""
    partial, bad, torn = [], [], []
    exported = collections.Counter()
    inbound_left = set()
    originals = {m.name: inbound_file(m) for m in mail.inbound}
    originals.update(mail.foreign)
    listing = sorted(os.listdir(node.gate))
    for name in listing:
        if not is_msg_name(name):
            continue
        with open(os.path.join(node.gate, name), "rb") as f:
            data = f.read()
        if originals.get(name) == data:
            if name not in mail.foreign:
                inbound_left.add(name)
            continue
        for i, pattern in mail.patterns.items():
            if pattern.fullmatch(data):
                exported[i] += 1
                break
        else:
            partial.append("%s (%d bytes)" % (name, len(data)))
    for name in mail.foreign:
        if name not in listing:
            bad.append("foreign stored message %s gone" % name)
    temporary = [n for n in listing if TEMPORARY.match(n)]
    tmp = "talvorn.tmp" in listing

    info0, idx0, toidx0, hdr0, txt0 = mail.files
    raw = read_base(node.ra)
    for key in BASE_NAMES:
        if raw[key] is None:
            torn.append("%s missing" % key.upper())
            raw[key] = b""
    info, idx, toidx, hdr, txt = (raw[k] for k in BASE_NAMES)
    for name, data, size in (("MSGIDX", idx, 3), ("MSGTOIDX", toidx, 36),
                             ("MSGHDR", hdr, 187), ("MSGTXT", txt, 256)):
        if len(data) % size:
            torn.append("%s not whole records (%d bytes)" % (name, len(data)))
    headers = [parse_hdr_record(hdr[at:at + 187])
               for at in range(0, len(hdr) - 186, 187)]
    torn += text_damage(headers, len(txt))
    counts = (len(idx) // 3, len(toidx) // 36, len(headers))
    if len(set(counts)) != 1:
        torn.append("record counts %r" % (counts,))
    records = min(counts)
    r0 = len(mail.records)
    live = [h for h in headers if not h["msgAttr"] & DELETED]
    numbers = collections.Counter(h["msgNum"] for h in live)
    twice = sorted(n for n, c in numbers.items() if c > 1)
    if twice:
        torn.append("message numbers given twice: %r" % twice)
    mi = parse_msginfo(info) if len(info) == 406 else None
    if mi is None:
        torn.append("MSGINFO %d bytes" % len(info))
    else:
        torn += counter_damage(mi, parse_msginfo(info0), headers[r0:],
                               headers)
    if txt[:len(txt0)] != txt0:
        bad.append("old text blocks changed")
    for i in range(r0, records):
        h = headers[i]
        deleted = h["msgAttr"] & DELETED
        want = idx_record(-1 if deleted else h["msgNum"], h["board"])
        if idx[i * 3:i * 3 + 3] != want:
            torn.append("index record %d %r for header %d" % (
                i, idx[i * 3:i * 3 + 3], h["msgNum"]))
        if deleted and toidx[i * 36:i * 36 + 12] != pstr("* Deleted *", 35)[:12]:
            torn.append("recipient index %d of a deleted header" % i)

    waiting = set()
    for i in range(min(records, r0)):
        h = hdr[i * 187:(i + 1) * 187]
        original = hdr0[i * 187:(i + 1) * 187]
        if i in mail.exported:
            if h == original:
                waiting.add(i)
            elif h != mail.exported_hdr(i):
                bad.append("record %d: %s" % (
                    i, header_diff(h, mail.exported_hdr(i))))
        elif h != original:
            bad.append("record %d changed: %s" % (
                i, header_diff(h, original)))
        if idx[i * 3:i * 3 + 3] != idx0[i * 3:i * 3 + 3]:
            bad.append("index %d changed" % i)
        t = toidx[i * 36:(i + 1) * 36]
        if t[:1 + t[0]] != h[42:43 + h[42]] and not (
                i in mail.bounced and i in waiting
                and t[:1 + t[0]] == pstr(mail.records[i].frm, 35)[:1 + t[0]]):
            torn.append("recipient index %d %r, header %r" % (
                i, t[:1 + t[0]], h[42:43 + h[42]]))

    # Added headers: the live ones are numbered on from the highest number
    # before the run; one not yet counted in MSGINFO.BBS (an add cut short)
    # holds no message yet.
    tossed = collections.Counter()
    high = mi["high"] if mi else mail.info["high"]
    by_subject = {m.subject.encode(): m for m in mail.inbound}
    num = mail.info["high"]
    deleted = 0
    for i in range(r0, records):
        h = headers[i]
        if h["msgAttr"] & DELETED:
            deleted += 1
            continue
        msg = by_subject.get(h["subject"])
        if msg is None:
            bad.append("record %d: unknown %r" % (i, h["subject"]))
            continue
        num += 1
        if h["msgNum"] <= high:
            tossed[msg.name] += 1
        start = h["startBlock"]
        blocks = txt_blocks(msg.text)
        if h["raw"] != tossed_hdr(msg, num, start):
            bad.append("record %d of %s: %s" % (
                i, msg.name, header_diff(h["raw"],
                                         tossed_hdr(msg, num, start))))
        if txt[start * 256:start * 256 + len(blocks)] != blocks:
            bad.append("text of record %d (%s)" % (i, msg.name))
        if toidx[i * 36:(i + 1) * 36] != toidx_record(msg.to):
            bad.append("recipient index record %d" % i)
    return Survey(partial, exported, inbound_left, tossed, waiting, torn, bad,
                  tmp, temporary, deleted)


def header_diff(got, want):
    """The fields in which header record got differs from want."""
    a, b = parse_hdr_record(got), parse_hdr_record(want)
    fields = [k for k in a if k != "raw" and a[k] != b[k]]
    if not fields:
        return "other bytes differ"
    return ", ".join("%s %r (not %r)" % (k, a[k], b[k]) for k in fields)


def text_damage(headers, txt_length):
    """Headers whose text blocks reach past the end of MSGTXT.BBS or overlap
    another header's, and blocks behind the last one any header uses."""
    found = []
    spans = sorted((h["startBlock"], h["startBlock"] + h["numBlocks"],
                    h["msgNum"]) for h in headers if h["numBlocks"])
    blocks = txt_length // 256
    for start, end, num in spans:
        if end > blocks:
            found.append("header %d: blocks %d-%d past the end of MSGTXT "
                         "(%d blocks)" % (num, start, end - 1, blocks))
    for (s1, e1, n1), (s2, e2, n2) in zip(spans, spans[1:]):
        if s2 < e1:
            found.append("headers %d and %d share text blocks" % (n1, n2))
    used = max((end for _, end, _ in spans), default=0)
    if txt_length > used * 256:
        found.append("MSGTXT %d blocks behind the last one used"
                     % ((txt_length - used * 256 + 255) // 256))
    return found


def counter_damage(mi, before, added, headers):
    """MSGINFO.BBS against the headers: the counts before the run plus the
    live headers added (by board), highMsgNum the highest live number (or,
    where an editor's convention keeps it, a deleted header's)."""
    want = dict(before, boards=list(before["boards"]))
    for h in added:
        if not h["msgAttr"] & DELETED:
            want["total"] += 1
            if 1 <= h["board"] <= 200:
                want["boards"][h["board"] - 1] += 1
    live = [h["msgNum"] for h in headers if not h["msgAttr"] & DELETED]
    every = [h["msgNum"] for h in headers]
    low_high = max(live + [before["high"]])
    top_high = max(every + [before["high"]])
    found = []
    if not low_high <= mi["high"] <= top_high:
        found.append("MSGINFO highMsgNum %d, highest header %d"
                     % (mi["high"], low_high))
    got = dict(mi, high=None)
    want["high"] = None
    if got != want:
        diff = [b + 1 for b in range(200)
                if mi["boards"][b] != want["boards"][b]]
        found.append("MSGINFO totalMsgs %d (headers %d), boardMsgs of "
                     "board(s) %r %r (headers %r)" % (
                         mi["total"], want["total"], diff,
                         [mi["boards"][b - 1] for b in diff],
                         [want["boards"][b - 1] for b in diff]))
    return found


def lost(s, mail):
    """Messages that are neither where they came from nor where they went."""
    gone = [m.name for m in mail.inbound
            if m.name not in s.inbound_left and s.tossed[m.name] == 0]
    gone += ["record %d" % i for i in mail.exported
             if i not in s.waiting and s.exported[i] == 0]
    return gone


def doubled(s, mail):
    """Messages that are, or will be, where they went twice: tossed twice,
    or tossed and still in the gateway folder; exported twice, or exported
    and still waiting."""
    twice = [m.name for m in mail.inbound
             if s.tossed[m.name] + (m.name in s.inbound_left) > 1]
    twice += ["record %d" % i for i in mail.exported
              if s.exported[i] + (i in s.waiting) > 1]
    return twice


def unmoved(s, mail):
    """Messages a run left where they were: inbound still in the gateway
    folder, records still waiting."""
    return sorted(s.inbound_left) + ["record %d" % i for i in sorted(s.waiting)]


def shortened(items, most=6):
    """A list for a report: its first items and how many more there are."""
    items = list(items)
    if len(items) <= most:
        return repr(items)
    return "%r and %d more" % (items[:most], len(items) - most)


def damaged(s):
    """Every way the node is damaged: partial stored messages, a base out
    of line, wrong records."""
    return ["partial stored message " + p for p in s.partial] + s.torn + s.bad
