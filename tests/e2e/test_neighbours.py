"""Other accounts in the node's folders: the gateway folder, the base folder
and the configuration folder belong to the user nobody, who may put a
symbolic link or a named pipe under any name there, and the run is root's
(from its crontab). No such link leads the run to write, make or cut a file
outside the node; no pipe makes it wait; the mail still moves, or a base
file that is not a regular file ends the run as a base file that can't be
opened does (exit 16, the reason on standard error).

Every case lays out the node of test_run (two messages each way, one of them
bouncing, a log), hands its folders to nobody, plants what it plants as
nobody's, and runs the program as root. The file outside the node must keep
its bytes, and nothing may appear beside it.
"""
import os
import pwd
import shutil
import signal
import stat
import tempfile
import time
import unittest

from node import Node, banner, journal_name, posix_only, totals, wait_for_stop
from test_lock import finish, start
from test_run import RunNode

PASSWD = b"root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n"

# A run that waits for ever is a failure; this is no measure of speed.
HANG_GUARD = 60


def entries(root):
    """Every entry under root, opening nothing but regular files: bytes for
    a file, ("link", target), "fifo", or "folder"."""
    found = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            full = os.path.join(folder, name)
            mode = os.lstat(full).st_mode
            rel = os.path.relpath(full, root)
            if stat.S_ISLNK(mode):
                found[rel] = ("link", os.readlink(full))
            elif stat.S_ISFIFO(mode):
                found[rel] = "fifo"
            elif stat.S_ISDIR(mode):
                found[rel] = "folder"
            else:
                with open(full, "rb") as f:
                    found[rel] = f.read()
    return found


@posix_only("symbolic links, pipes and another user's files")
class NeighbourTest(RunNode):

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("only root can hand the node to another user")
        try:
            self.nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody")
        self.outside = tempfile.mkdtemp(prefix="talvorn-outside-")
        self.addCleanup(shutil.rmtree, self.outside, True)
        with open(os.path.join(self.outside, "passwd"), "wb") as f:
            f.write(PASSWD)

    # --- laying out -------------------------------------------------------

    def lay_out_handed_over(self):
        """The node of test_run, its folders and files nobody's; returns
        what a clean run leaves (its stored messages numbered from 6)."""
        files = self.lay_out()
        for folder, dirs, names in os.walk(self.node.root):
            for name in [folder] + [os.path.join(folder, n)
                                    for n in dirs + names]:
                os.lchown(name, self.nobody.pw_uid, self.nobody.pw_gid)
        self.tossed(files)
        self.exported(files, 6)
        return files

    def plant(self, rel, what, owner=None):
        """Puts what at rel (relative to the node) as nobody's (or the
        owner's): ("link", target) or "fifo"; an existing file of that name
        goes first. A target "OUT/..." lies in the folder outside."""
        path = self.node.path(rel)
        if os.path.lexists(path):
            os.remove(path)
        if what == "fifo":
            os.mkfifo(path)
        else:
            os.symlink(what[1].replace("OUT", self.outside), path)
        user = self.nobody if owner is None else pwd.getpwnam(owner)
        os.lchown(path, user.pw_uid, user.pw_gid)

    # --- running and comparing --------------------------------------------

    def run_planted(self, planted, owner=None):
        for rel, what in planted.items():
            self.plant(rel, what, owner)
        return self.run_node(timeout=HANG_GUARD)

    def assertOutsideUntouched(self):
        self.assertEqual(entries(self.outside), {"passwd": PASSWD})

    def assertNode(self, expected, with_log=True):
        """Every entry of the node, links and pipes as themselves; stored
        messages given as functions of the clock as in RunNode."""
        expected = dict(expected)
        if with_log:
            expected["TALVORN.LOG"] = b"".join(self.log)
        actual = {rel: data for rel, data in entries(self.node.root).items()
                  if data != "folder" or rel not in ("gate", "ra")}
        for name, value in list(expected.items()):
            if callable(value):
                matches = [value(t) for t in range(self.t0, self.t1 + 1)
                           if value(t) == actual.get(name)]
                expected[name] = matches[0] if matches else value(self.t0)
        self.assertEqual(actual, expected)

    def moved(self):
        inbound, outbound = self.searching()
        return banner() + inbound + outbound + totals(2, 2)

    # --- the cases ----------------------------------------------------------

    def test_leftover_names_of_the_run_are_removed_not_followed(self):
        # Links and pipes named like the export's temporary files or the
        # record of work in flight, and a pipe named like the request to
        # let go: each name goes, never what it leads to; the mail moves as
        # in a clean run.
        cases = [
            {"gate/talvorn.t00": ("link", "OUT/passwd"),
             "gate/talvorn.t02": ("link", "OUT/new")},
            {"gate/TALVORN.T01": ("link", "OUT/passwd")},
            {"gate/talvorn.tmp": ("link", "OUT/passwd")},
            {"ra/JNL": ("link", "OUT/passwd")},
            {"ra/JNL": ("link", "OUT/new")},
            {"gate/talvorn.t00": "fifo", "gate/talvorn.t01": "fifo"},
            {"ra/JNL": "fifo"},
        ]
        for planted in cases:
            for owner in ("nobody", "root"):
                with self.subTest(planted=planted, owner=owner):
                    self.node = Node(self)
                    files = self.lay_out_handed_over()
                    # The record of work in flight, named for the node's
                    # configuration.
                    out, rc = self.run_planted(
                        {rel.replace("JNL", journal_name(self.node.gate)): what
                         for rel, what in planted.items()}, owner)
                    self.assertEqual((out, rc), (self.moved(), 102))
                    self.assertEqual(self.node.stderr, "")
                    self.assertNode(files)
                    self.assertOutsideUntouched()

    def test_a_name_that_stays_in_the_way_costs_another_temporary_name(self):
        # A folder with something in it can't be removed: it is named on
        # standard error and the export writes its messages under other
        # names.
        files = self.lay_out_handed_over()
        self.node.write("gate/talvorn.t00/inside", b"not ours")
        self.node.write("gate/talvorn.t01/inside", b"not ours")
        out, rc = self.run_node(timeout=HANG_GUARD)
        self.assertEqual((out, rc), (self.moved(), 102))
        self.assertEqual(self.node.stderr, "".join(
            "talvorn: %s: Directory not empty; left as it is, other "
            "temporary names are used\n" % self.node.path("gate", name)
            for name in ("talvorn.t00", "talvorn.t01")))
        for name in ("talvorn.t00", "talvorn.t01"):
            files["gate/%s" % name] = "folder"
            files["gate/%s/inside" % name] = b"not ours"
        self.assertNode(files)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_link_put_in_after_the_clean_up_is_not_written_through(self):
        # The run is held as it makes its first temporary file, long after
        # it cleaned the folder, and nobody puts a link of that name in:
        # the making finds the name taken (the call is held on its way in
        # and answered as the system answers it with the link there), the
        # file is made under the next name, the link left as it is.
        files = self.lay_out_handed_over()
        temp = self.node.path("gate", "talvorn.t00")
        trace = os.path.join(tempfile.mkdtemp(prefix="talvorn-strace-"),
                             "log")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace), True)
        self.t0 = int(time.time())
        proc = start(self.node, wrap=[
            "strace", "-f", "-qq", "-o", trace, "-P", temp,
            "-e", "trace=openat",
            "-e", "inject=openat:error=EEXIST:signal=SIGSTOP:when=1"])
        try:
            child = wait_for_stop(proc.pid, trace)
            self.assertIsNotNone(child, "the run never stopped")
            self.plant("gate/talvorn.t00", ("link", "OUT/passwd"))
            os.kill(child, signal.SIGCONT)
            out, rc = finish(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.t1 = int(time.time())
        self.assertEqual((out, rc), (self.moved(), 102))
        files["gate/talvorn.t00"] = ("link", os.path.join(self.outside,
                                                          "passwd"))
        self.assertNode(files)
        self.assertOutsideUntouched()

    def test_base_file_that_is_no_regular_file_of_ours_stops_the_run(self):
        # A link of nobody's in place of a base file, or a pipe, or a link
        # of root's to a device or to nothing: the base is not opened, as
        # when a file is missing; nothing outside is touched.
        foreign = "a symbolic link of another user: not followed"
        cases = [
            ("ra/MSGINFO.BBS", ("link", "OUT/passwd"), "nobody", foreign),
            ("ra/MSGHDR.BBS", ("link", "OUT/passwd"), "nobody", foreign),
            ("ra/MSGIDX.BBS", ("link", "OUT/new"), "nobody", foreign),
            ("ra/MSGHDR.BBS", "fifo", "nobody",
             "a named pipe, not a regular file"),
            ("ra/MSGINFO.BBS", "fifo", "nobody",
             "a named pipe, not a regular file"),
            ("ra/MSGTXT.BBS", ("link", "/dev/zero"), "root",
             "a device, not a regular file"),
            ("ra/MSGTOIDX.BBS", ("link", "OUT/new"), "root",
             "a symbolic link to no file: nothing is made through a link"),
        ]
        for rel, what, owner, reason in cases:
            with self.subTest(file=rel, planted=what, owner=owner):
                self.node = Node(self)
                self.lay_out_handed_over()
                self.plant(rel, what, owner)
                before = entries(self.node.root)
                out, rc = self.run_node(timeout=HANG_GUARD)
                path = self.node.ra + "/" + os.path.basename(rel).lower()
                self.assertEqual(out, banner()
                                 + "File: %s could not be opened!\n" % path)
                self.assertEqual(rc, 16)
                self.assertEqual(self.node.stderr,
                                 "talvorn: %s: %s\n" % (path, reason))
                # The log is made before the base is opened, as ever.
                self.assertEqual(entries(self.node.root),
                                 dict(before, **{"TALVORN.LOG": b""}))
                self.assertOutsideUntouched()

    def test_log_that_is_no_regular_file_is_not_written(self):
        # The run goes on without a log; the link or pipe stays.
        cases = [
            (("link", "OUT/passwd"), "nobody",
             "a symbolic link of another user: not followed"),
            (("link", "OUT/new"), "nobody",
             "a symbolic link of another user: not followed"),
            ("fifo", "nobody", "a named pipe, not a regular file"),
            (("link", "/dev/null"), "root", "a device, not a regular file"),
            (("link", "OUT/new"), "root",
             "a symbolic link to no file: nothing is made through a link"),
        ]
        for what, owner, reason in cases:
            with self.subTest(planted=what, owner=owner):
                self.node = Node(self)
                log = self.node.path("TALVORN.LOG")
                files = self.lay_out_handed_over()
                out, rc = self.run_planted({"TALVORN.LOG": what}, owner)
                inbound, outbound = self.searching()
                self.assertEqual(out, banner() + "Could not create log "
                                 "file: %s!\n" % log + inbound + outbound
                                 + totals(2, 2))
                self.assertEqual(rc, 102)
                self.assertEqual(self.node.stderr,
                                 "talvorn: %s: %s\n" % (log, reason))
                files["TALVORN.LOG"] = (what if what == "fifo" else
                                        ("link", what[1].replace(
                                            "OUT", self.outside)))
                self.assertNode(files, with_log=False)
                self.assertOutsideUntouched()

    def test_a_link_of_roots_own_leads_the_log_elsewhere(self):
        # The sysop may keep his log in another folder: a link of root's
        # to an existing file there is followed.
        files = self.lay_out_handed_over()
        kept = os.path.join(self.outside, "passwd")
        out, rc = self.run_planted({"TALVORN.LOG": ("link", kept)}, "root")
        self.assertEqual((out, rc), (self.moved(), 102))
        files["TALVORN.LOG"] = ("link", kept)
        self.assertNode(files, with_log=False)
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), PASSWD + b"".join(self.log))


if __name__ == "__main__":
    unittest.main()
