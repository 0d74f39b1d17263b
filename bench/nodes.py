"""The nodes the benchmark runs on, laid out with the record builders of the
end-to-end tests (tests/e2e/node.py), so that the benchmark and the tests
share one encoding of every file.

A node is a folder: TALVORN.CFG and TALVORN.LOG on top, the gateway
folder in gate/, the message base in ra/.
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests", "e2e"))
from node import (hdr_record, idx_record, msg_header, msginfo,  # noqa: E402
                  toidx_record, txt_blocks)

BOARD = 5
WAITING = 0x20
# The largest text a board message can have: 65,535 blocks, the last
# counting the zero byte behind the text.
LARGEST_TEXT = 65535 * 255 - 1

WORDS = ("the gateway carries mail both ways between the board and the net "
         "a message waits here until the next run takes it out and marks it "
         "sent so that it goes out once and never twice by the next poll "
         "sysop users echo netmail crash hold point node zone").split()


def write_config(root, sync):
    """TALVORN.CFG for the node at root; every moved message is logged."""
    text = ("system 1:234/5.0\ngate 1:234/99.0\nnetwork %s\nradir %s\n"
            "folder %d\nsync %s\nlog yes\n"
            % (os.path.join(root, "gate"), os.path.join(root, "ra"), BOARD,
               "yes" if sync else "no"))
    write(os.path.join(root, "TALVORN.CFG"), text.encode("latin-1"))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def body(size, seed):
    """size bytes of ordinary text in CR-ended lines; a large text repeats
    a paragraph, which is quick to make."""
    rng = random.Random(seed)
    lines, length = [], 0
    while length < min(size, 8192):
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 11)))
        lines.append(line.encode("latin-1") + b"\r")
        length += len(lines[-1])
    text = b"".join(lines)
    return (text * (size // len(text) + 1))[:size - 1] + b"\r"


def ordinary_sizes(count, seed):
    """Sizes of ordinary mail: mostly about a kilobyte, 250 bytes to 4 KiB."""
    rng = random.Random(seed)
    return [int(min(4096, max(250, rng.lognormvariate(6.8, 0.6))))
            for _ in range(count)]


def export_text(number, size):
    head = b"To: reader%d@example.org\r\r" % number
    return head + body(max(16, size - len(head)), number)


def toss_text(number, size):
    head = b"to: reader%d@example.org\r" % number
    return head + body(max(16, size - len(head)), number)


def blocks_of(text):
    """txt_blocks(text), made a piece of whole blocks at a time (their
    blocks simply follow each other), which is quick for a large text."""
    piece = 255 * 256
    return b"".join(txt_blocks(text[at:at + piece])
                    for at in range(0, len(text), piece))


def write_base(ra, old, texts, waiting=True):
    """A base of old messages (one block each, already sent or on other
    boards) followed by the texts: the newest messages, to "uucp", waiting
    to go out (or, without waiting, already sent)."""
    hdr, idx, toidx, txt = [], [], [], []
    boards = {}
    block = 0
    for i in range(old + len(texts)):
        number = i + 1
        if i < old:
            board = BOARD if i % 2 == 0 else 1 + i % 7
            to = "uucp" if board == BOARD else "All"
            blocks = txt_blocks(b"An old message.\r")
            attr, subject = 0, "Old %d" % number
        else:
            board, to, attr = BOARD, "uucp", WAITING if waiting else 0
            blocks = blocks_of(texts[i - old])
            subject = "Out %d" % number
        count = len(blocks) // 256
        hdr.append(hdr_record(num=number, start=block, blocks=count,
                              msg_attr=attr, board=board, to=to,
                              frm="Sysop", subject=subject))
        idx.append(idx_record(number, board))
        toidx.append(toidx_record(to))
        txt.append(blocks)
        block += count
        boards[board] = boards.get(board, 0) + 1
    assert block <= 65536, "a base holds 65,536 text blocks"
    total = old + len(texts)
    files = {"MSGINFO.BBS": msginfo(low=1 if total else 0, high=total,
                                    total=total, boards=boards),
             "MSGIDX.BBS": b"".join(idx), "MSGTOIDX.BBS": b"".join(toidx),
             "MSGHDR.BBS": b"".join(hdr), "MSGTXT.BBS": b"".join(txt)}
    for name, data in files.items():
        write(os.path.join(ra, name), data)


def export_node(root, old, texts, waiting=True):
    """A node whose board has the texts waiting to go out; without
    waiting, the same node with nothing to move."""
    os.makedirs(os.path.join(root, "gate"))
    write_base(os.path.join(root, "ra"), old, texts, waiting)


def toss_node(root, old, texts):
    """A node whose gateway folder holds the texts as stored messages from
    "uucp", 1.MSG, 2.MSG, ..., beside a base of old messages."""
    os.makedirs(os.path.join(root, "gate"))
    write_base(os.path.join(root, "ra"), old, [])
    for number, text in enumerate(texts, 1):
        write(os.path.join(root, "gate", "%d.MSG" % number),
              msg_header(frm="uucp", to="Sysop", subject="In %d" % number)
              + text)
