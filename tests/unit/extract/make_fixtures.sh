#!/usr/bin/env bash
# Deterministic text, compressed plainly and against a raw-content dictionary.
set -euo pipefail
out=$1
for i in $(seq 1 6000); do echo "line $i of the fixture text, $((i * 7919 % 10007))"; done > "$out/text.bin"
head -c 4096 "$out/text.bin" > "$out/dict.bin"
zstd -q -f -19 --check --no-content-size "$out/text.bin" -o "$out/text.zst"
zstd -q -f -19 --check -D "$out/dict.bin" "$out/text.bin" -o "$out/text.dict.zst"
