#!/usr/bin/env python3
"""Checks the layers of the source tree from the image's objects.

Usage: check_symbol_layers.py OBJECTS_ROOT OBJECT...

Each object lies under OBJECTS_ROOT at its source's path in the tree (as CMake
places an object library's objects), which names its folder. An object may take
a symbol (an undefined one in `nm`) from an object of its own folder or of a
folder that the table in layers.py allows it as a folder. A header-only entry
(a shared record) allows no symbols. Symbols that no object defines come from
the image's link (its region symbols and the payload) and are not edges.
"""

import collections
import os
import subprocess
import sys

from layers import LAYERS, may_call

DEFINED = set("ABCDGRSTVW")  # global definitions; lower case letters are local


def folder_of(root, obj):
    rel = os.path.relpath(obj, root).replace(os.sep, "/")
    if rel.startswith("../"):
        return None
    return rel.split("/", 1)[0]


def read_symbols(obj):
    out = subprocess.run(["nm", "-P", obj], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind in ("U", "w", "v"):
            undefined.add(name)
        elif kind in DEFINED:
            defined.add(name)
    return defined, undefined


def check(root, objects):
    problems = []
    definers = collections.defaultdict(set)
    takes = {}
    for obj in objects:
        folder = folder_of(root, obj)
        if folder is None or folder not in LAYERS:
            problems.append(f"{obj}: an object outside the layers' folders")
            continue
        defined, undefined = read_symbols(obj)
        for name in defined:
            definers[name].add(folder)
        takes[obj] = (folder, undefined)

    for obj in sorted(takes):
        folder, undefined = takes[obj]
        for name in sorted(undefined):
            owners = definers.get(name)
            if not owners or any(may_call(folder, owner) for owner in owners):
                continue
            where = os.path.relpath(obj, root)
            owner = ", ".join(sorted(owners))
            problems.append(f"{where}: {folder}/ may not take {name} from {owner}/")
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    problems = check(argv[1], argv[2:])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} symbol(s) break the layers (tests/build/check_symbol_layers.py)")
        return 1
    print(f"the {len(argv) - 2} image objects keep to the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
