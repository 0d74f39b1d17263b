"""Mail exchanged with a real FidoNet mail processor, CrashMail II (Debian
package crashmail), which shares the gateway folder with the program as its
*.msg netmail area: it tosses packets from the gateway into the folder as
N.msg files, and packs the stored messages the program writes there into
packets for the gateway.

CrashMail runs in a directory of its own (inbound, outbound, work folders,
its settings and log) so that the node holds only the program's files.
Packets are built and taken apart here by hand from the FTS-0001 layouts.

What CrashMail II 1.7 does with the folder, as these tests rely on it:
- it names the messages it tosses "N.msg" (lower case), counting from 2:
  1.msg is its high-water mark and is never packed, so the outbound tests
  start with a 1.msg in the folder;
- it packs only *.msg files with the local bit set and the sent bit clear,
  and sets the sent bit of each one it packed;
- it cuts a message's text at its first zero byte;
- unpacked netmail goes to its outbound folder as a BinkleyTerm packet named
  after net and node in hex, ".cut" for crash, ".hut" for hold, in
  "outbound.00z" for a zone other than that of its own address.
"""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from node import (Node, banner, posix_only, cfield, cstr, hdr_record, idx_record,
                  msg_header, msginfo, parse_msg_header, toidx_record, totals,
                  txt_blocks)

CRASHMAIL = shutil.which("crashmail")
SYSTEM = "1:234/5.0"
GATE = "1:234/99.0"
NOT_INBOUND = "    Not scanning for inbound Internet mail\n"
NOT_OUTBOUND = "    Not scanning for outbound Internet mail\n"
TEAR = b"\r--- TALVORN 1.4\r"
ORIGIN = b" * Origin: Gateway test board (1:234/5)"
CONTROL_LINES = re.compile(rb"(\x01[^\r\0]*\r)*")


def address(text):
    """zone, net, node, point of "z:n/f.p"."""
    return tuple(int(x) for x in re.split(r"[:/.]", text))


def packet(orig, dest, messages):
    """A type 2+ packet: the 58-byte header, the packed messages and the
    closing zero word. orig and dest are (zone, net, node, point)."""
    head = struct.pack("<12H", orig[2], dest[2], 1991, 10, 23, 9, 15, 42,
                       0, 2, orig[1], dest[1])
    head += bytes([0xFE, 0]) + b"\0" * 8            # product, rev, password
    head += struct.pack("<5H", orig[0], dest[0], 0, 0x0100, 0)
    head += struct.pack("<5H", 0x0001, orig[0], dest[0], orig[3], dest[3])
    head += b"\0" * 4
    assert len(head) == 58
    return head + b"".join(messages) + b"\0\0"


def packed_message(orig, dest, frm, to, subject, text, attribute=0,
                   date="23 Nov 91  09:15:42"):
    """One packed message: type 2, addresses, attribute, cost, the 20-byte
    date, then recipient, sender, subject and text, each ending in a zero."""
    def z(s):
        return (s.encode("latin-1") if isinstance(s, str) else s) + b"\0"
    return (struct.pack("<7H", 2, orig[2], dest[2], orig[1], dest[1],
                        attribute, 0)
            + cstr(date, 20) + z(to) + z(frm) + z(subject) + z(text))


def parse_packet(data):
    """(header fields, list of packed messages) of a type 2+ packet."""
    words = struct.unpack("<12H", data[:24])
    header = dict(zip(("origNode destNode year month day hour minute second "
                       "baud type origNet destNet").split(), words))
    header["origZone"], header["destZone"] = struct.unpack("<2H",
                                                           data[46:50])
    messages = []
    pos = 58
    while True:
        (kind,) = struct.unpack_from("<H", data, pos)
        if kind == 0:
            assert pos + 2 == len(data), "bytes after the closing word"
            return header, messages
        assert kind == 2, "packed message type %d" % kind
        names = "origNode destNode origNet destNet attribute cost".split()
        msg = dict(zip(names, struct.unpack_from("<6H", data, pos + 2)))
        msg["dateTime"] = data[pos + 14:pos + 34]
        pos += 34
        for field in ("toUserName", "fromUserName", "subject", "text"):
            end = data.index(b"\0", pos)
            msg[field] = data[pos:end]
            pos = end + 1
        messages.append(msg)


class CrashMail:
    """A CrashMail II set-up whose own address is the node's and whose
    netmail area is the node's gateway folder; links is the list of nodes it
    routes netmail to directly."""

    def __init__(self, test, gate_folder, links=(GATE,)):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="talvorn-cm-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.inbound = self.path("inbound")
        for folder in ("inbound", "outbound", "temp", "create"):
            os.mkdir(self.path(folder))
        lines = ['LOGFILE "%s"' % self.path("cm.log"),
                 "LOGLEVEL 6",
                 'STATSFILE "%s"' % self.path("cm.stats"),
                 'INBOUND "%s"' % self.inbound,
                 'OUTBOUND "%s"' % self.path("outbound"),
                 'TEMPDIR "%s"' % self.path("temp"),
                 'CREATEPKTDIR "%s"' % self.path("create"),
                 'PACKETDIR "%s"' % self.path("outbound"),
                 "AKA %s" % SYSTEM]
        for link in links:
            lines += ['NODE %s "" ""' % link,
                      'ROUTE "%s" "%s" %s' % (link, link, SYSTEM)]
        lines.append('NETMAIL "NETMAIL" %s MSG "%s"'
                     % (SYSTEM, gate_folder.rstrip("/")))
        self.prefs = self.path("cm.prefs")
        with open(self.prefs, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.output = ""

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run(self, command):
        """Runs "crashmail SETTINGS <prefs> <command>"; its exit code says
        little (it is 0 after most errors), so callers check its files."""
        env = dict(os.environ)
        env.pop("CMCONFIGFILE", None)
        proc = subprocess.run([CRASHMAIL, "SETTINGS", self.prefs, command],
                              cwd=self.root, env=env,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        self.output += proc.stdout.decode("latin-1")
        self.test.assertEqual(proc.returncode, 0, self.output)

    def start_slow_toss(self, letters, delay):
        """Puts a packet of letters (subject -> (recipient, text)) from the
        gateway to the node in the inbound folder and starts tossing it,
        each of CrashMail's writes held delay microseconds by strace;
        returns the process, its output on stdout."""
        gate, system = address(GATE), address(SYSTEM)
        with open(os.path.join(self.inbound, "0a0b0c0d.pkt"), "wb") as f:
            f.write(packet(gate, system, [
                packed_message(gate, system, "uucp", "Sysop", subject, text)
                for subject, (_, text) in letters.items()]))
        env = dict(os.environ)
        env.pop("CMCONFIGFILE", None)
        return subprocess.Popen(
            [shutil.which("strace"), "-f", "-qq", "-o", os.devnull, "-e", "trace=write",
             "-e", "inject=write:delay_exit=%d" % delay, CRASHMAIL,
             "SETTINGS", self.prefs, "TOSS"],
            cwd=self.root, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def produced(self):
        """Every file CrashMail made besides its settings, log and
        statistics: relative path -> bytes."""
        result = {}
        for folder, _, names in os.walk(self.root):
            for name in names:
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, self.root)
                if rel not in ("cm.prefs", "cm.log", "cm.stats"):
                    with open(full, "rb") as f:
                        result[rel] = f.read()
        return result


def gate_files(node):
    return sorted(node.listdir(node.gate))


@unittest.skipUnless(CRASHMAIL, "crashmail (Debian package crashmail) is "
                     "not on PATH")
class CrashMailTest(unittest.TestCase):
    maxDiff = None


class InboundTest(CrashMailTest):
    """Packets from the gateway, tossed by CrashMail into the folder, then
    taken into the board by the program."""

    TEXT1 = (b"\x01MSGID: 1:234/99.0 2a3b4c5d\r"
             b"to: first.last@example.com\r"
             b"Hello from the Internet.\r")
    TEXT2 = (b"From: someone@example.org\r\n"
             b"   TO: Jane.Roe@example.org\r\n"
             b"Second message, lines end in CR LF.\r\n")
    TEXT3 = b"to: nobody@example.com\rFrom a FidoNet sysop.\r"

    def toss_packet(self, node, cm):
        gate, system = address(GATE), address(SYSTEM)
        pkt = packet(gate, system, [
            packed_message(gate, system, "uucp", "Sysop", "Internet mail",
                           self.TEXT1, attribute=0x0001),
            packed_message(gate, system, "UUCP", "Sysop", "Second",
                           self.TEXT2),
            packed_message(gate, system, "Sysop", "Someone",
                           "Not for the gate", self.TEXT3)])
        with open(os.path.join(cm.inbound, "0a0b0c0d.pkt"), "wb") as f:
            f.write(pkt)
        cm.run("TOSS")
        self.assertEqual(gate_files(node), ["2.msg", "3.msg", "4.msg"],
                         cm.output)
        self.assertEqual(cm.produced(), {}, cm.output)
        stored = {name: node.read("gate/" + name) for name in gate_files(node)}
        # What CrashMail wrote: the packet's header fields and text (with a
        # closing zero byte), the sent bit added, the local bit clear.
        # A text that does not end in a CR gets one before the zero byte.
        for name, frm, subject, text, attribute in (
                ("2.msg", b"uucp", b"Internet mail", self.TEXT1, 0x0009),
                ("3.msg", b"UUCP", b"Second", self.TEXT2 + b"\r", 0x0008),
                ("4.msg", b"Sysop", b"Not for the gate", self.TEXT3, 0x0008)):
            h = parse_msg_header(stored[name])
            self.assertEqual(
                (cfield(h["fromUserName"]), cfield(h["subject"]),
                 cfield(h["dateTime"]), h["origNet"], h["origNode"],
                 h["destNet"], h["destNode"], h["attribute"],
                 stored[name][190:]),
                (frm, subject, b"23 Nov 91  09:15:42", 234, 99, 234, 5,
                 attribute, text + b"\0"), name)
        return stored

    def expected_board(self, stored):
        text1, text2 = stored["2.msg"][190:], stored["3.msg"][190:]
        blocks1, blocks2 = txt_blocks(text1), txt_blocks(text2)
        n1, n2 = len(blocks1) // 256, len(blocks2) // 256
        common = dict(dest_net=234, dest_node=5, orig_net=234, orig_node=99,
                      dest_zone=1, orig_zone=1, net_attr=0x02, board=5,
                      time="09:15", date="11-23-91")
        hdr = (hdr_record(num=1, start=0, blocks=n1, msg_attr=0x08,
                          to="first last", frm="uucp",
                          subject="Internet mail", **common)
               + hdr_record(num=2, start=n1, blocks=n2, msg_attr=0,
                            to="Jane Roe", frm="UUCP", subject="Second",
                            **common))
        return {"ra/MSGINFO.BBS": msginfo(0, 2, 2, {5: 2}),
                "ra/MSGIDX.BBS": idx_record(1, 5) + idx_record(2, 5),
                "ra/MSGTOIDX.BBS": (toidx_record("first last")
                                    + toidx_record("Jane Roe")),
                "ra/MSGHDR.BBS": hdr,
                "ra/MSGTXT.BBS": blocks1 + blocks2}

    def test_tossed_netmail_reaches_the_board(self):
        for keep in (False, True):
            with self.subTest(keep=keep):
                node = Node(self)
                config = node.config(extra="keep yes\n" if keep else "")
                node.base()
                cm = CrashMail(self, node.gate)
                stored = self.toss_packet(node, cm)

                out = node.run("/toss")
                self.assertEqual(out, (
                    banner() + "    Searching UUCP -> %s/\n" % node.gate
                    + NOT_OUTBOUND + totals(0, 2), 101))

                files = node.files()
                expected = self.expected_board(stored)
                expected["TALVORN.CFG"] = config.encode()
                expected["gate/4.msg"] = stored["4.msg"]
                if keep:
                    # Kept and marked: "." before the sender, the recipient
                    # from the "to:" line; the rest of the file as it was.
                    for name, frm, to in (("2.msg", b".uucp", b"first last"),
                                          ("3.msg", b".UUCP", b"Jane Roe")):
                        data = files.pop("gate/" + name, b"")
                        h = parse_msg_header(data)
                        self.assertEqual(
                            (cfield(h["fromUserName"]),
                             cfield(h["toUserName"]), data[72:]),
                            (frm, to, stored[name][72:]), name)
                self.assertEqual(files, expected)

                # The kept messages carry CrashMail's sent bit: a scan
                # leaves them alone and packs nothing.
                cm.run("SCAN")
                self.assertEqual(cm.produced(), {}, cm.output)
                if keep:
                    self.assertEqual(gate_files(node),
                                     ["2.msg", "3.msg", "4.msg"])


@posix_only("crashmail of Linux packs only N.msg; talvorn.exe names its messages "
             "N.MSG, as on Windows")
class OutboundTest(CrashMailTest):
    """Board mail exported by the program into the folder, then packed by
    CrashMail for the gateway."""

    GOOD = b"To: someone@example.com\rHello out there.\rBye.\r"
    NO_ADDRESS = b"Nobody to send this to.\r"
    PLACEHOLDER = msg_header(frm="CrashMail II", to="All",
                             subject="HighWater mark", attribute=0x0008)

    @staticmethod
    def block(text, counted_zero):
        """One text block: text only, or as the board ends a message, with
        one zero byte more counted."""
        if counted_zero:
            return txt_blocks(text)
        return bytes([len(text)]) + text + b"\0" * (255 - len(text))

    def board(self, counted_zero):
        b1 = self.block(self.GOOD, counted_zero)
        b2 = self.block(self.NO_ADDRESS, counted_zero)
        good = dict(num=1, start=0, blocks=1, board=5, to="uucp",
                    frm="John Doe", subject="Mail to the Internet")
        lost = dict(num=2, start=1, blocks=1, board=5, to="UUCP",
                    frm="Jane Roe", subject="Forgot the address")
        before = {"ra/MSGINFO.BBS": msginfo(1, 2, 2, {5: 2}),
                  "ra/MSGIDX.BBS": idx_record(1, 5) + idx_record(2, 5),
                  "ra/MSGTOIDX.BBS": toidx_record("uucp") * 2,
                  "ra/MSGHDR.BBS": (hdr_record(msg_attr=0x20, **good)
                                    + hdr_record(msg_attr=0x20, **lost)),
                  "ra/MSGTXT.BBS": b1 + b2}
        lost.update(to="Jane Roe", frm="TALVORN",
                    subject="TO: ADDRESS MISSING!")
        after = dict(before)
        after["ra/MSGTOIDX.BBS"] = (toidx_record("uucp")
                                    + toidx_record("Jane Roe"))
        after["ra/MSGHDR.BBS"] = hdr_record(**good) + hdr_record(**lost)
        return before, after

    def stored(self, frm, subject, text, attribute, serial, gate, origin):
        """A stored message as the export writes it for the gateway: the
        board's counted zero byte, if any, is not copied."""
        zone, net, node, point = address(gate)
        head = msg_header(frm=frm, to="uucp", subject=subject,
                          date="Sat 23 Nov 91 09:15", dest_node=node,
                          orig_node=5, orig_net=234, dest_net=net,
                          dest_zone=zone, orig_zone=1, dest_point=point,
                          attribute=attribute)
        kludges = b"\x01MSGID: %s %s\r\n" % (SYSTEM.encode(), serial)
        if zone != 1:
            kludges += b"\x01INTL %s %s\r\n" % (gate.encode(), SYSTEM.encode())
        end = (b"\r" + origin + b"\r\r" + TEAR[1:]) if origin else TEAR
        if text.startswith(b"To: "):
            # The "To:" line goes to the top; the line feed that ended the
            # control line before it goes with it.
            first, rest = text.split(b"\r", 1)
            return head + first + b"\r" + kludges[:-1] + rest + end
        return head + kludges + text + end

    def test_exported_mail_is_packed_for_the_gateway(self):
        rows = [
            # gate, hold, counted zero, packet CrashMail writes
            (GATE, False, False, "outbound/00ea0063.cut"),
            (GATE, True, False, "outbound/00ea0063.hut"),
            ("2:250/99.0", False, False, "outbound.002/00fa0063.cut"),
            (GATE, False, True, "outbound/00ea0063.cut"),
        ]
        for gate, hold, counted_zero, packet_name in rows:
            with self.subTest(gate=gate, hold=hold,
                              counted_zero=counted_zero):
                node = Node(self)
                origin = ORIGIN if counted_zero else b""
                config = node.config(
                    gate=gate, extra=("hold yes\n" if hold else "")
                    + ("origin%s\n" % origin.decode() if origin else ""))
                before, after = self.board(counted_zero)
                node.base(info=before["ra/MSGINFO.BBS"],
                          idx=before["ra/MSGIDX.BBS"],
                          toidx=before["ra/MSGTOIDX.BBS"],
                          hdr=before["ra/MSGHDR.BBS"],
                          txt=before["ra/MSGTXT.BBS"])
                node.write("gate/1.msg", self.PLACEHOLDER)
                cm = CrashMail(self, node.gate, links=(gate,))

                start = int(time.time())
                out = node.run("/scan")
                end = int(time.time())
                self.assertEqual(out, (
                    banner(gate=gate) + NOT_INBOUND
                    + "    Searching FidoNet -> %s/\n" % node.ra
                    + totals(2, 0), 100))

                files = node.files()
                serials = {}
                for number in (2, 3):
                    found = re.search(rb"\x01MSGID: 1:234/5\.0 ([0-9a-f]{8})",
                                      files.get("gate/%d.msg" % number, b""))
                    self.assertIsNotNone(found, number)
                    serials[number] = found.group(1)
                    self.assertIn(int(serials[number], 16),
                                  {(number + 1) * t & 0xFFFFFFFF
                                   for t in range(start, end + 1)})
                sent_attribute = 0x0382 if hold else 0x0182
                good = self.stored("John Doe", "Mail to the Internet",
                                   self.GOOD, sent_attribute, serials[2],
                                   gate, origin)
                bounced = self.stored("Jane Roe", "Forgot the address",
                                      self.NO_ADDRESS, 0x038A, serials[3],
                                      gate, origin)
                expected = dict(after)
                expected.update({"TALVORN.CFG": config.encode(),
                                 "gate/1.msg": self.PLACEHOLDER,
                                 "gate/2.msg": good,
                                 "gate/3.msg": bounced})
                self.assertEqual(files, expected)

                cm.run("SCAN")
                produced = cm.produced()
                self.assertEqual(sorted(produced), [packet_name], cm.output)
                header, messages = parse_packet(produced[packet_name])
                zone, net, gnode, _ = address(gate)
                self.assertEqual(
                    (header["type"], header["origZone"], header["origNet"],
                     header["origNode"], header["destZone"],
                     header["destNet"], header["destNode"]),
                    (2, 1, 234, 5, zone, net, gnode))
                # One message: the bounced one (sent and on hold) stays.
                self.assertEqual(len(messages), 1, cm.output)
                msg = messages[0]
                self.assertEqual(
                    (msg["origNet"], msg["origNode"], msg["destNet"],
                     msg["destNode"], msg["dateTime"], msg["toUserName"],
                     msg["fromUserName"], msg["subject"]),
                    (234, 5, net, gnode, cstr("Sat 23 Nov 91 09:15", 20),
                     b"uucp", b"John Doe", b"Mail to the Internet"))
                # The packed text is the stored text up to its first zero
                # byte, followed only by CrashMail's own control lines.
                sent = good[190:].split(b"\0", 1)[0]
                self.assertTrue(msg["text"].startswith(
                    b"To: someone@example.com\r\x01MSGID: 1:234/5.0 "), msg)
                self.assertEqual(msg["text"][:len(sent)], sent)
                self.assertTrue(CONTROL_LINES.fullmatch(
                    msg["text"][len(sent):]), msg["text"])
                # The zero byte the board counts at the end of its text
                # stays behind, so CrashMail reads the text whole: origin
                # and tear lines get through.
                self.assertEqual(sent, good[190:])
                self.assertTrue(sent.endswith(TEAR), sent)
                if origin:
                    self.assertIn(b"\r" + origin + b"\r\r--- TALVORN",
                                  msg["text"])

                # CrashMail marks what it packed as sent, and nothing else
                # in the node changes. (Writing the header back it also
                # puts its own values in the zone and point words, which it
                # never reads: the destination zone 2 becomes 1.)
                files = node.files()
                packed = bytearray(files.get("gate/2.msg", b""))
                packed[176:184] = good[176:184]
                files["gate/2.msg"] = bytes(packed)
                marked = bytearray(good)
                marked[186:188] = struct.pack("<H", sent_attribute | 0x0008)
                expected["gate/2.msg"] = bytes(marked)
                self.assertEqual(files, expected)


if __name__ == "__main__":
    unittest.main()
