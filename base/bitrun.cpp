#include "base/bitrun.h"

#include <bit>

namespace {

constexpr uint64_t all_ones = ~uint64_t(0);

// Applies mask to one word. When the mask leaves the top byte alone the run
// ends inside this word and the bitmap may end there too: only the bytes that
// hold masked bits are read and written.
void apply_mask(uint64_t* word, uint64_t mask, bool set) {
  if (mask >> 56) {
    *word = set ? (*word | mask) : (*word & ~mask);
    return;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(word);
  for (unsigned i = 0; mask; ++i, mask >>= 8) {
    const auto m = uint8_t(mask);
    if (m) bytes[i] = set ? uint8_t(bytes[i] | m) : uint8_t(bytes[i] & ~m);
  }
}

void change_run(uint64_t* bitmap, uint32_t start, uint32_t count, bool set) {
  uint64_t* word = bitmap + start / 64;
  uint64_t mask = all_ones << (start % 64);
  int32_t covered = int32_t(64 - start % 64);
  auto remaining = int32_t(count);
  while (remaining >= covered) {
    apply_mask(word, mask, set);
    remaining -= covered;
    covered = 64;
    mask = all_ones;
    ++word;
  }
  if (remaining > 0) {
    mask &= all_ones >> ((0u - (start + count)) % 64);
    apply_mask(word, mask, set);
  }
}

// Word w of a bitmap of `size` bits; bytes past the last bit read as 0.
uint64_t load_word(const uint64_t* bitmap, uint64_t size, uint64_t w) {
  const uint64_t first_bit = w * 64;
  if (size - first_bit >= 64) return bitmap[w];
  const auto* bytes = reinterpret_cast<const uint8_t*>(bitmap + w);
  const uint64_t n = (size - first_bit + 7) / 8;
  uint64_t v = 0;
  for (uint64_t i = 0; i < n; ++i) v |= uint64_t(bytes[i]) << (8 * i);
  return v;
}

uint64_t next_bit(const uint64_t* bitmap, uint64_t size, uint64_t offset, uint64_t invert) {
  if (offset >= size) return size;
  uint64_t w = offset / 64;
  uint64_t v = (load_word(bitmap, size, w) ^ invert) & (all_ones << (offset % 64));
  while (v == 0) {
    ++w;
    if (w * 64 >= size) return size;
    v = load_word(bitmap, size, w) ^ invert;
  }
  const uint64_t found = w * 64 + uint64_t(std::countr_zero(v));
  return found < size ? found : size;
}

}  // namespace

void bits_set_run(uint64_t* bitmap, uint32_t start, uint32_t count) {
  change_run(bitmap, start, count, true);
}

void bits_clear_run(uint64_t* bitmap, uint32_t start, uint32_t count) {
  change_run(bitmap, start, count, false);
}

uint64_t bits_next_set(const uint64_t* bitmap, uint64_t size, uint64_t offset) {
  return next_bit(bitmap, size, offset, 0);
}

uint64_t bits_next_clear(const uint64_t* bitmap, uint64_t size, uint64_t offset) {
  return next_bit(bitmap, size, offset, all_ones);
}
