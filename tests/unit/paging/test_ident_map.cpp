// The range mapper and its walkers, checked by the independent page walker.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/paging/page_walk.h"
#include "tests/unit/paging/paging_fixture.h"

namespace {

// Maps address ranges into tables taken from a small page pool, then reads those tables back with
// a separate software walker, so that a mistake in the mapper cannot hide in the check. The tests
// share the globals page_table_area, table_page_pool, ident_map_info and boot_top_table, and state
// carries over between mapping calls. A test that covers both paging depths in one body therefore
// sets the level count, wipes the area and rebuilds the tables before it maps. Besides the
// translations, the tests watch pool_used and raw table bytes to show when nothing was allocated
// or rewritten.
constexpr uint64_t G = page_1g, M2 = page_2m;
constexpr uint64_t enc_bit47 = 1ull << 47;

uint64_t round_down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
// Wraps to 0 when v lies above the last 2 MiB boundary, because the sum overflows 64 bits; callers
// must treat 0 as the top of the address space.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Every 2 MiB of [lo, hi) (virtual) is a 2 MiB leaf to va - offset with the
// leaf flags; the pointer entries above carry the table flags, and bit 58
// exactly on the two upper pointer levels.
void expect_2m_leaves(uint64_t lo, uint64_t hi, uint64_t offset, uint64_t enc, bool five) {
  // The loop ends on equality, so both bounds must be multiples of 2 MiB. Equal bounds check
  // nothing.
  for (uint64_t va = lo; va != hi; va += M2) {
    SCOPED_TRACE(testing::Message() << "va 0x" << std::hex << va);
    // Probing off the page start also shows that the low 21 bits pass through the leaf unchanged.
    walk_result w = page_walk(boot_top_table, five, va + 0x1234, enc);
    // A failed ASSERT leaves this helper but not the calling test, and it keeps the checks below
    // from reading entries of an incomplete walk.
    ASSERT_EQ(w.kind, walk_result::mapped) << w.describe();
    EXPECT_EQ(w.level, 2);
    // Only the address bits that the processor takes from the entry.
    EXPECT_EQ(w.phys, ((va - offset) & 0x000fffffffe00000ull & ~enc) + 0x1234);
    // Compared whole, unlike the physical address above: for ranges near 2^64 the entry keeps the
    // high address bits that the translation drops.
    EXPECT_EQ(w.entries[2], (va - offset) | enc | ident_leaf_flags);
    EXPECT_EQ(w.entries[3] & 0xfff, ident_table_flags);
    EXPECT_EQ(w.entries[3] & (pte_upper_mark | enc), enc);
    EXPECT_EQ(w.entries[4] & 0xfff, ident_table_flags);
    EXPECT_EQ(w.entries[4] & (pte_upper_mark | enc), pte_upper_mark | enc);
    if (five) {
      EXPECT_EQ(w.entries[5] & 0xfff, ident_table_flags);
      EXPECT_EQ(w.entries[5] & (pte_upper_mark | enc), pte_upper_mark | enc);
    }
  }
}

// Accepts any outcome except a translation, so it does not tell at which level the walk stopped.
void expect_unmapped(uint64_t va, bool five, uint64_t enc = 0) {
  walk_result w = page_walk(boot_top_table, five, va, enc);
  EXPECT_NE(w.kind, walk_result::mapped) << "0x" << std::hex << va << ": " << w.describe();
}

struct range_case {
  const char* name;
  uint64_t start, end, offset;
  bool five_only;  // not canonical with four levels
};

// Bounds are given unrounded and before the offset is added. For example, 0x5123ab to 0x1100001
// must become 0x400000 to 0x1200000, which is seven 2 MiB leaves. The range near the top lies in
// the last 512 GiB, whose upper boundary is 2^64 and so reads as 0 in 64 bits.
const range_case range_cases[] = {
    {"one_byte", 0x1000, 0x1001, 0, false},
    {"odd_bounds_over_2m_steps", 0x5123ab, 0x1100001, 0, false},
    {"across_1g", G - 2 * M2 + 5, G + M2 + 1, 0, false},
    {"across_512g", (1ull << 39) - M2, (1ull << 39) + 2 * M2, 0, false},
    {"across_many_1g_in_one_step", 3 * G - M2, 6 * G + M2, 0, false},
    {"across_256t", (1ull << 48) - M2, (1ull << 48) + M2, 0, true},
    {"last_slot_boundary_wraps", ~0ull - 3 * M2 + 1, ~0ull - M2 + 1, 0, false},
    {"with_address_offset", 16 << 20, 20 << 20, G, false},
};

class ident_map_ranges : public paging_test, public testing::WithParamInterface<std::tuple<range_case, int>> {};

TEST_P(ident_map_ranges, maps_exactly_the_rounded_range) {
  auto [c, levels] = GetParam();
  set_levels(levels);
  for (uint64_t enc : {uint64_t{0}, enc_bit47}) {
    SCOPED_TRACE(enc ? "encrypted" : "plain");
    // The area still holds the entries of the previous pass, which could satisfy the checks in
    // place of new ones.
    std::memset(page_table_area, 0, sizeof page_table_area);
    fresh_tables(32, enc);
    ident_map_info.address_offset = c.offset;
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), c.start, c.end), 0);
    // The mapper is given addresses without the offset, while the walker looks up virtual ones.
    // With an offset of 1 GiB, 16 to 20 MiB is looked up at 1 GiB + 16 MiB onwards, and the two
    // leaves hold 16 and 18 MiB.
    uint64_t lo = round_down(c.start + c.offset, M2), hi = round_up(c.end + c.offset, M2);
    expect_2m_leaves(lo, hi, c.offset, enc, five());
    // For one_byte lo is 0, so this wraps to the last 2 MiB of the address space, which must be
    // unmapped too.
    expect_unmapped(lo - M2, five(), enc);
    // A hi of 0 would mean that the range reaches the very top, with no address behind it to
    // probe.
    if (hi != 0) expect_unmapped(hi, five(), enc);
  }
}

// Pairs the ranges with both depths but drops five_only ranges at four levels: eight ranges give
// 15 instances.
std::vector<std::tuple<range_case, int>> range_params() {
  std::vector<std::tuple<range_case, int>> v;
  for (auto& c : range_cases)
    for (int levels : {4, 5})
      if (levels == 5 || !c.five_only) v.push_back({c, levels});
  return v;
}

INSTANTIATE_TEST_SUITE_P(, ident_map_ranges, testing::ValuesIn(range_params()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores; this gives
                           // names such as one_byte_4_levels.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "_levels";
                         });

class ident_map : public paging_test {};

TEST_F(ident_map, empty_ranges_map_nothing) {
  for (int levels : {4, 5}) {
    set_levels(levels);
    std::memset(page_table_area, 0, sizeof page_table_area);
    fresh_tables();
    EXPECT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), 4 * M2, 4 * M2), 0);
    EXPECT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), 5 * M2, 4 * M2), 0);
    // The end rounds up to 0: nothing to map at the top of the address space.
    ident_map_add(~0ull - M2 + 2, ~0ull);
    // The one page in use is the top table itself, so no lower table was allocated for an empty
    // range.
    EXPECT_EQ(table_page_pool.pool_used, page_4k);
    for (int i = 0; i < 512; i++) EXPECT_EQ(top()[i], 0u);
  }
}

TEST_F(ident_map, mapping_again_changes_no_byte) {
  for (int levels : {4, 5}) {
    set_levels(levels);
    std::memset(page_table_area, 0, sizeof page_table_area);
    fresh_tables(32, enc_bit47);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), G - M2, G + M2), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), (1ull << 39) - M2, (1ull << 39) + M2), 0);
    // Copies the whole area and not just the used pages, so a stray write into a free pool page
    // shows as well.
    std::vector<uint8_t> before(page_table_area, page_table_area + sizeof page_table_area);
    uint64_t used = table_page_pool.pool_used;
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), G - M2, G + M2), 0);
    // Single bytes inside mapped leaves round out to those leaves, here and on both sides of 512
    // GiB below, so no new table is needed.
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), G, G + 1), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), (1ull << 39) - 1, (1ull << 39) + 1), 0);
    EXPECT_EQ(table_page_pool.pool_used, used);
    EXPECT_EQ(0, std::memcmp(before.data(), page_table_area, before.size()));
  }
}

TEST_F(ident_map, extends_the_32bit_entry_tables_without_changing_them) {
  for (int levels : {4, 5}) {
    set_levels(levels);
    SCOPED_TRACE(levels);
    std::memset(page_table_area, 0, sizeof page_table_area);
    build_entry32_tables(enc_bit47, five());
    set_info(enc_bit47);
    // The pool starts right behind the existing tables; starting it at the area's base would hand
    // those tables out as new pages.
    table_page_pool = {reinterpret_cast<uint64_t>(page_table_area) + entry32_table_bytes,
                       page_table_area_bytes - entry32_table_bytes, 0};
    // With five levels the top table is a separate page; with four it is the first page of the
    // area. Either way the PDPT is the area's second page.
    boot_top_table = five() ? reinterpret_cast<uint64_t>(top_level_page) : reinterpret_cast<uint64_t>(page_table_area);
    std::vector<uint8_t> before(page_table_area, page_table_area + entry32_table_bytes);

    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), 3 * G + 0x100000, 4 * G + M2 + 1), 0);
    EXPECT_EQ(table_page_pool.pool_used, page_4k);  // one directory for the fifth GiB
    // Only the new pointer in the PDPT changed among the old tables.
    auto* pdpt = reinterpret_cast<uint64_t*>(page_table_area + page_4k);
    EXPECT_EQ(pdpt[4], table_page_pool.pool_base | enc_bit47 | ident_table_flags);
    // Taken out for the byte comparison and put back afterwards, since the walks below need it.
    pdpt[4] = 0;
    EXPECT_EQ(0, std::memcmp(before.data(), page_table_area, before.size()));
    pdpt[4] = table_page_pool.pool_base | enc_bit47 | ident_table_flags;

    walk_result old = page_walk(boot_top_table, five(), 3 * G + M2, enc_bit47);
    ASSERT_EQ(old.kind, walk_result::mapped);
    // The old leaves carry 0x183, without the accessed and dirty bits that the mapper's own leaves
    // have, so a rewritten leaf would be noticed.
    EXPECT_EQ(old.entries[2], (3 * G + M2) | 0x183 | enc_bit47);
    for (uint64_t va : {4 * G, 4 * G + M2}) {
      walk_result w = page_walk(boot_top_table, five(), va, enc_bit47);
      ASSERT_EQ(w.kind, walk_result::mapped) << w.describe();
      EXPECT_EQ(w.level, 2);
      EXPECT_EQ(w.entries[2], va | enc_bit47 | ident_leaf_flags);
    }
    expect_unmapped(4 * G + 2 * M2, five(), enc_bit47);
  }
}

TEST_F(ident_map, one_gib_leaves_only_when_allowed_and_aligned) {
  fresh_tables();
  ident_map_info.allow_1g_pages = 1;
  // Two whole GiB fit 1 GiB leaves; the last 2 MiB, at 3 GiB, cannot and must fall back to a
  // directory.
  ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), G, 3 * G + M2), 0);
  for (uint64_t va : {G, 2 * G + 0x12345}) {
    walk_result w = page_walk(boot_top_table, false, va);
    ASSERT_EQ(w.kind, walk_result::mapped);
    EXPECT_EQ(w.level, 3);
    EXPECT_EQ(w.phys, va);
    EXPECT_EQ(w.entries[3], (va & ~(G - 1)) | ident_leaf_flags);
  }
  expect_2m_leaves(3 * G, 3 * G + M2, 0, 0, false);
  expect_unmapped(3 * G + M2, false);
  // An existing 1 GiB leaf stays, also when 1 GiB leaves are not allowed.
  ident_map_info.allow_1g_pages = 0;
  uint64_t used = table_page_pool.pool_used;
  // Lies inside the leaf for 2 to 3 GiB. Replacing that leaf with a directory would take a page
  // from the pool.
  ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), 2 * G + M2, 2 * G + 2 * M2), 0);
  EXPECT_EQ(table_page_pool.pool_used, used);
  EXPECT_EQ(page_walk(boot_top_table, false, 2 * G + M2).level, 3);
}

TEST_F(ident_map, table_flags_default_to_the_encryption_mask) {
  fresh_tables(32, enc_bit47);
  // Zero asks the mapper for its default, which it also writes back into the structure.
  ident_map_info.table_entry_flags = 0;
  ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), 0, M2), 0);
  EXPECT_EQ(ident_map_info.table_entry_flags, enc_bit47 | ident_table_flags);
  expect_2m_leaves(0, M2, 0, enc_bit47, false);
}

TEST_F(ident_map, pool_exhaustion_fails_and_keeps_what_was_mapped) {
  // Four pages: the top table, one PDPT and two directories (four levels),
  // or the top table, one table per lower level (five levels).
  for (int levels : {4, 5}) {
    set_levels(levels);
    SCOPED_TRACE(levels);
    std::memset(page_table_area, 0, sizeof page_table_area);
    fresh_tables(4);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), 0, M2), 0);
    int32_t second = kernel_ident_mapping_init(&ident_map_info, top(), G, G + M2);
    if (levels == 4) {
      ASSERT_EQ(second, 0);
      EXPECT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), 2 * G, 2 * G + M2), ident_map_no_memory);
    } else {
      EXPECT_EQ(second, ident_map_no_memory);
    }
    EXPECT_EQ(table_page_pool.pool_used, table_page_pool.pool_size);
    // The failed call must leave the earlier mapping usable, not undo it.
    expect_2m_leaves(0, M2, 0, 0, five());
    expect_unmapped(2 * G, five());
    EXPECT_EQ(page_table_pool_alloc(&table_page_pool), nullptr);
    // Through ident_map_add the failure ends the boot with its message.
    sim_uart_at(0x3f8)->transmitted.clear();
    EXPECT_THROW(ident_map_add(2 * G, 2 * G + 1), sim_halted);
    EXPECT_EQ(serial(), "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
  }
}

TEST_F(ident_map, free_tables_hands_back_every_table_page_once) {
  for (int levels : {4, 5}) {
    set_levels(levels);
    SCOPED_TRACE(levels);
    std::memset(page_table_area, 0, sizeof page_table_area);
    fresh_tables();
    sim.cr3 = boot_top_table;
    // The first three starts share a PDPT but need a directory each; the last lies beyond 512 GiB
    // and needs its own PDPT. With the split below that makes eight pages at four levels and nine
    // at five.
    for (uint64_t start : {uint64_t{0}, G, 5 * G, (uint64_t{1} << 39) + 3 * G}) ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), start, start + 2 * M2), 0);
    ASSERT_EQ(set_page_attr_bits(G + 0x5000, 0, pte_writable), 0);  // a split adds a 4 KiB table
    // Static because the callback is a lambda without captures, and a multiset so that a page
    // freed twice is not hidden.
    static std::multiset<uint64_t> freed;
    freed.clear();
    ident_map_info.free_table_page = [](void* page, void*) { freed.insert(reinterpret_cast<uint64_t>(page)); };
    ident_map_free_tables(&ident_map_info, top());
    std::multiset<uint64_t> handed_out;
    // The pool hands out consecutive pages from its base, so pool_used alone gives the full list,
    // top table included.
    for (uint64_t off = 0; off < table_page_pool.pool_used; off += page_4k) handed_out.insert(table_page_pool.pool_base + off);
    EXPECT_EQ(freed, handed_out);
  }
}

}  // namespace
