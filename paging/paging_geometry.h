// Paging geometry in use: four or five levels. Written only when the image
// switches to five levels (before it moves itself), so it lives in
// initialised data with the four-level values.
#pragma once

#include <cstdint>

extern "C" {
extern uint32_t five_level_paging;  // 0 or 1
extern uint32_t top_table_shift;    // 39 or 48
extern uint32_t pml4_fanout;        // entries of a 512 GiB table reached per top entry: 1 or 512
// Address bits of a page-table entry; the identity-map set-up removes the
// encryption bit from it.
extern uint64_t phys_addr_mask;
}
