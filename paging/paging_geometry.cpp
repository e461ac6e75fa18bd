#include "paging/paging_geometry.h"

// Initialised data even where the value is 0: these travel with the image's
// copy of itself, and the zero-initialised data is cleared after the move.
extern "C" {
__attribute__((section(".data.boot_state"))) uint32_t five_level_paging = 0;
__attribute__((section(".data.boot_state"))) uint32_t top_table_shift = 39;
__attribute__((section(".data.boot_state"))) uint32_t pml4_fanout = 1;
__attribute__((section(".data.boot_state"))) uint64_t phys_addr_mask = 0x000fffffffffffffull;
}
