// CPUID answers from the SNP CPUID table that firmware handed over.
#pragma once

#include <cstdint>

struct cpuid_leaf_query;

// Fills the query with the live answer for its fn and subfn; ends the guest
// itself when it cannot (its result is not looked at).
using cpuid_fetch_fn = int (*)(void* context, cpuid_leaf_query* query);

constexpr int errno_opnotsupp = -95;
constexpr uint32_t msr_xss = 0xda0;

// XCR0 as the XSAVE leaves depend on it: x87 alone while OSXSAVE is off.
uint64_t cpuid_xcr0_in_use();

// 0 with the answer in the query; -95 with an empty table (query untouched);
// -22 when the XSAVE area size of leaf 0xD cannot be computed.
int cpuid_from_snp_table(cpuid_fetch_fn fetch, void* context, cpuid_leaf_query* query);
