"""The README and the manual page against the program: every shell command
of the README is run by a test (each block says which), the example node's
commands run as written, and both documents give every exit code with the
messages the program prints for it, and every warning it prints (the
lines a run goes on after)."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from node import BIN, posix_only

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(REPO, "README.md")
MANUAL = os.path.join(REPO, "doc", "talvorn.1")

# What runs the blocks of each mark: "setup", the two commands the README
# opens with, which .ci/run and CI take as they stand; "sysop-path", the
# steps from the package to cron (test_package.SysopPath); "example", the
# example node (here); "windows", the Windows zip's build
# (tests/cross/run-windows-zip.sh).
MARKS = {"setup", "sysop-path", "example", "windows"}
SHELL = {"sh", "bash", "shell", "console"}

# The README's first lines, as CI reads them.
SETUP = [
    "$(command -v sudo) apt-get update && $(command -v sudo) apt-get install "
    "-y cmake g++ libgtest-dev python3 && cmake -S . -B build && cmake "
    "--build build -j2 && examples/run-example.sh\n",
    "$(command -v sudo) apt-get install -y cmake g++ libgtest-dev python3 "
    "strace crashmail g++-s390x-linux-gnu qemu-user-static "
    "g++-mingw-w64-x86-64 wine64 wine lintian faketime groff-base && "
    ".ci/install-ifgate && "
    "cmake -S . -B build && cmake --build build -j2 && ctest --test-dir "
    "build --output-on-failure -j2 && cmake -S . -B build-asan "
    "-DTALVORN_SANITIZE=ON && cmake --build build-asan -j2 && ctest "
    "--test-dir build-asan --output-on-failure -j2\n",
]


def readme_blocks(path=README):
    """The fenced blocks of the README in order: (language, mark, text).
    The mark is that of a "<!-- test: MARK -->" line right before the
    fence; the two blocks the README opens with are "setup"."""
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    blocks, i = [], 0
    while i < len(lines):
        fence = re.match(r"^```(\S*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        mark = None
        if i > 0:
            found = re.match(r"^<!-- test: (\S+) -->$", lines[i - 1].strip())
            mark = found.group(1) if found else None
        end = i + 1
        while not lines[end].startswith("```"):
            end += 1
        blocks.append((fence.group(1), mark, "".join(lines[i + 1:end])))
        i = end + 1
    shell = [n for n, b in enumerate(blocks) if b[0] in SHELL]
    for n in shell[:2]:
        language, mark, text = blocks[n]
        blocks[n] = (language, mark or "setup", text)
    return blocks


def marked(mark):
    return [text for _, m, text in readme_blocks() if m == mark]


class ReadmeCommands(unittest.TestCase):

    maxDiff = None

    def test_every_shell_block_is_run_by_a_test(self):
        for language, mark, text in readme_blocks():
            if language in SHELL:
                self.assertIn(mark, MARKS, "a README block no test runs "
                              "(mark it <!-- test: ... --> and run it):\n"
                              + text)

    def test_the_set_up_commands_stay_first_and_as_ci_runs_them(self):
        self.assertEqual(marked("setup"), SETUP)
        with open(os.path.join(REPO, ".ci", "run")) as f:
            last = [line for line in f if line.strip()][-1]
        # .ci/run ends with the second command's build and test part.
        self.assertTrue(SETUP[1].endswith(last), last)
        with open(README, encoding="utf-8") as f:
            head = f.read().split("## ", 1)[0]
        for command in SETUP:
            self.assertIn("```sh\n" + command + "```\n", head)
        # Every package .ci/run installs is in the second command's list.
        with open(os.path.join(REPO, ".ci", "run")) as f:
            wanted = re.findall(r"(?:need|want)\+=\(([^)]*)\)", f.read())
        listed = SETUP[1].split(" && ")[0].split()
        for package in " ".join(wanted).split():
            self.assertIn(package, listed, "a package .ci/run installs is "
                          "missing from the README's test command")

    @posix_only("the example scripts lock the base with fcntl")
    def test_the_example_node_commands_run_as_written(self):
        blocks = marked("example")
        self.assertEqual(len(blocks), 1)
        # A scratch copy of the source tree's top: the README's paths are
        # relative to it, and the example's copy lands in its build/.
        work = tempfile.mkdtemp(prefix="talvorn-readme-")
        self.addCleanup(shutil.rmtree, work, True)
        for name in ("examples", "CMakeLists.txt"):
            os.symlink(os.path.join(REPO, name), os.path.join(work, name))
        os.mkdir(os.path.join(work, "build"))
        os.symlink(BIN, os.path.join(work, "build", "talvorn"))
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("TALVORN")}
        proc = subprocess.run(["sh", "-c", blocks[0]], cwd=work, env=env,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)
        out = proc.stdout.decode("latin-1")
        self.assertEqual((proc.stderr.decode("latin-1"), proc.returncode),
                         ("", 101), out)
        # The copy moved nothing; the posted message went out as the last
        # of four, the dropped one came onto the board as the last of four.
        self.assertIn("talvorn ended with exit code 0", out)
        self.assertIn("Message 7 posted on board 5 to uucp for "
                      "bjorn@example.org\n", out)
        self.assertIn("There were 4 messages moved from FidoNet ==> UUCP\n",
                      out)
        self.assertIn("There were 4 messages moved from UUCP ==> FidoNet\n",
                      out)


def normal(text):
    return " ".join(text.split())


def source_messages():
    """(code, format) of every error line the program prints, and the
    formats of its warnings, read from the sources."""
    errors, warnings = set(), set()
    for folder, _, names in os.walk(os.path.join(REPO, "src")):
        for name in names:
            if not name.endswith(".cpp"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                # Adjacent string literals are one.
                code = re.sub(r'"\s*\n\s*"', "", f.read())
            for number, text in re.findall(
                    r'\b([1-3]\d)\s*,\s*"((?:[^"\\]|\\.)*)\\n"', code):
                errors.add((int(number), text))
            # The two range settings share one refusal of code 12.
            for text in re.findall(r'seconds_value\(value,\s*"([^"]*)\\n"',
                                   code):
                errors.add((12, text))
            for text in re.findall(
                    r'"((?:Warning|WARNING|Waiting|Could not)(?:[^"\\]|\\.)*?)(?:\\n)?"',
                    code):
                warnings.add(text)
    return errors, warnings


def pieces(fmt):
    """The literal parts of a printf format, as a document quotes them
    with a name in place of each field."""
    return [normal(p) for p in re.split(r"%[-.*\d]*[a-z]", fmt)
            if len(p.strip()) >= 3]


def readme_exit_rows():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Exit codes\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        row = re.match(r"^\| (\d+) \|(.*)$", line)
        if row:
            rows[int(row.group(1))] = normal(row.group(2).replace("`", ""))
    messages = section.split("\n### Messages\n", 1)[1]
    return rows, normal(messages.replace("`", ""))


def troff_text(text):
    for escape, plain in ((r"\(lq", '"'), (r"\(rq", '"'), (r"\(dq", '"'),
                          (r"\-", "-"), (r"\e", "\\"), (r"\&", "")):
        text = text.replace(escape, plain)
    text = re.sub(r"\\f[BIRP]", "", text)
    return re.sub(r"^\.\S+ ?", "", text, flags=re.M).replace('"', "")


def manual_exit_rows():
    with open(MANUAL, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n.SH EXIT STATUS\n", 1)[1].split("\n.SH ", 1)[0]
    table = section.split("\n.TS\n", 1)[1].split("\n.TE\n", 1)[0]
    rows = {int(n): normal(troff_text(body)) for n, body in re.findall(
        r"^(\d+)\tT\{\n(.*?)\nT\}$", table, flags=re.M | re.S)}
    return rows, normal(troff_text(section))


class DocumentsAgree(unittest.TestCase):

    maxDiff = None

    def test_both_give_every_exit_code_with_its_messages(self):
        errors, _ = source_messages()
        self.assertGreater(len(errors), 20)   # the sources were read
        readme, _ = readme_exit_rows()
        manual, _ = manual_exit_rows()
        self.assertEqual(sorted(readme), sorted(manual))
        self.assertLessEqual({code for code, _ in errors} | {0, 100, 101, 102},
                             set(readme))
        for code, fmt in sorted(errors):
            # Both quote a HOLD, KEEP and SYNC refusal as one message.
            fmt = re.sub(r"(KEEP|SYNC) command", "HOLD command", fmt)
            for piece in pieces(fmt):
                self.assertIn(piece, readme[code], "README, code %d" % code)
                self.assertIn(piece, manual[code], "manual, code %d" % code)

    def test_both_name_every_warning(self):
        _, warnings = source_messages()
        self.assertGreater(len(warnings), 10)
        _, readme = readme_exit_rows()
        _, manual = manual_exit_rows()
        for fmt in sorted(warnings):
            for piece in pieces(fmt):
                self.assertIn(piece, readme, "README: " + fmt)
                self.assertIn(piece, manual, "manual: " + fmt)

    def test_the_readme_names_no_message_the_program_lacks(self):
        # Every quoted message of the exit codes and the warnings is one
        # the program prints: its names (PATH, N, ...) stand for fields.
        errors, warnings = source_messages()
        journal = r"\w+\.(?:JNL|BAD)"
        forms = []
        for fmt in [fmt for _, fmt in errors] + sorted(warnings):
            parts = re.split(r"%[-.*\d]*[a-z]|" + journal, normal(fmt))
            forms.append(re.compile(".*".join(map(re.escape, parts))))
        with open(README, encoding="utf-8") as f:
            text = f.read()
        section = text.split("\n## Exit codes\n", 1)[1].split("\n## ", 1)[0]
        quoted = []
        for line in section.splitlines():
            cells = line.split(" | ")
            if line.startswith("| `"):
                quoted += re.findall(r"`([^`]+)`", cells[0])
            elif len(cells) > 2 and re.match(r"^\| \d+$", cells[0]):
                quoted += re.findall(r"`([^`]+)`", cells[2])
        self.assertGreater(len(quoted), 30)
        names = r"\b(?:PATH2?|N|NAME|DATE)\b|" + journal
        for message in quoted:
            if message.startswith("Check: ") or message in (
                    "KEEP", "SYNC", "talvorn: stopped by signal N"):
                continue
            shown = normal(re.sub(names, "X", message))
            self.assertTrue(any(form.fullmatch(shown) for form in forms),
                            message)

    def test_the_manual_points_to_the_installed_readme(self):
        with open(MANUAL, encoding="utf-8") as f:
            see_also = f.read().split("\n.SH SEE ALSO\n", 1)[1]
        self.assertIn("/usr/share/doc/talvorn/README.md", see_also)
        self.assertIn("/usr/share/doc/talvorn/examples/", see_also)


if __name__ == "__main__":
    unittest.main()
