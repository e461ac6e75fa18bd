/*
 * Checks a bump allocator through its globals: the bounds, the next free address and the count of
 * live blocks. The fixture clears all four and runs decomp_heap_init before each test, and the
 * tests then compare returned addresses with the start. Nothing is written to the blocks, so sizes
 * far beyond the area can be asked for as well.
 */
#include <gtest/gtest.h>

#include "extract/decomp_heap.h"

namespace {

struct heap : ::testing::Test {
  void SetUp() override {
    decomp_heap_start = decomp_heap_end = decomp_heap_next = 0;
    decomp_heap_live_count = 0;
    decomp_heap_init();
  }
  uint64_t start() const { return decomp_heap_start; }
};

TEST_F(heap, bounds_cover_the_static_area) {
  EXPECT_EQ(decomp_heap_start, reinterpret_cast<uint64_t>(decomp_heap_area));
  EXPECT_EQ(decomp_heap_end - decomp_heap_start, 0x30000u);
  EXPECT_EQ(decomp_heap_start % 8, 0u);
}

TEST_F(heap, blocks_are_eight_byte_aligned_in_order) {
  auto a = reinterpret_cast<uint64_t>(decomp_heap_alloc(3));
  auto b = reinterpret_cast<uint64_t>(decomp_heap_alloc(5));
  auto c = reinterpret_cast<uint64_t>(decomp_heap_alloc(0));
  auto d = reinterpret_cast<uint64_t>(decomp_heap_alloc(1));
  EXPECT_EQ(a, start());
  EXPECT_EQ(b, start() + 8);
  EXPECT_EQ(c, start() + 16);  // a zero-size block is valid and counts
  EXPECT_EQ(d, start() + 16);
  EXPECT_EQ(decomp_heap_live_count, 4);
}

TEST_F(heap, first_block_rounds_an_unaligned_start_up) {
  // The start was a multiple of 8, so start + 3 rounds up by 5; start() already reads the moved
  // value.
  decomp_heap_start += 3;
  EXPECT_EQ(reinterpret_cast<uint64_t>(decomp_heap_alloc(1)), start() + 5);
}

TEST_F(heap, refuses_a_block_that_would_end_at_the_end) {
  EXPECT_EQ(decomp_heap_alloc(0x30000), nullptr);
  EXPECT_EQ(decomp_heap_live_count, 0);
  // One byte less than the area ends at end - 1, the last address a block may end at.
  void* p = decomp_heap_alloc(0x2ffff);
  EXPECT_EQ(reinterpret_cast<uint64_t>(p), start());
  EXPECT_EQ(decomp_heap_alloc(0), nullptr);  // would end exactly at the end
  EXPECT_EQ(decomp_heap_live_count, 1);
}

TEST_F(heap, refuses_negative_sizes) {
  EXPECT_EQ(decomp_heap_alloc(-1), nullptr);
  EXPECT_EQ(decomp_heap_alloc(INT32_MIN), nullptr);
  EXPECT_EQ(decomp_heap_next, 0u);
}

TEST_F(heap, resets_when_the_last_block_is_freed) {
  void* a = decomp_heap_alloc(100);
  decomp_heap_alloc(200);
  decomp_heap_free(a);
  // 100 rounds to 104, and 200 more gives start + 304: a free lowers the count but leaves the next
  // address alone until the count reaches zero.
  EXPECT_NE(reinterpret_cast<uint64_t>(decomp_heap_alloc(8)), start());  // one block still live
  decomp_heap_free(nullptr);  // the pointer is not examined
  decomp_heap_free(reinterpret_cast<void*>(1));
  EXPECT_EQ(decomp_heap_live_count, 0);
  EXPECT_EQ(reinterpret_cast<uint64_t>(decomp_heap_alloc(8)), start());
}

TEST_F(heap, without_an_end_every_request_succeeds) {
  decomp_heap_end = 0;
  EXPECT_NE(decomp_heap_alloc(0x7fffffff), nullptr);
  EXPECT_NE(decomp_heap_alloc(0x7fffffff), nullptr);  // addresses only: nothing is touched
}

}  // namespace
