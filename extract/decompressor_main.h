// The driver of the legacy road: from the moved image to the kernel's entry.
#pragma once

#include <cstdint>

struct boot_param_page;

constexpr uint64_t default_virtual_load_address = 0x1000000;
constexpr uint64_t kernel_alignment_mask = 0x1fffff;
constexpr uint64_t kernel_virtual_ceiling = 0x40000000;
constexpr unsigned run_address_limit_shift = 46;

// Returns the kernel's absolute entry address; every failure halts.
extern "C" uint64_t decompressor_main(boot_param_page* page, uint64_t output);
