// A small SEV guest machine for the start-up fuzz targets: the plain
// simulated machine (CPUID, MSRs, low memory) plus a hypervisor that answers
// the GHCB MSR protocol's version and feature requests, and an RMPADJUST
// whose answer the input chooses. How a run ends is caught as an outcome.
#pragma once

#include <cstdint>
#include <string>

#include "image/boot_param_page.h"

struct sev_guest_config {
  uint64_t status;          // SEV status MSR
  uint32_t sev_eax;         // CPUID 0x8000001F
  uint32_t sev_ebx;
  uint64_t hv_features;     // the hypervisor's feature bitmap
  uint32_t rmpadjust_rc;    // 0: VMPL 0; 2: below it
};

struct sev_run {
  enum kind_t { returned, terminated, boot_error, halted } kind = returned;
  uint64_t set = 0, code = 0;
  std::string message;
};

// Power-on: the processor's CPUID, MSRs and control registers as configured,
// and every SEV global at its image value.
void sev_guest_power_on(const sev_guest_config& config);
// sev_boot_setup(page), with its end caught.
sev_run sev_guest_boot_setup(boot_param_page* page);

// Memory below 4 GiB that ends at a page that faults on any access: a record
// placed with low_at_end has nothing readable behind it. Each call reuses it.
uint8_t* low_at_end(uint64_t bytes);
inline uint64_t host_address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
