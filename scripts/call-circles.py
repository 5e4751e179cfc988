#!/usr/bin/python3
"""Prints the circles among the converter's files: which object file calls a
function another defines, from `nm` over the objects of one library (default:
build/pakvert/CMakeFiles/pakvert_core.dir). Shared data (the channel table,
the run settings) draws no arrow; only calls do. Exit status 1 when there is
a circle."""
import collections
import glob
import os
import subprocess
import sys

folder = sys.argv[1] if len(sys.argv) > 1 else "build/pakvert/CMakeFiles/pakvert_core.dir"
defined, called = {}, {}
for obj in sorted(glob.glob(os.path.join(folder, "*.o"))):
    name = os.path.basename(obj).removesuffix(".cpp.o")
    symbols = subprocess.run(["nm", "-C", obj], capture_output=True, text=True, check=True).stdout
    defined[name], called[name] = set(), set()
    for line in symbols.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] == "T":
            defined[name].add(parts[2])
        elif len(parts) == 2 and parts[0] == "U":
            called[name].add(parts[1])
if not defined:
    sys.exit(f"no object files in {folder}")

owners = collections.defaultdict(set)
for name, symbols in defined.items():
    for symbol in symbols:
        owners[symbol].add(name)
arrows = collections.defaultdict(dict)
for name, symbols in called.items():
    for symbol in symbols:
        if len(owners[symbol]) == 1 and name not in owners[symbol]:
            (owner,) = owners[symbol]
            arrows[name].setdefault(owner, []).append(symbol)

# Strongly connected components (Tarjan).
order, low, stack, on_stack, circles = {}, {}, [], set(), []


def visit(v):
    order[v] = low[v] = len(order)
    stack.append(v)
    on_stack.add(v)
    for w in arrows[v]:
        if w not in order:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in on_stack:
            low[v] = min(low[v], order[w])
    if low[v] == order[v]:
        component = []
        while True:
            w = stack.pop()
            on_stack.discard(w)
            component.append(w)
            if w == v:
                break
        if len(component) > 1:
            circles.append(sorted(component))


sys.setrecursionlimit(10000)
for v in list(defined):
    if v not in order:
        visit(v)
for circle in circles:
    print("circle:", " ".join(circle))
    for a in circle:
        for b in circle:
            if b in arrows[a]:
                print(f"  {a} -> {b}: {', '.join(sorted(arrows[a][b])[:4])}")
print("no circle" if not circles else f"{len(circles)} circle(s)")
sys.exit(1 if circles else 0)
