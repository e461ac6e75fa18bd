#!/usr/bin/env python3
"""Writes an initial RAM disk that the test kernel can check on its own:
"TKRD", u32 total size, u32 FNV-1a of the bytes behind these 12, then
pseudo-random bytes (fixed seed, so the file is the same on every build).
Usage: make_initrd.py OUT SIZE"""
import struct
import sys


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def main(out, size):
    size = int(size, 0)
    if size < 12:
        raise SystemExit("make_initrd: the size must be at least 12")
    x, body = 0x2545F491, bytearray(size - 12)
    for i in range(len(body)):
        x ^= (x << 13) & 0xffffffff
        x ^= x >> 17
        x ^= (x << 5) & 0xffffffff
        body[i] = x & 0xff
    with open(out, "wb") as f:
        f.write(b"TKRD" + struct.pack("<II", size, fnv1a(body)) + body)


if __name__ == "__main__":
    main(*sys.argv[1:])
