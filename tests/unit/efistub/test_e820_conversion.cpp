// The final EFI memory map turned into the page's E820 table: type mapping,
// merging, the 128-entry page table with its overflow node, and the
// acceptance of unaccepted memory. No firmware is involved.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "efistub/efi_exit_boot.h"
#include "efistub/efi_options.h"
#include "ccguest/unaccepted_table.h"
#include "image/efi_records.h"
#include "image/boot_param_page.h"

namespace {

struct accepted_range {
  uint64_t start, end;
  bool operator==(const accepted_range&) const = default;
};
void PrintTo(const accepted_range& r, std::ostream* os) {
  *os << "[0x" << std::hex << r.start << ", 0x" << r.end << ")";
}
// Global because platform_accept_memory is a free function with no way to reach the fixture. SetUp
// empties it, and a test that converts several times and looks at it must empty it in between.
std::vector<accepted_range> accepted;

}  // namespace

// The platform's acceptance, as the conversion reaches it with no
// unaccepted-memory table in use.
void platform_accept_memory(uint64_t start, uint64_t end) { accepted.push_back({start, end}); }

namespace {

constexpr uint64_t mib = 1 << 20;

// The part of an EFI descriptor that the tests vary. Sizes are in pages of 4 KiB, so 3 pages
// become an E820 length of 0x3000.
struct desc {
  uint32_t type;
  uint64_t start, pages;
  uint64_t attribute = 0;
};

// An aligned copy of a table entry that can be compared and printed whole.
struct e820 {
  uint64_t base, length;
  uint32_t type;
  bool operator==(const e820&) const = default;
};
void PrintTo(const e820& e, std::ostream* os) {
  *os << "{0x" << std::hex << e.base << ", 0x" << e.length << ", 0x" << e.type << "}";
}

// A page and a final map as efi_fill_handoff_info describes it, with the
// firmware's descriptor stride (48 bytes unless a test says otherwise).
struct conversion : ::testing::Test {
  // set_map uses it for the layout and writes it to the page, so change it before calling set_map,
  // not after.
  uint32_t stride = 48;
  boot_param_page page{};
  // The page holds only the address of these bytes; they have to stay in place until the
  // conversion is over.
  std::vector<uint8_t> map;
  std::vector<uint8_t> node_area;
  // All zero means that no node was prepared.
  efi_e820_overflow overflow{};

  void SetUp() override {
    accepted.clear();
    efi_opt_nosoftreserve = 0;
  }
  // The option is a global, so it is put back for tests that do not use this fixture.
  void TearDown() override { efi_opt_nosoftreserve = 0; }

  void set_map(const std::vector<desc>& ds) {
    // The filler makes the bytes between one descriptor's 40 and the next stride non-zero, so a
    // conversion that read them as data would give wrong entries.
    map.assign(ds.size() * stride, 0xa5);
    for (size_t i = 0; i < ds.size(); ++i) {
      efi_memory_descriptor d{ds[i].type, 0, ds[i].start, 0, ds[i].pages, ds[i].attribute};
      // Copied bytewise because an odd stride leaves descriptors unaligned.
      std::memcpy(&map[i * stride], &d, sizeof d);
    }
    efi_handoff_info& info = page.efi_handoff_info;
    auto address = uint64_t(uintptr_t(map.data()));
    // The page stores the 64-bit address as two 32-bit halves.
    info.map_low = uint32_t(address);
    info.map_high = uint32_t(address >> 32);
    info.map_desc_bytes = stride;
    info.map_bytes = uint32_t(map.size());
  }
  // An overflow node as efi_prepare_exit sizes it for a pre-exit map of
  // `descriptors` entries.
  void give_node_for(uint32_t descriptors) {
    // 16 bytes of node header and 20 for each descriptor above 96: 130 descriptors give 16 + 20 *
    // 34 = 696. The page holds 128 entries, so counting from 96 leaves room for 32 more than the
    // map needs. The subtraction is unsigned, so the argument must not be below 96.
    uint32_t bytes = 16 + 20 * (descriptors - 96);
    node_area.assign(bytes, 0xcc);
    overflow = {uint64_t(uintptr_t(node_area.data())), bytes};
  }
  // Reads only as many entries as the count says, so stale ones behind it do not show.
  std::vector<e820> page_entries() const {
    std::vector<e820> out;
    for (unsigned i = 0; i < page.e820_count; ++i) {
      const e820_range& r = page.e820_ranges[i];
      out.push_back({r.range_base, r.range_length, r.range_type});
    }
    return out;
  }
  // Valid only after a conversion that wrote the node, because before that its length field is the
  // 0xcc filler.
  std::vector<e820> node_entries() const {
    std::vector<e820> out;
    const auto* node = reinterpret_cast<const boot_data_node*>(node_area.data());
    for (uint32_t off = 0; off < node->node_data_bytes; off += 20) {
      e820_range r;
      // Entries follow each other every 20 bytes, which leaves every other 64-bit base off an
      // 8-byte boundary, hence the copy.
      std::memcpy(&r, boot_data_payload(node) + off, sizeof r);
      out.push_back({r.range_base, r.range_length, r.range_type});
    }
    return out;
  }
};

// Descriptors that never merge: each one a page apart from the last.
std::vector<desc> separate_ranges(unsigned n, uint32_t type = efi_conventional_memory) {
  std::vector<desc> ds;
  // Each range is 0x1000 long and starts 0x2000 after the last: the first ends at 0x101000 and the
  // second starts at 0x102000.
  for (unsigned i = 0; i < n; ++i) ds.push_back({type, 0x100000 + uint64_t(i) * 0x2000, 1});
  return ds;
}

TEST_F(conversion, every_efi_type_gets_its_e820_type) {
  struct row {
    uint32_t efi_type;
    uint32_t e820_type;
  };
  const row rows[] = {
      {efi_reserved_memory_type, 2}, {efi_loader_code, 1},          {efi_loader_data, 1},
      {efi_boot_services_code, 1},   {efi_boot_services_data, 1},   {efi_runtime_services_code, 2},
      {efi_runtime_services_data, 2}, {efi_conventional_memory, 1}, {efi_unusable_memory, 5},
      {efi_acpi_reclaim_memory, 3},  {efi_acpi_memory_nvs, 4},      {efi_memory_mapped_io, 2},
      {efi_memory_mapped_io_port_space, 2}, {efi_pal_code, 2},      {efi_persistent_memory, 7},
      {efi_unaccepted_memory, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.efi_type);
    // One descriptor for each map, so the type cannot be hidden by merging with a neighbour.
    set_map({{r.efi_type, 0x200000, 3}});
    ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
    EXPECT_EQ(page_entries(), (std::vector<e820>{{0x200000, 0x3000, r.e820_type}}));
  }
}

// The first two ranges are 0xa0 and 0x10 pages and both usable, which gives one entry of 0xb0000
// bytes. The range at 0xc0000 ends at 0x100000, short of 0x200000, so the last two form an entry
// of their own.
TEST_F(conversion, adjacent_ranges_of_one_type_merge_and_other_types_split_them) {
  set_map({{efi_conventional_memory, 0, 0xa0},
           {efi_boot_services_data, 0xa0000, 0x10},  // usable too: merges
           {efi_runtime_services_code, 0xb0000, 0x10},
           {efi_conventional_memory, 0xc0000, 0x40},
           {efi_loader_code, 0x200000, 0x10},  // a gap before it: no merge
           {efi_loader_data, 0x210000, 0x10}});
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  EXPECT_EQ(page_entries(), (std::vector<e820>{{0, 0xb0000, 1},
                                               {0xb0000, 0x10000, 2},
                                               {0xc0000, 0x40000, 1},
                                               {0x200000, 0x20000, 1}}));
}

// The two unknown types lie between the conventional ranges in the map but not in address. The
// first range ends at 0x110000, where the last one starts, so they must merge as if nothing stood
// between them.
TEST_F(conversion, types_above_15_leave_no_entry_and_do_not_break_a_merge) {
  set_map({{efi_conventional_memory, 0x100000, 0x10},
           {16, 0x900000, 0x10},
           {0x80000000, 0xa00000, 0x10},
           {efi_conventional_memory, 0x110000, 0x10}});
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  EXPECT_EQ(page_entries(), (std::vector<e820>{{0x100000, 0x20000, 1}}));
}

// The attribute matters only for types that would be usable RAM: the two such ranges get type
// 0xefffffff and merge with each other, but not with the plain range before them. ACPI reclaim
// memory keeps type 3 in spite of it.
TEST_F(conversion, specific_purpose_memory_stays_apart_unless_nosoftreserve) {
  std::vector<desc> ds = {{efi_conventional_memory, 0x100000, 0x100},
                          {efi_conventional_memory, 0x200000, 0x100, efi_memory_sp},
                          {efi_boot_services_code, 0x300000, 0x100, efi_memory_sp},
                          {efi_acpi_reclaim_memory, 0x400000, 0x1, efi_memory_sp}};  // not a usable type
  set_map(ds);
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  EXPECT_EQ(page_entries(), (std::vector<e820>{{0x100000, 0x100000, 1},
                                               {0x200000, 0x200000, 0xefffffff},
                                               {0x400000, 0x1000, 3}}));

  // The same map converted again; with the option set, the attribute is ignored and all three
  // usable ranges join into 0x300000 bytes.
  efi_opt_nosoftreserve = 1;
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  EXPECT_EQ(page_entries(), (std::vector<e820>{{0x100000, 0x300000, 1}, {0x400000, 0x1000, 3}}));
}

// The count must be written anew as well: it goes from 128 to 1, so no stale entry stays visible.
TEST_F(conversion, a_loaders_stale_table_is_replaced_from_entry_0) {
  for (auto& r : page.e820_ranges) r = {0xdead0000, 0x1000, 4};
  page.e820_count = 128;
  set_map({{efi_acpi_memory_nvs, 0x5000, 1}});
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  EXPECT_EQ(page_entries(), (std::vector<e820>{{0x5000, 0x1000, 4}}));
}

// The boundary case: the last entry, index 127, starts at 0x100000 + 127 * 0x2000 = 0x1fe000. A
// node is at hand but must stay out of the list, as it would hold nothing.
TEST_F(conversion, exactly_128_entries_fill_the_page_and_link_no_node) {
  set_map(separate_ranges(128));
  give_node_for(128);
  page.boot_protocol_header.boot_data_list = 0;
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  EXPECT_EQ(page.e820_count, 128);
  EXPECT_EQ(page.boot_protocol_header.boot_data_list, 0u);
  EXPECT_EQ(page.e820_ranges[127].range_base, 0x100000 + 127 * 0x2000u);
}

TEST_F(conversion, the_129th_entry_goes_to_the_node_appended_behind_the_loaders_nodes) {
  // Two nodes a loader left in the list.
  boot_data_node loader_nodes[2] = {};
  loader_nodes[0].next_node = uint64_t(uintptr_t(&loader_nodes[1]));
  page.boot_protocol_header.boot_data_list = uint64_t(uintptr_t(&loader_nodes[0]));

  // 130 descriptors make 129 entries, because the last one continues the one before it. Merging
  // therefore has to work inside the node as well: one entry of 0x2000 bytes and a data length of
  // 20, not 40.
  auto ds = separate_ranges(130);
  ds[129].start = ds[128].start + 0x1000;  // continues entry 128: merges there
  set_map(ds);
  give_node_for(130);
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  EXPECT_EQ(page.e820_count, 128);
  const auto* node = reinterpret_cast<const boot_data_node*>(node_area.data());
  EXPECT_EQ(node->node_kind, uint32_t(e820_overflow));
  EXPECT_EQ(node->next_node, 0u);
  EXPECT_EQ(node->node_data_bytes, 20u);
  EXPECT_EQ(node_entries(), (std::vector<e820>{{ds[128].start, 0x2000, 1}}));
  // The node is linked behind the loader's last node, so the loader's own data stays reachable.
  EXPECT_EQ(loader_nodes[1].next_node, overflow.node);
}

// Following the links to find the tail would never end here. The conversion still succeeds with
// the 128 entries of the page, and neither link of the loader's nodes may change.
TEST_F(conversion, a_loader_list_that_loops_gets_no_node_and_the_conversion_ends) {
  boot_data_node loader_nodes[2] = {};
  loader_nodes[0].next_node = uint64_t(uintptr_t(&loader_nodes[1]));
  loader_nodes[1].next_node = uint64_t(uintptr_t(&loader_nodes[0]));
  page.boot_protocol_header.boot_data_list = uint64_t(uintptr_t(&loader_nodes[0]));

  set_map(separate_ranges(130));
  give_node_for(130);
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  EXPECT_EQ(page.e820_count, 128);
  EXPECT_EQ(loader_nodes[0].next_node, uint64_t(uintptr_t(&loader_nodes[1])));
  EXPECT_EQ(loader_nodes[1].next_node, uint64_t(uintptr_t(&loader_nodes[0])));
}

TEST_F(conversion, the_node_heads_an_empty_list_and_holds_20_bytes_per_entry_beyond_128) {
  set_map(separate_ranges(140));
  give_node_for(140);
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  EXPECT_EQ(page.boot_protocol_header.boot_data_list, overflow.node);
  // 140 - 128 = 12 entries, the last of which starts at 0x100000 + 139 * 0x2000 = 0x216000.
  EXPECT_EQ(node_entries().size(), 12u);
  EXPECT_EQ(node_entries().back().base, 0x100000 + 139 * 0x2000u);
}

// The room is checked when the page is full, against the descriptors still to come, so a short
// node is refused before anything could run past its end.
TEST_F(conversion, a_missing_or_short_node_at_the_129th_entry_stops_the_conversion) {
  set_map(separate_ranges(129));
  EXPECT_FALSE(efi_convert_map_to_e820(&page, overflow)) << "no node";

  // The final map grew beyond the headroom: at entry 128, 32 descriptors
  // remain and need 16 + 640 bytes; a node sized for 97 has 36.
  set_map(separate_ranges(160));
  give_node_for(97);
  EXPECT_FALSE(efi_convert_map_to_e820(&page, overflow));

  // A node sized for 160 has 16 + 20 * 64 = 1296 bytes, more than the 656 needed, so the same map
  // now converts.
  give_node_for(160);
  EXPECT_TRUE(efi_convert_map_to_e820(&page, overflow));
}

// What counts is the number of entries, not of descriptors: 200 ranges of 1 MiB, alternating
// between two usable types, merge into one entry of 200 MiB.
TEST_F(conversion, many_descriptors_that_merge_below_128_entries_leave_the_node_unlinked) {
  std::vector<desc> ds;
  for (unsigned i = 0; i < 200; ++i) ds.push_back({i % 2 ? efi_boot_services_data : efi_conventional_memory, i * mib, 0x100});
  set_map(ds);
  give_node_for(200);
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  EXPECT_EQ(page_entries(), (std::vector<e820>{{0, 200 * mib, 1}}));
  EXPECT_EQ(page.boot_protocol_header.boot_data_list, 0u);
}

TEST_F(conversion, unaccepted_memory_is_accepted_then_merged_as_usable_ram) {
  set_map({{efi_conventional_memory, 0x100000, 0x100},
           {efi_unaccepted_memory, 0x200000, 0x200},
           {efi_conventional_memory, 0x400000, 0x100}});
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  // 0x200 pages from 0x200000 end at 0x400000, and the end passed on is exclusive. The neighbours
  // were usable already and must not be accepted again.
  EXPECT_EQ(accepted, (std::vector<accepted_range>{{0x200000, 0x400000}}));
  EXPECT_EQ(page_entries(), (std::vector<e820>{{0x100000, 0x400000, 1}}));
}

// Any stride of at least 40 bytes is stepped through as given, also one that
// leaves the descriptors unaligned.
TEST_F(conversion, a_stride_that_is_not_a_multiple_of_8_reads_the_same_map) {
  const std::vector<desc> ds = {{efi_conventional_memory, 0, 0xa0},
                                {efi_reserved_memory_type, 0xa0000, 0x60},
                                {efi_boot_services_data, 0x100000, 0x100},
                                {efi_conventional_memory, 0x200000, 0x200, efi_memory_sp},
                                {efi_unaccepted_memory, 0x400000, 0x400}};
  set_map(ds);
  ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
  // The result at the usual stride of 48 serves as the reference for the odd ones.
  const std::vector<e820> want = page_entries();
  ASSERT_EQ(want.size(), 5u);
  // With 41 the second descriptor starts at byte 41, the third at 82, so nearly all of them lie
  // off their natural alignment.
  for (uint32_t odd : {41u, 44u, 53u}) {
    SCOPED_TRACE(odd);
    stride = odd;
    page = {};
    accepted.clear();
    set_map(ds);
    ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
    EXPECT_EQ(page_entries(), want);
    EXPECT_EQ(accepted, (std::vector<accepted_range>{{0x400000, 0x800000}}));
  }
}

// A firmware's unaccepted range said to run past 2^64 is accepted up to the
// top, with or without a table, and its entry ends there; its wrapped end
// would accept nothing and, with a table, mark bits far beyond the bitmap.
TEST_F(conversion, unaccepted_memory_past_the_top_is_accepted_up_to_the_top) {
  // 2^64 - 2 MiB, or 0xffffffffffe00000; the sum wraps through 0 by design.
  const uint64_t start = ~uint64_t(0) - 2 * mib + 1;  // the last 2 MiB
  const struct {
    const char* what;
    // The two counts overflow at different steps. The first fits as a byte count, but adding the
    // start wraps it to 4 GiB + 64 MiB. The second is 2^52 + 0x100 pages, and 2^52 * 4096 is 2^64,
    // so the multiplication alone leaves 1 MiB and an end that looks plausible.
    uint64_t pages;
  } rows[] = {
      {"the end wraps to 4 GiB + 64 MiB", (2 * mib + 0x100000000 + 64 * mib) / 0x1000},
      {"the byte count wraps to 1 MiB, below the top", (uint64_t(1) << 52) + 0x100},
  };
  // A table with a base of 4 GiB and a bitmap of one 64-bit word, so the wrapped end of the first
  // row would land above its base. The bitmap has to stay 0.
  struct {
    unaccepted_memory_table header;
    uint64_t bitmap;
  } table{{unaccepted_table_version, unaccepted_unit_bytes, 0x100000000, sizeof(uint64_t)}, 0};
  for (const auto& r : rows) {
    for (bool with_table : {false, true}) {
      SCOPED_TRACE(testing::Message() << r.what << (with_table ? ", with a table" : ", without a table"));
      accepted.clear();
      page = {};
      unaccepted_table_in_use = with_table ? &table.header : nullptr;
      set_map({{efi_unaccepted_memory, start, r.pages}});
      ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
      // The pointer is global while the table is local to this test, so it is cleared straight
      // after the conversion.
      unaccepted_table_in_use = nullptr;
      ASSERT_FALSE(accepted.empty());
      // 2^64 does not fit in 64 bits, so the highest end that can be passed is 2^64 - 1.
      EXPECT_EQ(accepted[0], (accepted_range{start, ~uint64_t(0)}));
      // Allows for more than one call, but none may start below the range or run backwards.
      for (const accepted_range& a : accepted) EXPECT_TRUE(a.start >= start && a.start <= a.end);
      EXPECT_EQ(table.bitmap, 0u);
      EXPECT_EQ(page_entries(), (std::vector<e820>{{start, 2 * mib, 1}}));
    }
  }
}

// Any type's range said to run past 2^64 ends at the top; one from 0, whose
// length 2^64 does not fit, a byte short of it.
TEST_F(conversion, a_range_of_any_type_past_the_top_ends_there) {
  // 2^52 pages are 2^64 bytes and vanish in the multiplication, leaving 0x100 pages. A range from
  // 4 GiB must instead reach the top, with length 2^64 - 2^32 = 0xffffffff00000000.
  const uint64_t wraps = (uint64_t(1) << 52) + 0x100;  // the byte count wraps to 1 MiB
  const struct {
    const char* what;
    std::vector<desc> map;
    std::vector<e820> want;
  } rows[] = {
      {"reserved from 4 GiB", {{efi_reserved_memory_type, 0x100000000, wraps}}, {{0x100000000, 0xffffffff00000000, 2}}},
      {"conventional from 0", {{efi_conventional_memory, 0, wraps}}, {{0, ~uint64_t(0), 1}}},
      {"conventional ending at the top exactly", {{efi_conventional_memory, 0xfffffffffff00000, 0x100}},
       {{0xfffffffffff00000, 0x100000, 1}}},
      // Nothing follows the top: the range at 0 is not its continuation.
      {"conventional at 0 after a range ending at the top",
       {{efi_conventional_memory, 0xfffffffffff00000, 0x100}, {efi_conventional_memory, 0, 0x10}},
       {{0xfffffffffff00000, 0x100000, 1}, {0, 0x10000, 1}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    page = {};
    set_map(r.map);
    ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));
    EXPECT_EQ(page_entries(), r.want);
  }
}

// Over seeded random maps: reading the E820 table back against the map, each
// entry starts at a descriptor and covers a run of contiguous descriptors of
// its type; every descriptor of a known type is covered once; entries that
// follow each other could not have merged.
TEST_F(conversion, the_table_covers_the_map_exactly_over_seeded_maps) {
  // Conventional memory is listed three times to make merges common, and 16 stands for the unknown
  // types. Unaccepted memory, type 15, is left out, so these maps check the table alone.
  const uint32_t efi_types[] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 8, 9, 10, 11, 14, 16};
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The seed is fixed for each round and named in the trace, so a failing map can be built
    // again.
    std::mt19937 rng(seed);
    efi_opt_nosoftreserve = rng() & 1;
    // 1 to 220 descriptors, so that maps fall on both sides of the page's 128 entries.
    unsigned n = 1 + rng() % 220;
    std::vector<desc> ds;
    uint64_t at = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (rng() % 3 == 0) at += (1 + rng() % 4) * 0x1000;  // a hole
      desc d{efi_types[rng() % std::size(efi_types)], at, 1 + rng() % 64, (rng() % 5 == 0) ? efi_memory_sp : 0};
      ds.push_back(d);
      at += d.pages * 0x1000;
    }
    set_map(ds);
    // Up to 96 descriptors can never fill the page, and the size formula does not work below 96,
    // so those maps get no node.
    if (n > 96) give_node_for(n); else overflow = {};
    ASSERT_TRUE(efi_convert_map_to_e820(&page, overflow));

    std::vector<e820> all = page_entries();
    if (page.boot_protocol_header.boot_data_list) {
      ASSERT_EQ(page.e820_count, 128);
      for (const e820& e : node_entries()) all.push_back(e);
    }
    // The page is used again for the next seed; a link left here would point to a node of the
    // previous round.
    page.boot_protocol_header.boot_data_list = 0;

    // Unknown types leave no entry, so they are dropped before the comparison; the address step
    // they caused remains as a hole.
    std::vector<desc> known;
    for (const desc& d : ds)
      if (d.type <= 15) known.push_back(d);
    size_t j = 0;
    for (size_t k = 0; k < all.size(); ++k) {
      SCOPED_TRACE("entry " + std::to_string(k));
      ASSERT_LT(j, known.size());
      EXPECT_EQ(all[k].base, known[j].start);
      EXPECT_EQ(all[k].type, efi_e820_type_of(known[j].type, known[j].attribute));
      // Walks the descriptors that this entry should cover. For two usable ranges of 2 and 3 pages
      // from 0, the end is 0x5000 and run goes from 0 to 0x2000 to 0x5000. It stops at a hole, at
      // another E820 type or at the entry's end.
      uint64_t end = all[k].base + all[k].length, run = known[j].start;
      while (j < known.size() && run == known[j].start && run < end &&
             efi_e820_type_of(known[j].type, known[j].attribute) == all[k].type)
        run += known[j++].pages * 0x1000;
      // Less means that the entry covers memory the map does not give it, more that it ends inside
      // a descriptor.
      EXPECT_EQ(run, end);
      // Two neighbours of the same type that touch should have been one entry.
      if (k > 0) EXPECT_FALSE(all[k - 1].type == all[k].type && all[k - 1].base + all[k - 1].length == all[k].base);
    }
    // Every known descriptor has been used up, so none was lost at the end of the table.
    EXPECT_EQ(j, known.size());
  }
}

}  // namespace
