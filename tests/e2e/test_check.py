"""talvorn --check: a healthy node says nothing but its summary and exits
with 0; each thing a run would meet that needs the sysop is one "Sysop:"
line and exit code 1; what a run leaves or does by itself is a "Note:"
line. No file is made, written, cut or renamed in any of them: every
file's bytes, size and times are the same after the check."""
import os
import shutil
import stat
import subprocess
import unittest

from node import (BIN, NodeTest, hdr_record, idx_record, journal_name,
                  msg_header, msginfo, posix_only, pstr, WINDOWS)
from test_lock import Holder

HEALTHY = "Check: nothing needs the sysop\n"


def summary(faults):
    return "Check: %d finding%s the sysop\n" % (
        faults, " needs" if faults == 1 else "s need")


def block(text):
    data = text.encode("latin-1")
    return bytes([len(data)]) + data + b"\0" * (255 - len(data))


def record(num, start, blocks=1, to="uucp", board=5, attr=0x20, frm="Ann"):
    rec = bytearray(hdr_record(num=num, start=start, blocks=blocks,
                               msg_attr=attr, board=board))
    rec[42:78] = pstr(to, 35)
    rec[78:114] = pstr(frm, 35)
    rec[114:187] = pstr("Hello", 72)
    return bytes(rec)


class Base:
    """A consistent base of two messages on board 5 and one on board 7;
    the tests spoil one thing of it at a time."""

    def __init__(self):
        self.hdrs = [record(1, 0), record(2, 1, to="Bob"),
                     record(3, 2, board=7, to="Cy")]
        self.txt = block("to: x@y\r") + block("Hi\r") + block("Yo\r")
        self.info = None

    def write(self, node, idx=None, toidx=None):
        boards = {}
        for h in self.hdrs:
            boards[h[26]] = boards.get(h[26], 0) + 1
        node.base(info=self.info if self.info is not None else msginfo(
                      low=1, high=len(self.hdrs), total=len(self.hdrs),
                      boards=boards),
                  idx=idx if idx is not None else b"".join(
                      idx_record(int.from_bytes(h[0:2], "little"), h[26])
                      for h in self.hdrs),
                  toidx=toidx if toidx is not None else b"".join(
                      h[42:78] for h in self.hdrs),
                  hdr=b"".join(self.hdrs), txt=self.txt)


def state(root):
    """Every entry under root: relative path -> kind, bytes, size, times."""
    result = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            full = os.path.join(folder, name)
            info = os.lstat(full)
            data = None
            if stat.S_ISREG(info.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
            result[os.path.relpath(full, root)] = (
                stat.S_IFMT(info.st_mode), data, info.st_size,
                info.st_mtime_ns, info.st_ctime_ns, info.st_mode)
    return result


class CheckTest(NodeTest):

    def setUp(self):
        super().setUp()
        self.base = Base()
        self.extra = ""
        self.system = "1:234/5.0"

    def lay_out(self):
        self.node.config(system=self.system, extra=self.extra)
        self.base.write(self.node)
        # Mail from the gateway a run would toss: no line of its own.
        self.node.write("gate/4.msg", msg_header(frm="uucp") + b"to: a@b\r")

    def check(self, *args, **run):
        """Runs talvorn --check; asserts that nothing under the node
        changed, returns standard output and the exit code."""
        before = state(self.node.root)
        out, rc = self.node.run("--check", *args, **run)
        self.assertEqual(state(self.node.root), before)
        return out, rc

    # Paths as the tests read standard output (node.from_host).
    def ra(self, name):
        return self.node.ra + "/" + name

    def gate(self, name):
        return self.node.gate + "/" + name

    def test_healthy_node_says_nothing_but_its_summary(self):
        self.lay_out()
        self.assertEqual(self.check(), (HEALTHY, 0))
        self.assertEqual(self.node.stderr, "")
        # A run then does its work as it would have, and leaves a node the
        # check finds healthy: the message it added is counted and indexed;
        # the one it exported waits for the gateway.
        out, rc = self.node.run()
        self.assertEqual(rc, 102)
        out, rc = self.check()
        self.assertEqual((out, rc), (
            "Note: %s: not from the gateway, from \"Ann\": mail for the "
            "gateway to take\n" % self.gate(os.listdir(self.node.gate)[0])
            + HEALTHY, 0))

    def test_each_finding_is_one_line_and_exit_code_1(self):
        for number in range(len(self.findings())):
            self.node = self.node.__class__(self)
            self.base, self.extra = Base(), ""
            self.system = "1:234/5.0"
            what, change, after, lines = self.findings()[number]
            with self.subTest(what):
                if change is not None:
                    change(self)
                if not os.path.isdir(self.node.gate):
                    self.node.config(system=self.system, extra=self.extra)
                    self.base.write(self.node)
                else:
                    self.lay_out()
                if after is not None:
                    after(self)
                out, rc = self.check()
                faults = sum(line.startswith("Sysop: ") for line in lines)
                self.assertEqual((out, rc), ("".join(
                    line + "\n" for line in lines) + summary(faults), 1))

    def findings(self):
        """(what, the change, the change after laying out, the lines it
        prints) of each finding, on the node in hand."""
        cfg = self.node.path("TALVORN.CFG")
        hdr, info = self.ra("MSGHDR.BBS"), self.ra("MSGINFO.BBS")

        def counters(**values):
            def spoil(t):
                v = dict(low=1, high=3, total=3, boards={5: 2, 7: 1})
                v.update(values)
                t.base.info = msginfo(**v)
            return spoil

        def header(i, offset, data):
            def spoil(t):
                h = bytearray(t.base.hdrs[i])
                h[offset:offset + len(data)] = data
                t.base.hdrs[i] = bytes(h)
            return spoil

        def write(name, data):
            return lambda t: t.node.write(name, data)

        # The records of work in flight of the node's configuration.
        jnl = journal_name(self.node.gate)
        bad = journal_name(self.node.gate, extension="BAD")

        def extra(text):
            def spoil(t):
                t.extra += text
            return spoil

        def system(text):
            def spoil(t):
                t.system = text
            return spoil

        def torn_add(t):
            t.base.hdrs.append(record(4, 3, attr=0))
            t.base.txt += block("cut\r")
            t.base.info = msginfo(low=1, high=3, total=3, boards={5: 2, 7: 1})

        def remove_gate(t):
            shutil.rmtree(t.node.gate)

        # (what, the change, the lines after laying out, the lines it
        # prints); the base is written after the change, other files
        # after it.
        cases = [
            ("a configuration warning", extra("kepe yes\n"), None,
             ['Sysop: %s:6: unknown keyword "kepe", line ignored' % cfg]),
            # The Part's own warning, as a run prints it, then the line.
            ("a bad log value", extra("log maybe\n"), None,
             ["WARNING: Config file error: LOG command parameter!",
              "Sysop: %s:6: the log value is neither yes nor no: no log is "
              "written" % cfg]),
            ("text after an address", system("1:234/5.0@fidonet"), None,
             ['Sysop: %s:1: "@fidonet" after the address is ignored' % cfg]),
            ("the total", counters(total=4), None,
             ["Sysop: %s: totalMsgs is 4, the headers hold 3 messages"
              % info]),
            ("a board's count", counters(boards={5: 2, 7: 2}), None,
             ["Sysop: %s: the message count of 1 board differs from the "
              "headers, the first board 7: 2 counted, 1 held" % info]),
            ("the highest number", counters(high=2), None,
             ["Sysop: %s: highMsgNum is 2, below message 3 of record 2: a "
              "message added next would take a number already given"
              % info]),
            ("the lowest number", counters(low=2), None,
             ["Sysop: %s: lowMsgNum is 2, above message 1 of record 0"
              % info]),
            ("a number given twice", header(1, 0, b"\x01\x00"), None,
             ["Sysop: %s: 1 message number given twice, the first, 1, at "
              "records 0 and 1" % hdr]),
            ("blocks claimed twice", header(2, 8, b"\x01\x00"), None,
             ["Sysop: %s: 2 records claim text blocks another record "
              "claims too, the first record 1, with record 2: one of them "
              "shows the other's text" % hdr,
              "Sysop: %s: 256 bytes past the last block a header uses: a "
              "run cuts them off before it adds a message"
              % self.ra("MSGTXT.BBS")]),
            ("text past the end", header(2, 10, b"\x05\x00"), None,
             ["Sysop: %s: 1 record claims text past the end of msgtxt.bbs "
              "(3 blocks), the first record 2: its text is not all there"
              % hdr]),
            ("an add cut short", torn_add, None,
             ["Sysop: %s: record 3, message 4, is an add cut short: a run "
              "drops it before it adds a message, and tosses its stored "
              "message again" % hdr,
              "Sysop: %s: 256 bytes past the last block a header uses: a "
              "run cuts them off before it adds a message"
              % self.ra("MSGTXT.BBS")]),
            ("a partial header", None,
             lambda t: t.node.write("ra/MSGHDR.BBS", b"".join(t.base.hdrs)
                                    + b"\0" * 10),
             ["Sysop: %s: ends in a partial record of 10 bytes: a run cuts "
              "it off before it adds a message" % hdr]),
            ("an index record missing", None,
             lambda t: t.node.write("ra/MSGIDX.BBS", b"".join(
                 idx_record(n, b) for n, b in ((1, 5), (2, 5)))),
             ["Sysop: %s: 2 records, %s has 3: a run brings it in line "
              "with the headers before it adds a message"
              % (self.ra("MSGIDX.BBS"), hdr)]),
            ("a recipient index record", None,
             lambda t: t.node.write("ra/MSGTOIDX.BBS", pstr("uucp", 35)
                                    + pstr("Bill", 35) + pstr("Cy", 35)),
             ["Sysop: %s: 1 record differs from its header, the first "
              "record 1: rebuild the index files with the board's tools"
              % self.ra("MSGTOIDX.BBS")]),
            ("a record of work in flight", None,
             write("ra/" + jnl, b"0badf00d toss-open 0 0 0 0 00\n"),
             ["Sysop: %s: a record of work in flight, left by a run that "
              "did not end: the next run finishes what it names"
              % self.ra(jnl)]),
            ("a record set aside", None, write("ra/" + bad, b"x\n"),
             ["Sysop: %s: a record of work in flight set aside, since it "
              "was damaged, another configuration's or did not match the "
              "base or the gateway folder: see what it names, then remove "
              "it" % self.ra(bad)]),
            ("an unlock request", None, write("ra/MBUNLOCK.NOW", b""),
             ["Sysop: %s: a request to let go of the message base, left by "
              "another program that waited for it: remove it once no "
              "program waits" % self.ra("MBUNLOCK.NOW")]),
            ("a message marked local", None,
             write("gate/5.msg", msg_header(frm="uucp", attribute=0x0100)
                   + b"to: a@b\r"),
             ["Sysop: %s: from the gateway but marked local: a run leaves "
              "it (only /test tosses it)" % self.gate("5.msg")]),
            ("a message shorter than a header", None,
             write("gate/6.msg", b"uucp"),
             ["Sysop: %s: shorter than a stored message header: a run "
              "leaves it" % self.gate("6.msg")]),
            ("a folder of a message's name", None,
             lambda t: os.mkdir(t.node.path("gate", "7.MSG")),
             ["Sysop: %s: not a regular file (a link, a folder or a "
              "device): a run leaves it" % self.gate("7.MSG")]),
            ("no gateway folder", remove_gate, None,
             ["Sysop: %s: can't be listed: %s: a run tosses nothing and "
              "ends with code 24 at the first message it exports"
              % (self.gate(""),
                 "Path not found" if WINDOWS else os.strerror(2))]),
        ]
        if not WINDOWS:
            cases.append(("two spellings", None,
                          write("ra/msginfo.bbs", msginfo()),
                          ["Sysop: message base files in more than one "
                           "letter case: %s and %s: a run ends with code "
                           "16; the base was not read"
                           % (info, self.ra("msginfo.bbs"))]))
        return cases

    def test_what_a_run_leaves_by_itself_is_a_note(self):
        self.lay_out()
        self.node.write("gate/8.msg", msg_header(frm="Ann", to="uucp")
                        + b"To: a@b\r")
        self.node.write("gate/9.msg", msg_header(frm=".uucp"))
        self.node.write("gate/10.msg", msg_header(frm="Ann",
                                                  attribute=0x038A))
        self.node.write("gate/talvorn.t03", b"x")
        # A request of a run of this program that has ended: not a
        # process of this machine's (above the largest pid Linux gives).
        self.node.write("ra/MBUNLOCK.NOW", b"TALVORN 2147483647\r\n")
        os.remove(self.node.path("ra", "MSGTXT.BBS"))
        self.base.txt = b""
        os.remove(self.node.path("ra", "MSGHDR.BBS"))
        os.remove(self.node.path("ra", "MSGIDX.BBS"))
        os.remove(self.node.path("ra", "MSGTOIDX.BBS"))
        self.node.write("ra/MSGINFO.BBS", msginfo())
        out, rc = self.check()
        self.assertEqual((out, rc), (
            "Note: %s: left by a run of this program that has ended: a run "
            "removes it\n" % self.ra("MBUNLOCK.NOW")
            + "".join("Note: %s: missing: a run makes it\n" % self.ra(name)
                    for name in ("msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs",
                                 "msgtxt.bbs"))
            + "Note: %s: not from the gateway, marked sent: a run leaves "
              "it\n" % self.gate("10.msg")
            + "Note: %s: not from the gateway, from \"Ann\": mail for the "
              "gateway to take\n" % self.gate("8.msg")
            + "Note: %s: tossed and kept (keep yes): a run leaves it\n"
            % self.gate("9.msg")
            + "Note: %s: left by a run that did not end: a run removes "
              "it\n" % self.gate("talvorn.t03")
            + HEALTHY, 0))

    @posix_only("a pipe, a link and a read lease are POSIX things")
    def test_files_a_run_would_not_open(self):
        self.lay_out()
        os.mkfifo(self.node.path("gate", "11.msg"))
        os.symlink(self.node.path("gate", "4.msg"),
                   self.node.path("gate", "12.msg"))
        os.symlink(self.node.path("nowhere"),
                   self.node.path("gate", "13.msg"))
        writing = open(self.node.path("gate", "14.msg"), "wb")
        self.addCleanup(writing.close)
        writing.write(msg_header(frm="uucp"))
        writing.flush()
        out, rc = self.check()
        self.assertEqual((out, rc), (
            "Sysop: %s: not a regular file (a link, a folder or a device): "
            "a run leaves it\n" % self.gate("12.msg")
            + "Note: %s: still being written: a run takes it once it is "
              "whole\n" % self.gate("14.msg")
            + "Sysop: %s: not a regular file (a pipe, a device or a link "
              "to nothing): a run leaves it\n" % self.gate("11.msg")
            + "Sysop: %s: not a regular file (a pipe, a device or a link "
              "to nothing): a run leaves it\n" % self.gate("13.msg")
            + summary(3), 1))

    @posix_only("the lock is taken with fcntl")
    def test_a_base_locked_for_lockwait_is_not_read(self):
        self.extra = "lockwait 1\n"
        self.lay_out()
        self.node.write("ra/MSGINFO.BBS", msginfo(total=9))  # not read
        holder = Holder(self.node.path("ra", "MSGINFO.BBS"))
        self.addCleanup(holder.release)
        out, rc = self.check()
        self.assertEqual((out, rc), (
            "Sysop: %s: locked by another program for 1 second: a run "
            "would end with code 16; the base was not read\n"
            % self.ra("msginfo.bbs") + summary(1), 1))
        self.assertEqual(os.listdir(self.node.ra).count("MBUNLOCK.NOW"), 0)

    @posix_only("accounts and owners of files are POSIX things")
    def test_owners_against_the_account_of_the_check(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the check as nobody")
        self.extra = "log yes\n"
        self.lay_out()
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup",
                     "--clear-groups"]
        names = ("MSGINFO.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS",
                 "MSGTXT.BBS")

        def modes(folders, files):
            for folder, _, found in os.walk(self.node.root):
                os.chmod(folder, folders)
                for name in found:
                    os.chmod(os.path.join(folder, name), files)

        # Readable, not writable: what a run must write is told.
        modes(0o755, 0o644)
        denied = os.strerror(13)
        cannot = "Sysop: %s: this account can't write it (" + denied + ")\n"
        self.assertEqual(self.check(wrap=as_nobody), (
            "Sysop: %s: this account can't delete it (%s): a run leaves "
            "it\n" % (self.gate("4.msg"), denied)
            + cannot % self.ra("") + cannot % self.gate("")
            + "".join(cannot % self.ra(name) for name in names)
            + "Sysop: %s: this account can't make it (%s): a run writes no "
              "log\n" % (self.node.path("TALVORN.LOG"), denied)
            + summary(9), 1))
        # Writable by all, with the log made: the owner is told.
        self.node.write("TALVORN.LOG", b"")
        modes(0o777, 0o666)
        other = ("Sysop: %s: owned by root, not by nobody, the account of "
                 "this check: files a run makes would be nobody's\n")
        self.assertEqual(self.check(wrap=as_nobody), (
            other % self.ra("") + other % self.gate("")
            + "".join(other % self.ra(name) for name in names)
            + other % self.node.path("TALVORN.LOG") + summary(8), 1))
        # As the owner, root here, all is well.
        self.assertEqual(self.check(), (HEALTHY, 0))


if __name__ == "__main__":
    unittest.main()
