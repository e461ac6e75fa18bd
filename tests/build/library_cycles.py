#!/usr/bin/env python3
"""library_cycles.py LIB.a...: fails when static libraries need each other.

A library needs another when one of its undefined symbols is defined there
(and not in itself). A cycle of such needs links only by luck of the order
on the link line, which differs between build types.
"""
import subprocess
import sys


def symbols(lib):
    out = subprocess.run(["nm", "-g", lib], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in ("U", "w", "v"):
            undefined.add(parts[1])
        elif len(parts) == 3:
            defined.add(parts[2])
    return defined, undefined - defined


def main(libs):
    table = {lib: symbols(lib) for lib in libs}
    needs = {a: {} for a in libs}
    for a, (_, undefined) in table.items():
        for b, (defined, _) in table.items():
            common = undefined & defined
            if a != b and common:
                needs[a][b] = sorted(common)

    # Depth-first search; a library met again on the current path closes a cycle.
    state, path, cycles = {}, [], []

    def visit(a):
        state[a] = "open"
        path.append(a)
        for b in needs[a]:
            if state.get(b) == "open":
                cycles.append(path[path.index(b):] + [b])
            elif b not in state:
                visit(b)
        path.pop()
        state[a] = "done"

    for lib in libs:
        if lib not in state:
            visit(lib)
    for cycle in cycles:
        steps = [f"{a} needs {b} for {', '.join(needs[a][b][:3])}" for a, b in zip(cycle, cycle[1:])]
        print("static libraries need each other:\n  " + "\n  ".join(steps))
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
