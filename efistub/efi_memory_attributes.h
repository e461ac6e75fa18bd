// Memory attributes of the kernel's code: read-only and executable through
// the firmware's memory-attribute protocol, or, without it, protection taken
// off through the DXE services' memory-space map.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"

// Makes the pages that [start, start + size) touches read-only and
// executable. 0 on success, or the failing protocol call's status; on the
// DXE road always 0, with whatever protection could not be removed left.
// Sets *changed when the firmware was asked to change the attributes of any
// of those pages, whether or not it did: such pages never go back to the
// firmware, which may keep the attributes for its next user.
efi_status efi_make_range_executable(uint64_t start, uint64_t size, bool* changed);

// Write-xor-execute over an image region: [base, base + code_size) read-only
// and executable, the rest non-executable. Failures are only reported.
void efi_protect_image_wx(uint64_t base, uint32_t size, uint64_t code_size);
