#!/usr/bin/env bash
# Checks freestanding objects before they may form the image:
#  - no SSE/AVX register anywhere (the image runs with SSE disabled);
#  - no GOT or PLT-offset relocation, no absolute address relocation in loaded
#    sections (the image has no base relocations and runs anywhere);
#  - no constructor or destructor tables;
#  - no symbol left undefined by a relocatable link of all of them, except the
#    ones named in the --allow file (linker-script and builder symbols).
# With --setup16 the objects are 16-bit setup code: 32-bit ELF, and no calls
# of 64-bit division helpers.
# Exit status 0 when every check passes; 1 with a line per fault otherwise.
set -u
allow=""
mode=image
objs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --allow) allow=$2; shift 2 ;;
    --setup16) mode=setup16; shift ;;
    *) objs+=("$1"); shift ;;
  esac
done
[ ${#objs[@]} -gt 0 ] || { echo "check_image_objects: no objects given" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
faults=0
fault() { echo "image check: $*" >&2; faults=$((faults + 1)); }

# Setup objects are real-mode code: decode them as such.
disasm=(objdump -d)
[ "$mode" = setup16 ] && disasm=(objdump -d -M i8086)

for o in "${objs[@]}"; do
  name=$(basename "$o")
  if [ "$mode" = setup16 ]; then
    objdump -f "$o" | grep -q 'file format elf32-i386' || fault "$name: not a 32-bit i386 object"
  fi
  if "${disasm[@]}" "$o" | grep -E -q '%[xyz]mm[0-9]|%mm[0-7]'; then
    fault "$name: uses SSE/AVX/MMX registers: $("${disasm[@]}" "$o" | grep -E -m1 '%[xyz]mm[0-9]|%mm[0-7]' | sed 's/^ *//')"
  fi
  secs=$(readelf -SW "$o" | grep -E -o '\.(init_array|fini_array|ctors|dtors|preinit_array)[^ ]*' | sort -u)
  [ -n "$secs" ] && fault "$name: has constructor/destructor sections: $(echo $secs)"
  # Relocations of loaded sections only (debug info may hold absolute ones).
  readelf -rW "$o" | awk '
    /^Relocation section/ { sec=$3; gsub(/\047/, "", sec); skip = (sec ~ /debug|\.eh_frame|\.comment|\.note/); next }
    skip { next }
    /R_X86_64_|R_386_/ { print sec, $3, $5 }' > "$tmp/rel"
  if [ "$mode" = image ]; then
    bad=$(grep -E ' R_X86_64_(GOT[A-Z0-9_]*|REX_GOTPCRELX|PLTOFF64|64|32|32S|16|8|SIZE[0-9]*|COPY|GLOB_DAT|JUMP_SLOT|RELATIVE|TPOFF[0-9]*|DTPOFF[0-9]*|TLSGD|TLSLD) ' "$tmp/rel" | head -3)
    [ -n "$bad" ] && fault "$name: relocation that needs a GOT or a load-time fix-up: $(echo $bad)"
  fi
done

if [ "$mode" = setup16 ]; then
  ld -m elf_i386 -r -o "$tmp/all.o" "${objs[@]}" || fault "relocatable link failed"
  und=$(nm -u "$tmp/all.o" | awk '{print $2}' | grep -E '^__(u?div|u?mod|udivmod)di3$')
  [ -n "$und" ] && fault "64-bit division helpers called: $(echo $und)"
  undef_all=$(nm -u "$tmp/all.o" | awk '{print $2}')
else
  ld -r -o "$tmp/all.o" "${objs[@]}" || fault "relocatable link failed"
  undef_all=$(nm -u "$tmp/all.o" | awk '{print $2}')
fi
allowed=""
[ -n "$allow" ] && allowed=$(grep -v -E '^\s*(#|$)' "$allow")
for s in $undef_all; do
  if ! printf '%s\n' $allowed | grep -q -x -F "$s"; then
    fault "undefined symbol in the relocatable link: $s"
  fi
done

if [ $faults -ne 0 ]; then
  echo "image check: $faults fault(s)" >&2
  exit 1
fi
exit 0
