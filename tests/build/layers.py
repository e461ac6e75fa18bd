"""The layers of the source tree: one table, read by the include check
(check_include_layers.py) and the symbol check (check_symbol_layers.py).

LAYERS maps a folder to what it may use besides itself. An entry is a folder
or a single file. A folder entry allows its headers and its code (symbols the
folder's objects define); a file entry allows that header only, which is how
the shared records are read from below without taking their code. Folders of
one layer list each other.
"""

HW = ["hw"]
BASE = HW + ["base"]
RECORDS = BASE + ["image"]
LEGACY_ROAD = RECORDS + ["extract", "paging", "placement", "ccguest"]

# The layouts of the boot parameter page and the header, with their inline
# accessors: every folder but hw/ may read them.
SHARED_RECORDS = ["image/boot_param_page.h", "image/boot_protocol_header.h"]

LAYERS = {
    "hw": [],
    # Reads the active page's command line and screen cursor through the
    # shared records; owns the active page itself.
    "base": HW + SHARED_RECORDS,
    # The records: the page, the header, the image format, the UEFI records
    # both roads read, and their small accessors.
    "image": BASE,
    # The legacy road is one layer: its four folders call each other.
    "extract": LEGACY_ROAD,
    "paging": LEGACY_ROAD,
    "placement": LEGACY_ROAD,
    "ccguest": LEGACY_ROAD,
    # The two roads' tops, side by side: each calls the legacy road's pieces,
    # nothing calls them back, and neither calls the other.
    "pmentry": LEGACY_ROAD,
    "efistub": LEGACY_ROAD,
    # The image's link places everything.
    "imagelink": LEGACY_ROAD + ["pmentry", "efistub"],
    # A program of its own that shares only records with the image.
    "setup16": SHARED_RECORDS,
    # The independent check of the hand-over: records only, and the boot
    # tests' own low-memory canary.
    "testkernel": SHARED_RECORDS + ["tests/boot/low_canary.h"],
    # Host tools build and verify the image file from its records and the
    # kernel's ELF records.
    "tools": ["image", "extract/elf64.h"],
}

# Host code that tests, simulates or measures code of every layer; the
# build's own folder (cmake/: the compile profiles and the visibility header
# they force into every image object); folders without sources.
UNCHECKED = {"tests", "bench", "cmake", "docs", "scripts"}


def may_include(folder, path):
    """True when `folder` may include the tree path `path`."""
    if path.split("/", 1)[0] == folder:
        return True
    return any(path == entry or path.startswith(entry + "/") for entry in LAYERS[folder])


def may_call(folder, other):
    """True when objects of `folder` may take symbols defined in `other`."""
    return other == folder or other in LAYERS[folder]
