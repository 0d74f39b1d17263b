"""Adding stored messages to the message base, through the inbound toss of
the real binary: the five base files byte for byte, the counters, the text
blocks, the header fields, opening the base and refusing a full one."""
import os
import shutil
import unittest

from node import (NodeTest, banner, hdr_record, idx_record, lock_taken, msg_header,
                  msginfo, toidx_record, totals, txt_blocks)

FULL = "ERROR: Message base is full, message not added!\n"
BASE_NAMES = ("MSGINFO.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS",
              "MSGTXT.BBS")


def block_lengths(txt):
    return [txt[i] for i in range(0, len(txt), 256)]


class MsgbaseTest(NodeTest):

    def setUp(self):
        super().setUp()
        self.node.config()
        self.gate = self.node.gate + "/"
        self.ra = self.node.ra + "/"

    def grow(self, name, size):
        """Makes ra/name a file of size bytes, zero behind what it holds."""
        os.truncate(self.node.path("ra", name), size)

    def use_text(self, blocks):
        """Headers on board 7 whose texts fill the first blocks of
        MSGTXT.BBS (a text nobody uses is given back by the first add)."""
        idx = toidx = hdr = b""
        start, num = 0, 1
        while start < blocks:
            count = min(blocks - start, 65535)
            idx += idx_record(num, 7)
            toidx += toidx_record("Sysop")
            hdr += hdr_record(num=num, start=start, blocks=count, board=7,
                              to="Sysop")
            start, num = start + count, num + 1
        for name, data in (("MSGIDX.BBS", idx), ("MSGTOIDX.BBS", toidx),
                           ("MSGHDR.BBS", hdr)):
            self.node.write("ra/" + name, data)

    def toss_output(self, *middle):
        return (banner() + "    Searching UUCP -> %s\n" % self.gate
                + "".join(middle)
                + "    Not scanning for outbound Internet mail\n")

    def diag_config(self):
        lines = []
        for node in (5, 99):
            lines += ["DIAG: Network address zone 1\n",
                      "DIAG: Network address net 234\n",
                      "DIAG: Network address node %d\n" % node,
                      "DIAG: Network address point 0\n"]
        lines += ["DIAG: network with %s\n" % self.node.gate,
                  "DIAG: radir with %s\n" % self.node.ra,
                  "DIAG: folder with 5\n"]
        return "".join(lines)

    def diag_open(self, mode, free_block, low, high, total, repaired=False):
        lines = ["DIAG: File %smsginfo.bbs opened for update\n" % self.ra]
        for name in ("msgidx", "msgtoidx", "msghdr", "msgtxt"):
            lines.append("DIAG: File %s%s.bbs opened for %s\n"
                         % (self.ra, name, mode))
        if repaired:
            lines.append("Warning: message base was repaired!\n")
        lines.append("DIAG: Blk Cnt: %d RA_lowest: %d, RA_highest: %d, "
                     "RA_total: %d\n" % (free_block, low, high, total))
        return "".join(lines)

    # --- adding ------------------------------------------------------------

    def test_worked_example_byte_for_byte(self):
        old_idx = idx_record(119, 5) + idx_record(120, 7)
        old_toidx = toidx_record("Sysop") + toidx_record("All")
        old_hdr = (hdr_record(num=119, board=5, start=3990, blocks=5)
                   + hdr_record(num=120, board=7, start=3995, blocks=5))
        info = msginfo(low=3, high=120, total=118, boards={5: 30, 7: 88})
        self.node.base(info=info, idx=old_idx, toidx=old_toidx, hdr=old_hdr)
        self.grow("MSGTXT.BBS", 4000 * 256)
        text = b"To: john.doe@example.com\r\n"
        while len(text) < 600:
            text += b"The quick brown fox jumps over the lazy dog.\r\n"
        text = text[:600]
        self.node.write("gate/1.MSG", msg_header(
            frm="uucp", to="gateway", subject="Re: the worked example",
            date="23 Nov 91  09:15:42", dest_zone=1, dest_net=234,
            dest_node=5, orig_zone=1, orig_net=234, orig_node=99,
            reply_to=119, next_reply=0, attribute=0x0081) + text)
        before = self.node.files()

        out, code = self.node.run("/toss")

        self.assertEqual(out, self.toss_output() + totals(0, 1))
        self.assertEqual(code, 101)
        expected = dict(before)
        del expected["gate/1.MSG"]
        expected["ra/MSGINFO.BBS"] = msginfo(low=3, high=121, total=119,
                                             boards={5: 31, 7: 88})
        expected["ra/MSGIDX.BBS"] = old_idx + idx_record(121, 5)
        expected["ra/MSGTOIDX.BBS"] = old_toidx + toidx_record("john doe")
        expected["ra/MSGTXT.BBS"] = bytes(4000 * 256) + txt_blocks(text)
        expected["ra/MSGHDR.BBS"] = old_hdr + hdr_record(
            num=121, prev_reply=119, next_reply=0, times_read=0, start=4000,
            blocks=3, dest_net=234, dest_node=5, orig_net=234, orig_node=99,
            dest_zone=1, orig_zone=1, cost=0, msg_attr=0x08, net_attr=0x01,
            board=5, time="09:15", date="11-23-91", to="john doe",
            frm="uucp", subject="Re: the worked example")
        after = self.node.files()
        self.assertEqual(block_lengths(after["ra/MSGTXT.BBS"][4000 * 256:]),
                         [255, 255, 91])
        self.assertEqual(after, expected)

    def test_text_lengths_and_block_counts(self):
        texts = [
            b"",                          # no block at all
            b"\xff",                      # one block of length 2
            b"\xe9" * 253 + b"\r",        # 254: the counted zero byte last
            b"\r\n" * 127 + b"\x1a",      # 255: one full block, no second
            bytes(range(256)),            # 256: every byte value, two blocks
            b"Bye\r\0",                   # ends in its own zero byte
        ]
        self.node.base()
        for number, text in enumerate(texts, 1):
            self.node.write("gate/%d.MSG" % number, msg_header(
                to="All", subject="Length %d" % len(text)) + text)

        out, code = self.node.run("/toss")

        self.assertEqual(out, self.toss_output() + totals(0, len(texts)))
        self.assertEqual(code, 101)
        idx = toidx = hdr = txt = b""
        start = 0
        for number, text in enumerate(texts, 1):
            blocks = len(txt_blocks(text)) // 256
            idx += idx_record(number, 5)
            toidx += toidx_record("All")
            hdr += hdr_record(num=number, start=start, blocks=blocks,
                              board=5, to="All", frm="uucp",
                              subject="Length %d" % len(text))
            txt += txt_blocks(text)
            start += blocks
        self.assertEqual(block_lengths(txt), [2, 255, 255, 255, 2, 6])
        self.assertEqual(self.node.files(), {
            "TALVORN.CFG": self.node.read("TALVORN.CFG"),
            "ra/MSGINFO.BBS": msginfo(high=6, total=6, boards={5: 6}),
            "ra/MSGIDX.BBS": idx, "ra/MSGTOIDX.BBS": toidx,
            "ra/MSGHDR.BBS": hdr, "ra/MSGTXT.BBS": txt})

    def test_header_fields_names_and_attributes(self):
        name35 = "Abcdefghij Klmnopqrst Uvwxyz 012345"
        subject72 = "S" * 71 + "!"
        to36 = "T" * 35 + "6"
        self.node.base(info=msginfo(low=1, high=7, total=7, boards={5: 7}))
        self.node.write("gate/1.MSG", msg_header(
            frm="uucp" + "x" * 31, to=name35, subject=subject72,
            date="01 Jan 00  00:00:59", times_read=9, dest_node=32767,
            orig_node=400, cost=42, orig_net=-2, dest_net=-300,
            dest_zone=258, orig_zone=-1, dest_point=3, orig_point=4,
            reply_to=-5, attribute=0xFEFF, next_reply=1234) + b"Hello\r")
        self.node.write("gate/2.MSG", msg_header(
            frm="UUCP gateway", to=to36, subject="",
            date="23 NOV 91  09:15:42", attribute=0x0101))

        out, code = self.node.run("/toss", "/test")

        self.assertEqual(out, self.toss_output(
            "Warning: Unable to determine what month this is: "
            "NOV 91  09:15:42\n") + totals(0, 2))
        self.assertEqual(code, 101)
        files = self.node.files()
        self.assertEqual(files["ra/MSGHDR.BBS"], hdr_record(
            num=8, prev_reply=-5, next_reply=1234, times_read=0, start=0,
            blocks=1, dest_net=-300, dest_node=32767, orig_net=-2,
            orig_node=400, dest_zone=2, orig_zone=0xFF, cost=0,
            msg_attr=0x18, net_attr=0x7F, board=5, time="00:00",
            date="01-01-00", to=name35, frm="uucp" + "x" * 31,
            subject=subject72) + hdr_record(
            num=9, start=1, blocks=0, msg_attr=0x08, net_attr=0x00,
            board=5, time="09:15", date="01-23-91", to=to36[:35],
            frm="UUCP gateway", subject=""))
        self.assertEqual(files["ra/MSGTOIDX.BBS"],
                         toidx_record(name35) + toidx_record(to36[:35]))
        self.assertEqual(files["ra/MSGIDX.BBS"],
                         idx_record(8, 5) + idx_record(9, 5))
        self.assertEqual(files["ra/MSGINFO.BBS"],
                         msginfo(low=1, high=9, total=9, boards={5: 9}))
        self.assertEqual(files["ra/MSGTXT.BBS"], txt_blocks(b"Hello\r"))
        self.assertEqual(sorted(files), ["TALVORN.CFG"] + sorted(
            "ra/" + name for name in BASE_NAMES))

    def test_long_radir(self):
        # "radir " and the path fill a configuration line of 199 characters;
        # the path of "msgtoidx.bbs" then has 205.
        ra = self.node.root
        while len(ra) < 192:
            ra = os.path.join(ra, "d" * min(60, 191 - len(ra)))
        os.makedirs(ra)
        self.assertEqual(len(ra), 192)
        self.node.config(radir=ra)
        rel = os.path.relpath(ra, self.node.root)
        for name in BASE_NAMES:
            self.node.write(os.path.join(rel, name),
                            msginfo() if name == "MSGINFO.BBS" else b"")
        self.node.write("gate/3.MSG", msg_header(to="All") + b"Hi\r")

        out, code = self.node.run("/toss")

        self.assertEqual(out, self.toss_output() + totals(0, 1))
        self.assertEqual(code, 101)
        files = self.node.files()
        self.assertEqual(files[os.path.join(rel, "MSGINFO.BBS")],
                         msginfo(high=1, total=1, boards={5: 1}))
        self.assertEqual(files[os.path.join(rel, "MSGTOIDX.BBS")],
                         toidx_record("All"))
        self.assertEqual(files[os.path.join(rel, "MSGTXT.BBS")],
                         txt_blocks(b"Hi\r"))

    # --- opening -----------------------------------------------------------

    def test_diag_open_lines_and_free_block(self):
        # MSGTXT.BBS content -> free block, whole blocks only. A run that
        # adds nothing leaves even a partial block as it is.
        cases = [(None, 0), (b"", 0), (b"\x41" * 256, 1),
                 (b"\x41" * 1000, 3)]
        for txt, free_block in cases:
            with self.subTest(txt=None if txt is None else len(txt)):
                shutil.rmtree(self.node.ra)
                os.mkdir(self.node.ra)
                info = msginfo(low=3, high=120, total=118)
                if txt is None:  # only MSGINFO.BBS: the others are made
                    self.node.write("ra/MSGINFO.BBS", info)
                else:
                    self.node.base(info=info, txt=txt)
                repaired = False

                out, code = self.node.run("/diag", "/toss", "/scan")

                self.assertEqual(out, (
                    self.diag_config() + banner() + lock_taken(self.ra)
                    + self.diag_open("apppend", free_block, 3, 120, 118,
                                     repaired)
                    + "    Not scanning for inbound Internet mail\n"
                    + self.diag_open("update", free_block, 3, 120, 118)
                    + "    Not scanning for outbound Internet mail\n"
                    + totals(0, 0)))
                self.assertEqual(code, 0)
                files = self.node.files()
                # The files made are spelled as MSGINFO.BBS is.
                expected = {"ra/MSGINFO.BBS": info, "ra/MSGIDX.BBS": b"",
                            "ra/MSGTOIDX.BBS": b"", "ra/MSGHDR.BBS": b"",
                            "ra/MSGTXT.BBS": txt or b""}
                expected["TALVORN.CFG"] = self.node.read("TALVORN.CFG")
                self.assertEqual(files, expected)

    def test_new_base_files_take_the_spelling_of_msginfo(self):
        # A base begun with its counters file alone: the four files the
        # first run makes are spelled as that file is, capitals or small
        # letters (a name of mixed case gets small letters), and the next
        # run adds to the same five files.
        letters = [("Ada Berg", b"to: Ada.Berg@example.org\rFirst.\r"),
                   ("Bo Lund", b"to: Bo.Lund@example.org\rSecond.\r")]
        for info_name, capitals in (("msginfo.bbs", False),
                                    ("MSGINFO.BBS", True),
                                    ("Msginfo.bbs", False)):
            with self.subTest(info_name=info_name):
                self.node = type(self.node)(self)
                self.node.config()
                self.ra = self.node.ra + "/"
                self.gate = self.node.gate + "/"
                self.node.write("ra/" + info_name, msginfo())
                config = self.node.read("TALVORN.CFG")

                def name(base):
                    return "ra/" + (base if capitals else base.lower())

                def board(count):
                    hdr = txt = toidx = idx = b""
                    for i, (to, text) in enumerate(letters[:count]):
                        hdr += hdr_record(num=i + 1, start=i, blocks=1,
                                          board=5, to=to, frm="uucp",
                                          subject="")
                        txt += txt_blocks(text)
                        toidx += toidx_record(to)
                        idx += idx_record(i + 1, 5)
                    return {
                        "TALVORN.CFG": config,
                        "ra/" + info_name: msginfo(0, count, count,
                                                   {5: count}),
                        name("MSGIDX.BBS"): idx,
                        name("MSGTOIDX.BBS"): toidx,
                        name("MSGHDR.BBS"): hdr,
                        name("MSGTXT.BBS"): txt}

                for count in (1, 2):
                    self.node.write("gate/1.MSG", msg_header(to="All")
                                    + letters[count - 1][1])
                    out, code = self.node.run("/toss")
                    self.assertEqual(out, self.toss_output() + totals(0, 1))
                    self.assertEqual(code, 101)
                    self.assertEqual(self.node.files(), board(count))

    def test_padded_text_file_puts_new_text_on_the_next_block(self):
        self.node.base(info=msginfo(high=1, total=1, boards={5: 1}),
                       idx=idx_record(1, 5), toidx=toidx_record("All"),
                       hdr=hdr_record(num=1, start=0, blocks=4),
                       txt=b"\x41" * 1000)
        self.node.write("gate/1.MSG", msg_header(to="All") + b"Hi\r")

        out, code = self.node.run("/toss")

        self.assertEqual(out, banner()
                         + "    Searching UUCP -> %s\n" % self.gate
                         + "Warning: message base was repaired!\n"
                         + "    Not scanning for outbound Internet mail\n"
                         + totals(0, 1))
        self.assertEqual(code, 101)
        files = self.node.files()
        self.assertEqual(files["ra/MSGTXT.BBS"],
                         b"\x41" * 1000 + bytes(24) + txt_blocks(b"Hi\r"))
        self.assertEqual(files["ra/MSGHDR.BBS"][187:], hdr_record(
            num=2, start=4, blocks=1, board=5, to="All", frm="uucp",
            subject=""))

    def test_counters_file_missing_ends_with_code_16(self):
        self.node.base()
        os.remove(self.node.path("ra", "MSGINFO.BBS"))
        self.node.write("gate/1.MSG", msg_header(to="All") + b"Hi\r")
        before = self.node.files()
        for switch in ("/toss", "/scan"):
            with self.subTest(switch=switch):
                out, code = self.node.run(switch)
                self.assertEqual(out, banner() + "File: %smsginfo.bbs could "
                                 "not be opened!\n" % self.ra)
                self.assertEqual(code, 16)
                self.assertEqual(self.node.files(), before)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_open_failure_in_update_mode_ends_with_code_16(self):
        # The files are named as the program builds the paths, so each open
        # is one openat of that path; the second one, in update mode, fails.
        self.node.write("ra/msginfo.bbs", msginfo())
        for name in ("msgidx", "msgtoidx", "msghdr", "msgtxt"):
            self.node.write("ra/%s.bbs" % name, b"")
        before = self.node.files()
        path = self.ra + "msghdr.bbs"
        out, code = self.node.run("/scan", wrap=[
            "strace", "-f", "-o", "/dev/null", "-P", path,
            "-e", "trace=open,openat",
            "-e", "inject=open,openat:error=EACCES:when=2"])
        self.assertEqual(out, banner()
                         + "    Not scanning for inbound Internet mail\n"
                         + "File: %s could not be opened!\n" % path)
        self.assertEqual(code, 16)
        self.assertEqual(self.node.files(), before)

    def test_short_counters_record_ends_with_code_19(self):
        self.node.base(info=msginfo(high=3, total=3)[:405])
        self.node.write("gate/1.MSG", msg_header(to="All") + b"Hi\r")
        before = self.node.files()
        out, code = self.node.run("/toss")
        self.assertEqual(out, banner()
                         + "I was unable to read file: MSGINFO.BBS!\n")
        self.assertEqual(code, 19)
        self.assertEqual(self.node.files(), before)

    # --- a full base -------------------------------------------------------

    def test_full_base_refuses_the_message_and_writes_nothing(self):
        cases = {
            "highMsgNum": dict(info=msginfo(high=32767, total=5,
                                            boards={5: 5})),
            "totalMsgs": dict(info=msginfo(high=10, total=32767,
                                           boards={5: 5})),
            "board count": dict(info=msginfo(high=10, total=10,
                                             boards={5: 32767})),
            "text file at 65536 blocks": dict(txt=65536 * 256),
            "text running past 65536 blocks": dict(txt=65535 * 256,
                                                   text=bytes(256)),
            "32768 records": dict(records=32768),
        }
        for label, case in cases.items():
            with self.subTest(label):
                shutil.rmtree(self.node.ra)
                os.mkdir(self.node.ra)
                self.node.base(info=case.get("info", msginfo(
                    high=10, total=10, boards={5: 10})))
                self.grow("MSGTXT.BBS", case.get("txt", 0))
                records = case.get("records", 0)
                self.grow("MSGIDX.BBS", records * 3)
                self.grow("MSGTOIDX.BBS", records * 36)
                self.grow("MSGHDR.BBS", records * 187)
                if not records:
                    self.use_text(case.get("txt", 0) // 256)
                self.node.write("gate/1.MSG", msg_header(to="All")
                                + case.get("text", b"Hello\r"))
                before = self.node.files()

                out, code = self.node.run("/toss")

                self.assertEqual(out, banner() + "    Searching UUCP -> %s\n"
                                 % self.gate + FULL)
                self.assertEqual(code, 18)
                self.assertTrue(self.node.files() == before)

    def test_last_message_that_fits_is_added_and_the_next_refused(self):
        cases = {
            "highMsgNum": dict(high=32766),
            "text file": dict(txt=65535),
            "records": dict(records=32767),
        }
        for label, case in cases.items():
            with self.subTest(label):
                shutil.rmtree(self.node.ra)
                os.mkdir(self.node.ra)
                high = case.get("high", 10)
                self.node.base(info=msginfo(high=high, total=10,
                                            boards={5: 10}))
                free = case.get("txt", 0)
                records = case.get("records", 0)
                self.grow("MSGTXT.BBS", free * 256)
                self.grow("MSGIDX.BBS", records * 3)
                self.grow("MSGTOIDX.BBS", records * 36)
                self.grow("MSGHDR.BBS", records * 187)
                if not records:
                    self.use_text(free)
                first = b"x" * 254 + b"\r"  # exactly one block
                self.node.write("gate/1.MSG", msg_header(to="All") + first)
                self.node.write("gate/2.MSG", msg_header(to="All") + b"y")
                before = self.node.files()

                out, code = self.node.run("/toss")

                self.assertEqual(out, banner() + "    Searching UUCP -> %s\n"
                                 % self.gate + FULL)
                self.assertEqual(code, 18)
                expected = dict(before)
                del expected["gate/1.MSG"]
                expected["ra/MSGINFO.BBS"] = msginfo(high=high + 1, total=11,
                                                     boards={5: 11})
                expected["ra/MSGIDX.BBS"] += idx_record(high + 1, 5)
                expected["ra/MSGTOIDX.BBS"] += toidx_record("All")
                expected["ra/MSGHDR.BBS"] += hdr_record(
                    num=high + 1, start=free, blocks=1, board=5, to="All",
                    frm="uucp", subject="")
                expected["ra/MSGTXT.BBS"] += txt_blocks(first)
                self.assertTrue(self.node.files() == expected)


if __name__ == "__main__":
    unittest.main()
