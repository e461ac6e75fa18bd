// Memory-encryption state shared across subsystems. Everything here that the
// start-up writes before the image moves itself is read after the move, so it
// lives in initialised data and travels with the copy.
#pragma once

#include <cstddef>
#include <cstdint>

// One entry of the SNP CPUID page.
struct snp_cpuid_leaf_entry {
  uint32_t in_leaf;
  uint32_t in_subleaf;
  uint64_t in_xcr0;
  uint64_t in_xss;
  uint32_t out_eax, out_ebx, out_ecx, out_edx;
  uint64_t reserved;
};
static_assert(offsetof(snp_cpuid_leaf_entry, in_subleaf) == 0x04);
static_assert(offsetof(snp_cpuid_leaf_entry, in_xcr0) == 0x08);
static_assert(offsetof(snp_cpuid_leaf_entry, in_xss) == 0x10);
static_assert(offsetof(snp_cpuid_leaf_entry, out_eax) == 0x18);
static_assert(offsetof(snp_cpuid_leaf_entry, out_edx) == 0x24);
static_assert(sizeof(snp_cpuid_leaf_entry) == 0x30);

constexpr uint32_t snp_cpuid_entries_max = 64;

// The SNP CPUID page as far as it is copied.
struct snp_cpuid_page {
  uint32_t entry_count;  // valid entries, 1..64
  uint32_t reserved0;
  uint64_t reserved1;
  snp_cpuid_leaf_entry entries[snp_cpuid_entries_max];
};
static_assert(offsetof(snp_cpuid_page, entries) == 0x10);
static_assert(sizeof(snp_cpuid_page) == 0xc10);

extern "C" {
// SEV status MSR value: bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP.
extern uint64_t sev_status_word;
// 1 << encryption-bit position in an encrypted guest, else 0.
extern uint64_t mem_encrypt_mask;
// 1: read the first and last byte of a page after validating it.
extern uint8_t validated_page_touch;
extern snp_cpuid_page snp_cpuid_page_copy;
// Highest standard, hypervisor and extended leaf of the copied table.
extern uint32_t snp_cpuid_max_std;
extern uint32_t snp_cpuid_max_hyp;
extern uint32_t snp_cpuid_max_ext;
// 0: no SVSM; else the VMPL this guest runs at below one (0xFF: the calling
// area came from its MSR).
extern uint8_t svsm_vmpl;
extern uint64_t svsm_caa_address;
extern uint64_t encryption_test_word;
// 1 once SNP was seen active (zero-initialised data: used after the move).
extern uint8_t snp_active_cache;
}

constexpr uint64_t sev_status_sev = 1u << 0;
constexpr uint64_t sev_status_es = 1u << 1;
constexpr uint64_t sev_status_snp = 1u << 2;
