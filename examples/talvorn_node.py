"""What post-message and drop-message share: the node's TALVORN.CFG, read
the way talvorn reads it, and the names of its files in any letter case.

TALVORN.CFG is found as talvorn finds it: in the folder named by the
environment variable TALVORN, or in the current folder. Relative paths in it
count from the current folder.
"""
import os
import re
import sys

# The keywords in the order talvorn tries them: the first whose letters
# begin a line decides ("logging" is a log line, "folder5" a folder line).
KEYWORDS = ["system", "gate", "network", "radir", "folder", "log",
            "nodelist", "origin", "lockwait", "hold", "immediate", "keep",
            "kludge", "sync"]
WHITE = " \t\n\v\f\r"
ADDRESS = re.compile(r"(\d+):(\d+)/(\d+)\.(\d+)")


def fail(program, message):
    sys.stderr.write("%s: %s\n" % (program, message))
    sys.exit(1)


def config_path():
    folder = os.environ.get("TALVORN", "")
    return os.path.join(folder.replace("\\", "/"), "TALVORN.CFG") \
        if folder else "TALVORN.CFG"


def read_config(program):
    """The settings the scripts need: system and gate (zone, net, node,
    point), network and radir (folders), folder (the board)."""
    path = existing(config_path())
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        fail(program, "%s: %s" % (path, error.strerror))
    # DOS text: CRs dropped, Ctrl-Z ends the file; a last line without its
    # line end is not read.
    text = data.split(b"\x1a", 1)[0].replace(b"\r", b"").decode("latin-1")
    settings = {}
    for line in text.split("\n")[:-1]:
        line = line.lstrip(WHITE)
        for keyword in KEYWORDS:
            if line.lower().startswith(keyword):
                settings[keyword] = line[len(keyword):].lstrip(WHITE)
                break
    for keyword in ("system", "gate", "network", "radir", "folder"):
        if not settings.get(keyword):
            fail(program, "%s: no %s line" % (path, keyword))
    addresses = {}
    for keyword in ("system", "gate"):
        address = ADDRESS.match(settings[keyword])
        if not address:
            fail(program, "%s: %s address not read" % (path, keyword))
        addresses[keyword] = tuple(int(n) for n in address.groups())
    board = re.match(r"\d+", settings["folder"])
    if not board or not 1 <= int(board.group()) <= 200:
        fail(program, "%s: folder is not a board of 1 to 200" % path)
    return {"system": addresses["system"], "gate": addresses["gate"],
            "network": settings["network"].replace("\\", "/"),
            "radir": settings["radir"].replace("\\", "/"),
            "folder": int(board.group())}


def existing(path):
    """path, or the file of its folder whose name differs from it only in
    letter case, as talvorn finds files; path itself when there is none."""
    if os.path.exists(path):
        return path
    folder, name = os.path.split(path)
    try:
        for other in os.listdir(folder or "."):
            if other.lower() == name.lower():
                return os.path.join(folder, other)
    except OSError:
        pass
    return path
