"""Differential test: random nodes, each run once by the real binary and once
by the independent model in model.py; stdout, exit code and the bytes of
every file must agree.

TALVORN_MODEL_NODES   number of random nodes (default 300)
TALVORN_MODEL_SEED    seed of the first node (default 1994); node i uses
                      seed + i, so a failing case can be run alone with
                      TALVORN_MODEL_SEED=<its seed> TALVORN_MODEL_NODES=1
TALVORN_MODEL_KEEP    a folder: the node of every mismatch is copied there
TALVORN_MODEL_ALL     1: also generate the inputs of KNOWN_BUGS below
"""
import difflib
import os
import random
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from node import (BIN, WINDOWS, from_host, host_log, made_since, msginfo,
                  numbered, posix_name, pstr)
from model import msgid_serial, run_model

SEED = int(os.environ.get("TALVORN_MODEL_SEED", "1994"))
COUNT = int(os.environ.get("TALVORN_MODEL_NODES", "300"))
KEEP = os.environ.get("TALVORN_MODEL_KEEP")
ALL = os.environ.get("TALVORN_MODEL_ALL") == "1"

# Inputs on which the program is known to disagree with the model, where the
# model is believed right. They are generated only with TALVORN_MODEL_ALL=1
# until the program is fixed; remove an entry to test it by default again.
KNOWN_BUGS = set()


def generate(bug):
    """Whether inputs that hit a known program bug are generated."""
    return ALL or bug not in KNOWN_BUGS

WORDS = ("the mail gate node board sysop hello world fidonet uucp internet "
         "message reply note test line of text and more Gr\xfc\xdfe").split()
NAMES = ["Ada Lindqvist", "Bo Berg", "Sysop", "Carl", "Dora Meier",
         "A Very Long Name Of Sender", "x", ""]


# ---------------------------------------------------------------- pieces

def chance(rng, p):
    return rng.random() < p


def words(rng, low=1, high=8):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(low, high)))


def address(rng):
    zone = rng.choice([1, 1, 2, 2, 3, rng.randint(1, 400)])
    net = rng.choice([250, 234, 100, 1, rng.randint(2, 5000)])
    node_ = rng.choice([0, 5, 99, rng.randint(0, 9999)])
    point = rng.choice([0, 0, 0, rng.randint(1, 99)])
    return [zone, net, node_, point]


def address_value(rng, addr):
    text = "%d:%d/%d.%d" % tuple(addr)
    if chance(rng, 0.015):
        text = rng.choice(["%d:%d/%d" % tuple(addr[:3]), " " + text,
                           "0:%d/%d.0" % tuple(addr[1:3]), "1:1/1.0",
                           "%d:0/5.0" % addr[0], "+1:2/3.4", "1:2/3.-4",
                           "1:2/3.4junk", "65537:2/3.0", "a:b/c.d", "",
                           "2:70000/5.0", "1:40000/99.0", "1:65536/5.0",
                           "3:4/99999.70000"])
    return text


def keyword(rng, word):
    """A keyword in a random spelling, with blanks before it sometimes."""
    spelled = "".join(c.upper() if chance(rng, 0.3) else c for c in word)
    if chance(rng, 0.1):
        spelled = rng.choice([" ", "  ", "\t"]) + spelled
    return spelled


def yes_no(rng, bad=0.02):
    if chance(rng, bad):
        return rng.choice(["n", "maybe", "", "ye"])
    return rng.choice(["yes", "no", "YES", "No", "yesterday", "nothing"])


def path_value(rng, root, sub):
    full = os.path.join(root, sub)
    form = rng.random() if len(root) < 150 else 0.85
    if form < 0.5:
        return full
    if form < 0.65:
        return full + "/"
    if form < 0.8:
        return full.replace("/", "\\")
    if form < 0.9:
        return sub
    return sub + "\\"


# ---------------------------------------------------------------- stored

def stored_date(rng):
    """A 20-byte date field; byte 19 is always zero."""
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
              "Oct", "Nov", "Dec"]
    form = rng.random()
    day, hour, minute = rng.randint(1, 31), rng.randint(0, 23), \
        rng.randint(0, 59)
    if form < 0.6:
        text = "%02d %s %02d  %02d:%02d:%02d" % (
            day, rng.choice(months), rng.randint(0, 99), hour, minute,
            rng.randint(0, 59))
    elif form < 0.7:
        text = "%02d %s %02d  %02d:%02d:%02d" % (
            day, rng.choice(months).upper(), rng.randint(0, 99), hour, minute,
            rng.randint(0, 59))
    elif form < 0.8:
        # weekday first; the day zero-padded, blank-padded, or a text that
        # only looks like this form
        lead = rng.choice(["Sat", "Mon", "Sun", "Thu", "Sat", "Mon", "mon",
                           "Mon,", "MON", "Monday", "Xyz", "Sa"])
        text = ("%s %02d %s %02d %02d:%02d" if chance(rng, 0.4) else
                "%s %2d %s %02d %02d:%02d") % (lead, day, rng.choice(months),
                                               rng.randint(0, 99), hour,
                                               minute)
    elif form < 0.85:
        text = "%02d %s 1991 %02d:%02d:%02d" % (day, rng.choice(months),
                                                hour, minute, 0)
    elif form < 0.9 or not generate("short-date-month"):
        text = "".join(rng.choice("0123456789 :-abNov") for _ in
                       range(rng.randint(0, 19)))
    else:
        # a date text cut short by a NUL, the old date still behind it
        text = "%02d %s %02d  %02d:%02d:%02d" % (
            day, rng.choice(months), rng.randint(0, 99), hour, minute, 0)
        cut = rng.randint(0 if generate("short-date-month") else 3, 8)
        return (text[:cut] + "\0" + text[cut + 1:19]).encode() + b"\0"
    data = text.encode("latin-1")[:19] + b"\0"
    while len(data) < 20:
        garbage = len(data) > 3 or generate("short-date-month")
        data += bytes([rng.choice([0, 0, 0x31, 0x3a, 0x41])
                       if garbage else 0])
    return data[:19] + b"\0"


def name_field(rng, text, width=36):
    """A NUL-terminated field, sometimes with old bytes after the NUL."""
    data = text.encode("latin-1")[:width]
    if len(data) < width:
        data += b"\0"
    while len(data) < width:
        data += bytes([rng.choice([0, 0x41, 0x7a])]) if chance(rng, 0.2) \
            else b"\0"
    return data


def sender(rng):
    return rng.choice(["uucp", "uucp", "UUCP", "Uucp", "uucpgate", "uuc",
                       ".uucp", "Sysop", "uucp" + "x" * 31, "uucp" + "y" * 32,
                       "uucp" + "z" * 30, ""])


def recipient_text(rng):
    return rng.choice([
        "first.last@x.y", "first@x.y", "First Last", "first.middle.last@x.y",
        "abcdefghijklmnopqr@x.y", "abcdefghijklmnopqr@x",
        "abcdefghijklmnopqrst.uvw@x.y", "first.abcdefghijklmnopqrst@x.y",
        ".first@x.y", "first.@x.y", "", "abcdefghijklmno@x.y",
        "abcdefghijklmno.p@q", "<ada.lindqvist@f10.n250.z2.fidonet.org>",
        "Ada.Lindqvist@f10.n250.z2.fidonet.org", "a b.c d@e", "x" * 40,
        '"Ada Lindqvist" <Ada.Lindqvist@f10.n250.z2.fidonet.org>',
        "Ada Lindqvist <Ada_Lindqvist@f10.n250.z2.fidonet.org>",
        "Jan_van_Dijk@f1.n2.z3.fidonet.org", "<a@b> <c>", "x_y", "<x@y",
        "abcdefghijklmnopqrst_uvw@x_y.z"])


def inbound_text(rng):
    """Random text of a stored message from the gateway."""
    parts = []
    for _ in range(rng.randint(0, 8)):
        kind = rng.random()
        if kind < 0.25:
            line = (rng.choice(["", " ", "\t", "  \t", "\v", "\f "])
                    + rng.choice(["to:", "TO:", "To:", "tO:"])
                    + rng.choice(["", " ", "  ", "\t"]) + recipient_text(rng))
        elif kind < 0.3:
            line = "Tom: " + words(rng)
        elif kind < 0.4:
            line = "\x01" + rng.choice(["MSGID: 1:2/3 abc", "to: ctl@x.y",
                                        "PID: gate"])
        elif kind < 0.45:
            line = rng.choice(["to: ", "x", ""]) + "w" * rng.randint(480, 700)
        elif kind < 0.5:
            line = words(rng) + "\0" + words(rng)
        elif kind < 0.53:
            line = "to: nul\0led.name@x"
        elif kind < 0.55:
            line = words(rng) + "\x1a" + words(rng)
        else:
            line = words(rng)
        end = rng.choice(["\r", "\r", "\r\n", "\n", "\n\r"])
        parts.append(line + end)
    text = "".join(parts)
    if chance(rng, 0.1):
        text += rng.choice(["to: last.line@x", "no cr at end"])
    if chance(rng, 0.05):
        text += "\0"
    if chance(rng, 0.02):
        text += ("filler line of text\r" * 1800)
    return text.encode("latin-1")


def stored_message(rng):
    head = (name_field(rng, sender(rng))
            + name_field(rng, rng.choice(NAMES + ["uucp"]))
            + name_field(rng, words(rng, 0, 6)
                         if chance(rng, 0.95) else "s" * 72, 72)
            + stored_date(rng))
    attribute = rng.getrandbits(16) if chance(rng, 0.5) else \
        rng.choice([0, 0x0100, 0x0101, 0x0181])
    values = [rng.randint(-5, 50), rng.randint(-1, 999), rng.randint(-1, 999),
              rng.randint(0, 9), rng.randint(-1, 999), rng.randint(-1, 999),
              rng.choice([1, 2, 258, -1, 300]), rng.choice([1, 2, 513]),
              rng.randint(0, 3), rng.randint(0, 3), rng.randint(-1, 500),
              attribute, rng.randint(-1, 500)]
    values = [v - 0x10000 if v >= 0x8000 else v for v in values]
    return head + struct.pack("<13h", *values) + inbound_text(rng)


def gate_files(rng):
    """Relative name -> bytes (None for a folder) of the gateway folder."""
    files = {}
    for _ in range(rng.randint(0, 6)):
        number = rng.randint(1, 40)
        if chance(rng, 0.04):
            number = rng.choice([32767, 32766, 40000, 70000, 0, 65541])
        stem = ("%04d" if chance(rng, 0.1) else "%d") % number
        name = stem + "." + rng.choice(["MSG", "msg", "Msg"])
        data = stored_message(rng)
        if chance(rng, 0.05):
            data = data[:rng.randint(0, 189)]
        files[name] = data
    if chance(rng, 0.1):
        files[rng.choice(["ABC.MSG", "-5.MSG", ".7.msg", "12x.msg"])] = \
            stored_message(rng)
    if chance(rng, 0.05):
        files["40.MSG"] = None
    if chance(rng, 0.1):
        files[rng.choice(["talvorn.tmp", "talvorn.t00", "TALVORN.T42",
                          "talvorn.t7x", "talvorn.t100"])] = b"leftover"
    if chance(rng, 0.1):
        files["readme.txt"] = b"not a message"
    return files


# ---------------------------------------------------------------- base

def board_text(rng):
    """Random text of a message on the board, lines ending in CR."""
    parts = []
    for _ in range(rng.randint(0, 8)):
        kind = rng.random()
        if kind < 0.25:
            line = (rng.choice(["", "", " ", "\t ", "\n", "\v\f"])
                    + rng.choice(["To: ", "to:", "TO:  ", "To:  ", "tO:\t",
                                  "To:"]) + recipient_text(rng))
        elif kind < 0.35:
            line = "\x01" + rng.choice(["MSGID: 1:2/3 1234abcd", "PID: RA",
                                        "To: kludge@x", "CHRS: UTF-8 2",
                                        "chrs: LATIN-1 2", "CHARSET: CP437",
                                        "CHRS UTF-8 2", "CHRSX: IBMPC 2"])
        elif kind < 0.4:
            line = words(rng) + "\x01" + words(rng)
        elif kind < 0.45:
            line = rng.choice(["To: ", "x", "  to: ", " " * 397 + "to: ",
                               "to: " + "q@example.org, " * 30]) + \
                "q" * rng.randint(390, 900)
        elif kind < 0.5:
            line = words(rng) + "\0\0" + words(rng)
        elif kind < 0.53:
            line = "Tomorrow: " + words(rng)
        elif kind < 0.56:
            line = "q" * rng.choice([399, 400, 401, 799, 800]) + \
                rng.choice(["to: x@y", "To: p@q", " TO: r@s"])
        elif kind < 0.58:
            line = words(rng) + "\x1a" + words(rng)
        else:
            line = words(rng)
        parts.append(line + rng.choice(["\r"] * 6 + ["\r\n", "\n", ""]))
    if chance(rng, 0.02):
        parts.append("a long board message line\r" * rng.randint(1300, 1500))
    return "".join(parts).encode("latin-1")


def blocks_of(rng, text):
    """Text blocks: the board's own layout, or random block lengths."""
    data = b""
    if chance(rng, 0.8):
        while len(text) >= 255:
            data += b"\xff" + text[:255]
            text = text[255:]
        if text:
            data += bytes([len(text) + 1]) + text + b"\0" * (255 - len(text))
        return data
    while text or chance(rng, 0.2):
        take = rng.randint(0, min(255, len(text)))
        counted = take + (1 if take < 255 and chance(rng, 0.5) else 0)
        piece = text[:take] + b"\0" * (255 - take)
        data += bytes([counted]) + piece
        text = text[take:]
        if not text:
            break
    return data


def post_date(rng):
    form = rng.random()
    if form < 0.8:
        return ("%02d-%02d-%02d" % (rng.randint(1, 12), rng.randint(1, 31),
                                    rng.randint(0, 99))).encode()
    return rng.choice([b"13-45-99", b"00-00-00", b" 1- 2- 3", b"ab-cd-ef",
                       b"1\x002-03-0", b"-1--5--9", b"12-31-79", b"01-01-80",
                       b"02-29-00", b"+3-+4-+5"])


def post_time(rng):
    if chance(rng, 0.85):
        return ("%02d:%02d" % (rng.randint(0, 23), rng.randint(0, 59))
                ).encode()
    return rng.choice([b"09:1\0", b"\0\0\0\0\0", b"ab:cd", b"9:5  "])


def pfield(rng, data, capacity):
    """A PString with the board's zero fill, or old bytes after the text."""
    data = data[:capacity]
    tail = bytes(rng.choice([0, 0x55]) if chance(rng, 0.15) else 0
                 for _ in range(capacity - len(data)))
    return bytes([len(data)]) + data + tail


def hdr_bytes(rng, num, start, blocks, attr, board, to, frm, subject):
    head = struct.pack("<4hHH4hBBhBBB", num, rng.randint(0, 9),
                       rng.randint(0, 9), rng.randint(0, 3), start, blocks,
                       rng.randint(0, 999), rng.randint(0, 999),
                       rng.randint(0, 999), rng.randint(0, 999),
                       rng.randint(0, 255), rng.randint(0, 255), 0,
                       attr, rng.getrandbits(8), board)
    return (head + pfield(rng, post_time(rng), 5)
            + pfield(rng, post_date(rng), 8) + pfield(rng, to, 35)
            + pfield(rng, frm, 35) + pfield(rng, subject, 72))


def whoto(rng):
    return rng.choice([b"uucp", b"uucp", b"UUCP", b"Uucp gateway", b"uuc",
                       b"Sysop", b"uu\0p", b"uucpuucpuucpuucpuucpuucpuucpuucpuuc"])


def message_base(rng, folder):
    """Relative name -> bytes (None for a folder) of the message base."""
    records = []
    txt = b""
    counts = {}
    num = rng.randint(0, 300)
    for _ in range(rng.randint(0, 7)):
        num += rng.randint(1, 3)
        text = board_text(rng)
        data = blocks_of(rng, text)
        start = len(txt) // 256
        blocks = len(data) // 256
        if chance(rng, 0.03):
            blocks += rng.randint(1, 3)
        elif chance(rng, 0.04):
            # blocks of no message's own: past the last block a block
            # number can address, or a little past the end of the file
            start, blocks = rng.choice([(65535, 65535), (65534, 3),
                                        (start + blocks + 2, 1)])
        board = folder if chance(rng, 0.7) else rng.randint(1, 200)
        attr = rng.getrandbits(8) | 0x20 if chance(rng, 0.6) else \
            rng.getrandbits(8) & ~0x20
        to = whoto(rng) if chance(rng, 0.8) else rng.choice(NAMES).encode()
        length_to = len(to) if chance(rng, 0.9) else rng.randint(0, len(to))
        frm = rng.choice(NAMES + ["F" * 35]).encode()
        subject = (words(rng, 0, 5) if chance(rng, 0.9) else "S" * 72
                   ).encode()
        record = bytearray(hdr_bytes(rng, num, start, blocks, attr, board,
                                     to, frm, subject))
        record[42] = length_to
        if chance(rng, 0.03):
            record[78] = rng.choice([36, 40, 255])
        if chance(rng, 0.03):
            record[114] = rng.choice([73, 80, 255])
        records.append(record)
        txt += data
        counts[board] = counts.get(board, 0) + 1
    hdr = b"".join(bytes(r) for r in records)
    idx = b"".join(struct.pack("<hB", struct.unpack("<h", r[0:2])[0], r[26])
                   for r in records)
    toidx = b"".join(bytes(r[42:78]) for r in records)
    high = num
    total = len(records) + rng.choice([0, 0, 5])
    if chance(rng, 0.03):
        high = 32767
    elif chance(rng, 0.03):
        high = rng.choice([32766, rng.randint(-20, 32766)])
    if chance(rng, 0.02):
        total = rng.choice([32766, 32767, -1])
    if chance(rng, 0.03):
        counts[folder] = 32767
    info = msginfo(low=rng.randint(0, 5), high=high, total=total,
                   boards=counts)
    if chance(rng, 0.03):
        info += b"tail of a longer info file"
    # what an interrupted add, or a copy cut short, leaves behind
    if chance(rng, 0.08):
        extra = hdr_bytes(rng, min(high + 1, 32767), len(txt) // 256, 1,
                          rng.choice([0, 0x08, 0x20]), folder,
                          rng.choice([b"Bo", b"uucp"]), b"uucp", b"half")
        keep = rng.choice([187, 36, 3, 0])
        hdr += extra
        toidx += pstr("Bo", 35) if keep >= 36 or chance(rng, 0.5) else b""
        idx += struct.pack("<hB", min(high + 1, 32767), folder) \
            if chance(rng, 0.7) \
            else b""
        if chance(rng, 0.5):
            txt += b"\x05abc" + b"\0" * rng.randint(0, 200)
    # index files cut short or gone (the headers hold the messages)
    if chance(rng, 0.04):
        idx = idx[:3 * rng.randint(0, len(records))]
    if chance(rng, 0.04):
        toidx = toidx[:36 * rng.randint(0, len(records))]
    if chance(rng, 0.03):
        idx += struct.pack("<hB", high, folder)
    if chance(rng, 0.05):
        hdr += b"\x01" * rng.randint(1, 186)
    if chance(rng, 0.05):
        idx += b"\x02"
    if chance(rng, 0.05):
        txt += b"\x03" * rng.randint(1, 255)

    upper = chance(rng, 0.6)
    files = {}
    for name, data in (("MSGINFO.BBS", info), ("MSGIDX.BBS", idx),
                       ("MSGTOIDX.BBS", toidx), ("MSGHDR.BBS", hdr),
                       ("MSGTXT.BBS", txt)):
        spelled = name if upper else name.lower()
        if chance(rng, 0.1):
            spelled = name.capitalize()
        if name == "MSGINFO.BBS":
            if chance(rng, 0.02):
                continue
            if chance(rng, 0.02):
                data = data[:rng.randint(0, 405)]
        elif chance(rng, 0.05) and not data:
            continue
        files[spelled] = data
    if chance(rng, 0.01):
        files["msgidx.bbs"] = None
        files.pop("MSGIDX.BBS", None)
    return files


# ---------------------------------------------------------------- nodelist

def nodelist(rng, system):
    zones = [1, 2, system[0]]
    nets = [system[1], 250, 100, 5000]
    lines = []
    for _ in range(rng.randint(0, 30)):
        kind = rng.random()
        flags = rng.choice(["CM,XA", "CM,GUUCP", "UUCP", "XA,UUCP", "guucp",
                            ",uucp", "V32b,GUUCP,XX", "MO"])
        phone = rng.choice(["49-30-123456", "1-800-555-0100",
                            "-Unpublished-", "", "0", "9"])
        system_name = rng.choice(["Gate_Way", "x" * 40, "UUCP_Box", "A",
                                  "y" * 120])
        fields = [system_name, rng.choice(["Berlin", "l" * 35]),
                  rng.choice(["Ada_Lindqvist", "s" * 105]), phone,
                  str(rng.choice([9600, 2400, 33600, 65000, -1]))]
        number = rng.choice([rng.randint(1, 999), 40000, -3])
        if kind < 0.1:
            line = "%s,%d,%s,%s" % (rng.choice(["Zone", "ZONE", "zone"]),
                                    rng.choice(zones), ",".join(fields),
                                    flags)
        elif kind < 0.25:
            line = "%s,%d,%s,%s" % (rng.choice(["Host", "HOST"]),
                                    rng.choice(nets), ",".join(fields), flags)
        elif kind < 0.3:
            line = "Region,%d,%s,%s" % (rng.randint(1, 99), ",".join(fields),
                                        flags)
        elif kind < 0.35:
            line = ";A comment mentioning GUUCP,1,2,3,4,5,6"
        elif kind < 0.4:
            line = ",%d,%s" % (number, ",".join(fields[:rng.randint(0, 4)]))
            line += rng.choice(["", ",GUUCP"])
        elif kind < 0.42:
            line = ",1,GUUCP" + "z" * 230
        else:
            line = "%s,%d,%s,%s" % (rng.choice(["", "", "Hub", "Pvt",
                                                "Down"]), number,
                                    ",".join(fields), flags)
        lines.append(line + rng.choice(["\n", "\r\n"]))
    text = "".join(lines)
    if chance(rng, 0.2):
        text += ",7,Last_Line,Here,Sysop,1-2-3,9600,GUUCP"
    elif chance(rng, 0.05):
        text += (",8,Exact_Piece,Here,Sysop,1-2-3,9600,GUUCP,"
                 + "f" * 199)[:199]
    if chance(rng, 0.05):
        text = text[:len(text) // 2] + "\x1a" + text[len(text) // 2:]
    return text.encode("latin-1")


# ---------------------------------------------------------------- a node

def switches(rng):
    args = []
    for arg, p in (("/toss", 0.15), ("/scan", 0.15), ("/diag", 0.5),
                   ("/test", 0.2), ("/list", 0.07), ("/listall", 0.05),
                   ("/DIAGNOSE", 0.03), ("/listing", 0.02), ("/LISTALL", 0.02),
                   ("diag", 0.02), ("-toss", 0.02), ("/Scan", 0.02)):
        if chance(rng, p):
            args.append(arg)
    rng.shuffle(args)
    return args


def make_node(rng, template, root):
    """Lays out a random node in template (to be copied to root) and
    returns (args, env, cwd relative to root)."""
    system = address(rng)
    gate = address(rng)
    if chance(rng, 0.5):
        gate[0] = system[0]
    folder = rng.randint(1, 200) if chance(rng, 0.3) else 5
    files = {}

    config_dir = ""
    env_form = rng.random()
    if env_form < 0.1:
        config_dir = "etc"
    cfg_root = os.path.join(root, config_dir) if config_dir else root
    if env_form < 0.55:
        env = {"TALVORN": cfg_root}
    elif env_form < 0.65:
        env = {"TALVORN": cfg_root + "/"}
    elif env_form < 0.75:
        env = {"TALVORN": cfg_root.replace("/", "\\")
               + rng.choice(["", "\\"])}
    elif env_form < 0.85:
        env = {"TALVORN": ""}
    else:
        env = {"TALVORN": None}
    if env["TALVORN"] in ("", None):
        config_dir = ""
    elif chance(rng, 0.01):
        env["TALVORN"] = os.path.join(root, "nowhere")

    lines = []

    def add(word, value):
        lines.append(keyword(rng, word) + rng.choice([" ", "  ", "\t", ""])
                     + value)

    optional = []
    if chance(rng, 0.6):
        optional.append(("log", yes_no(rng, 0.03)))
    if chance(rng, 0.4):
        optional.append(("hold", yes_no(rng)))
    if chance(rng, 0.4):
        optional.append(("immediate", yes_no(rng)))
    if chance(rng, 0.4):
        optional.append(("keep", yes_no(rng)))
    if chance(rng, 0.4):
        optional.append(("kludge", yes_no(rng)))
    for _ in range(rng.choice([0, 0, 1, 2, 3])):
        optional.append(("origin", rng.choice([
            " * Origin: A board (1:234/5)", "", "  two blanks",
            " back\\slash", " " + words(rng)])))
    nodelist_name = rng.choice(["NODELIST.123", "nodelist.123"])
    nl_root = root if len(root) < 150 else ""
    if chance(rng, 0.85):
        optional.append(("nodelist", rng.choice([
            os.path.join(nl_root, "nl", "NODELIST.123"),
            os.path.join(nl_root, "nl", "nodelist.123").replace("/", "\\"),
            os.path.join(nl_root, "nl", "missing.lst"), ""])))
    required = [("system", address_value(rng, system)),
                ("gate", address_value(rng, gate)),
                ("network", path_value(rng, root, "gate")),
                ("radir", path_value(rng, root, "ra")),
                ("folder", str(folder) if chance(rng, 0.93) else rng.choice([
                    "0", "201", "abc", " 7", "%d tail" % folder,
                    str(folder + 65536), str(folder - 65536)]))]
    for entry in required:
        if chance(rng, 0.008):
            continue
        optional.append(entry)
        if chance(rng, 0.02):
            optional.append(rng.choice(required))
    rng.shuffle(optional)
    for word, value in optional:
        if word == "origin":
            lines.append(keyword(rng, "origin").lstrip() + value)
        else:
            add(word, value)
    if chance(rng, 0.1):
        lines.insert(rng.randint(0, len(lines)), "; a comment line")
    if chance(rng, 0.05):
        lines.insert(rng.randint(0, len(lines)), "network   ")
    if chance(rng, 0.05):
        lines.insert(rng.randint(0, len(lines)), "x" * 197 + "folder 9")
    if chance(rng, 0.05):
        lines.insert(rng.randint(0, len(lines)), "logging yes")
    if chance(rng, 0.03):
        lines.insert(rng.randint(0, len(lines)), "x" * 199 + "hold yes")
    if chance(rng, 0.03):
        lines.append("origin " + "o" * rng.randint(190, 260))
    if chance(rng, 0.03):
        at = rng.randint(0, len(lines) - 1) if lines else 0
        if lines:
            cut = rng.randint(0, len(lines[at]))
            lines[at] = lines[at][:cut] + "\r" + lines[at][cut:]
    newline = "\r\n" if chance(rng, 0.3) else "\n"
    text = newline.join(lines) + newline
    if chance(rng, 0.03):
        text += "origin " + "o" * 192
    if chance(rng, 0.05):
        text = text.rstrip("\r\n")
    if chance(rng, 0.03):
        text = text[:len(text) * 2 // 3] + "\x1a" + text[len(text) * 2 // 3:]
    cfg_name = "TALVORN.CFG" if chance(rng, 0.85) else "talvorn.cfg"
    if chance(rng, 0.02):
        cfg_name = "other.cfg"
    files[os.path.join(config_dir, cfg_name)] = text.encode("latin-1")
    if chance(rng, 0.1):
        files[os.path.join(config_dir, rng.choice(["TALVORN.LOG",
                                                   "talvorn.log"]))] = \
            b"old entry\r\n"
    elif chance(rng, 0.02):
        files[os.path.join(config_dir, "TALVORN.LOG")] = None

    gate_folder = not chance(rng, 0.01)
    if gate_folder and chance(rng, 0.98):
        for name, data in gate_files(rng).items():
            files[os.path.join("gate", name)] = data
    for name, data in message_base(rng, folder).items():
        files[os.path.join("ra", name)] = data
    files[os.path.join("nl", nodelist_name)] = nodelist(rng, system)

    os.makedirs(template)
    for directory in ("gate", "ra", "nl") if gate_folder else ("ra", "nl"):
        os.makedirs(os.path.join(template, directory), exist_ok=True)
    for rel, data in files.items():
        full = os.path.join(template, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if data is None:
            os.makedirs(full, exist_ok=True)
        else:
            with open(full, "wb") as f:
                f.write(data)
    return switches(rng), env


# ---------------------------------------------------------------- compare

def snapshot(root, made=None, relative=()):
    """Every folder and file under root. made, given for a run of the
    program on Windows, are the stored messages it made: they are spelled
    as the model names them (see node.posix_name), and the log is read as
    node.host_log reads it (relative: the folders configured by a relative
    name)."""
    result = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs:
            result[os.path.relpath(os.path.join(folder, name), root)] = None
        for name in names:
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                data = f.read()
            rel = posix_name(os.path.relpath(full, root), made or ())
            if made is not None and name.upper() == "TALVORN.LOG":
                data = host_log(data, root, made, relative)
            result[rel] = data
    return result


def hexdiff(a, b):
    """The first difference of two byte strings, with some context."""
    at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]),
              min(len(a), len(b)))
    lo = max(0, at - 16)
    return ("      lengths %d (binary) vs %d (model), first difference at "
            "byte %d\n      binary: %s\n      model:  %s\n"
            % (len(a), len(b), at, a[lo:at + 32].hex(" "),
               b[lo:at + 32].hex(" ")))


def describe(real, model):
    lines = []
    if real[0] != model[0]:
        lines.append("  stdout differs:\n" + "".join(difflib.unified_diff(
            real[0].splitlines(True), model[0].splitlines(True),
            "binary", "model")))
    if real[1] != model[1]:
        lines.append("  exit code: binary %d, model %d\n" % (real[1],
                                                             model[1]))
    for rel in sorted(set(real[2]) | set(model[2])):
        a, b = real[2].get(rel, "missing"), model[2].get(rel, "missing")
        if a == b:
            continue
        if not isinstance(a, bytes) or not isinstance(b, bytes):
            kind = lambda x: "folder" if x is None else (
                "missing" if x == "missing" else "file")
            lines.append("  %s: binary %s, model %s\n" % (rel, kind(a),
                                                          kind(b)))
        else:
            lines.append("  %s differs:\n%s" % (rel, hexdiff(a, b)))
    return "".join(lines)


MSGID = re.compile(rb"\x01MSGID: [^\r ]* ([0-9a-f]{8})\r\n")
STORED = re.compile(r"(?:^|[/\\])(\d+)\.msg$", re.IGNORECASE)


class RunClock:
    """The clock of one run of the program for the model: the program reads
    it once for each message it makes, and a run that crosses into the next
    second (a busy machine) makes its later messages with a later time.
    For the message of a number, the time is the first second from the last
    one given up to the end of the run whose serial is the one the program
    wrote; when there is none (no such message, or a serial no second of
    the run gives), the fallback, and the comparison shows the difference.
    So every message's time lies within the run, and never before that of
    a message made earlier."""

    def __init__(self, files, first, last, fallback):
        self.serials = {}
        for rel, data in files.items():
            found = STORED.search(rel)
            if found and isinstance(data, bytes):
                for serial in MSGID.finditer(data):
                    self.serials.setdefault(int(found.group(1)), set()).add(
                        int(serial.group(1), 16))
        self.earliest = first
        self.last = last
        self.fallback = fallback

    def __call__(self, number):
        serials = self.serials.get(number, ())
        for t in range(self.earliest, self.last + 1):
            if msgid_serial(number, t) in serials:
                self.earliest = t
                return t
        return self.fallback


class ModelTest(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="talvorn-model-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.short_root = os.path.join(self.work, "node")
        self.long_root = os.path.join(self.work, "d" * 120, "e" * 100, "node")

    def run_binary(self, template, args, env):
        shutil.copytree(template, self.root, symlinks=True)
        environ = dict(os.environ)
        for key, value in env.items():
            if value is None:
                environ.pop(key, None)
            else:
                environ[key] = value
        before = numbered(self.root) if WINDOWS else None
        start = int(time.time())
        proc = subprocess.run([BIN] + args, cwd=self.root, env=environ,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=300)
        end = int(time.time())
        # On Windows the output and the log are checked for the host's
        # separators and line ends, then read as on POSIX hosts.
        made = made_since(self.root, before) if WINDOWS else None
        folders = [n for n in os.listdir(template)
                   if os.path.isdir(os.path.join(template, n))]
        result = (from_host(proc.stdout.decode("latin-1"), self.root,
                            made or (), folders),
                  proc.returncode, snapshot(self.root, made, folders))
        shutil.rmtree(self.root)
        return result, start, end

    def run_model_at(self, template, args, env, clock):
        shutil.copytree(template, self.root, symlinks=True)
        environ = {k: v for k, v in env.items() if v is not None}
        out, code = run_model(self.root, args, environ, clock)
        result = (out, code, snapshot(self.root))
        shutil.rmtree(self.root)
        return result

    def compare(self, seed):
        rng = random.Random(seed)
        self.root = self.long_root if chance(rng, 0.05) else self.short_root
        os.makedirs(os.path.dirname(self.root), exist_ok=True)
        template = os.path.join(self.work, "template")
        args, env = make_node(rng, template, self.root)
        try:
            for _ in range(3):
                real, start, end = self.run_binary(template, args, env)
                # time() reads a coarse clock that may lag a few ms behind
                for t in range(start - 1, end + 1):
                    clock = RunClock(real[2], start - 1, end, t)
                    model = self.run_model_at(template, args, env, clock)
                    if model == real:
                        return None
                if start == end:
                    break
            report = ("seed %d: args %s, TALVORN %r\n%s"
                      % (seed, " ".join(args) or "(none)",
                         env.get("TALVORN"), describe(real, model)))
            if KEEP:
                kept = os.path.join(KEEP, "seed-%d" % seed)
                shutil.rmtree(kept, True)
                shutil.copytree(template, kept, symlinks=True)
            return report
        finally:
            shutil.rmtree(template, True)

    def test_random_nodes_agree_with_model(self):
        for seed in range(SEED, SEED + COUNT):
            with self.subTest(seed=seed):
                report = self.compare(seed)
                if report:
                    self.fail(report)


if __name__ == "__main__":
    unittest.main()
