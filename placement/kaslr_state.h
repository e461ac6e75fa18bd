// State of the physical randomiser shared by the load-address choice, the slot
// store and the SRAT reader. All of it is zero-initialised data, filled during
// one choice per boot and never reset.
#pragma once

#include <cstdint>

struct phys_range {
  uint64_t range_start;
  uint64_t range_size;
};

constexpr int kaslr_reserved_range_count = 8;
// Ranges the kernel must not touch: 0 image and work area, 1 initial RAM
// disk, 2 command line, 3 boot parameter page, 4-7 "memmap" ranges.
extern phys_range kaslr_reserved_ranges[kaslr_reserved_range_count];
// First address the kernel must not reach.
extern uint64_t kaslr_phys_limit;
// 1 GiB pages the slot store still has to keep free for huge pages.
extern uint64_t kaslr_gb_pages_left;

// Memory that cannot be hot-removed, from the SRAT; count 0 means no restriction.
constexpr int kaslr_fixed_range_capacity = 64;
extern phys_range kaslr_fixed_ranges[kaslr_fixed_range_capacity];
extern int32_t kaslr_fixed_range_count;
