#!/usr/bin/env python3
"""Writes a raw disk image whose first sector carries a chosen disk signature
at 0x1B8 and, unless --no-mark, the boot mark 0xAA55 at 0x1FE."""
import argparse
import struct

ap = argparse.ArgumentParser(description=__doc__)
ap.add_argument("out")
ap.add_argument("signature", type=lambda s: int(s, 0))
ap.add_argument("--mib", type=int, default=8)
ap.add_argument("--no-mark", action="store_true")
a = ap.parse_args()
sector = bytearray(512)
sector[0x1B8:0x1BC] = struct.pack("<I", a.signature)
if not a.no_mark:
    sector[0x1FE:0x200] = b"\x55\xaa"
with open(a.out, "wb") as f:
    f.write(sector)
    f.truncate(a.mib << 20)
