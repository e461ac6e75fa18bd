// Measurement of data taken from outside (the initial RAM disk, the raw load
// options) into PCR 9, through the firmware's TCG2 protocol or, in a
// confidential guest without it, the CC measurement protocol.
#pragma once

#include <cstddef>
#include <cstdint>

#include "efistub/efi_call.h"

// What one measured event is logged as.
struct measured_event_spec {
  uint32_t pcr_number;
  uint32_t tag_id;             // taggedEventID
  uint32_t description_bytes;  // the terminating NUL included
  char description_text[52];
};
static_assert(offsetof(measured_event_spec, pcr_number) == 0);
static_assert(offsetof(measured_event_spec, tag_id) == 4);
static_assert(offsetof(measured_event_spec, description_bytes) == 8);
static_assert(offsetof(measured_event_spec, description_text) == 12);
static_assert(sizeof(measured_event_spec) == 64);

enum measured_event : uint32_t {
  measured_event_initrd = 0,
  measured_event_load_options = 1,
  measured_event_count = 2,
};

extern const measured_event_spec measured_event_specs[measured_event_count];

// Measures the size bytes at the physical address as `event`. EFI_SUCCESS;
// EFI_UNSUPPORTED (silently) when neither protocol exists; otherwise the
// failed step's status, after a warning.
efi_status efi_measure_region(uint64_t address, uint64_t size, uint32_t event);
