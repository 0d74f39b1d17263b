"""Putting right a torn message base, through the real binary: the first add
of a run undoes exactly what a cut-short add leaves (partial records, the one
uncounted header and the index records written after it, unused text blocks)
and brings the two index files in line with the headers, never the other way
round. Every header that was there before the run is still there after it,
and the waiting ones go out. A run that adds nothing changes nothing."""
import os
import shutil
import struct
import subprocess
import unittest

from node import (BIN, Node, NodeTest, banner, from_host, hdr_record, idx_record, msg_header,
                  msginfo, parse_msginfo, posix_only, toidx_record, totals, txt_blocks)
from test_crash import (INBOUND, ORIGIN, REPAIRED, Record, base_files,
                        exported_pattern, inbound_file, long_text,
                        strace_words, tossed_hdr, trace)

STRACE = shutil.which("strace")
EXTRA = "origin" + ORIGIN.decode() + "\n"
DELETED = 0x01  # msgAttr: deleted by the board's editor
WAITING = 0x20

# The board: a live message, two waiting to go out, one deleted by an
# editor, one of another board.
RECORDS = [
    Record(1, 5, 0x00, "Sysop", "Anne Other", "Board note",
           b"Just a board message.\r"),
    Record(2, 5, 0x20, "uucp", "John Doe", "Out one",
           b"Hi there\rTo: dave@example.org\rBye\r"),
    Record(3, 5, 0x01, "Old Reader", "Anne Other", "Deleted one",
           long_text(b"", 10)),
    Record(4, 7, 0x20, "uucp", "Other Board", "Not our board",
           b"To: x@y.z\rNot ours\r"),
    Record(5, 5, 0x28, "UUCP", "Jane Roe", "Out two",
           long_text(b"Dear Erin,\rto:   erin@example.net\r", 8)),
]
INFO = dict(low=1, high=5, total=5, boards={5: 4, 7: 1})
MSG = INBOUND[0]
NAMES = {"info": "MSGINFO.BBS", "idx": "MSGIDX.BBS", "toidx": "MSGTOIDX.BBS",
         "hdr": "MSGHDR.BBS", "txt": "MSGTXT.BBS"}


def clean_base(records=RECORDS, info=INFO):
    """The five files as the board's editors keep them: a deleted message
    numbered -1 in MSGIDX.BBS and "* Deleted *" in MSGTOIDX.BBS."""
    i, x, t, h, b = base_files(records, info)
    x, t = bytearray(x), bytearray(t)
    for n, r in enumerate(records):
        if r.attr & DELETED:
            x[n * 3:n * 3 + 3] = idx_record(-1, r.board)
            t[n * 36:n * 36 + 36] = toidx_record("* Deleted *")
    return dict(info=i, idx=bytes(x), toidx=bytes(t), hdr=h, txt=b)


def set_header(hdr, index, **fields):
    """hdr with fields (msgNum, msgAttr, numBlocks) of one record changed."""
    data = bytearray(hdr)
    at = index * 187
    if "num" in fields:
        struct.pack_into("<h", data, at, fields["num"])
    if "start" in fields:
        struct.pack_into("<H", data, at + 8, fields["start"])
    if "blocks" in fields:
        struct.pack_into("<H", data, at + 10, fields["blocks"])
    if "attr" in fields:
        data[at + 24] = fields["attr"]
    return bytes(data)


def shapes():
    """Name, the base as found, the base as put right, whether the repair
    is reported, and whether the last header is the uncounted tail of a
    cut-short add (the one header the repair drops)."""
    clean = clean_base()
    info, idx, toidx, hdr, txt = (clean[k] for k in
                                  ("info", "idx", "toidx", "hdr", "txt"))
    blocks = len(txt) // 256
    ghost = hdr_record(num=6, start=blocks, blocks=1, board=5, to="Ghost",
                       frm="uucp", subject="Never counted")
    ghost_txt = txt + txt_blocks(b"Ghost text\r")
    partial_txt = txt + b"\x20" + b"x" * 99

    def base(**changes):
        files = dict(clean)
        files.update(changes)
        return files

    def other(**fields):  # a header numbered one above, not our own add
        return hdr_record(**dict(dict(num=6, start=blocks, blocks=1, board=5,
                                      to="Ghost", frm="uucp",
                                      subject="Kept"), **fields))

    # An editor deleted the highest message: highMsgNum lowered, header
    # marked deleted.
    edited = base(info=msginfo(low=1, high=4, total=4, boards={5: 3, 7: 1}),
                  idx=idx[:-3] + idx_record(-1, 5),
                  toidx=toidx[:-36] + toidx_record("* Deleted *"),
                  hdr=set_header(hdr, 4, attr=0x09))
    idx_marked = idx[:-3] + idx_record(-1, 5)
    # A deleted header whose text runs past the end of MSGTXT.BBS: the file
    # is made up with zero bytes to the end of the last block it claims, so
    # that no new text lands where it points.
    past = set_header(hdr, 2, blocks=blocks - 1 + 2)
    claimed = (struct.unpack_from("<H", past, 2 * 187 + 8)[0]
               + blocks - 1 + 2) * 256
    assert claimed > len(partial_txt) + 256
    # A deleted header claiming 65,535 blocks from block 65,535, past the
    # last block the format allows: nothing is made up for it, and the
    # blocks the file holds are kept, a part block at the end made whole.
    beyond = set_header(hdr, 2, start=65535, blocks=65535)
    partial_whole = partial_txt + bytes(-len(partial_txt) % 256)
    on_board7 = other(board=7)
    deleted6 = other(msg_attr=DELETED)
    waiting6 = other(msg_attr=WAITING, blocks=0, frm="Sysop")
    return [
        ("a clean base", clean, clean, False, False),
        ("partial record at the end of MSGIDX.BBS",
         base(idx=idx + b"\x06\x00"), clean, True, False),
        ("partial record at the end of MSGTOIDX.BBS",
         base(toidx=toidx + toidx_record("Ghost")[:17]), clean, True, False),
        ("partial record at the end of MSGHDR.BBS",
         base(hdr=hdr + ghost[:100]), clean, True, False),
        ("partial block at the end of MSGTXT.BBS",
         base(txt=partial_txt), clean, True, False),
        ("add cut short in its text: unused blocks at the end",
         base(txt=ghost_txt), clean, True, False),
        ("add cut short in its header write",
         base(hdr=hdr + ghost[:100], txt=ghost_txt), clean, True, False),
        ("add cut after the header write",
         base(hdr=hdr + ghost, txt=ghost_txt), clean, True, True),
        ("add cut after the recipient index write",
         base(toidx=toidx + toidx_record("Ghost"), hdr=hdr + ghost,
              txt=ghost_txt), clean, True, True),
        ("add cut after the index write",
         base(idx=idx + idx_record(6, 5), toidx=toidx + toidx_record("Ghost"),
              hdr=hdr + ghost, txt=ghost_txt), clean, True, True),
        ("numbered one above highMsgNum, waiting to go out",
         base(idx=idx + idx_record(6, 5), toidx=toidx + toidx_record("Ghost"),
              hdr=hdr + waiting6),
         base(idx=idx + idx_record(6, 5), toidx=toidx + toidx_record("Ghost"),
              hdr=hdr + waiting6), False, False),
        ("numbered one above highMsgNum, of another board",
         base(hdr=hdr + on_board7, txt=ghost_txt),
         base(idx=idx + idx_record(6, 7), toidx=toidx + toidx_record("Ghost"),
              hdr=hdr + on_board7, txt=ghost_txt), True, False),
        ("numbered one above highMsgNum, marked deleted",
         base(hdr=hdr + deleted6, txt=ghost_txt),
         base(idx=idx + idx_record(-1, 5),
              toidx=toidx + toidx_record("* Deleted *"), hdr=hdr + deleted6,
              txt=ghost_txt), True, False),
        ("MSGTOIDX.BBS four records short",
         base(toidx=toidx[:36]), clean, True, False),
        ("MSGIDX.BBS three records short",
         base(idx=idx[:6]), clean, True, False),
        ("MSGTOIDX.BBS missing", base(toidx=None), clean, True, False),
        ("MSGIDX.BBS missing", base(idx=None), clean, True, False),
        ("both index files empty", base(idx=b"", toidx=b""), clean, True,
         False),
        ("index files longer than the headers",
         base(idx=idx + idx_record(6, 5) + idx_record(7, 5),
              toidx=toidx + toidx_record("Ghost")), clean, True, False),
        ("an editor's delete of the highest message", edited, edited, False,
         False),
        ("last message deleted in MSGIDX.BBS only",
         base(idx=idx_marked), base(idx=idx_marked), False, False),
        ("last message deleted in MSGIDX.BBS, header one record longer",
         base(idx=idx_marked, hdr=hdr + ghost, txt=ghost_txt),
         base(idx=idx_marked), True, True),
        ("last message numbered 0xFFFF in MSGIDX.BBS and MSGHDR.BBS",
         base(idx=idx_marked, hdr=set_header(hdr, 4, num=-1)),
         base(idx=idx_marked, hdr=set_header(hdr, 4, num=-1)), False, False),
        ("a text running past the end, partial last block",
         base(hdr=past, txt=partial_txt),
         base(hdr=past, txt=partial_txt + bytes(claimed - len(partial_txt))),
         True, False),
        ("a text running past the end, whole blocks",
         base(hdr=past), base(hdr=past, txt=txt + bytes(claimed - len(txt))),
         True, False),
        ("a text running past the format's last block, whole blocks",
         base(hdr=beyond), base(hdr=beyond), False, False),
        ("a text running past the format's last block, partial last block",
         base(hdr=beyond, txt=ghost_txt + partial_txt[len(txt):]),
         base(hdr=beyond, txt=ghost_txt + partial_whole[len(txt):]),
         True, False),
    ]


def lay_base(node, files):
    """Writes the base; a file given as None is left out."""
    for key, name in NAMES.items():
        if files[key] is not None:
            node.write("ra/" + name, files[key])


def goes_out(rec):
    return (rec[24] & WAITING and rec[26] == 5
            and rec[43:43 + min(rec[42], 4)].lower() == b"uucp")


def headers(hdr):
    return [hdr[at:at + 187] for at in range(0, len(hdr) - 186, 187)]


class RepairTest(NodeTest):

    def setUp(self):
        super().setUp()
        self.node.config(extra=EXTRA)

    def test_base_shapes_tossed_into_and_exported(self):
        for name, found, repaired, warned, ghost in shapes():
            with self.subTest(name):
                node = self.node = Node(self)
                node.config(extra=EXTRA)
                node.write("gate/" + MSG.name, inbound_file(MSG))
                lay_base(node, found)
                before = node.files()
                kept = headers(repaired["hdr"])
                out_idx = [i for i, rec in enumerate(kept) if goes_out(rec)]
                self.assertIn(1, out_idx)

                out, rc = node.run()

                self.assertEqual((out, rc), (
                    banner() + "    Searching UUCP -> %s/\n" % node.gate
                    + (REPAIRED if warned else "")
                    + "    Searching FidoNet -> %s/\n" % node.ra
                    + totals(len(out_idx), 1), 102))
                # The base as put right, the tossed message behind it, and
                # the waiting headers marked as sent.
                info = parse_msginfo(found["info"])
                num = info["high"] + 1
                done = [bytes([b & ~WAITING & 0xFF if at == 24 else b
                               for at, b in enumerate(rec)])
                        if i in out_idx else rec for i, rec in enumerate(kept)]
                start = len(repaired["txt"]) // 256
                boards = dict(enumerate(info["boards"], 1))
                boards[5] += 1
                want = dict(before)
                del want["gate/" + MSG.name]
                # A file made takes the spelling of MSGINFO.BBS.
                for key, spelled in NAMES.items():
                    want["ra/" + spelled] = {
                        "info": msginfo(low=info["low"], high=num,
                                        total=info["total"] + 1,
                                        boards=boards),
                        "idx": repaired["idx"] + idx_record(num, 5),
                        "toidx": repaired["toidx"] + toidx_record(MSG.to),
                        "hdr": b"".join(done) + tossed_hdr(MSG, num, start),
                        "txt": repaired["txt"] + txt_blocks(MSG.text),
                    }[key]
                after = node.files()
                sent = sorted(n for n in after if n.startswith("gate/"))
                self.assertEqual(sent, ["gate/%d.msg" % (2 + n) for n in
                                        range(len(out_idx))])
                for n, i in zip(sent, out_idx):
                    self.assertRegex(after.pop(n), exported_pattern(
                        i, RECORDS))
                self.assertEqual(after, want)

                # Every header there before the run is there after it, in
                # its place; only the tail of a cut-short add is gone (its
                # stored message was tossed again).
                old = headers(found["hdr"])[:-1 if ghost else None]
                new = headers(after["ra/MSGHDR.BBS"])[:len(old)]
                self.assertEqual(
                    [h[:24] + h[25:] for h in new],
                    [h[:24] + h[25:] for h in old])
                self.assertEqual([h[24] for h in new], [
                    h[24] & ~WAITING if goes_out(h) else h[24] for h in old])

    def test_base_that_gets_no_message_is_left_as_it_is(self):
        for name, found, _, _, _ in shapes():
            for inbound, args in (((), ("/toss",)), ((MSG,), ("/toss",
                                                              "/scan"))):
                with self.subTest(name, args=args):
                    node = self.node = Node(self)
                    node.config()
                    for msg in inbound:
                        node.write("gate/" + msg.name, inbound_file(msg))
                    lay_base(node, found)
                    before = node.files()
                    out, rc = node.run(*args)
                    self.assertEqual(rc, 0)
                    self.assertNotIn(REPAIRED, out)
                    after = node.files()
                    # A missing index file is made empty by the open, in
                    # the spelling of MSGINFO.BBS.
                    for key in ("idx", "toidx"):
                        if found[key] is None:
                            self.assertEqual(after.pop("ra/" + NAMES[key]),
                                             b"")
                    self.assertEqual(after, before)

    def test_repair_is_reported_when_the_first_message_is_added(self):
        node = self.node
        node.write("gate/" + MSG.name, inbound_file(MSG))
        second = INBOUND[2]
        node.write("gate/" + second.name, inbound_file(second))
        clean = clean_base()
        lay_base(node, dict(clean, toidx=b"", txt=clean["txt"] + b"\x20"))
        out, rc = node.run("/diag", "/toss")
        lines = out.splitlines(True)
        search = "DIAG: Search %s/%s\n" % (node.gate, MSG.name)
        toss = "DIAG: Toss %s to Remote Access -> %s\n" % (MSG.name, MSG.to)
        self.assertIn(search, lines)
        at = lines.index(search)
        self.assertEqual(lines[at + 1:at + 3], [REPAIRED, toss])
        self.assertEqual(lines.count(REPAIRED), 1)
        blocks = len(clean["txt"]) // 256
        # The open counts whole blocks; the partial one is cut away.
        self.assertIn("DIAG: Blk Cnt: %d RA_lowest: 1, RA_highest: 5, "
                      "RA_total: 5\n" % blocks, lines)
        self.assertEqual(rc, 101)
        first = len(txt_blocks(MSG.text)) // 256
        self.assertEqual(node.read("ra/MSGHDR.BBS"), clean["hdr"]
                         + tossed_hdr(MSG, 6, blocks)
                         + tossed_hdr(second, 7, blocks + first))
        self.assertEqual(node.read("ra/MSGTOIDX.BBS"), clean["toidx"]
                         + toidx_record(MSG.to) + toidx_record(second.to))


class ClaimPastTheLimitTest(NodeTest):
    """A header that claims 65,535 blocks from block 65,535, past the
    65,536 a block number can address: no text is made up for it (which
    would fill the base, and stop all mail), it stays waiting with a
    warning, and mail goes on moving both ways, run after run."""

    def test_mail_keeps_moving_both_ways(self):
        node = self.node
        node.config()
        txt = (txt_blocks(b"To: out@example.org\rOut\r")
               + txt_blocks(b"A board note\r"))
        far = hdr_record(num=2, start=65535, blocks=65535, msg_attr=0x28,
                         board=5, to="uucp", frm="Ann", subject="Private")
        hdr = (hdr_record(num=1, start=0, blocks=1, msg_attr=0x20, board=5,
                          to="uucp", frm="Bo", subject="Out")
               + far
               + hdr_record(num=3, start=1, blocks=1, board=5, to="All"))
        node.base(info=msginfo(low=1, high=3, total=3, boards={5: 3}),
                  idx=idx_record(1, 5) + idx_record(2, 5) + idx_record(3, 5),
                  toidx=toidx_record("uucp") * 2 + toidx_record("All"),
                  hdr=hdr, txt=txt)
        warning = ("Warning: message 2 claims text past the 65536 blocks "
                   "MSGTXT.BBS can hold, left waiting!\n")
        for n, msg in enumerate((INBOUND[0], INBOUND[2])):
            node.write("gate/" + msg.name, inbound_file(msg))
            out, rc = node.run()
            self.assertEqual((out, rc), (
                banner() + "    Searching UUCP -> %s/\n" % node.gate
                + "    Searching FidoNet -> %s/\n" % node.ra + warning
                + totals(1 - n, 1), 102 - n))
            self.assertEqual(from_host(node.stderr, node.root),
                             "talvorn: %s/msgtxt.bbs: message 2 (record 1) "
                             "claims blocks 65535 to 131069\n" % node.ra)
            # The text tossed follows the two blocks that were there.
            txt += txt_blocks(msg.text)
            self.assertEqual(node.read("ra/MSGTXT.BBS"), txt)
            self.assertEqual(node.read("ra/MSGHDR.BBS")[187:2 * 187], far)
        self.assertEqual(node.listdir(node.gate), ["2.msg"])


SMALL = INBOUND[0]


def big(blocks):
    """A stored message from the gateway whose text fills blocks blocks."""
    text = b"to: big@example.com\r" + b"B" * (blocks * 255 - 21)
    return text, msg_header(frm="uucp", to="Sysop", subject="Big one",
                            date="23 Nov 91  09:15:42") + text


@posix_only("the full disk is a tmpfs mounted with unshare")
class FullDiskTest(NodeTest):
    """A write that finds the disk full ends the run with exit 18 and may
    leave text blocks behind; the next run gives them back before it adds
    anything, so the space a failed add took is free again."""

    def lay_out(self, blocks):
        node = self.node
        node.config()
        text, data = big(blocks)
        node.write("gate/1.msg", data)
        clean = clean_base()
        lay_base(node, clean)
        return clean, text

    def toss_output(self, *middle):
        return (banner() + "    Searching UUCP -> %s/\n" % self.node.gate
                + "".join(middle))

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_write_fails_with_no_space_left(self):
        # The text of a message goes out with one write: when that write
        # fails nothing of it is in the file; when the header's write fails
        # the text's 300 blocks are left behind, and the next run gives
        # them back before it adds anything.
        cases = [  # file whose write fails, blocks left behind
            ("MSGTXT.BBS", False),
            ("MSGHDR.BBS", True),
        ]
        for name, left in cases:
            with self.subTest(name):
                self.node = node = Node(self)
                clean, text = self.lay_out(300)
                path = os.path.join(node.ra, name)
                out, rc = node.run("/toss", wrap=strace_words(
                    "-o", os.devnull, "-P", path, "-e", "trace=write",
                    "-e", "inject=write:error=ENOSPC:when=1"))
                self.assertEqual((out, rc), (self.toss_output(
                    "I was unable to write file: %s!\n" % name), 18))
                files = node.files()
                self.assertEqual(files.pop("ra/MSGTXT.BBS"), clean["txt"]
                                 + (txt_blocks(text) if left else b""))
                # Nothing else changed, and nothing is left in flight.
                want = {"ra/" + NAMES[key]: clean[key]
                        for key in ("info", "idx", "toidx", "hdr")}
                want["gate/1.msg"] = big(300)[1]
                want["TALVORN.CFG"] = files["TALVORN.CFG"]
                self.assertEqual(files, want)

                # The next run: the big message again, and a small one.
                node.write("gate/2.msg", inbound_file(SMALL))
                out, rc = node.run("/toss")
                self.assertEqual((out, rc), (self.toss_output(
                    REPAIRED if left else "",
                    "    Not scanning for outbound Internet mail\n",
                    totals(0, 2)), 101))
                blocks = len(clean["txt"]) // 256
                self.assertEqual(node.read("ra/MSGHDR.BBS"), clean["hdr"]
                                 + hdr_record(num=6, start=blocks, blocks=300,
                                              board=5, to="big", frm="uucp",
                                              subject="Big one")
                                 + tossed_hdr(SMALL, 7, blocks + 300))
                self.assertEqual(node.read("ra/MSGTXT.BBS"), clean["txt"]
                                 + txt_blocks(text) + txt_blocks(SMALL.text))
                self.assertEqual(sorted(node.listdir(node.gate)), [])

    @unittest.skipUnless(STRACE, "strace is not installed")
    def test_read_error_in_the_text_gives_its_blocks_back(self):
        # The stored message can't be read to its end: nothing of it goes
        # into the base, so the next message of the same run starts where
        # this one would have. The message is read whole, with one read,
        # before any of it is written; that read fails.
        clean, _ = self.lay_out(300)
        node = self.node
        node.write("gate/2.msg", inbound_file(SMALL))
        path = os.path.join(node.gate, "1.msg")
        reads = [c for c in trace(node, "/toss") if c == ("pread64", path)]
        self.assertEqual(len(reads), 1)
        lay_base(node, clean)  # the traced run tossed both: lay them again
        node.write("gate/1.msg", big(300)[1])
        node.write("gate/2.msg", inbound_file(SMALL))
        out, rc = node.run("/toss", wrap=strace_words(
            "-o", os.devnull, "-P", path, "-e", "trace=pread64",
            "-e", "inject=pread64:error=EIO:when=%d" % len(reads)))
        self.assertEqual((out, rc), (self.toss_output(
            "Warning: can't read file: %s!\n" % path,
            "    Not scanning for outbound Internet mail\n", totals(0, 1)),
            101))
        blocks = len(clean["txt"]) // 256
        self.assertEqual(node.read("ra/MSGHDR.BBS"),
                         clean["hdr"] + tossed_hdr(SMALL, 6, blocks))
        self.assertEqual(node.read("ra/MSGTXT.BBS"),
                         clean["txt"] + txt_blocks(SMALL.text))
        self.assertEqual(node.read("gate/1.msg"), big(300)[1])

    def test_full_file_system(self):
        # A real full disk: the base on a tmpfs of 64 KiB, too small for a
        # message of 100 KiB, mounted in a mount namespace of its own.
        unshare = shutil.which("unshare")
        if os.geteuid() != 0 or not unshare:
            self.skipTest("needs root and unshare to mount a tmpfs")
        clean, _ = self.lay_out(400)
        node = self.node
        for folder in ("small", "ra2", "failed"):
            os.mkdir(node.path(folder))
        node.write("small/2.msg", inbound_file(SMALL))
        script = (
            'cd "$1" && mount -t tmpfs -o size=64k none ra2 || exit 90\n'
            'cp ra/* ra2/ && sed -i "s#^radir .*#radir $1/ra2#" TALVORN.CFG\n'
            '"$2" /toss > out1; echo $? > rc1; cp ra2/* failed/\n'
            'rm gate/1.msg; mv small/2.msg gate/\n'
            '"$2" /toss > out2; echo $? > rc2; cp ra2/* ra/\n'
            'umount ra2\n')
        proc = subprocess.run([unshare, "-m", "sh", "-c", script, "sh",
                               node.root, BIN],
                              env=dict(os.environ, TALVORN=node.root),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode == 90:
            self.skipTest("no tmpfs: " + proc.stderr.decode()[-200:])
        self.assertEqual((node.read("out1").decode(), node.read("rc1")), (
            self.toss_output("I was unable to write file: MSGTXT.BBS!\n"),
            b"18\n"))
        # The disk filled up with blocks of the failed message.
        self.assertGreater(len(node.read("failed/MSGTXT.BBS")),
                           len(clean["txt"]) + 20 * 256)
        self.assertEqual(node.read("failed/MSGHDR.BBS"), clean["hdr"])
        self.assertEqual((node.read("out2").decode(), node.read("rc2")), (
            self.toss_output(REPAIRED,
                             "    Not scanning for outbound Internet mail\n",
                             totals(0, 1)), b"101\n"))
        blocks = len(clean["txt"]) // 256
        self.assertEqual(node.read("ra/MSGHDR.BBS"),
                         clean["hdr"] + tossed_hdr(SMALL, 6, blocks))
        self.assertEqual(node.read("ra/MSGTXT.BBS"),
                         clean["txt"] + txt_blocks(SMALL.text))


if __name__ == "__main__":
    unittest.main()
