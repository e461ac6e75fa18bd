// The kernel's physical home under UEFI: one uniformly chosen aligned slot of
// the firmware's free memory, allocated in the same step.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"

// Counts every slot (an aligned start from which size bytes fit inside one
// free conventional region, at or above minimum, ending at or below maximum),
// lets seed pick one ((seed x total) >> 32, so seed 0 is the first slot in map
// order) and allocates exactly those pages with the given memory type. When
// any suitable region is more reliable, only those regions take part.
// EFI_OUT_OF_RESOURCES when there is no slot; a refused slot is not retried.
efi_status efi_place_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* out, uint32_t seed,
                                    uint32_t memory_type, uint64_t minimum, uint64_t maximum);
