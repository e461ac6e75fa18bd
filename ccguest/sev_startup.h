// SEV start-up calls made by the identity-map set-up.
#pragma once

#include <cstdint>

extern "C" {
// Maps the SNP CC blob and CPUID page, checks the encryption bit against the
// new tables; returns top_table.
uint64_t sev_map_cc_data_and_verify(uint64_t top_table);
// Stops the guest when SNP reports status bits this image does not support.
void snp_enforce_supported_status();
}
