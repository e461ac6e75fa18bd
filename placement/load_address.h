// Choice of the kernel's physical and virtual load addresses on the legacy
// road: a random 2 MiB-aligned physical address in usable memory around every
// range the boot still needs, and a random 2 MiB-aligned virtual load address
// between 16 MiB and 1 GiB.
#pragma once

#include <cstdint>

#include "placement/kaslr_state.h"

// Index of each avoided range in kaslr_reserved_ranges.
constexpr int kaslr_range_image = 0;
constexpr int kaslr_range_initrd = 1;
constexpr int kaslr_range_cmdline = 2;
constexpr int kaslr_range_page = 3;
constexpr int kaslr_range_memmap = 4;
constexpr int kaslr_memmap_capacity = 4;

// "memmap" ranges stored in kaslr_reserved_ranges from kaslr_range_memmap on.
extern int32_t kaslr_memmap_count;
// A "memmap" range did not fit: physical randomisation is given up.
extern uint8_t kaslr_memmap_too_many;
// The last "hugepagesz" asked for 1 GiB pages.
extern uint8_t kaslr_gb_size_set;

constexpr uint64_t kaslr_default_virtual_address = 0x1000000;
// The virtual load address keeps the kernel's end at or below 1 GiB.
constexpr uint64_t kaslr_virtual_ceiling = 0x40000000;

// input: the compressed payload; output: in/out physical address (unchanged or
// a new 2 MiB-aligned one); output_size: the bytes the kernel will occupy;
// virt_addr: in/out virtual load address, overwritten unless "nokaslr" is given.
void choose_load_addresses(const uint8_t* input, uint64_t input_size, uint64_t* output, uint64_t output_size,
                           uint64_t* virt_addr);

// The randomiser's pass over a copy of the command line at `line` ("memmap",
// "mem", "hugepagesz", "hugepages", up to a "--").
void kaslr_option_pass(const char* line);
