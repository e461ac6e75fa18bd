// The randomiser's slot store: every 2 MiB-aligned physical address at which
// the kernel fits in usable memory without touching an avoided range, kept as
// runs of consecutive 2 MiB slots.
#pragma once

#include <cstdint>

#include "placement/kaslr_state.h"

struct slot_run {
  uint64_t run_start;   // 2 MiB aligned
  uint64_t slot_count;  // the kernel may start at run_start + i * 2 MiB, i < slot_count
};

constexpr uint32_t kaslr_slot_run_capacity = 100;
constexpr uint64_t kaslr_slot_bytes = 0x200000;

extern slot_run kaslr_slot_runs[kaslr_slot_run_capacity];
extern uint32_t kaslr_slot_run_count;
extern uint64_t kaslr_total_slots;

// Turns one usable region into runs, restricted to the SRAT's fixed memory
// when there is any. True when the store is full after this region.
bool kaslr_process_region(phys_range region, uint64_t minimum, uint64_t image_size);
// Cuts the avoided ranges out of [start, start + size) and stores what is left.
void kaslr_scan_region(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);
// Stores one piece free of avoided ranges (start 2 MiB aligned, size at least
// the image size), keeping 1 GiB pages free while kaslr_gb_pages_left asks so.
void kaslr_store_region_slots(phys_range piece, uint64_t image_size);
