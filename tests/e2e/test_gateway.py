"""Mail carried the whole way out to the Internet: the program exports board
mail into the gateway folder, CrashMail II (Debian package crashmail) packs
it for the gateway's address, and a real FidoNet-to-Internet gateway, the
ifunpack and iftoss of Debian's ifgate package, unpacks the packet and hands
each message to sendmail. sendmail here is a script that saves its
arguments and the mail it reads, so the test sees what the Internet would
get: the envelope recipients, and the To: and From: headers.

What the gateway does, as these tests rely on it: it takes the address of
a message from the first line of the text that begins with "To: " exactly,
uses that line as the To: header and its first address as the envelope
recipient, and drops the line from the body.
"""
import email.parser
import email.policy
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from node import Node, banner, posix_only, totals
import test_crashmail
from test_crashmail import CRASHMAIL, GATE, NOT_INBOUND, CrashMail
from test_export import Board

IFUNPACK = next((p for p in ("/usr/lib/ifmail/ifunpack",
                             shutil.which("ifunpack") or "")
                 if p and os.access(p, os.X_OK)), None)
IFTOSS = os.path.join(os.path.dirname(IFUNPACK or ""), "iftoss")

FAKE_SENDMAIL = """#!/bin/sh
# Saves the arguments, one a line, and the mail of each call.
dir=$(dirname "$0")/mail
mkdir -p "$dir"
n=$(ls "$dir" | grep -c "\\.args$")
printf '%s\\n' "$@" > "$dir/$n.args"
cat > "$dir/$n.mail"
"""

FROM = "John Doe <John.Doe@f5.n234.z1.fidonet.org>"
ENVELOPE_FROM = "John.Doe@f5.n234.z1.fidonet.org"


class Gateway:
    """An ifgate set-up whose own address is the gateway's: packets put in
    its inbound folder are unpacked, and every mail goes to the fake
    sendmail."""

    def __init__(self, test):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="talvorn-if-")
        test.addCleanup(shutil.rmtree, self.root, True)
        for folder in ("inbound", "outbound", "spool"):
            os.mkdir(self.path(folder))
        sendmail = self.path("sendmail")
        with open(sendmail, "w") as f:
            f.write(FAKE_SENDMAIL)
        os.chmod(sendmail, 0o755)
        settings = [
            ("logfile", self.path("iflog")),
            ("debugfile", self.path("ifdebug")),
            ("verbose", "0"),
            ("address", GATE.split(".")[0]),
            ("myfqdn", "gate.example.net"),
            ("magicname", "UUCP"),
            ("inbound", self.path("inbound")),
            ("listinbound", self.path("inbound")),
            ("protinbound", self.path("inbound")),
            ("outbound", self.path("outbound")),
            ("database", self.path("spool", "ifdbm")),
            ("sequencer", self.path("spool", "seq")),
            ("msgidbm", self.path("spool", "ifmsgids")),
            ("iftoss", IFTOSS),   # ifunpack adds "-I" and this file
            ("sendmail", sendmail + " -oi -f $F $T"),
            ("rnews", "/bin/false"),
            ("maptabdir", "/usr/lib/ifmail/maptabs"),
            ("defaultftnchar", "cp437"),
            ("defaultrfcchar", "iso-8859-1"),
        ]
        with open(self.path("config"), "w") as f:
            f.write("".join("%s\t%s\n" % s for s in settings))

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def unpack(self, packet):
        """Puts the packet into the inbound folder, runs ifunpack and
        returns the mails it delivered: a list of (envelope sender,
        envelope recipients, parsed mail), in the order of delivery."""
        with open(self.path("inbound", "00ea0063.pkt"), "wb") as f:
            f.write(packet)
        proc = subprocess.run([IFUNPACK, "-I", self.path("config")],
                              cwd=self.root, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        log = proc.stdout.decode("latin-1") + self.read("iflog")
        self.test.assertEqual(proc.returncode, 0, log)
        self.test.assertEqual(os.listdir(self.path("inbound")), [], log)
        mails = []
        folder = self.path("mail")
        count = (len([n for n in os.listdir(folder) if n.endswith(".args")])
                 if os.path.isdir(folder) else 0)
        for n in range(count):
            args = self.read("mail", "%d.args" % n).splitlines()
            self.test.assertEqual(args[:3], ["-oi", "-f", ENVELOPE_FROM], log)
            with open(self.path("mail", "%d.mail" % n), "rb") as f:
                mail = email.parser.BytesParser(
                    policy=email.policy.compat32).parse(f)
            mails.append((args[2], args[3:], mail))
        return mails, log

    def read(self, *parts):
        try:
            with open(self.path(*parts), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""


def address_list(count):
    return [("recipient%02d@example.org" % i) for i in range(1, count + 1)]


@posix_only("crashmail of Linux packs only N.msg; talvorn.exe names its messages "
             "N.MSG, as on Windows")
@unittest.skipUnless(CRASHMAIL and IFUNPACK,
                     "crashmail and ifgate (Debian packages crashmail and "
                     "ifgate) are not installed")
class GatewayTest(unittest.TestCase):
    maxDiff = None

    LONG = address_list(19)     # "To: " and these: 477 characters
    LONGER = address_list(40)   # about 1,000

    # subject, board text, envelope recipients, To: header; each case is
    # one message on the board and one mail from the gateway.
    CASES = [
        ("plain address", "To: someone@example.com\rHello out there.\r",
         ["someone@example.com"], "someone@example.com"),
        ("name and address",
         "To: Hanna Berg <hanna@example.org>\rHello Hanna.\r",
         ["hanna@example.org"], "Hanna Berg <hanna@example.org>"),
        ("indented on a later line",
         "Hello,\r\r   to:   late@example.net\rBye.\r",
         ["late@example.net"], "late@example.net"),
        ("own control lines",
         "\x01PID: RA 2.50\r\x01MSGID: 2:2/2 12345678\rTo: ctl@example.com"
         "\r\x01CHRS: IBMPC 2\rText after control lines.\r",
         ["ctl@example.com"], "ctl@example.com"),
        ("a later to: line",
         "To: hanna@example.org\rDear all,\rTo: whom it may concern\r"
         "the meeting moves.\r",
         ["hanna@example.org"], "hanna@example.org"),
        ("three to: lines",
         "Hi\rto: first@example.org\rMid\rTO: second@example.org\r"
         "to: third@example.org\rEnd\r",
         ["first@example.org"], "first@example.org"),
        ("a long to: line", "To: " + ", ".join(LONG) + "\rHello all.\r",
         LONG[:1], ", ".join(LONG)),
        ("a longer to: line, the last of the text",
         "Hello all.\rto: " + ", ".join(LONGER), LONGER[:1],
         ", ".join(LONGER)),
    ]

    def test_exported_mail_reaches_the_addresses_written(self):
        # Cut at 400 characters, the long line would end in the middle of
        # an address.
        self.assertEqual(len("To: " + ", ".join(self.LONG)), 477)
        self.assertTrue(("To: " + ", ".join(self.LONG))[:400].endswith(
            "recipient16@example.o"))
        node = Node(self)
        node.config()
        board = Board()
        for subject, text, _, _ in self.CASES:
            board.add(text, frm="John Doe", subject=subject)
        board.write(node)
        node.write("gate/1.msg", test_crashmail.OutboundTest.PLACEHOLDER)

        out = node.run("/scan")
        self.assertEqual(out, (banner() + NOT_INBOUND
                               + "    Searching FidoNet -> %s/\n" % node.ra
                               + totals(len(self.CASES), 0), 100))

        cm = CrashMail(self, node.gate)
        cm.run("SCAN")
        produced = cm.produced()
        self.assertEqual(sorted(produced), ["outbound/00ea0063.cut"],
                         cm.output)

        mails, log = Gateway(self).unpack(produced["outbound/00ea0063.cut"])
        self.assertEqual(len(mails), len(self.CASES), log)
        for (subject, text, recipients, to), (_, envelope, mail) in zip(
                self.CASES, mails):
            with self.subTest(subject):
                self.assertEqual(mail["Subject"], subject)
                self.assertEqual(envelope, recipients)
                self.assertEqual(mail["To"], to)
                self.assertEqual(mail["From"], FROM)
                body = mail.get_payload()
                # The address line is gone from the body; nothing of it is
                # left behind at the start.
                self.assertNotIn(to, body)
                self.assertFalse(body.lstrip().startswith("org"), body)


if __name__ == "__main__":
    unittest.main()
