#!/bin/bash
# Assembles the 32-bit encryption-bit code as the image does, links it alone
# into a flat blob and writes a header with its symbols' offsets.
set -euo pipefail
cc=$1 source=$2 script=$3 out=$4
"$cc" -c "$source" -o "$out.o"
ld -m elf_x86_64 -static -nostdlib --no-warn-rwx-segments -T "$script" -o "$out.elf" "$out.o"
objcopy -O binary "$out.elf" "$out.bin"
nm "$out.elf" | awk '$3 ~ /^[A-Za-z_][A-Za-z0-9_]*$/ { print "#define ENC32_" $3 " 0x" $1 "u" }' > "$out.syms.h"
