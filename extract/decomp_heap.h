// The decompressor heap: a bump allocator over one static area, reset when
// every block has been given back.
#pragma once

#include <cstdint>

constexpr uint64_t decomp_heap_size = 0x30000;

extern "C" {
extern uint8_t decomp_heap_area[decomp_heap_size];
extern uint64_t decomp_heap_start;
extern uint64_t decomp_heap_end;
extern uint64_t decomp_heap_next;
extern int32_t decomp_heap_live_count;
}

// Sets the bounds over decomp_heap_area (both roads use the same ones).
void decomp_heap_init();
// 8-byte aligned, not cleared; NULL for a negative size or one that does not fit.
void* decomp_heap_alloc(int32_t size);
void decomp_heap_free(void* pointer);
