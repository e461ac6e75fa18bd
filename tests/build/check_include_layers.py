#!/usr/bin/env python3
"""Checks the layers of the source tree from its includes.

Usage: check_include_layers.py SOURCE_DIR

Every include of a checked folder that names a file of the tree must name its
own folder or one that the table in layers.py allows it. An include is
resolved as the compiler finds it: a quoted one next to the including file
first, then from the top of the tree; '..' steps are followed. Angle-bracket
includes count when they name a top-level folder of the tree; includes without
a folder (local, generated or system headers) are not layer edges. Every
top-level folder must be either checked or named in UNCHECKED, so that a new
folder cannot slip past the check.
"""

import os
import posixpath
import re
import sys

from layers import LAYERS, UNCHECKED, may_include

# Every extension the build compiles or includes.
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".inc", ".c", ".cc", ".cpp", ".cxx", ".S", ".s")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def is_build_tree(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt"))


def top_folders(top):
    names = []
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        if not name.startswith(".") and os.path.isdir(path) and not is_build_tree(path):
            names.append(name)
    return names


def resolve(top, source, quoted, text):
    """The tree path an include names, or None when it names no tree folder."""
    if quoted:
        here = posixpath.dirname(os.path.relpath(source, top).replace(os.sep, "/"))
        beside = posixpath.normpath(posixpath.join(here, text))
        if os.path.isfile(os.path.join(top, beside)):
            return beside
    path = posixpath.normpath(text)
    if path == ".." or path.startswith("../"):
        return path
    if "/" not in path:
        return None
    if not quoted and not os.path.isdir(os.path.join(top, path.split("/", 1)[0])):
        return None  # a system header
    return path


def check(top):
    problems = []
    folders = top_folders(top)
    for name in folders:
        if name not in LAYERS and name not in UNCHECKED:
            problems.append(f"{name}/: a folder with no place in the layers")

    for folder in LAYERS:
        for root, dirs, files in os.walk(os.path.join(top, folder)):
            dirs.sort()
            for file in sorted(files):
                if not file.endswith(SOURCE_SUFFIXES):
                    continue
                source = os.path.join(root, file)
                with open(source, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        quoted = m.group(1) is not None
                        text = m.group(1) if quoted else m.group(2)
                        path = resolve(top, source, quoted, text)
                        if path is None or may_include(folder, path):
                            continue
                        where = os.path.relpath(source, top)
                        shown = f'"{text}"' if quoted else f"<{text}>"
                        if path != text:
                            shown += f" ({path})"
                        if path.startswith(".."):
                            problems.append(f"{where}:{number}: {shown} reaches outside the source tree")
                        else:
                            problems.append(f"{where}:{number}: {folder}/ may not include {shown}")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layers (tests/build/check_include_layers.py)")
        return 1
    print("includes keep to the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
