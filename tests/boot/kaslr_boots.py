#!/usr/bin/env python3
"""Boots the same guest several times with randomised placement and judges
the placements together.

Each boot is one run of run_qemu.py (named NAME.1, NAME.2, ...) with the
arguments after "--"; every boot must pass on its own. Then, from the serial
logs: the test kernel's phys= and virt= facts, the initial RAM disk and the
command line where the direct-entry loader reports them, and the "memmap"
reservations of the kernel command line. The kernel occupies the image size
the decompressor reserves (the larger of the payload's decompressed size and
its memory span, rounded up to 2 MiB). Required: every physical address
2 MiB-aligned and clear of the RAM disk, the command line and every
reservation; every virtual load address 2 MiB-aligned in [16 MiB, 1 GiB -
size]; at least --distinct different physical and virtual placements.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_qemu import read_log  # noqa: E402

KERNEL_MAP_BASE = 0xffffffff80000000
TWO_MIB = 0x200000
VIRT_FLOOR, VIRT_CEILING = 0x1000000, 0x40000000
SUFFIX = {"k": 10, "m": 20, "g": 30, "t": 40, "p": 50, "e": 60}


def build_values(values_file):
    values = {}
    with open(values_file) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.strip().split("=", 1)
                values[k] = int(v, 0)
    return values


def image_size(values):
    size = max(values["decompressed_size"], values["mem_span"])
    return (size + TWO_MIB - 1) & ~(TWO_MIB - 1)


def size_value(text):
    m = re.match(r"(0[xX][0-9a-fA-F]+|\d+)([kmgtpeKMGTPE]?)", text)
    if not m:
        return None, text
    return int(m.group(1), 0) << SUFFIX.get(m.group(2).lower(), 0), text[m.end():]


def memmap_reservations(cmdline):
    """The size#start, size$start and size!start elements of every "memmap"."""
    out = []
    for word in cmdline.split():
        if not word.startswith("memmap="):
            continue
        for element in word[len("memmap="):].split(","):
            size, rest = size_value(element)
            if size is None or not rest or rest[0] not in "#$!":
                continue
            start, _ = size_value(rest[1:])
            if start:
                out.append((start, size))
    return out


def facts(log_path):
    text = read_log(log_path)
    f = {}
    for key, pattern in (("phys", r"^testkernel: phys=(0x[0-9a-f]+)$"),
                         ("virt", r"^testkernel: virt=(0x[0-9a-f]+)$"),
                         ("initrd_size", r"^loader: initial RAM disk at 0x[0-9a-f]+, (0x[0-9a-f]+) bytes$"),
                         ("initrd", r"^loader: initial RAM disk at (0x[0-9a-f]+),"),
                         ("initrd_moved", r"^loader: initial RAM disk moved to (0x[0-9a-f]+)$"),
                         ("cmdline_at", r"^loader: kernel command line moved to (0x[0-9a-f]+)$")):
        m = re.search(pattern, text, re.M)
        if m:
            f[key] = int(m.group(1), 16)
    m = re.search(r"^loader: kernel command line: (.*)$", text, re.M)
    f["cmdline"] = m.group(1) if m else ""
    return f


def overlaps(a, n, b, m):
    return a < b + m and b < a + n


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--name", required=True)
    ap.add_argument("--log-dir", required=True)
    ap.add_argument("--run-qemu", required=True, help="path of run_qemu.py")
    ap.add_argument("--values", required=True, help="the packer's build values of the payload")
    ap.add_argument("--boots", type=int, default=10)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--distinct", type=int, default=5)
    ap.add_argument("--virt-extent", choices=["size", "mem_span"], default="size",
                    help="what must fit below 1 GiB behind the virtual load address: the reserved size "
                         "(the decompressor's rule) or the kernel's memory span (the EFI stub's)")
    ap.add_argument("run_args", nargs=argparse.REMAINDER, help="-- and the arguments of run_qemu.py")
    a = ap.parse_args()
    run_args = a.run_args[1:] if a.run_args[:1] == ["--"] else a.run_args
    values = build_values(a.values)
    size = image_size(values)
    virt_extent = size if a.virt_extent == "size" else values["mem_span"]

    def boot(i):
        name = f"{a.name}.{i}"
        r = subprocess.run([sys.executable, a.run_qemu, "--name", name, "--log-dir", a.log_dir] + run_args,
                           capture_output=True, text=True)
        return i, name, r

    problems = []
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.parallel) as pool:
        for i, name, r in sorted(pool.map(boot, range(1, a.boots + 1))):
            if r.returncode != 0:
                sys.stdout.write(r.stdout + r.stderr)
                problems.append(f"{name}: the boot failed")
                continue
            results.append((name, facts(os.path.join(a.log_dir, name + ".serial.log"))))

    for name, f in results:
        if "phys" not in f or "virt" not in f:
            problems.append(f"{name}: no phys= or virt= fact")
            continue
        phys, offset = f["phys"], f["virt"] - KERNEL_MAP_BASE
        avoided = [(start, n, "memmap reservation") for start, n in memmap_reservations(f["cmdline"])]
        if "initrd_size" in f:
            avoided.append((f.get("initrd_moved", f.get("initrd")), f["initrd_size"], "initial RAM disk"))
        if "cmdline_at" in f:
            avoided.append((f["cmdline_at"], len(f["cmdline"]) + 1, "command line"))
        line = f"{name}: phys {phys:#x} virt {f['virt']:#x}"
        print(line + "".join(f", {what} [{s:#x}, {s + n:#x})" for s, n, what in avoided))
        if phys % TWO_MIB:
            problems.append(f"{line}: physical address not 2 MiB-aligned")
        if offset % TWO_MIB or offset < VIRT_FLOOR or offset + virt_extent > VIRT_CEILING:
            problems.append(f"{line}: virtual load address {offset:#x} out of [16 MiB, 1 GiB - {virt_extent:#x}] "
                            "or not 2 MiB-aligned")
        for s, n, what in avoided:
            if overlaps(phys, size, s, n):
                problems.append(f"{line}: the kernel [{phys:#x}, {phys + size:#x}) overlaps the {what}")

    physs = {f["phys"] for _, f in results if "phys" in f}
    virts = {f["virt"] for _, f in results if "virt" in f}
    print(f"{len(results)} boots: {len(physs)} distinct physical and {len(virts)} distinct virtual placements "
          f"(kernel size {size:#x})")
    if len(physs) < a.distinct or len(virts) < a.distinct:
        problems.append(f"fewer than {a.distinct} distinct physical or virtual placements")
    for p in problems:
        print("FAIL " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
