"""Running the program under strace and reading back what strace wrote.

A run is recorded with -y (an fd is shown with its file, <path>) and -xx
(every string and path in hex, so the bytes of a write come back exactly and
no character of a path can be taken for syntax). parse() turns each line
into a Call: the call's name, its arguments as strace printed them, and what
it returned.
"""
import os
import re
import shutil

STRACE = shutil.which("strace")

# The longest string strace prints whole: more than any write of a test.
FULL = 1 << 24


def strace_words(*options):
    """The words in front of the binary for a run under strace."""
    return [STRACE, "-f", "-qq"] + list(options)


def recording_words(log, *, data=False, calls="%file,%desc"):
    """strace options that record the calls into log: with data, every
    string whole (the bytes written), else none of a buffer's bytes."""
    return strace_words("-y", "-xx", "-s", str(FULL if data else 0),
                        "-o", log, "-e", "trace=" + calls)


HEX = re.compile(r"((?:\\x[0-9a-f]{2})*)")


def unhex(text):
    """The bytes of a -xx string's inside ("\\x41\\x42")."""
    return bytes.fromhex(text.replace("\\x", ""))


class Call:
    """One line of strace: pid, name, args (the arguments as printed, one
    string each), result (the number returned, None for '?'), note (the
    file -y shows beside a returned fd, else None) and error ("ENOENT"...,
    None when the call succeeded). index is its place in the run."""

    def __init__(self, index, pid, name, args, result, note, error):
        self.index, self.pid, self.name, self.args = index, pid, name, args
        self.result, self.note, self.error = result, note, error

    def __repr__(self):
        return "Call(%d %s(%s) = %r%s)" % (
            self.index, self.name, ", ".join(a[:40] for a in self.args),
            self.result, " " + self.error if self.error else "")

    def ok(self):
        return self.error is None and self.result is not None and \
            self.result >= 0

    def string(self, i):
        """Argument i as bytes (a quoted -xx string)."""
        return quoted(self.args[i])

    def fd(self, i):
        """Argument i as an fd number (AT_FDCWD as -100)."""
        arg = self.args[i]
        if arg.startswith("AT_FDCWD"):
            return -100
        return int(re.match(r"-?\d+", arg).group(0))

    def fd_path(self, i):
        """The file -y shows beside the fd of argument i."""
        return annotation(self.args[i])

    def flags(self, i):
        """Argument i as a set of flag names."""
        return set(self.args[i].split("|")) if i < len(self.args) else set()

    def number(self, i):
        return int(self.args[i], 0)

    def path(self, i):
        """Argument i as a path (a quoted string), decoded."""
        return self.string(i).decode("latin-1")


def quoted(arg):
    m = re.match(r'^"((?:\\x[0-9a-f]{2})*)"(\.\.\.)?$', arg.strip())
    if not m:
        raise ValueError("not a string: %r" % arg[:80])
    if m.group(2):
        raise ValueError("a string cut short by strace: %r" % arg[:80])
    return unhex(m.group(1))


def annotation(text):
    """The <...> that -y puts beside an fd, decoded; None when there is
    none."""
    m = re.match(r"^-?\w+<([^>]*)>", text)
    if not m:
        return None
    inside = m.group(1)
    if HEX.fullmatch(inside) and inside:
        return unhex(inside).decode("latin-1")
    return inside


def split_args(text):
    """The arguments of a call and the rest of the line after its closing
    parenthesis: (args, rest)."""
    args, depth, start, i = [], 0, 0, 0
    in_string = False
    while i < len(text):
        c = text[i]
        if in_string:
            if c == "\\":
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c == "/" and text.startswith("/*", i):
            i = text.index("*/", i) + 1
        elif c in "([{<":
            depth += 1
        elif c in ">]}":
            depth -= 1
        elif c == ")":
            if depth == 0:
                last = text[start:i].strip()
                if last or args:
                    args.append(last)
                return args, text[i + 1:]
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    raise ValueError("no end of the arguments: %r" % text[:120])


LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)$", re.S)
RESULT = re.compile(r"^\s*=\s*(\?|-?\d+|0x[0-9a-f]+)(<[^>]*>)?(?:\S*)"
                    r"(?:\s+(E[A-Z0-9]+))?")


def parse_line(index, line):
    """The Call of one line, or None for a line that shows no call (a
    signal, an exit)."""
    m = LINE.match(line.rstrip("\n"))
    if not m:
        return None
    pid, name, rest = m.groups()
    if "<unfinished ...>" in rest or name == "resumed":
        raise ValueError("a call split by another process: %r" % line[:120])
    args, tail = split_args(rest)
    r = RESULT.match(tail)
    if not r:
        raise ValueError("no result: %r" % line[:200])
    value, note, error = r.groups()
    result = None if value == "?" else int(value, 0)
    if note:
        note = annotation("0" + note)
    return Call(index, int(pid), name, args, result, note, error)


def parse(log):
    """Every call of a recording, in order."""
    calls = []
    with open(log, encoding="latin-1") as f:
        for line in f:
            call = parse_line(len(calls), line)
            if call is not None:
                calls.append(call)
    return calls


def record(node, *args, data=False, calls="%file,%desc"):
    """Runs the program on node under strace; returns (stdout, exit code,
    the calls)."""
    log = os.path.join(node.root, "..", os.path.basename(node.root) + ".tr")
    try:
        out, rc = node.run(*args, wrap=recording_words(log, data=data,
                                                       calls=calls))
        return out, rc, parse(log)
    finally:
        if os.path.exists(log):
            os.remove(log)


def takes_dir_fd(name):
    """The call's first argument is a folder's fd its path is relative to."""
    return name.endswith(("at", "at2")) or name in ("statx",
                                                   "inotify_add_watch")


def call_path(call):
    """The file a call names or works on: its path argument (joined to the
    folder of its fd argument when relative), else the file of its first
    fd argument; None when it has neither."""
    if not call.args:
        return None
    path = None
    if call.args[0].startswith('"'):
        path = call.path(0)
    elif len(call.args) > 1 and call.args[1].startswith('"') \
            and takes_dir_fd(call.name):
        path = call.path(1)
        base = call.fd_path(0)
        if path and base and not path.startswith("/"):
            path = os.path.join(base, path)
    if path:
        return os.path.normpath(path) if path.startswith("/") else path
    return annotation(call.args[0])
