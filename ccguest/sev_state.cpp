#include "ccguest/sev_state.h"

// Explicitly in initialised data: a zero value would otherwise land in the
// zero-initialised data that the relocated image clears.
#define BOOT_STATE __attribute__((section(".data.boot_state")))

extern "C" {
BOOT_STATE uint64_t sev_status_word = 0;
BOOT_STATE uint64_t mem_encrypt_mask = 0;
BOOT_STATE uint8_t validated_page_touch = 0;
BOOT_STATE snp_cpuid_page snp_cpuid_page_copy = {};
BOOT_STATE uint32_t snp_cpuid_max_std = 0;
BOOT_STATE uint32_t snp_cpuid_max_hyp = 0;
BOOT_STATE uint32_t snp_cpuid_max_ext = 0;
BOOT_STATE uint8_t svsm_vmpl = 0;
BOOT_STATE uint64_t svsm_caa_address = 0;
BOOT_STATE uint64_t encryption_test_word = 0;
uint8_t snp_active_cache;
}
