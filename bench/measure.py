"""Measuring runs: interleaved timed rounds, and system calls counted.

In every round each tool of a comparison runs once, on a fresh copy of the
case's node made (and synced to the disk) before the round, the tools in an
order that rotates from round to round; the round's copies are deleted only
after it. Nothing else is written or deleted while a tool runs, so no run
pays for another's file work.
"""
import os
import re
import shutil
import subprocess
import sys

import nodes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests", "e2e"))
from node import untraced_leaks  # noqa: E402

# Calls of memory management: the allocator's choices, not file work.
MEMORY_CALLS = {"brk", "mmap", "munmap", "mremap", "madvise"}


class Run:
    """One timed run: wall and CPU (user + system) seconds, peak resident
    memory in KiB and the exit code, all of the child, from wait4."""

    def __init__(self, wall, cpu, rss_kb, code, output):
        self.wall, self.cpu, self.rss_kb, self.code = wall, cpu, rss_kb, code
        self.output = output


class Tool:
    """A program of a comparison: argv(root) is its command on the node at
    root, env(root) the environment it runs in, check(run) what is wrong
    with a run of it (None when nothing is)."""

    def __init__(self, name, argv, env, check):
        self.name, self.argv, self.env, self.check = name, argv, env, check


def launch(launcher, argv, env, out):
    """One run of argv through the small launcher of bench/floor.cpp."""
    proc = subprocess.run([launcher, "run", out, "--"] + argv, env=env,
                          stdout=subprocess.PIPE, check=True)
    wall, user, system, rss, code = proc.stdout.split()
    with open(out, encoding="latin-1") as f:
        output = f.read()
    return Run(float(wall), float(user) + float(system), int(rss), int(code),
               output)


def fresh_copy(template, root, sync):
    shutil.copytree(template, root)
    nodes.write_config(root, sync)


def rounds(launcher, tools, template, sync, count, work):
    """count rounds of tools on template: {tool name: [Run, ...]}."""
    runs = {tool.name: [] for tool in tools}
    outs = {tool.name: os.path.join(work, "out-%s.txt" % tool.name)
            for tool in tools}
    for number in range(count):
        roots = {tool.name: os.path.join(work, "round-%s" % tool.name)
                 for tool in tools}
        for tool in tools:
            fresh_copy(template, roots[tool.name], sync)
            open(outs[tool.name], "w").close()
        os.sync()
        turn = number % len(tools)
        for tool in tools[turn:] + tools[:turn]:
            root = roots[tool.name]
            run = launch(launcher, tool.argv(root), tool.env(root),
                         outs[tool.name])
            problem = tool.check(run)
            if problem:
                raise SystemExit("%s went wrong: %s" % (tool.name, problem))
            runs[tool.name].append(run)
        for root in roots.values():
            shutil.rmtree(root)
    return runs


def count_calls(strace, argv, env, work):
    """The system calls of one run of argv, its children's too, those of
    memory management left out; strace counts them (-c)."""
    report = os.path.join(work, "calls.txt")
    subprocess.run([strace, "-f", "-c", "-o", report] + argv,
                   env=untraced_leaks(dict(env)), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)
    total = 0
    row = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$")
    with open(report) as f:
        for line in f:
            m = row.match(line)
            if m and m.group(2) != "total" and \
                    m.group(2) not in MEMORY_CALLS:
                total += int(m.group(1))
    os.unlink(report)
    return total


def calls_a_message(strace, tool, template, idle, sync, messages, work):
    """The calls a message of tool: those of a run on template beyond
    those of a run on idle (the same node with nothing to move), over the
    messages moved."""
    counts = []
    for node in (template, idle):
        root = os.path.join(work, "counted")
        fresh_copy(node, root, sync)
        counts.append(count_calls(strace, tool.argv(root), tool.env(root),
                                  work))
        shutil.rmtree(root)
    return (counts[0] - counts[1]) / messages
