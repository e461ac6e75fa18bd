#!/usr/bin/env python3
"""Copies a boot image and flips one byte in the middle of its zstd frame."""
import struct
import sys

src, dst = sys.argv[1], sys.argv[2]
data = bytearray(open(src, "rb").read())
setup_sectors = data[0x1F1]
pm_start = (setup_sectors + 1) * 512
payload_start, payload_bytes = struct.unpack_from("<II", data, 0x248)
frame_middle = pm_start + payload_start + (payload_bytes - 4) // 2
data[frame_middle] ^= 0xFF
open(dst, "wb").write(data)
