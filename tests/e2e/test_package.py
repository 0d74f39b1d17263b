"""The Debian package made from the build with CPack: what it holds, and
the installed program run from a scratch root on the example node, where
it must do what the built one does. Skipped where dpkg-deb or cpack is
missing, or the program under test comes from no CMake build here (the
Windows wrapper)."""
import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

from node import BIN, WINDOWS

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


@unittest.skipIf(WINDOWS, "a Debian package of the Linux build")
@unittest.skipUnless(shutil.which("dpkg-deb"), "needs dpkg-deb")
@unittest.skipUnless(os.path.exists(CPACK_CONFIG),
                     "the program is not the one of a CMake build")
class DebianPackage(unittest.TestCase):

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        tool = cpack()
        if tool is None:
            raise unittest.SkipTest("needs cpack")
        cls.work = tempfile.mkdtemp(prefix="talvorn-package-")
        proc = subprocess.run([tool, "-G", "DEB", "--config", CPACK_CONFIG,
                               "-B", cls.work], cwd=BUILD,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=600)
        if proc.returncode != 0:
            shutil.rmtree(cls.work, True)
            raise AssertionError("cpack failed:\n"
                                 + proc.stdout.decode("latin-1"))
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True,
                              stdout=subprocess.PIPE).stdout.decode().strip()
        cls.deb = os.path.join(cls.work, "talvorn_%s_%s.deb" % (VERSION, arch))
        cls.root = os.path.join(cls.work, "root")
        if os.path.exists(cls.deb):
            subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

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
        files = sorted(line.split()[-1] for line in listing.splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, [
            "./usr/bin/talvorn",
            "./usr/share/doc/talvorn/README.md",
            "./usr/share/doc/talvorn/examples/TALVORN.CFG",
            "./usr/share/man/man1/talvorn.1.gz",
        ])
        for rel, source in (("usr/share/doc/talvorn/README.md", "README.md"),
                            ("usr/share/doc/talvorn/examples/TALVORN.CFG",
                             "examples/TALVORN.CFG")):
            with open(os.path.join(self.root, rel), "rb") as f, \
                    open(os.path.join(REPO, source), "rb") as g:
                self.assertEqual(f.read(), g.read(), rel)
        with gzip.open(os.path.join(
                self.root, "usr/share/man/man1/talvorn.1.gz")) as f, \
                open(os.path.join(REPO, "doc", "talvorn.1"), "rb") as g:
            self.assertEqual(f.read(), g.read())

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


if __name__ == "__main__":
    unittest.main()
