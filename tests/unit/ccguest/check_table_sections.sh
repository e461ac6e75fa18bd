#!/usr/bin/env bash
# The opcode tables of the image are read-only data and the pointer arrays
# zero-initialised storage: checked on the freestanding objects.
# Usage: check_table_sections.sh <folder of the image's ccguest objects>
set -euo pipefail
syms=$(objdump -t "$1"/opcode_attr.cpp.o "$1"/opcode_tables.cpp.o "$1"/x86_decoder.cpp.o)
fail=0
section_of() {
  awk -v s="$1" '$NF == s { for (i = 1; i < NF; i++) if ($i ~ /^\.(rodata|bss|data|text)/ || $i == "*COM*") print $i }' \
    <<<"$syms" | head -1
}
for t in opattr_primary_table opattr_0f_table opattr_66_0f38_table opattr_f2_map7_table opattr_xop10_table \
         opattr_group_data opattr_group_slots forced_emulation_markers; do
  sec=$(section_of "$t")
  case "$sec" in
    .rodata*) ;;
    *) echo "FAIL: $t is in '${sec:-nowhere}', not read-only data"; fail=1 ;;
  esac
done
for t in opattr_escape_tables opattr_vex_tables opattr_group_tables opattr_xop_tables; do
  sec=$(section_of "$t")
  case "$sec" in
    .bss*) ;;
    *) echo "FAIL: $t is in '${sec:-nowhere}', not zero-initialised storage"; fail=1 ;;
  esac
done
[ $fail -eq 0 ] && echo "table sections: ok"
exit $fail
