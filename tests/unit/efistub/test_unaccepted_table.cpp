// The unaccepted-memory table: building or adopting it over the simulated
// firmware, marking ranges, and accepting marked units.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "efistub/efi_memmap.h"
#include "efistub/efi_unaccepted_table.h"
#include "tests/unit/efistub/efi_fw_fixture.h"
#include "tests/unit/efistub/gfx_recorders.h"

namespace {

constexpr uint64_t mib = 1 << 20;
constexpr uint64_t unit = 2 * mib;

// A table in an allocation of exactly 24 + bitmap_bytes bytes, as an earlier
// stage may hand one on: the bit operations must stay inside it.
struct exact_table {
  std::unique_ptr<uint8_t[]> bytes;
  unaccepted_memory_table* t;
  exact_table(uint64_t base, uint64_t bitmap_bytes, uint32_t unit_bytes = unit, uint32_t version = 1)
      : bytes(new uint8_t[sizeof(unaccepted_memory_table) + bitmap_bytes]()) {
    t = reinterpret_cast<unaccepted_memory_table*>(bytes.get());
    *t = {version, unit_bytes, base, bitmap_bytes};
  }
  bool bit(uint64_t i) const { return bytes[24 + i / 8] >> (i % 8) & 1; }
  std::vector<uint64_t> marked() const {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < t->bitmap_bytes * 8; ++i)
      if (bit(i)) out.push_back(i);
    return out;
  }
};

struct unaccepted_ranges : ::testing::Test {
  void SetUp() override { gfx_accepted.clear(); }
  void TearDown() override { unaccepted_table_in_use = nullptr; }
};

using ranges = std::vector<gfx_range>;

TEST_F(unaccepted_ranges, recording_accepts_ragged_edges_and_marks_whole_units) {
  struct row {
    const char* what;
    uint64_t base, bitmap_bytes, start, end;
    ranges accepted;
    std::vector<uint64_t> marked;
  };
  const row rows[] = {
      {"3-9 MiB in a window from 2 MiB", 2 * mib, 4, 3 * mib, 9 * mib, {{3 * mib, 4 * mib}, {8 * mib, 9 * mib}}, {1, 2}},
      {"one unit long", 2 * mib, 4, 64 * mib, 66 * mib, {{64 * mib, 66 * mib}}, {}},
      {"shorter than two units, unaligned", 2 * mib, 4, 5 * mib, 8 * mib, {{5 * mib, 8 * mib}}, {}},
      {"two units from 1 MiB past a boundary", 0, 4, 1 * mib, 5 * mib, {{1 * mib, 2 * mib}, {4 * mib, 5 * mib}}, {1}},
      {"below the window and beyond it", 8 * mib, 1, 2 * mib, 30 * mib,
       {{2 * mib, 8 * mib}, {24 * mib, 30 * mib}}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"wholly below the window", 8 * mib, 1, 0, 6 * mib, {{0, 6 * mib}}, {}},
      {"wholly beyond the window", 8 * mib, 1, 40 * mib, 46 * mib, {{40 * mib, 46 * mib}}, {}},
      {"ending at the window's base", 8 * mib, 1, 2 * mib, 8 * mib, {{2 * mib, 8 * mib}}, {}},
  };
  for (const row& r : rows) {
    exact_table table(r.base, r.bitmap_bytes);
    unaccepted_table_in_use = table.t;
    gfx_accepted.clear();
    record_unaccepted_range(r.start, r.end);
    EXPECT_EQ(gfx_accepted, r.accepted) << r.what;
    EXPECT_EQ(table.marked(), r.marked) << r.what;
  }
}

TEST_F(unaccepted_ranges, without_a_table_a_range_is_accepted_whole_and_nothing_is_marked_later) {
  record_unaccepted_range(4 * mib, 20 * mib);
  EXPECT_EQ(gfx_accepted, (ranges{{4 * mib, 20 * mib}}));
  gfx_accepted.clear();
  accept_marked_range(0, 64 * mib);
  EXPECT_TRUE(gfx_accepted.empty());
}

TEST_F(unaccepted_ranges, accepting_takes_whole_marked_units_once_in_runs) {
  exact_table table(2 * mib, 4);
  unaccepted_table_in_use = table.t;
  // Units 1, 2 and 3 marked, then the middle one accepted.
  record_unaccepted_range(4 * mib, 10 * mib);
  ASSERT_EQ(table.marked(), (std::vector<uint64_t>{1, 2, 3}));
  accept_marked_range(7 * mib, 1);  // inside unit 2
  EXPECT_EQ(gfx_accepted, (ranges{{6 * mib, 8 * mib}}));
  EXPECT_EQ(table.marked(), (std::vector<uint64_t>{1, 3}));
  gfx_accepted.clear();
  accept_marked_range(7 * mib, 1);
  EXPECT_TRUE(gfx_accepted.empty());

  accept_marked_range(3 * mib, 9 * mib);  // covers all three
  EXPECT_EQ(gfx_accepted, (ranges{{4 * mib, 6 * mib}, {8 * mib, 10 * mib}}));
  EXPECT_TRUE(table.marked().empty());

  // A run of marked units is accepted in one call; memory below the window
  // never is.
  gfx_accepted.clear();
  record_unaccepted_range(10 * mib, 20 * mib);
  accept_marked_range(0, 1 * mib);
  accept_marked_range(0, 13 * mib);
  EXPECT_EQ(gfx_accepted, (ranges{{10 * mib, 14 * mib}}));
}

// Random windows and ranges: every byte of a range is accepted at once or
// lies in a marked unit, never both; marked units lie inside the range;
// acceptances never overlap; accepting then takes each marked unit once.
TEST_F(unaccepted_ranges, property_every_byte_is_accepted_exactly_once) {
  std::mt19937_64 rng(24);
  constexpr uint64_t page = 4096;
  for (int round = 0; round < 400; ++round) {
    uint64_t base = (rng() % 16) * unit;
    uint64_t bitmap_bytes = 1 + rng() % 5;
    exact_table table(base, bitmap_bytes);
    unaccepted_table_in_use = table.t;
    uint64_t window_end = base + bitmap_bytes * 8 * unit;
    uint64_t start = (rng() % ((window_end + 8 * unit) / page)) * page;
    uint64_t end = start + page * (1 + rng() % (24 * unit / page));
    gfx_accepted.clear();
    record_unaccepted_range(start, end);
    ranges at_once = gfx_accepted;
    std::vector<uint64_t> marked = table.marked();

    // Coverage, page by page.
    for (uint64_t p = start; p < end; p += page) {
      int hits = 0;
      for (const gfx_range& a : at_once) hits += a.start <= p && p < a.end;
      bool in_marked = false;
      if (p >= base && p < window_end) in_marked = table.bit((p - base) / unit);
      ASSERT_EQ(hits + in_marked, 1) << std::hex << "page 0x" << p << " of [0x" << start << ", 0x" << end
                                     << ") base 0x" << base << " bytes " << bitmap_bytes;
    }
    for (uint64_t u : marked) {
      ASSERT_GE(base + u * unit, start);
      ASSERT_LE(base + (u + 1) * unit, end);
    }
    for (const gfx_range& a : at_once) ASSERT_TRUE(a.start >= start && a.end <= end && a.start < a.end);

    gfx_accepted.clear();
    accept_marked_range(base, window_end - base);
    uint64_t units = 0;
    for (const gfx_range& a : gfx_accepted) {
      ASSERT_EQ((a.start - base) % unit, 0u);
      ASSERT_EQ((a.end - base) % unit, 0u);
      for (uint64_t u = (a.start - base) / unit; u < (a.end - base) / unit; ++u, ++units)
        ASSERT_TRUE(std::find(marked.begin(), marked.end(), u) != marked.end());
    }
    ASSERT_EQ(units, marked.size());
    ASSERT_TRUE(table.marked().empty());
  }
}

TEST_F(unaccepted_ranges, tables_that_break_the_unit_arithmetic_are_not_supported) {
  struct row {
    const char* what;
    unaccepted_memory_table t;
    bool supported;
  };
  const row rows[] = {
      {"built here", {1, 0x200000, 0x200000, 4}, true},
      {"a 4 KiB unit", {1, 0x1000, 0x7000, 1}, true},
      {"version 2", {2, 0x200000, 0, 4}, false},
      {"unit 0", {1, 0, 0, 4}, false},
      {"unit not a power of two", {1, 0x300000, 0, 4}, false},
      {"base not a multiple of the unit", {1, 0x200000, 0x100000, 4}, false},
      {"window past the address space", {1, 0x200000, 0xffffffffffe00000ull, 1}, false},
      {"more units than bit indices", {1, 0x1000, 0, (1ull << 29) + 1}, false},
      {"largest window from 2^63", {1, 0x80000000u, 1ull << 63, 1ull << 29}, false},
      {"largest window from 0", {1, 0x80000000u, 0, 1ull << 29}, true},
  };
  for (const row& r : rows) EXPECT_EQ(unaccepted_table_refusal(&r.t) == nullptr, r.supported) << r.what;
}

// --- Before leaving boot services, over the simulated firmware ---

struct unaccepted_table_fw : efi_fw_test {
  std::vector<uint8_t> map_bytes;
  void SetUp() override {
    efi_fw_test::SetUp();
    gfx_accepted.clear();
    unaccepted_table_in_use = nullptr;
  }
  void TearDown() override {
    unaccepted_table_in_use = nullptr;
    efi_fw_test::TearDown();
  }
  // A snapshot with the firmware's descriptors, 48 bytes apart unless said.
  efi_map_snapshot* map(const std::vector<std::array<uint64_t, 3>>& descs, uint64_t stride = 48) {
    map_bytes.assign(sizeof(efi_map_snapshot) + stride * descs.size(), 0xa5);
    auto* m = reinterpret_cast<efi_map_snapshot*>(map_bytes.data());
    *m = {};
    m->memory_map_size = stride * descs.size();
    m->descriptor_size = stride;
    for (size_t i = 0; i < descs.size(); ++i) {
      efi_memory_descriptor d = {};
      d.type = uint32_t(descs[i][0]);
      d.physical_start = descs[i][1];
      d.number_of_pages = descs[i][2] / 4096;
      std::memcpy(efi_map_descriptor(m, i), &d, sizeof d);
    }
    return m;
  }
  efi_status alloc(efi_map_snapshot* m) {
    efi_status status = 0;
    run([&] { status = efi_alloc_unaccepted_table(m); });
    return status;
  }
  uint64_t installed() const {
    for (auto& [guid, table] : fw.config_tables)
      if (guid.low == efi_unaccepted_memory_table_guid.low && guid.high == efi_unaccepted_memory_table_guid.high)
        return table;
    return 0;
  }
};

TEST_P(unaccepted_table_fw, no_unaccepted_memory_builds_no_table) {
  EXPECT_EQ(alloc(map({{efi_conventional_memory, 0, 16 * mib}, {efi_loader_data, 16 * mib, 4 * mib}})), EFI_SUCCESS);
  EXPECT_EQ(unaccepted_table_in_use, nullptr);
  EXPECT_EQ(installed(), 0u);
  EXPECT_TRUE(fw.live_allocations().empty());
  accept_marked_range(0, 64 * mib);
  EXPECT_TRUE(gfx_accepted.empty());
}

TEST_P(unaccepted_table_fw, builds_an_empty_table_over_every_unaccepted_range) {
  efi_map_snapshot* m = map({{efi_conventional_memory, 0, 3 * mib},
                             {efi_unaccepted_memory, 64 * mib, 2 * mib},
                             {efi_conventional_memory, 9 * mib, 55 * mib},
                             {efi_unaccepted_memory, 3 * mib, 6 * mib}});
  ASSERT_EQ(alloc(m), EFI_SUCCESS);
  ASSERT_NE(unaccepted_table_in_use, nullptr);
  uint64_t address = uint64_t(uintptr_t(unaccepted_table_in_use));
  EXPECT_EQ(installed(), address);
  const unaccepted_memory_table& t = *unaccepted_table_in_use;
  EXPECT_EQ(t.table_version, 1u);
  EXPECT_EQ(t.unit_bytes, 0x200000u);
  EXPECT_EQ(t.base_address, 2 * mib);
  EXPECT_EQ(t.bitmap_bytes, 4u);  // 2..66 MiB: four 16 MiB pieces
  // The pool is ACPI-reclaim memory and holds whole 8-byte words of bitmap.
  ASSERT_EQ(fw.live.count(address), 1u);
  EXPECT_EQ(fw.live.at(address).memory_type, efi_acpi_reclaim_memory);
  EXPECT_EQ(fw.live.at(address).bytes, 24u + 8u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&t) + 24, "\0\0\0\0\0\0\0\0", 8), 0);

  // The conversion's recording then follows the worked example.
  record_unaccepted_range(3 * mib, 9 * mib);
  record_unaccepted_range(64 * mib, 66 * mib);
  EXPECT_EQ(gfx_accepted, (ranges{{3 * mib, 4 * mib}, {8 * mib, 9 * mib}, {64 * mib, 66 * mib}}));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&t)[24], 0b110);
}

// A descriptor size that is not a multiple of 8 leaves the descriptors
// unaligned; they are read as they stand.
TEST_P(unaccepted_table_fw, descriptors_an_odd_stride_apart_give_the_same_table) {
  ASSERT_EQ(alloc(map({{efi_conventional_memory, 0, 3 * mib},
                       {efi_unaccepted_memory, 64 * mib, 2 * mib},
                       {efi_unaccepted_memory, 3 * mib, 6 * mib}},
                      44)),
            EFI_SUCCESS);
  ASSERT_NE(unaccepted_table_in_use, nullptr);
  EXPECT_EQ(unaccepted_table_in_use->base_address, 2 * mib);
  EXPECT_EQ(unaccepted_table_in_use->bitmap_bytes, 4u);
}

TEST_P(unaccepted_table_fw, an_installed_table_is_adopted_or_refused) {
  struct row {
    const char* what;
    unaccepted_memory_table t;
    efi_status status;
    const char* message;
  };
  const row rows[] = {
      {"version 1 with its own unit", {1, 0x1000, 0x100000, 2}, EFI_SUCCESS, nullptr},
      {"version 2", {2, 0x200000, 0, 4}, EFI_UNSUPPORTED, "ERROR: Unknown version of unaccepted memory table\r\n"},
      {"unit 0", {1, 0, 0, 4}, EFI_UNSUPPORTED, "ERROR: Unsupported unaccepted memory table\r\n"},
      {"misaligned base", {1, 0x200000, 0x1000, 4}, EFI_UNSUPPORTED, "ERROR: Unsupported unaccepted memory table\r\n"},
  };
  for (const row& r : rows) {
    fw.reset(GetParam());
    sim_efi_attach();
    auto* t = static_cast<unaccepted_memory_table*>(fw.low(sizeof(unaccepted_memory_table) + 8));
    *t = r.t;
    uint64_t address = uint64_t(uintptr_t(t));
    fw.add_config_table(efi_unaccepted_memory_table_guid, address);
    efi_status status = alloc(map({{efi_unaccepted_memory, 0, 64 * mib}}));
    EXPECT_EQ(status, r.status) << r.what;
    EXPECT_EQ(std::memcmp(t, &r.t, sizeof r.t), 0) << r.what << ": the table is left as it was";
    EXPECT_EQ(fw.config_tables.size(), 1u) << r.what;
    EXPECT_TRUE(fw.live_allocations().empty()) << r.what;
    if (r.message) {
      EXPECT_EQ(unaccepted_table_in_use, nullptr) << r.what;
      EXPECT_EQ(fw.conout_text, std::string("EFI stub: ") + r.message) << r.what;
    } else {
      EXPECT_EQ(unaccepted_table_in_use, t) << r.what;
      EXPECT_EQ(fw.conout_text, "") << r.what;
    }
  }
}

TEST_P(unaccepted_table_fw, allocation_and_installation_failures_leave_no_table) {
  struct row {
    efi_boot_service failing;
    const char* message;
  };
  const row rows[] = {
      {efi_bs_allocate_pool, "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n"},
      {efi_bs_install_configuration_table, "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n"},
  };
  for (const row& r : rows) {
    fw.reset(GetParam());
    sim_efi_attach();
    fw.bs(r.failing).fail_call(1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc(map({{efi_unaccepted_memory, 0, 64 * mib}})), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(unaccepted_table_in_use, nullptr);
    EXPECT_EQ(installed(), 0u);
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_EQ(fw.conout_text, r.message);
  }
}

EFI_BOTH_WIDTHS(unaccepted_table_fw);

}  // namespace
