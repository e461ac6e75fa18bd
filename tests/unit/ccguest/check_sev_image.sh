#!/bin/bash
# The linked image: its object code holds the SEV instructions in their exact
# encodings, and the state that SEV start-up and its fatal path use before the
# image moves itself lies in initialised data.
set -euo pipefail
elf=$1
fail=0
code=$(objdump -d "$elf")
for enc in "f2 0f 01 ff" "f3 0f 01 fe" "f3 0f 01 d9"; do
  grep -q "	$enc " <<<"$code" || { echo "missing encoding $enc"; fail=1; }
done
syms=$(nm "$elf")
for sym in sev_status_word mem_encrypt_mask validated_page_touch snp_cpuid_page_copy snp_cpuid_max_std \
           snp_cpuid_max_hyp snp_cpuid_max_ext svsm_vmpl svsm_caa_address encryption_test_word \
           ghcb_protocol_version decomp_idt32 decomp_idt32_desc console_serial_port screen_columns screen_rows; do
  kind=$(awk -v s="$sym" '$3 == s { print $2 }' <<<"$syms")
  case "$kind" in
    D|d) ;;
    *) echo "$sym is not in initialised data (nm kind '${kind}')"; fail=1 ;;
  esac
done
exit $fail
