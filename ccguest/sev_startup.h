// SEV start-up: whether the image runs as an SEV guest and with which
// extensions, the SNP data firmware hands over, and the encryption-bit check.
#pragma once

#include <cstddef>
#include <cstdint>

struct boot_param_page;

// The confidential-computing information block from firmware or the loader.
struct cc_blob {
  uint32_t blob_magic;
  uint32_t unused0;
  uint64_t secrets_page_address;
  uint32_t secrets_page_length;
  uint32_t unused1;
  uint64_t cpuid_page_address;
  uint32_t cpuid_page_length;
  uint32_t unused2;
};
static_assert(offsetof(cc_blob, secrets_page_address) == 0x08);
static_assert(offsetof(cc_blob, secrets_page_length) == 0x10);
static_assert(offsetof(cc_blob, cpuid_page_address) == 0x18);
static_assert(offsetof(cc_blob, cpuid_page_length) == 0x20);
static_assert(sizeof(cc_blob) == 0x28);

constexpr uint32_t cc_blob_magic_value = 0x45444d41;  // "AMDE"

// Fields of the SNP secrets page that are read.
constexpr uint32_t secrets_svsm_size_offset = 0x148;
constexpr uint32_t secrets_svsm_caa_offset = 0x150;
constexpr uint32_t secrets_guest_vmpl_offset = 0x15c;

constexpr uint32_t msr_sev_status = 0xc0010131;
constexpr uint32_t msr_svsm_caa = 0xc001f000;

// Status bits SNP guests may run with: 0, 1, 2, 7, 8, 9, 11, 14, 17, 23.
constexpr uint64_t snp_status_tolerated = 0x824b87;

// RMPADJUST results.
constexpr uint32_t rmp_fail_permission = 2;
constexpr uint32_t rmp_fail_size_mismatch = 6;

extern "C" {
void sev_boot_setup(boot_param_page* page);
// Maps the SNP CC blob and CPUID page, checks the encryption bit against the
// new tables; returns top_table.
uint64_t sev_map_cc_data_and_verify(uint64_t top_table);
uint64_t verify_encryption_bit(uint64_t top_table);
// Stops the guest when SNP reports status bits this image does not support.
void snp_enforce_supported_status();
bool snp_probe_active();
uint64_t snp_cpuid_copy_address();
}

// The SEV status MSR, or 0 when CPUID reports no SEV.
uint64_t sev_status_probe();
// The status bits not tolerated with SNP, or 0.
uint64_t snp_unsupported_status_bits(uint64_t status);
