"""Fails when a file of src/ includes a header of a room above its own, or
of another room on its own level: the data flows down, never up or across.

The rooms, lowest first; a file belongs to the first room whose prefix its
path (relative to src/) begins with, longest prefix first.
"""
import os
import re
import sys

LEVELS = [
    ["platform/"],                 # the host layer: uses nothing of ours
    ["finish."],                   # the end of a run, the fatal path
    ["common."],                   # shared types and helpers
    ["storedmsg/", "config/"],     # the stored message format; settings
    ["msgbase/", "log/", "nodelist/"],
    ["storedmsg/transfer/"],       # toss, export, recipient fix-up
    ["main/"],                     # the driver
]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def room_of(path):
    """(level, prefix) of a path relative to src/, or None."""
    best = None
    for level, prefixes in enumerate(LEVELS):
        for prefix in prefixes:
            if path.startswith(prefix) and (best is None
                                            or len(prefix) > len(best[1])):
                best = (level, prefix)
    return best


def check(src):
    faults = []
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(folder, name), src)
            path = path.replace(os.sep, "/")
            room = room_of(path)
            if room is None:
                faults.append("%s: in no room" % path)
                continue
            with open(os.path.join(src, path), encoding="latin-1") as f:
                for number, line in enumerate(f, 1):
                    found = INCLUDE.match(line)
                    if not found:
                        continue
                    target = found.group(1)
                    where = "%s:%d: includes %s" % (path, number, target)
                    if not os.path.isfile(os.path.join(src, target)):
                        faults.append(where + ", which is no file of src/")
                        continue
                    other = room_of(target)
                    if other is None:
                        faults.append(where + ", which is in no room")
                    elif other[0] > room[0]:
                        faults.append(where + ", a room above")
                    elif other[0] == room[0] and other[1] != room[1]:
                        faults.append(where + ", a room beside")
    return faults


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "src")
    faults = check(src)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
