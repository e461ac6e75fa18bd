#!/usr/bin/env python3
"""The test kernel must be a valid input for the payload packer: ELF64 x86-64,
only PT_LOAD program headers, each linked at virtual 0xffffffff81000000 + x
and physical 0x1000000 + x with p_align a multiple of 2 MiB, a physical
e_entry inside a segment, and in the loaded sections no relocation but
R_X86_64_64, _32, _32S and PC-relative ones."""
import struct
import sys

LINK_VIRT, LINK_PHYS, TWO_MIB = 0xffffffff81000000, 0x1000000, 0x200000
PT_LOAD, SHT_RELA, SHF_ALLOC = 1, 4, 2
ALLOWED = {1: "R_X86_64_64", 2: "R_X86_64_PC32", 4: "R_X86_64_PLT32",
           10: "R_X86_64_32", 11: "R_X86_64_32S", 24: "R_X86_64_PC64"}


def check(path):
    data = open(path, "rb").read()
    faults = []
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return ["not a little-endian ELF64 file"]
    (e_type, e_machine, _, e_entry, e_phoff, e_shoff, _, _, e_phentsize, e_phnum,
     e_shentsize, e_shnum, _) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
    if e_machine != 62:
        faults.append(f"machine {e_machine} is not x86-64")
    entry_in_segment = False
    for i in range(e_phnum):
        p_type, _, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align = struct.unpack_from(
            "<IIQQQQQQ", data, e_phoff + i * e_phentsize)
        if p_type != PT_LOAD:
            faults.append(f"program header {i} has type {p_type:#x}, not PT_LOAD")
            continue
        if p_vaddr - LINK_VIRT != p_paddr - LINK_PHYS:
            faults.append(f"segment {i} at {p_vaddr:#x} has physical address {p_paddr:#x}")
        if p_align == 0 or p_align % TWO_MIB:
            faults.append(f"segment {i} has p_align {p_align:#x}")
        if p_paddr <= e_entry < p_paddr + p_filesz:
            entry_in_segment = True
    if not entry_in_segment:
        faults.append(f"e_entry {e_entry:#x} is not a physical address inside a segment")
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + i * e_shentsize) for i in range(e_shnum)]
    for sh_name, sh_type, _, _, sh_offset, sh_size, _, sh_info, _, sh_entsize in sections:
        if sh_type != SHT_RELA or not sections[sh_info][2] & SHF_ALLOC:
            continue
        for off in range(sh_offset, sh_offset + sh_size, sh_entsize):
            r_offset, r_info, _ = struct.unpack_from("<QQq", data, off)
            if r_info & 0xffffffff not in ALLOWED:
                faults.append(f"relocation type {r_info & 0xffffffff} at {r_offset:#x}")
    return faults


if __name__ == "__main__":
    faults = check(sys.argv[1])
    for f in faults:
        print(f"testkernel check: {f}", file=sys.stderr)
    sys.exit(1 if faults else 0)
