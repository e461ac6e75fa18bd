// Bit runs against a plain vector<bool> model, on bitmaps allocated to their
// exact byte length so that ASan reports any byte touched past the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/bitrun.h"

namespace {

// A bitmap of exactly `bytes` bytes on the heap (malloc aligns it for words).
struct exact_bitmap {
  explicit exact_bitmap(size_t n) : bytes(n), mem(static_cast<uint8_t*>(std::malloc(n ? n : 1))) {
    std::memset(mem, 0, n);
  }
  ~exact_bitmap() { std::free(mem); }
  exact_bitmap(const exact_bitmap&) = delete;
  exact_bitmap& operator=(const exact_bitmap&) = delete;
  uint64_t* words() { return reinterpret_cast<uint64_t*>(mem); }
  bool bit(uint64_t i) const { return (mem[i / 8] >> (i % 8)) & 1; }
  size_t bytes;
  uint8_t* mem;
};

uint64_t model_next(const std::vector<bool>& m, uint64_t size, uint64_t offset, bool value) {
  for (uint64_t i = offset; i < size; ++i)
    if (m[i] == value) return i;
  return size;
}

TEST(bitrun, runs_across_a_word_boundary_and_a_whole_word) {
  uint64_t bm[3] = {};
  bits_set_run(bm, 60, 8);
  EXPECT_EQ(bm[0], 0xf000000000000000ull);
  EXPECT_EQ(bm[1], 0xfull);
  EXPECT_EQ(bm[2], 0u);

  uint64_t whole[2] = {};
  bits_set_run(whole, 0, 64);
  EXPECT_EQ(whole[0], ~0ull);
  EXPECT_EQ(whole[1], 0u);

  uint64_t span[4] = {~0ull, ~0ull, ~0ull, ~0ull};
  bits_clear_run(span, 3, 190);  // bits 3 .. 192
  EXPECT_EQ(span[0], 0x7ull);
  EXPECT_EQ(span[1], 0u);
  EXPECT_EQ(span[2], 0u);
  EXPECT_EQ(span[3], ~0ull << 1);

  uint64_t none[1] = {0x55};
  bits_set_run(none, 5, 0);
  bits_clear_run(none, 0, 0);
  EXPECT_EQ(none[0], 0x55u);
}

TEST(bitrun, searches_stop_at_size) {
  uint64_t clear[2] = {};
  EXPECT_EQ(bits_next_set(clear, 100, 0), 100u);
  uint64_t full[2] = {~0ull, ~0ull};
  EXPECT_EQ(bits_next_clear(full, 100, 7), 100u);
  // A set bit past size is not an answer.
  uint64_t late[2] = {0, 1ull << 40};
  EXPECT_EQ(bits_next_set(late, 70, 0), 70u);
  EXPECT_EQ(bits_next_set(late, 105, 0), 104u);
  // Offset at or past size: size, and the bitmap is never read.
  EXPECT_EQ(bits_next_set(nullptr, 64, 64), 64u);
  EXPECT_EQ(bits_next_clear(nullptr, 64, 65), 64u);
  EXPECT_EQ(bits_next_set(nullptr, 0, 0), 0u);
}

// A 4-byte bitmap, as an unaccepted-memory table of 32 units has: every
// operation over it stays inside the 4 bytes.
TEST(bitrun, four_byte_bitmap_is_never_overrun) {
  exact_bitmap bm(4);
  bits_set_run(bm.words(), 1, 2);
  EXPECT_EQ(bm.mem[0], 0x06);
  EXPECT_EQ(bits_next_set(bm.words(), 32, 0), 1u);
  EXPECT_EQ(bits_next_clear(bm.words(), 32, 2), 3u);
  bits_set_run(bm.words(), 0, 32);
  EXPECT_EQ(bits_next_clear(bm.words(), 32, 0), 32u);
  bits_clear_run(bm.words(), 31, 1);
  EXPECT_EQ(bits_next_clear(bm.words(), 32, 0), 31u);
  bits_clear_run(bm.words(), 0, 32);
  EXPECT_EQ(bits_next_set(bm.words(), 32, 0), 32u);
  const uint8_t zero[4] = {};
  EXPECT_EQ(std::memcmp(bm.mem, zero, 4), 0);
}

// Seeded sequences of operations over bitmaps of every length from 1 to 40
// bytes, each bitmap exactly its length: the bytes and every answer match the
// model.
TEST(bitrun, random_operations_agree_with_a_model) {
  std::mt19937_64 rng(0x5eed);
  for (size_t bytes = 1; bytes <= 40; ++bytes) {
    const uint32_t bits = uint32_t(bytes * 8);
    exact_bitmap bm(bytes);
    std::vector<bool> model(bits, false);
    for (int op = 0; op < 400; ++op) {
      const uint32_t start = uint32_t(rng() % (bits + 1));
      const uint32_t count = uint32_t(rng() % (bits - start + 1));
      switch (rng() % 4) {
        case 0:
          bits_set_run(bm.words(), start, count);
          for (uint32_t i = start; i < start + count; ++i) model[i] = true;
          break;
        case 1:
          bits_clear_run(bm.words(), start, count);
          for (uint32_t i = start; i < start + count; ++i) model[i] = false;
          break;
        case 2: {
          const uint64_t size = rng() % (bits + 1);
          const uint64_t offset = rng() % (size + 2);
          ASSERT_EQ(bits_next_set(bm.words(), size, offset), model_next(model, size, offset, true))
              << bytes << " bytes, size " << size << ", offset " << offset;
          break;
        }
        default: {
          const uint64_t size = rng() % (bits + 1);
          const uint64_t offset = rng() % (size + 2);
          ASSERT_EQ(bits_next_clear(bm.words(), size, offset), model_next(model, size, offset, false))
              << bytes << " bytes, size " << size << ", offset " << offset;
          break;
        }
      }
      for (uint32_t i = 0; i < bits; ++i)
        ASSERT_EQ(bm.bit(i), model[i]) << bytes << " bytes, bit " << i << ", op " << op;
    }
  }
}

}  // namespace
