// Stand-in until the SNP CPUID table lookup is built: it reports "no table",
// so callers ask the hypervisor directly. Remove this file when the lookup
// lands (its definition replaces this one).
#include "ccguest/ghcb_msr.h"

int cpuid_from_snp_table(int (*)(void*, cpuid_leaf_query*), void*, cpuid_leaf_query*) { return -95; }
