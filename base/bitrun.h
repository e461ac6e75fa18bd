// Bit runs in a bitmap of u64 words: bit i is bit (i mod 64) of word i / 64,
// that is bit (i mod 8) of byte i / 8. A bitmap may end inside its last word
// (a byte count that is not a multiple of 8): these operations then touch only
// the bytes that hold bits they were asked about, never the rest of that word.
#pragma once

#include <cstdint>

// Sets (clears) bits start .. start + count - 1; nothing for count 0.
void bits_set_run(uint64_t* bitmap, uint32_t start, uint32_t count);
void bits_clear_run(uint64_t* bitmap, uint32_t start, uint32_t count);

// The first set (clear) bit at or after offset and below size, or size when
// there is none or offset >= size. Reads no byte beyond bit size - 1.
uint64_t bits_next_set(const uint64_t* bitmap, uint64_t size, uint64_t offset);
uint64_t bits_next_clear(const uint64_t* bitmap, uint64_t size, uint64_t offset);
