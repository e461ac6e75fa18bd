#!/usr/bin/env bash
# The built setup sectors: every fixed offset and value, real-mode code that
# an i386 can run, nothing left to relocate or resolve.
#   setup16_layout_check.sh SETUP.bin SETUP.elf
set -u
bin=$1 elf=$2
fail=0
bad() { echo "FAIL: $*"; fail=1; }
hexat() { od -An -tx1 -v -j $(($1)) -N $(($2)) "$bin" | tr -d ' \n'; }
u16() { local h; h=$(hexat $1 2); echo $((16#${h:2:2}${h:0:2})); }
u32() { local h; h=$(hexat $1 4); echo $((16#${h:6:2}${h:4:2}${h:2:2}${h:0:2})); }
sym() { nm "$elf" | awk -v s="$1" '$3 == s { print "0x" $1 }'; }
expect() {  # what, got, want
  if [ $(($2)) -ne $(($3)) ]; then bad "$1: $(printf '0x%x' $(($2))), want $(printf '0x%x' $(($3)))"; fi
}

size=$(stat -c %s "$bin")
expect "file size" "$size" 0x5000
expect "setup_sector_count at 0x1f1" "$(u32 0x1f1) & 0xff" "$size / 512 - 1"
expect "boot_sector_signature at 0x1fe" "$(u16 0x1fe)" 0xaa55
expect "setup_jump at 0x200" "$(u16 0x200)" 0x6aeb
[ "$(hexat 0x202 4)" = 48647253 ] || bad "header_magic at 0x202 is not HdrS"
expect "protocol_version at 0x206" "$(u16 0x206)" 0x020f
expect "version_text_offset at 0x20e" "$(u16 0x20e)" 0x4300
expect "setup_move_bytes at 0x212" "$(u16 0x212)" 0x8000
expect "entry32_address at 0x214" "$(u32 0x214)" 0x100000
expect "setup_heap_limit at 0x224" "$(u16 0x224)" 0x5c00

expect "setup16_entry" "$(sym setup16_entry)" 0x26c
[ "$(hexat 0x26c 4)" = 8cd88ec0 ] || bad "0x26c does not begin with ES = DS: $(hexat 0x26c 4)"
code_end=$(sym setup16_code_end)
[ $((code_end)) -le $((0x4000)) ] || bad "code ends at $code_end, beyond 0x4000"
[ "$(hexat 0x4000 0x20)" = "$(printf '0%.0s' $(seq 64))" ] || bad ".compat record area 0x4000..0x4020 is not left zero"
rodata=$(readelf -SW "$elf" | awk '{ for (i = 1; i < NF; i++) if ($i == ".rodata") print "0x" $(i + 2) }')
expect ".rodata start" "$rodata" 0x4020
expect "setup16_version_text" "$(sym setup16_version_text)" 0x4500
[ "$(hexat 0x4500 1)" != 00 ] || bad "no version text at 0x4500"
[ -n "$(od -An -tx1 -v -j $((0x4500)) -N 128 "$bin" | tr ' ' '\n' | grep -x 00)" ] || bad "version text is not NUL-terminated within 0x80 bytes"
data_end=$(sym setup16_data_end)
[ $((data_end)) -le $((0x4678)) ] || bad "initialised data ends at $data_end, beyond 0x4678"
expect "setup16_signature at 0x4678" "$(u32 0x4678)" 0x5a5aaa55
[ -z "$(od -An -tx1 -v -j $((0x467c)) "$bin" | tr -d ' \n0')" ] || bad "bytes after the signature are not zero"
expect "zero-initialised data start" "$(sym setup16_zero_start)" 0x4680
zero_end=$(sym setup16_zero_end)
[ $((zero_end)) -le $((0x5a00)) ] || bad "zero-initialised data ends at $zero_end, beyond 0x5a00"
for s in setup16_param_page setup16_port_hooks setup16_serial_base setup16_gdt_desc; do
  a=$(sym $s)
  [ -n "$a" ] && [ $((a)) -ge $((0x4680)) ] && [ $((a)) -lt $((0x5a00)) ] || bad "$s at '$a' is not in the zero-initialised data"
done
for s in setup16_heap_end setup16_heap_next; do
  a=$(sym $s)
  [ -n "$a" ] && [ $((a)) -ge $((0x4020)) ] && [ $((a)) -lt $((0x4678)) ] || bad "$s at '$a' is not in the initialised data"
done

# Nothing to resolve or relocate; no tables that a loader would have to run.
[ -z "$(nm -u "$elf")" ] || bad "undefined symbols: $(nm -u "$elf" | tr '\n' ' ')"
readelf -SW "$elf" | grep -E -q '\.(rel|rela)[. ]|\.got|\.plt|\.init_array|\.ctors|\.dynamic' &&
  bad "relocation, GOT, PLT or constructor sections: $(readelf -SW "$elf" | grep -E -o '\.(rel|rela|got|plt|init_array|ctors|dynamic)[^ ]*' | tr '\n' ' ')"

# Instructions the i386 lacks (CPUID, RDMSR and WRMSR are the CPU check's own,
# executed only to probe). The hand-off after the mode switch is 32-bit code.
denied='^(cmov|bswap|cmpxchg|xadd|rdtsc|rdpmc|sysenter|sysexit|syscall|sysret|fcmov|fcomi|fucomi|nop[wl]|ud2|invlpg|wbinvd|invd|movbe|popcnt|lzcnt|tzcnt|[lsm]fence|prefetch|clflush|endbr|rsm)'
handoff=$(sym pm32_handoff)
dis16=$(objdump -d -M i8086 -j .entrytext -j .text --stop-address=$handoff "$elf")
dis32=$(objdump -d -j .text --start-address=$handoff "$elf")
hits=$( { echo "$dis16"; echo "$dis32"; } | awk -F'\t' 'NF >= 3 { split($3, w, " "); print w[1] }' | grep -E "$denied" | sort -u)
[ -z "$hits" ] || bad "post-i386 instructions: $(echo $hits)"
{ echo "$dis16"; echo "$dis32"; } | grep -E -q '%[xyz]mm[0-9]|%mm[0-7]' && bad "SSE/MMX registers in the code"
n16=$(echo "$dis16" | grep -c $'^ *[0-9a-f]*:\t')
[ "$n16" -gt 100 ] || bad "disassembly found only $n16 instructions"

[ $fail -eq 0 ] && echo "setup16 layout: ok ($(printf '%d' $((code_end - 0x26c))) code bytes, zero data to $zero_end)"
exit $fail
