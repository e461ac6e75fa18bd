// Memory-encryption state shared across subsystems. Both words are written
// before the image moves itself and read after it, so they live in
// initialised data and travel with the copy.
#pragma once

#include <cstdint>

extern "C" {
// SEV status MSR value: bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP.
extern uint64_t sev_status_word;
// 1 << encryption-bit position in an encrypted guest, else 0.
extern uint64_t mem_encrypt_mask;
}

constexpr uint64_t sev_status_sev = 1u << 0;
constexpr uint64_t sev_status_es = 1u << 1;
constexpr uint64_t sev_status_snp = 1u << 2;
