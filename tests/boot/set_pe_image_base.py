#!/usr/bin/env python3
"""Copies a PE32+ image with another preferred load address (ImageBase).

A firmware that honours the preferred address of a relocatable image loads
the copy there when the memory is free: the way to put the boot image above
4 GiB on a boot test. Nothing else changes; the checksum field is not kept
up to date (UEFI loaders do not check it).

usage: set_pe_image_base.py IN OUT BASE
"""
import struct
import sys


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    src, dst, base = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
    data = bytearray(open(src, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{src}: no PE signature at {pe:#x}")
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        sys.exit(f"{src}: not a PE32+ optional header")
    if base & 0xFFFF:
        sys.exit(f"{base:#x}: an image base is a multiple of 64 KiB")
    struct.pack_into("<Q", data, optional + 24, base)
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main()
