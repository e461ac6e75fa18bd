#!/usr/bin/env bash
# Reads the image with objdump and checks the sections and the entry point.
set -u
img=$1 syms=$2
out=$(objdump -x "$img") || { echo "objdump cannot read $img"; exit 1; }
fail=0
expect_section() {  # name, flags (as objdump prints them)
  if ! grep -A1 -E "^ *[0-9]+ $1 " <<<"$out" | tail -1 | grep -q -x -E " *$2"; then
    echo "section $1: expected flags '$2'"; fail=1
  fi
}
grep -q 'file format pei-x86-64' <<<"$out" || { echo "not read as a PE32+ x86-64 file"; fail=1; }
[ "$(grep -c -E '^ *[0-9]+ \.' <<<"$out")" = 4 ] || { echo "not four sections"; fail=1; }
expect_section .setup "CONTENTS, ALLOC, LOAD, READONLY, DATA"
expect_section .compat "CONTENTS, ALLOC, LOAD, READONLY, DATA"
expect_section .text "CONTENTS, ALLOC, LOAD, READONLY, CODE"
expect_section .data "CONTENTS, ALLOC, LOAD, DATA"
grep -q -E 'Subsystem\s+0000000a\s+\(EFI application\)' <<<"$out" || { echo "not an EFI application"; fail=1; }
entry=$(awk '$3 == "efi_image_entry" { print $1 }' "$syms")
want=$(printf '%016x' $((0x5000 + 0x$entry)))
grep -q "^start address 0x$want$" <<<"$out" || { echo "entry point is not efi_image_entry (0x$want)"; fail=1; }
[ $fail = 0 ] && echo "ok: four sections, entry point 0x$want"
exit $fail
