#!/usr/bin/env python3
"""The transfer benchmark: TALVORN's export (/scan) and toss (/toss) beside
their floors (bench/floor.cpp: the least file work that moves the same
messages with the same guarantees), in interleaved rounds.

    python3 bench/run_bench.py --quick          # a minute or so
    python3 bench/run_bench.py                  # the full run
    python3 bench/run_bench.py --only export --sync no --rounds 25
    python3 bench/run_bench.py --before old/talvorn  # two programs, one table

For each case it prints the median and the range of the per-round ratios
of the program to its floor (wall, and CPU: user + system), the time a
message of both, the system calls a message of both (strace, when it is
installed) and the program's peak memory; then whether each target is met.
A program given with --before runs in the same rounds and has rows of its
own; with --syncfs the floor's variants that sync the file system once at
each point of its order (and once a batch) run beside it with sync yes, in
rows of their ratios to the floor that syncs file by file.
It is a report: it fails only when a run goes wrong.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import measure
import nodes

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
KIB, MIB = 1 << 10, 1 << 20

MOVED = re.compile(r"There were (\d+) messages moved from FidoNet ==> UUCP\n"
                   r"There were (\d+) messages moved from UUCP ==> FidoNet")
EXIT = {"export": 100, "toss": 101}
SWITCH = {"export": "/scan", "toss": "/toss"}

# The targets: medians of the per-round ratios, wall and CPU, with sync no
# and with sync yes; calls a message with sync no, of the ordinary mail;
# peak memory as 3 MiB and a factor of the largest text.
RATIO = {("export", False): 1.2, ("toss", False): 1.1,
         ("export", True): 1.1, ("toss", True): 1.1}
CALLS = {"export": 7, "toss": 15}
MEMORY_FACTOR = {"export": 1.2, "toss": 2.0}

# Ordinary mail: (messages moved, old messages in the base).
FULL = {"mail": 1000, "old": 4000, "rounds": 15}
QUICK = {"mail": 250, "old": 1000, "rounds": 3}
LARGE = [("64 KiB", 64 * KIB), ("1 MiB", MIB), ("8 MiB", 8 * MIB),
         ("largest", nodes.LARGEST_TEXT)]


class Case:
    """The texts to move one way, beside old messages in the base; template
    and idle are the folders of its node and of the same node with nothing
    to move, while it is measured."""

    def __init__(self, direction, name, texts, old):
        self.direction, self.name, self.texts, self.old = (direction, name,
                                                           texts, old)
        self.largest = max(len(t) for t in texts)
        self.template = self.idle = None

    def build(self, root, idle=False):
        """The case's node at root; with idle, the same node with nothing
        to move (what a run costs beside its messages)."""
        if self.direction == "export":
            nodes.export_node(root, self.old, self.texts, waiting=not idle)
        else:
            nodes.toss_node(root, self.old, [] if idle else self.texts)


def cases(sizes, only):
    mail = sizes["mail"]
    listed = []
    for direction in ("export", "toss"):
        if only not in (None, direction):
            continue
        text = nodes.export_text if direction == "export" else \
            nodes.toss_text
        ordinary = [text(n, s) for n, s in
                    enumerate(nodes.ordinary_sizes(mail, 14), 1)]
        listed.append(Case(direction, "%d of about 1 KiB" % mail, ordinary,
                           sizes["old"]))
        for name, size in LARGE:
            listed.append(Case(direction, "one of %s" % name,
                               [text(1, size)], 0))
    return listed


def program(name, binary, case):
    def argv(root):
        return [binary, SWITCH[case.direction]]

    def env(root):
        return dict(os.environ, TALVORN=root)

    def check(run):
        moved = MOVED.search(run.output)
        count = int(moved.group(1 if case.direction == "export" else 2)) \
            if moved else None
        if run.code != EXIT[case.direction] or count != len(case.texts):
            return "exit %d, output %r" % (run.code, run.output[-300:])
        return None

    return measure.Tool(name, argv, env, check)


def floor(opts, case, sync, name="floor"):
    """The floor of case; sync is "no", "yes" (file by file), "syncfs" or
    "syncfs-once" (bench/floor.cpp)."""
    def argv(root):
        words = [opts.floor, case.direction, root]
        if case.direction == "export":
            words.append(os.path.join(root, "sizes.txt"))
        return words + [sync]

    def check(run):
        return None if run.code == 0 else "exit %d" % run.code

    return measure.Tool(name, argv, lambda root: dict(os.environ), check)


def programs(opts, case):
    """The programs measured: this one, and the one of --before."""
    found = [program("talvorn", opts.bin, case)]
    if opts.before:
        found.append(program("before", opts.before, case))
    return found


def run_once(opts, case, node, look=None, tool=None):
    """One untimed run of a program (the one measured, unless tool says)
    on a copy of node: its Run, after look(root) has seen what it left."""
    root = os.path.join(opts.work, "once")
    measure.fresh_copy(node, root, False)
    tool = tool or programs(opts, case)[0]
    run = measure.launch(opts.floor, tool.argv(root), tool.env(root),
                         os.path.join(opts.work, "out-once.txt"))
    if node is not case.idle:
        problem = tool.check(run)
        if problem:
            raise SystemExit("talvorn went wrong: %s" % problem)
    if look:
        look(root)
    shutil.rmtree(root)
    return run


def note_sizes(opts, case):
    """The floor of the export writes files of the sizes of the stored
    messages the program makes of the texts: one run tells them."""
    def look(root):
        gate = os.path.join(root, "gate")
        made = sorted((int(n[:-4]), os.path.getsize(os.path.join(gate, n)))
                      for n in os.listdir(gate) if n.lower().endswith(".msg"))
        with open(os.path.join(case.template, "sizes.txt"), "w") as f:
            f.write("".join("%d\n" % size for _, size in made))

    run_once(opts, case, case.template, look)
    open(os.path.join(case.idle, "sizes.txt"), "w").close()


class Result:
    """One row: the runs of the tool named beside those of the floor, in the
    same rounds."""

    def __init__(self, case, sync, name, runs, calls, idle_rss):
        self.case, self.sync, self.name = case, sync, name
        self.idle_rss = idle_rss  # bytes, of a run with nothing to move
        mine, base = runs[name], runs["floor"]
        self.wall = [m.wall / f.wall for m, f in zip(mine, base)]
        self.cpu = [m.cpu / max(f.cpu, 1e-6) for m, f in zip(mine, base)]
        count = len(case.texts)
        self.per_message = (statistics.median(m.wall for m in mine) / count,
                            statistics.median(f.wall for f in base) / count)
        self.rss = max(m.rss_kb for m in mine) * KIB
        self.calls = calls  # (tool's, floor's) a message, or None
        self.is_program = name in ("talvorn", "before")

    def memory_limit(self):
        """3 MiB for the program itself (or what a run that moves nothing
        takes, when that is more) and a factor of the largest text."""
        return max(3 * MIB, self.idle_rss) + \
            MEMORY_FACTOR[self.case.direction] * self.case.largest


def measure_case(opts, case, syncs):
    case.template = os.path.join(opts.work, "template")
    case.idle = os.path.join(opts.work, "idle")
    case.build(case.template)
    case.build(case.idle, idle=True)
    if case.direction == "export":
        note_sizes(opts, case)
    idle_rss = {tool.name: run_once(opts, case, case.idle, tool=tool).rss_kb
                * KIB for tool in programs(opts, case)}
    results = []
    for sync in syncs:
        tools = programs(opts, case) + [floor(opts, case,
                                              "yes" if sync else "no")]
        if sync and opts.syncfs:
            tools += [floor(opts, case, variant, variant)
                      for variant in ("syncfs", "syncfs-once")]
        calls = {}
        if opts.strace:
            calls = {tool.name: measure.calls_a_message(
                opts.strace, tool, case.template, case.idle, sync,
                len(case.texts), opts.work) for tool in tools}
        runs = measure.rounds(opts.floor, tools, case.template, sync,
                              opts.rounds, opts.work)
        for tool in tools:
            if tool.name == "floor":
                continue
            mine = (calls[tool.name], calls["floor"]) if calls else None
            results.append(Result(case, sync, tool.name, runs, mine,
                                  idle_rss.get(tool.name, 0)))
            print(row(results[-1]), flush=True)
    shutil.rmtree(case.template)
    shutil.rmtree(case.idle)
    return results


HEADING = ("%-6s %-20s %-4s %-11s %-18s %-18s %9s %9s %7s %7s %8s\n"
           % ("", "case", "sync", "", "wall ratio", "CPU ratio", "us/msg",
              "floor", "calls", "floor", "peak") +
           "%-6s %-20s %-4s %-11s %-18s %-18s %9s %9s %7s %7s %8s"
           % ("", "", "", "", "median [range]", "median [range]", "wall",
              "us/msg", "/msg", "/msg", "MiB"))


def spread(ratios):
    return "%.2f [%.2f-%.2f]" % (statistics.median(ratios), min(ratios),
                                 max(ratios))


def row(r):
    calls = ("%7.1f %7.1f" % r.calls) if r.calls else "%7s %7s" % ("-", "-")
    return ("%-6s %-20s %-4s %-11s %-18s %-18s %9.1f %9.1f %s %8.1f"
            % (r.case.direction, r.case.name, "yes" if r.sync else "no",
               r.name, spread(r.wall), spread(r.cpu), r.per_message[0] * 1e6,
               r.per_message[1] * 1e6, calls, r.rss / MIB))


def verdict(ok):
    return "met" if ok else "NOT MET"


def targets(results):
    """A line for each case: the ratios to the floor, the calls a message
    (of ordinary mail, sync no) and the peak memory (of a large text), each
    against its target."""
    lines = []
    for r in results:
        if not r.is_program:
            continue
        limit = RATIO[(r.case.direction, r.sync)]
        wall, cpu = statistics.median(r.wall), statistics.median(r.cpu)
        said = ["%.2fx/%.2fx <= %.1fx %s" % (wall, cpu, limit,
                                             verdict(max(wall, cpu) <= limit))]
        if r.calls and not r.sync and len(r.case.texts) > 1:
            most = CALLS[r.case.direction]
            said.append("calls %.1f <= %d %s" % (r.calls[0], most,
                                                 verdict(r.calls[0] <= most)))
        if len(r.case.texts) == 1:
            said.append("peak %.1f <= %.1f MiB %s"
                        % (r.rss / MIB, r.memory_limit() / MIB,
                           verdict(r.rss <= r.memory_limit())))
        lines.append("%-6s %-20s %-4s %-7s %s"
                     % (r.case.direction, r.case.name,
                        "yes" if r.sync else "no", r.name, "; ".join(said)))
    return lines


def build_floor(path):
    # The floor takes the program's CRC-32 (src/common.cpp).
    sources = [os.path.join(HERE, "floor.cpp"),
               os.path.join(TOP, "src", "common.cpp")]
    newest = max(os.path.getmtime(s) for s in sources
                 + [os.path.join(TOP, "src", "common.h")])
    if os.path.exists(path) and os.path.getmtime(path) >= newest:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([os.environ.get("CXX", "g++"), "-std=c++20", "-O2",
                    "-I" + os.path.join(TOP, "src"), "-o", path] + sources,
                   check=True)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="TALVORN's export and toss against their floors.")
    parser.add_argument("--bin", default=os.path.join(TOP, "build",
                                                      "talvorn"),
                        help="the program measured (build/talvorn)")
    parser.add_argument("--before", help="a second program (an earlier "
                                         "build), run in the same rounds")
    parser.add_argument("--syncfs", action="store_true",
                        help="with sync yes, the floors that sync the file "
                             "system (syncfs) beside the one that syncs "
                             "file by file")
    parser.add_argument("--floor", default=os.path.join(TOP, "build",
                                                        "bench", "floor"),
                        help="the floors and the launcher, built from "
                             "bench/floor.cpp when missing or older")
    parser.add_argument("--quick", action="store_true",
                        help="%d messages a case, %d rounds"
                             % (QUICK["mail"], QUICK["rounds"]))
    parser.add_argument("--rounds", type=int,
                        help="rounds a case (%d; %d with --quick)"
                             % (FULL["rounds"], QUICK["rounds"]))
    parser.add_argument("--only", choices=("export", "toss"),
                        help="one direction")
    parser.add_argument("--sync", choices=("no", "yes"),
                        help="one setting of sync (both by default)")
    parser.add_argument("--no-strace", action="store_true",
                        help="leave out the system calls")
    parser.add_argument("--work", help="folder for the nodes, on the disk "
                                       "to measure (a new folder in build/)")
    opts = parser.parse_args(argv)
    opts.bin = os.path.abspath(opts.bin)
    opts.before = opts.before and os.path.abspath(opts.before)
    opts.floor = os.path.abspath(opts.floor)
    opts.sizes = QUICK if opts.quick else FULL
    opts.rounds = opts.rounds or opts.sizes["rounds"]
    opts.strace = None if opts.no_strace else shutil.which("strace")
    for binary in filter(None, (opts.bin, opts.before)):
        if not os.access(binary, os.X_OK):
            parser.error("no program at %s (build it, or give --bin)"
                         % binary)
    return opts


def main(argv):
    opts = parse_args(argv)
    build_floor(opts.floor)
    made_work = opts.work is None
    if made_work:
        os.makedirs(os.path.join(TOP, "build"), exist_ok=True)
        opts.work = tempfile.mkdtemp(prefix="bench-",
                                     dir=os.path.join(TOP, "build"))
    os.makedirs(opts.work, exist_ok=True)
    syncs = [False, True] if opts.sync is None else [opts.sync == "yes"]
    started = time.time()
    print("TALVORN %s%s, %d rounds a case, nodes in %s%s\n"
          % (opts.bin, ", before: %s" % opts.before if opts.before else "",
             opts.rounds, opts.work,
             "" if opts.strace else "; no strace, no system calls"))
    print(HEADING, flush=True)
    results = []
    try:
        for case in cases(opts.sizes, opts.only):
            results += measure_case(opts, case, syncs)
    finally:
        if made_work:
            shutil.rmtree(opts.work, ignore_errors=True)
    print("\nOrdinary mail: %d messages of 250 bytes to 4 KiB, the base "
          "holding %d old ones more; a large text alone. Floor: "
          "bench/floor.cpp. (%.0f s)\n" % (opts.sizes["mail"],
                                           opts.sizes["old"],
                                           time.time() - started))
    print("Targets (medians of wall/CPU ratios; the peak memory allowed is "
          "3 MiB, or a run's\nthat moves nothing when more, and %.1fx the "
          "text exported, %.1fx the text tossed):"
          % (MEMORY_FACTOR["export"], MEMORY_FACTOR["toss"]))
    for line in targets(results):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
