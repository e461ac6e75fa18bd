#include "extract/decomp_heap.h"

extern "C" {
alignas(4096) uint8_t decomp_heap_area[decomp_heap_size];
uint64_t decomp_heap_start;
uint64_t decomp_heap_end;
uint64_t decomp_heap_next;
int32_t decomp_heap_live_count;
}

void decomp_heap_init() {
  decomp_heap_start = reinterpret_cast<uint64_t>(decomp_heap_area);
  decomp_heap_end = decomp_heap_start + decomp_heap_size;
}

void* decomp_heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uint64_t p = decomp_heap_next ? decomp_heap_next : decomp_heap_start;
  p = (p + 7) & ~uint64_t(7);
  uint64_t block_end = p + uint32_t(size);
  // A block may end at most one byte before the heap's end.
  if (decomp_heap_end && block_end >= decomp_heap_end) return nullptr;
  decomp_heap_next = block_end;
  decomp_heap_live_count++;
  return reinterpret_cast<void*>(p);
}

void decomp_heap_free(void*) {
  decomp_heap_live_count--;
  if (decomp_heap_live_count == 0) decomp_heap_next = decomp_heap_start;
}
