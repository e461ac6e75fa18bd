// Attribute changes of single 4 KiB pages.
#include <cstring>
#include <vector>

#include "tests/unit/paging/page_walk.h"
#include "tests/unit/paging/paging_fixture.h"

namespace {

// Changes attribute bits of single 4 KiB pages inside an encrypted identity map of 2 MiB leaves,
// then checks the resulting entries with the software walker. Each test starts from the same
// fixture: 4 MiB mapped at 0 and another 4 MiB at 512 GiB, with four or five levels. The first
// change to a page in a large leaf has to split that leaf, which takes one page from the pool;
// later changes reuse the new table. The simulator's records of fences, cache-line flushes and CR3
// writes show the side effects and their absence.
constexpr uint64_t M2 = page_2m, G = page_1g;
constexpr uint64_t enc = 1ull << 47;
constexpr uint64_t split_flags = 0x163;  // the leaf flags without the page-size bit

class page_attr : public paging_test, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    paging_test::SetUp();
    set_levels(GetParam());
    fresh_tables(32, enc);
    // Two 2 MiB leaves per start leave the rest of each directory empty, which the refusal cases
    // rely on.
    for (uint64_t start : {uint64_t{0}, uint64_t{1} << 39})
      ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), start, start + 2 * M2), 0);
    sim.cr3 = boot_top_table;
  }
  walk_result walk(uint64_t va) { return page_walk(boot_top_table, five(), va, enc); }
  size_t cr3_writes() {
    size_t n = 0;
    // The first member of a recorded write is the control register's number.
    for (auto& w : sim.cr_writes) n += w.first == 3;
    return n;
  }
};

TEST_P(page_attr, clearing_the_encryption_bit_splits_the_2m_page) {
  uint64_t used = table_page_pool.pool_used;
  ASSERT_EQ(page_clear_enc_bit(M2 + 0x1234), 0);
  EXPECT_EQ(table_page_pool.pool_used, used + page_4k);
  // The pool's next free page before the call, hence the address the split must use for its table.
  uint64_t pt = table_page_pool.pool_base + used;

  walk_result w = walk(M2 + 0x1234);
  ASSERT_EQ(w.kind, walk_result::mapped) << w.describe();
  EXPECT_EQ(w.level, 1);
  EXPECT_EQ(w.phys, M2 + 0x1234);
  EXPECT_EQ(w.entries[2], pt | enc | ident_table_flags);
  EXPECT_EQ(w.entries[1], (M2 + 0x1000) | split_flags);  // the one changed entry
  for (uint64_t i = 0; i < 512; i++) {
    if (i == 1) continue;
    walk_result o = walk(M2 + i * page_4k);
    ASSERT_EQ(o.level, 1);
    ASSERT_EQ(o.entries[1], (M2 + i * page_4k) | enc | split_flags) << i;
  }
  // The neighbouring 2 MiB page is untouched.
  EXPECT_EQ(walk(0).entries[2], enc | ident_leaf_flags);

  // Fence first, then every line of the page, then the tables reloaded.
  EXPECT_EQ(sim.mfence_marks, std::vector<size_t>{0});
  ASSERT_EQ(sim.clflushed.size(), 64u);
  // A 4 KiB page is 64 lines of 64 bytes. The flush starts at the page's base, although the call
  // was given an address 0x234 bytes into it.
  for (uint64_t i = 0; i < 64; i++) EXPECT_EQ(sim.clflushed[i], M2 + 0x1000 + i * 64);
  EXPECT_EQ(cr3_writes(), 2u);  // after the split and after the change

  ASSERT_EQ(page_set_enc_bit(M2 + 0x1000), 0);
  EXPECT_EQ(walk(M2 + 0x1000).entries[1], (M2 + 0x1000) | enc | split_flags);
  EXPECT_EQ(table_page_pool.pool_used, used + page_4k);  // no second split
  EXPECT_EQ(sim.clflushed.size(), 128u);
}

TEST_P(page_attr, clearing_the_present_bit_flushes_nothing) {
  ASSERT_EQ(page_clear_present_bit(M2 + 0x3000), 0);
  EXPECT_EQ(walk(M2 + 0x3000).kind, walk_result::not_present);
  EXPECT_EQ(walk(M2 + 0x4000).kind, walk_result::mapped);
  // The last byte of the page before, so both neighbours are shown to be still mapped.
  EXPECT_EQ(walk(M2 + 0x2fff).kind, walk_result::mapped);
  EXPECT_TRUE(sim.clflushed.empty());
  EXPECT_TRUE(sim.mfence_marks.empty());
}

TEST_P(page_attr, a_split_gives_every_entry_the_encryption_bit) {
  // The large entry lost its encryption bit earlier; the split restores the
  // mask in all 512 entries before the requested change.
  auto* pd = reinterpret_cast<uint64_t*>(walk(M2).entries[3] & phys_addr_mask & ~0xfffull);
  // Edited directly in the directory, since going through the attribute functions would already
  // split the leaf.
  pd[1] &= ~enc;
  ASSERT_EQ(page_clear_present_bit(M2), 0);
  EXPECT_EQ(walk(M2).entries[1], M2 | enc | (split_flags & ~pte_present));
  EXPECT_EQ(walk(M2 + 0x1000).entries[1], (M2 + 0x1000) | enc | split_flags);
}

TEST_P(page_attr, finds_the_entry_above_512g) {
  // Differs from M2 + 0x5000 only in the level 4 index, 1 instead of 0, so a lookup that ignored
  // that index would edit the low mapping.
  uint64_t va = (1ull << 39) + M2 + 0x5000;
  ASSERT_EQ(page_clear_present_bit(va), 0);
  EXPECT_EQ(walk(va).kind, walk_result::not_present);
  EXPECT_EQ(walk(va + 0x1000).kind, walk_result::mapped);
  // The same offsets under the first top entry stay 2 MiB leaves.
  EXPECT_EQ(walk(M2 + 0x5000).level, 2);
}

TEST_P(page_attr, refuses_to_edit_through_a_missing_table_or_a_1g_leaf) {
  // A 1 GiB leaf at 3 GiB, placed by hand.
  auto* pdpt = reinterpret_cast<uint64_t*>(walk(0).entries[4] & phys_addr_mask & ~0xfffull);
  // Slot 3 covers 3 to 4 GiB.
  pdpt[3] = 3 * G | enc | ident_leaf_flags;
  struct {
    const char* what;
    uint64_t address;
    bool exhaust_pool;
  } cases[] = {
      {"2 MiB entry not present", 4 * M2, false},
      {"1 GiB-level entry not present", G + M2, false},
      {"top-level entry not present", 2ull << 39, false},
      {"1 GiB leaf", 3 * G + 0x1000, false},
      {"no page left for the split", 0x1000, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved_pool = table_page_pool;
    // Address 0x1000 lies in an intact 2 MiB leaf, so the empty pool is the sole reason for this
    // refusal.
    if (c.exhaust_pool) table_page_pool.pool_used = table_page_pool.pool_size;
    std::vector<uint8_t> before(page_table_area, page_table_area + sizeof page_table_area);
    size_t writes = sim.cr_writes.size();
    // The same error code stands for a missing table, a 1 GiB leaf and an empty pool. Both calls
    // must fail before they touch a table, flush a line or reload CR3.
    EXPECT_EQ(set_page_attr_bits(c.address, 0, pte_present), ident_map_no_memory);
    EXPECT_EQ(page_clear_enc_bit(c.address), ident_map_no_memory);
    EXPECT_EQ(0, std::memcmp(before.data(), page_table_area, before.size()));
    EXPECT_EQ(sim.cr_writes.size(), writes);
    EXPECT_TRUE(sim.clflushed.empty());
    table_page_pool = saved_pool;
  }
}

INSTANTIATE_TEST_SUITE_P(, page_attr, testing::Values(4, 5),
                         [](const auto& info) { return std::to_string(info.param) + "_levels"; });

}  // namespace
