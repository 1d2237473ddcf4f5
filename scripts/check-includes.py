#!/usr/bin/env python3
"""Fails when the project's files include each other in a loop.

A unit is a file path without its extension (util/Console.h and
util/Console.cpp are the unit util/Console). Unit A depends on unit B when a
file of A includes a header of B. Any loop of such dependencies, two units
that include each other's headers or a longer ring, is reported and the
script exits 1.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp")
# Where a quoted include is looked for, after the including file's folder.
SEARCH = ["", "adapterkit/include", "tests"]
SKIP = {"build", "out", "node_modules", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def project_files():
    for folder, subfolders, names in os.walk(ROOT):
        subfolders[:] = [s for s in subfolders
                         if s not in SKIP and not s.startswith(("build", "."))]
        for name in names:
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.relpath(os.path.join(folder, name), ROOT)


def resolve(including, target):
    for base in [os.path.dirname(including)] + SEARCH:
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def unit(path):
    return os.path.splitext(path)[0]


def main():
    edges = {}
    for path in project_files():
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as source:
            text = source.read()
        for target in INCLUDE.findall(text):
            header = resolve(path, target)
            if header is None or unit(header) == unit(path):
                continue
            edges.setdefault(unit(path), set()).add(unit(header))

    # Tarjan's strongly connected components: every component of more than
    # one unit is a loop.
    index = {}
    low = {}
    stack = []
    on_stack = set()
    loops = []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                loops.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(edges):
        if node not in index:
            visit(node)

    if loops:
        for component in loops:
            print("include loop: " + " <-> ".join(component))
        return 1
    print("no include loops among %d units" % len(set(edges) | {u for v in edges.values() for u in v}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
