"""The Debian package made from the build with CPack: what it holds, and
the installed program run from a scratch root on the example node, where
it must do what the built one does. Skipped where dpkg-deb or cpack is
missing, or the program under test comes from no CMake build here (the
Windows wrapper)."""
import glob
import grp
import gzip
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

from node import BIN, WINDOWS, msg_header, parse_hdr_record
from test_crashmail import (CRASHMAIL, address, packed_message, packet,
                            parse_packet)
from test_documents import marked

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(REPO, "examples")
BUILD = os.path.dirname(BIN)
CPACK_CONFIG = os.path.join(BUILD, "CPackConfig.cmake")
VERSION = "1.4"

# What lintian says of any package built outside Debian, which no build
# can put right: no Debian changelog, no copyright file (the sources name
# no licence), and a maintainer at localhost unless DEBEMAIL was set when
# the build was configured.
LOCAL_ONLY = {"no-changelog", "no-copyright-file", "bogus-mail-host"}


def cpack():
    """cpack beside the cmake that configured the build."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_COMMAND:"):
                found = os.path.join(os.path.dirname(
                    line.split("=", 1)[1].strip()), "cpack")
                if os.path.exists(found):
                    return found
    return shutil.which("cpack")


_built = {}


def package():
    """(folder, path of the .deb) of the package made once for this
    module's tests; the folder is removed when they are done."""
    if "deb" not in _built:
        tool = cpack()
        if tool is None:
            raise unittest.SkipTest("needs cpack")
        work = tempfile.mkdtemp(prefix="talvorn-package-")
        proc = subprocess.run([tool, "-G", "DEB", "--config", CPACK_CONFIG,
                               "-B", work], cwd=BUILD,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=600)
        if proc.returncode != 0:
            shutil.rmtree(work, True)
            raise AssertionError("cpack failed:\n"
                                 + proc.stdout.decode("latin-1"))
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True,
                              stdout=subprocess.PIPE).stdout.decode().strip()
        _built["work"] = work
        _built["deb"] = os.path.join(work, "talvorn_%s_%s.deb"
                                     % (VERSION, arch))
    return _built["work"], _built["deb"]


def tearDownModule():
    if "work" in _built:
        shutil.rmtree(_built["work"], True)


needs_package = [
    unittest.skipIf(WINDOWS, "a Debian package of the Linux build"),
    unittest.skipUnless(shutil.which("dpkg-deb"), "needs dpkg-deb"),
    unittest.skipUnless(os.path.exists(CPACK_CONFIG),
                        "the program is not the one of a CMake build"),
]


def with_package(cls):
    for skip in needs_package:
        cls = skip(cls)
    return cls


@with_package
class DebianPackage(unittest.TestCase):

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.work, cls.deb = package()
        cls.root = os.path.join(cls.work, "root")
        if not os.path.exists(cls.root):
            subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    def test_is_named_and_described_as_debian_names_packages(self):
        self.assertTrue(os.path.exists(self.deb), os.listdir(self.work))
        fields = {}
        for name in ("Package", "Version", "Architecture", "Section",
                     "Maintainer", "Depends", "Description"):
            fields[name] = subprocess.run(
                ["dpkg-deb", "-f", self.deb, name], check=True,
                stdout=subprocess.PIPE).stdout.decode().strip()
        self.assertEqual((fields["Package"], fields["Version"],
                          fields["Section"]), ("talvorn", VERSION, "mail"))
        self.assertIn("libc6", fields["Depends"])
        self.assertIn("\n", fields["Description"])   # a long description

    def test_holds_the_program_its_manual_and_its_documents(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], check=True,
                                 stdout=subprocess.PIPE).stdout.decode()
        files = {line.split()[-1][2:]: line.split()[0]
                 for line in listing.splitlines() if not line.startswith("d")}
        doc, examples = "usr/share/doc/talvorn/", \
            "usr/share/doc/talvorn/examples/"
        # What the README says the package holds, each file as the source
        # tree has it, the scripts executable.
        shipped = {"usr/bin/talvorn": None,
                   "usr/libexec/talvorn/talvorn-cron": "examples/talvorn-cron",
                   doc + "README.md": "README.md",
                   "usr/share/man/man1/talvorn.1.gz": None}
        for name in ("TALVORN.CFG", "NODELIST.TXT", "post-message",
                     "drop-message", "run-example.sh", "talvorn_node.py"):
            shipped[examples + name] = "examples/" + name
        for folder in ("ra", "gate"):
            for name in os.listdir(os.path.join(EXAMPLES, folder)):
                shipped[examples + folder + "/" + name] = \
                    "examples/%s/%s" % (folder, name)
        self.assertEqual(sorted(files), sorted(shipped))
        for rel, source in shipped.items():
            if source is None:
                continue
            with open(os.path.join(self.root, rel), "rb") as f, \
                    open(os.path.join(REPO, source), "rb") as g:
                self.assertEqual(f.read(), g.read(), rel)
            executable = os.access(os.path.join(REPO, source), os.X_OK)
            self.assertEqual(files[rel], "-rwxr-xr-x" if executable
                             else "-rw-r--r--", rel)
        with gzip.open(os.path.join(
                self.root, "usr/share/man/man1/talvorn.1.gz")) as f, \
                open(os.path.join(REPO, "doc", "talvorn.1"), "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_cmake_install_puts_the_same_files_in_the_same_places(self):
        target = os.path.join(self.work, "cmake-install")
        tool = os.path.join(os.path.dirname(cpack()), "cmake")
        subprocess.run([tool if os.path.exists(tool) else "cmake",
                        "--install", BUILD, "--prefix", target + "/usr"],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)

        def tree(top):
            return sorted(os.path.relpath(os.path.join(folder, name), top)
                          for folder, _, names in os.walk(top)
                          for name in names)
        self.assertEqual(tree(target), tree(self.root))

    def test_installed_examples_run_from_where_they_are(self):
        # The installed run-example.sh copies the node into the current
        # folder and runs the talvorn on PATH: the installed one here.
        work = os.path.join(self.work, "installed-example")
        os.makedirs(work, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("TALVORN")}
        env["PATH"] = os.path.join(self.root, "usr", "bin") + os.pathsep \
            + env.get("PATH", "")
        proc = subprocess.run(
            [os.path.join(self.root, "usr/share/doc/talvorn/examples",
                          "run-example.sh")], cwd=work, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=120)
        out = proc.stdout.decode("latin-1")
        self.assertEqual((proc.stderr, proc.returncode), (b"", 0), out)
        self.assertIn("Example node in %s/talvorn-example\n" % work, out)
        self.assertIn("exit code 102", out)

    def test_installed_program_runs_the_example_node(self):
        program = os.path.join(self.root, "usr", "bin", "talvorn")
        out = subprocess.run([program, "--version"], stdout=subprocess.PIPE,
                             timeout=60)
        self.assertEqual((out.stdout, out.returncode),
                         (b"TALVORN version %s\n" % VERSION.encode(), 0))
        # The same transfer as the built program, line for line.
        runs = []
        for binary in (program, BIN):
            env = dict(os.environ, TALVORN_BIN=binary,
                       TALVORN_EXAMPLE_DIR=os.path.join(self.work, "example"))
            proc = subprocess.run([os.path.join(EXAMPLES, "run-example.sh")],
                                  env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)
            runs.append((proc.stdout.decode("latin-1"),
                         proc.stderr.decode("latin-1"), proc.returncode))
        self.assertEqual(runs[0], runs[1])
        self.assertIn("exit code 102", runs[0][0])
        self.assertIn("There were 3 messages moved from UUCP ==> FidoNet\n",
                      runs[0][0])

    @unittest.skipUnless(shutil.which("lintian"), "needs lintian")
    def test_lintian_finds_only_what_a_local_package_cannot_have(self):
        proc = subprocess.run(["lintian", "--no-tag-display-limit", self.deb],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=300)
        tags = set()
        for line in proc.stdout.decode("latin-1").splitlines():
            level, _, rest = line.partition(": ")
            if level in ("E", "W"):
                tags.add(rest.split()[1])
        self.assertLessEqual(tags, LOCAL_ONLY, proc.stdout.decode())


# The README's lines that would change the machine itself, and what the
# sysop path runs for each on its scratch root. A README line of these that
# changes fails the test until the test is changed with it.
MACHINE_LINES = {
    # The package is the one built from the build under test, above.
    "cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release "
    "-DTALVORN_TESTS=OFF": ":",
    "cmake --build build-release -j2": ":",
    "(cd build-release && cpack)": ":",
    "apt-get install -y ./build-release/talvorn_1.4_amd64.deb":
        'dpkg-deb -x "$TALVORN_TEST_DEB" "$TALVORN_TEST_ROOT"',
    # The account: nobody stands in, below.
    "adduser --system --group --home /var/lib/talvorn fido": ":",
}
ACCOUNT, GROUP = "nobody", "nogroup"


def on_scratch_root(block, root):
    """A README block as it runs on the scratch root: the machine lines
    replaced, every absolute path of /etc, /usr and /var taken below the
    root, and the account fido played by nobody."""
    lines = [MACHINE_LINES.get(line, line) for line in block.split("\n")]
    text = "\n".join(lines)
    text = re.sub(r"(?<![\w.$/-])/(etc|usr|var)/", root + r"/\1/", text)
    text = re.sub(r"(?<![\w/.-])fido(?![\w/])", ACCOUNT, text)
    return text.replace("%s:%s" % (ACCOUNT, ACCOUNT),
                        "%s:%s" % (ACCOUNT, GROUP))


def crontab(path):
    """The variables and the jobs (user, command) of a cron.d file."""
    variables, jobs = {}, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            variable = re.match(r"^(\w+)=(.*)$", line)
            if variable:
                variables[variable.group(1)] = variable.group(2)
                continue
            fields = line.split(None, 6)
            jobs.append((fields[5], fields[6]))
    return variables, jobs


@with_package
@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                     "runs the node as another account: needs root")
@unittest.skipUnless(shutil.which("runuser"), "needs runuser")
class SysopPath(unittest.TestCase):
    """The README's path from the package to cron, run as it stands on a
    scratch root: the package unpacked there with dpkg -x, the node laid
    out by the README's commands, a run as the account, the gateway side
    by CrashMail II (a stand-in that does nothing where it is missing),
    and the cron jobs run as cron runs them, with a stand-in mail."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        try:
            grp.getgrnam(GROUP)
            pwd.getpwnam(ACCOUNT)
        except KeyError:
            raise unittest.SkipTest("needs the account %s and the group %s"
                                    % (ACCOUNT, GROUP))
        if subprocess.run(["runuser", "-u", ACCOUNT, "--", "true"],
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            raise unittest.SkipTest("runuser can't run a command as "
                                    + ACCOUNT)

    def setUp(self):
        _, self.deb = package()
        self.root = tempfile.mkdtemp(prefix="talvorn-sysop-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.chmod(self.root, 0o755)   # the account passes through it
        self.fake = os.path.join(self.root, "stand-ins")
        self.mailbox = os.path.join(self.root, "mailbox")
        os.mkdir(self.fake)
        os.mkdir(self.mailbox)
        # What the machine has before the README's steps: cron's folder.
        os.makedirs(self.path("/etc/cron.d"))
        os.chmod(self.mailbox, 0o777)
        self.stand_in("mail", '#!/bin/sh\n'
                      'n=$(ls "%s" | wc -l)\n'
                      '{ printf "%%s\\n" "$@"; echo; cat; } > "%s/$n.mail"\n'
                      % (self.mailbox, self.mailbox))
        if CRASHMAIL is None:
            self.stand_in("crashmail", "#!/bin/sh\nexit 0\n")

    def stand_in(self, name, text):
        path = os.path.join(self.fake, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def path(self, absolute):
        return self.root + absolute

    def run_block(self, block):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("TALVORN")}
        env.update(TALVORN_TEST_DEB=self.deb, TALVORN_TEST_ROOT=self.root)
        proc = subprocess.run(["sh", "-e", "-c",
                               on_scratch_root(block, self.root)],
                              cwd=self.root, env=env,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)
        return (proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1"),
                proc.returncode)

    def cron_job(self, number):
        """Runs job number of /etc/cron.d/talvorn as cron does: as its
        user, with cron's short PATH (the stand-ins first), the file's
        variables and nothing else, by /bin/sh -c."""
        variables, jobs = crontab(self.path("/etc/cron.d/talvorn"))
        user, command = jobs[number]
        account = pwd.getpwnam(user)
        env = ["PATH=%s:/usr/bin:/bin" % self.fake, "SHELL=/bin/sh",
               "HOME=" + account.pw_dir, "LOGNAME=" + user]
        env += ["%s=%s" % item for item in variables.items()]
        proc = subprocess.run(["runuser", "-u", user, "--", "env", "-i"]
                              + env + ["/bin/sh", "-c", command],
                              cwd="/", stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=300)
        return (proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1"),
                proc.returncode)

    def mails(self):
        """The mails sent since the last call: (arguments, text)."""
        sent = []
        for name in sorted(os.listdir(self.mailbox),
                           key=lambda n: int(n.split(".")[0])):
            with open(os.path.join(self.mailbox, name), encoding="latin-1") as f:
                head, _, text = f.read().partition("\n\n")
            sent.append((head.split("\n"), text))
            os.remove(os.path.join(self.mailbox, name))
        return sent

    @staticmethod
    def append(path, data):
        with open(path, "ab") as f:
            f.write(data)

    @staticmethod
    def truncate(path, by):
        os.truncate(path, os.path.getsize(path) + by)

    def owner(self, absolute):
        return pwd.getpwuid(os.stat(self.path(absolute)).st_uid).pw_name

    def test_the_readme_path_from_the_package_to_cron(self):
        blocks = marked("sysop-path")
        every_line = "\n".join(blocks).split("\n")
        for line in MACHINE_LINES:
            self.assertIn(line, every_line, "the README's line changed: "
                          "change the test with it")
        # Steps 1 to 4: installed, the account's folders, the base, the
        # configuration; each block as it stands.
        for block in blocks[:4]:
            self.assertEqual(self.run_block(block)[1:], ("", 0), block)
        self.assertTrue(os.access(self.path("/usr/bin/talvorn"), os.X_OK))
        for folder in ("/var/lib/talvorn", "/var/lib/ra/msgbase",
                       "/var/spool/fido/uucp", "/var/log/talvorn",
                       "/var/lib/ra/msgbase/msginfo.bbs"):
            self.assertEqual(self.owner(folder), ACCOUNT, folder)

        # Step 5: the first run, as the account, makes the base its own.
        out, err, rc = self.run_block(blocks[4])
        self.assertEqual((err, rc), ("", 0), out)
        self.assertIn("There were 0 messages moved from UUCP ==> FidoNet\n",
                      out)
        base = "/var/lib/ra/msgbase/"
        self.assertEqual(sorted(os.listdir(self.path(base))),
                         ["msghdr.bbs", "msgidx.bbs", "msginfo.bbs",
                          "msgtoidx.bbs", "msgtxt.bbs"])
        for name in os.listdir(self.path(base)):
            self.assertEqual(self.owner(base + name), ACCOUNT, name)
        self.assertEqual(self.owner("/var/lib/talvorn/TALVORN.LOG"), ACCOUNT)

        # Steps 6 to 8: the gateway side, a message posted as the board's
        # editor does, cron.
        self.assertEqual(len(blocks), 8)
        outputs = []
        for block in blocks[5:]:
            out, err, rc = self.run_block(block)
            self.assertEqual((err, rc), ("", 0), block)
            outputs.append(out)
        self.assertEqual(outputs, [
            "", "Message 1 posted on board 5 to uucp for bjorn@example.org\n",
            ""])
        self.cron_jobs()

    def cron_jobs(self):
        gate = self.path("/var/spool/fido/uucp")
        outbound = self.path("/var/spool/fido/outbound")
        # A letter from the gateway waits in CrashMail's inbound.
        node, gateway = address("2:250/10.0"), address("2:250/99.0")
        letter = packed_message(
            gateway, node, "uucp", "Sysop", "Re: Tuesday",
            b"to: Ada.Lindqvist@f10.n250.z2.fidonet.org\r"
            b"From: bjorn@example.org\rTuesday it is.\r")
        inbound = self.path("/var/spool/fido/inbound/0a0b0c0d.pkt")
        with open(inbound, "wb") as f:
            f.write(packet(gateway, node, [letter]))
        nobody = pwd.getpwnam(ACCOUNT)
        os.chown(inbound, nobody.pw_uid, nobody.pw_gid)

        # The half-hourly job: the letter onto the board, the posted
        # message to the gateway and, with CrashMail II, packed for it.
        out, err, rc = self.cron_job(0)
        self.assertEqual((out, err), ("", ""))
        self.assertEqual(self.mails(), [])
        with open(self.path("/var/log/talvorn/talvorn.out")) as f:
            log = f.read()
        if CRASHMAIL:
            self.assertIn("ended with exit code 102.", log)
            records = self.path("/var/lib/ra/msgbase/msghdr.bbs")
            with open(records, "rb") as f:
                last = parse_hdr_record(f.read()[-187:])
            self.assertEqual((last["whoTo"], last["whoFrom"]),
                             (b"Ada Lindqvist", b"uucp"))
            # Sent and packed: CrashMail II deleted the stored message.
            self.assertEqual(os.listdir(gate), [])
            packets = glob.glob(os.path.join(outbound, "*.?ut"))
            self.assertEqual(len(packets), 1, os.listdir(outbound))
            with open(packets[0], "rb") as f:
                _, messages = parse_packet(f.read())
            self.assertEqual([m["text"].split(b"\r")[0] for m in messages],
                             [b"To: bjorn@example.org"])
        else:
            self.assertIn("ended with exit code 100.", log)
            self.assertEqual(os.listdir(gate), ["2.msg"])
        self.assertIn("There were 1 messages moved from FidoNet ==> UUCP",
                      log)

        # What the sysop is mailed: a failure code, a warning on standard
        # output, a reason on standard error; each with the whole output.
        host = os.uname().nodename
        info = self.path("/var/lib/ra/msgbase/msginfo.bbs")
        config = self.path("/var/lib/talvorn/TALVORN.CFG")
        cases = [
            ("no MSGINFO.BBS", lambda: os.rename(info, info + ".away"),
             lambda: os.rename(info + ".away", info),
             "talvorn: exit code 16 on " + host,
             ["File: %s could not be opened!" % info,
              "talvorn: %s: No such file or directory" % info]),
            ("a folder named as a stored message",
             lambda: os.mkdir(os.path.join(gate, "9.msg")),
             lambda: os.rmdir(os.path.join(gate, "9.msg")),
             "talvorn: warnings on " + host,
             ["Warning: can't open file: %s/9.msg!" % gate]),
            ("a log value that is neither yes nor no",
             lambda: self.append(config, b"log maybe\n"),
             lambda: self.truncate(config, -len(b"log maybe\n")),
             "talvorn: warnings on " + host,
             ["WARNING: Config file error: LOG command parameter!"]),
            ("no gateway folder",
             lambda: os.rename(gate, gate + ".away"),
             lambda: os.rename(gate + ".away", gate),
             "talvorn: warnings on " + host,
             ["talvorn: %s/: No such file or directory" % gate]),
        ]
        for what, make, undo, subject, lines in cases:
            with self.subTest(what):
                make()
                try:
                    out, err, rc = self.cron_job(0)
                finally:
                    undo()
                self.assertEqual((out, err), ("", ""))
                sent = self.mails()
                self.assertEqual([args for args, _ in sent],
                                 [["-s", subject, "root"]])
                for line in lines:
                    self.assertIn("\n" + line, sent[0][1])
                self.assertIn("\n--- standard output\n", sent[0][1])

        # A healthy node again: no mail, from the run or the daily check.
        out, err, rc = self.cron_job(0)
        self.assertEqual((out, err, self.mails()), ("", "", []))
        out, err, rc = self.cron_job(1)
        self.assertEqual((out, err, self.mails()), ("", "", []))
        with open(self.path("/var/log/talvorn/talvorn.out")) as f:
            self.assertTrue(f.read().endswith(
                "Check: nothing needs the sysop\n"))
        # A stored message from the gateway that a run would leave (marked
        # local, which only /test tosses): the check mails it.
        stuck = os.path.join(gate, "5.msg")
        with open(stuck, "wb") as f:
            f.write(msg_header(frm="uucp", attribute=0x100) + b"to: a@b.c\r")
        os.chown(stuck, nobody.pw_uid, nobody.pw_gid)
        out, err, rc = self.cron_job(1)
        sent = self.mails()
        self.assertEqual([args for args, _ in sent],
                         [["-s", "talvorn --check: exit code 1 on " + host,
                           "root"]])
        self.assertIn("\nSysop: ", sent[0][1])
        self.assertIn("\nCheck: 1 finding needs the sysop\n", sent[0][1])


if __name__ == "__main__":
    unittest.main()
