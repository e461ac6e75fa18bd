// Random bytes from the firmware: a few for the placement seed, and the seed
// table handed to the kernel (fresh RNG bytes, the "RandomSeed" variable an
// earlier stage left, and the seed of a table an earlier stage installed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "efistub/efi_call.h"

// The configuration table under random_seed_table_guid (efi_protocols.h).
struct random_seed_table {
  uint32_t seed_bytes;  // number of seed bytes that follow
  uint8_t seed[];
};
static_assert(offsetof(random_seed_table, seed) == 4);

constexpr uint32_t random_seed_rng_bytes = 32;
// A previous table with more seed bytes than this is not merged.
constexpr uint32_t random_seed_previous_limit = 512;

// Fills size bytes from the firmware's RNG protocol (its default algorithm).
// On any failure the buffer is left as it was and the status is returned.
efi_status efi_get_rng_bytes(uint64_t size, void* buffer);

// Builds and installs the seed table. EFI_SUCCESS once installed; otherwise
// the status of the step that failed, EFI_NOT_FOUND when no source gave
// anything. Callers ignore it: nothing here stops the boot.
efi_status efi_install_random_seed();
