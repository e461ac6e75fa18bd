#!/usr/bin/env python3
"""Checks the layers of the source tree from its includes.

Usage: check_include_layers.py SOURCE_DIR

Every '#include "folder/..."' of a checked folder must name its own folder or
one that LAYERS allows it; an entry is a folder or a single file. Includes
without a folder (local or generated headers) and <...> includes are not
layer edges. Every top-level folder must be either checked or named in
UNCHECKED, so that a new folder cannot slip past the check.
"""

import os
import re
import sys

HW = ["hw"]
BASE = HW + ["base"]
IMAGE = BASE + ["image"]
LEGACY_ROAD = IMAGE + ["extract", "paging", "placement", "ccguest"]

# The boot parameter page and the header: records that every folder may read.
SHARED_RECORDS = ["image/boot_param_page.h", "image/boot_protocol_header.h"]

# Folder -> what it may include besides itself, bottom up.
LAYERS = {
    "hw": [],
    "base": HW + SHARED_RECORDS,
    "image": BASE,
    # The legacy road is one layer: its four folders call each other.
    "extract": LEGACY_ROAD,
    "paging": LEGACY_ROAD,
    "placement": LEGACY_ROAD,
    "ccguest": LEGACY_ROAD,
    # The UEFI road calls the legacy road's pieces, never the other way.
    "efistub": LEGACY_ROAD,
    # A program of its own that shares only records with the image.
    "setup16": SHARED_RECORDS,
    # The independent check of the hand-over: records only, and the boot
    # tests' own low-memory canary.
    "testkernel": SHARED_RECORDS + ["tests/boot/low_canary.h"],
    # Host tools build and verify the image file from its records and the
    # kernel's ELF records.
    "tools": ["image", "extract/elf64.h"],
}

# Host code that tests, simulates or measures code of every layer, and
# folders without sources.
UNCHECKED = {"tests", "bench", "cmake", "docs", "scripts"}

SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".S", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed(folder, path):
    if path.split("/", 1)[0] == folder:
        return True
    return any(path == entry or path.startswith(entry + "/") for entry in LAYERS[folder])


def is_build_tree(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt"))


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    top = sys.argv[1]
    problems = []

    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        if name.startswith(".") or not os.path.isdir(path) or is_build_tree(path):
            continue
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
                        if not m or "/" not in m.group(1):
                            continue
                        if not allowed(folder, m.group(1)):
                            where = os.path.relpath(source, top)
                            problems.append(f'{where}:{number}: {folder}/ may not include "{m.group(1)}"')

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layers (tests/build/check_include_layers.py)")
        return 1
    print("includes keep to the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
