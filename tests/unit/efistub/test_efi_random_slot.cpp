// Randomised placement against the simulated firmware, in both widths: a
// brute-force count of every slot is the oracle for the slot arithmetic and
// the seed's choice.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "efistub/efi_memmap.h"
#include "efistub/efi_random_slot.h"
#include "tests/unit/efistub/mem_fixtures.h"

namespace {

constexpr uint64_t mib = 0x100000;
constexpr uint64_t all_ones = ~0ull;

class efi_random_slot_test : public efi_fw_test {
 protected:
  synthetic_map map;
  page_request_log log;
  void SetUp() override {
    efi_fw_test::SetUp();
    map.attach(fw);
    log.attach(fw);
  }
  // One placement; the address comes back as 0xdead unless it was written.
  efi_status place(uint64_t size, uint64_t alignment, uint32_t seed, uint64_t minimum, uint64_t maximum,
                   uint64_t* address, uint32_t memory_type = efi_loader_code) {
    efi_status status = 0;
    *address = 0xdead;
    run([&] {
      uint64_t out = 0xdead;
      status = efi_place_at_random_slot(size, alignment, &out, seed, memory_type, minimum, maximum);
      *address = out;
    });
    EXPECT_TRUE(fw.live_allocations().empty()) << "the snapshot must be freed";
    return status;
  }
};

// Brute force: walk every aligned start of every usable descriptor and keep
// those whose whole extent fits under the maximum.
struct oracle_choice {
  uint64_t total;
  bool found;
  uint64_t address;
};

oracle_choice oracle(const std::vector<efi_memory_descriptor>& descs, uint64_t size, uint64_t alignment,
                     uint32_t seed, uint64_t minimum, uint64_t maximum, bool sp_reserved) {
  const uint64_t a = alignment < 4096 ? 4096 : alignment;
  const uint64_t lowest = minimum ? minimum : a;
  const uint64_t s = (size + 4095) / 4096 * 4096;
  auto usable = [&](const efi_memory_descriptor& d) {
    return d.type == efi_conventional_memory && !(d.attribute & efi_memory_hot_pluggable) &&
           !(sp_reserved && (d.attribute & efi_memory_sp));
  };
  auto starts = [&](const efi_memory_descriptor& d) {
    std::vector<uint64_t> out;
    const uint64_t end = d.physical_start + d.number_of_pages * 4096;
    const uint64_t from = d.physical_start > lowest ? d.physical_start : lowest;
    for (uint64_t x = (from + a - 1) / a * a; x + s <= end; x += a)
      if (x + s - 1 <= maximum) out.push_back(x);
    return out;
  };
  uint64_t total = 0, reliable = 0;
  for (const auto& d : descs) {
    if (!usable(d)) continue;
    const uint64_t n = starts(d).size();
    total += n;
    if (d.attribute & efi_memory_more_reliable) reliable += n;
  }
  const bool only_reliable = reliable > 0;
  if (only_reliable) total = reliable;
  if (total == 0) return {0, false, 0};
  uint64_t pick = (uint64_t(seed) * total) >> 32;
  for (const auto& d : descs) {
    if (!usable(d) || (only_reliable && !(d.attribute & efi_memory_more_reliable))) continue;
    const auto xs = starts(d);
    if (pick < xs.size()) return {total, true, xs[pick]};
    pick -= xs.size();
  }
  return {total, false, 0};
}

TEST_P(efi_random_slot_test, six_slots_and_the_seeds_that_pick_them) {
  map.add(efi_conventional_memory, 0x1000000, 0x4000);
  const struct {
    uint32_t seed;
    unsigned slot;
  } rows[] = {{0, 0}, {0x7fffffff, 2}, {0x80000000, 3}, {0xffffffff, 5}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.seed);
    log.requests.clear();
    uint64_t address;
    ASSERT_EQ(place(0x3600000, 2 * mib, r.seed, 0x1000000, all_ones, &address), EFI_SUCCESS);
    EXPECT_EQ(address, 0x1000000 + r.slot * 2 * mib);
    ASSERT_EQ(log.requests.size(), 1u);
    EXPECT_EQ(log.requests[0].type, efi_allocate_address);
    EXPECT_EQ(log.requests[0].memory_type, efi_loader_code);
    EXPECT_EQ(log.requests[0].pages, 0x3600u);
    EXPECT_EQ(log.requests[0].address, address);
  }
}

// Over a thousand seeded maps (descriptor types, attributes, sizes,
// alignments, minimum and maximum, soft reservation on or off) the placement
// asks for exactly the slot the brute-force count chooses.
TEST_P(efi_random_slot_test, agrees_with_a_brute_force_count_over_seeded_maps) {
  std::mt19937_64 rng(GetParam() == efi_width::native64 ? 0x51075 : 0x51076);
  auto pick = [&](uint64_t n) { return rng() % n; };
  const uint32_t types[] = {efi_conventional_memory, efi_conventional_memory, efi_conventional_memory,
                            efi_loader_data, efi_boot_services_code, efi_acpi_memory_nvs,
                            efi_reserved_memory_type};
  unsigned placed = 0, reliable_maps = 0;
  for (int m = 0; m < 1200; ++m) {
    map.descs.clear();
    uint64_t at = pick(4) == 0 ? 0 : pick(0x400) * 4096;
    const unsigned n = 1 + unsigned(pick(10));
    for (unsigned i = 0; i < n; ++i) {
      const uint64_t pages = pick(3) == 0 ? 1 + pick(0x20) : 1 + pick(0x3000);
      uint64_t attribute = 0xf;
      if (pick(6) == 0) attribute |= efi_memory_more_reliable;
      if (pick(8) == 0) attribute |= efi_memory_sp;
      if (pick(10) == 0) attribute |= efi_memory_hot_pluggable;
      map.add(types[pick(std::size(types))], at, pages, attribute);
      at += pages * 4096 + (pick(2) ? 0 : pick(0x800) * 4096);
      if (pick(12) == 0) at += 0xf0000000;  // some maps reach past 4 GiB
    }
    const uint64_t size = pick(4) == 0 ? 1 + pick(0x4000) : 1 + pick(0x2000000);
    const uint64_t alignment = uint64_t(1) << pick(24);
    const uint64_t minimum = pick(2) ? 0 : pick(0x4000000);
    const uint64_t maxima[] = {all_ones, 0xffffffff, pick(0x20000000) + 0x1000, at / 2};
    const uint64_t maximum = maxima[pick(4)];
    const uint32_t seeds[] = {0, 0xffffffff, uint32_t(rng())};
    const uint32_t seed = seeds[pick(3) == 0 ? pick(2) : 2];
    const bool soft = pick(3) == 0;
    nosoftreserve_guard guard(soft);

    const oracle_choice want = oracle(map.descs, size, alignment, seed, minimum, maximum, !soft);
    log.requests.clear();
    uint64_t address;
    const efi_status status = place(size, alignment, seed, minimum, maximum, &address);
    SCOPED_TRACE(testing::Message() << "map " << m << ", " << n << " descriptors, size 0x" << std::hex
                                    << size << ", alignment 0x" << alignment << ", minimum 0x" << minimum
                                    << ", maximum 0x" << maximum << ", seed 0x" << seed);
    if (!want.found) {
      ASSERT_EQ(status, EFI_OUT_OF_RESOURCES);
      ASSERT_TRUE(log.requests.empty());
      ASSERT_EQ(address, 0xdeadu);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(log.requests.size(), 1u);
    ASSERT_EQ(log.requests[0].address, want.address) << "of " << std::dec << want.total << " slots";
    ASSERT_EQ(log.requests[0].pages, (size + 4095) / 4096);
    ASSERT_EQ(address, want.address);
    ++placed;
    for (const auto& d : map.descs) reliable_maps += (d.attribute & efi_memory_more_reliable) != 0;
  }
  // The seeded maps exercise both answers.
  EXPECT_GT(placed, 300u);
  EXPECT_LT(placed, 1150u);
  EXPECT_GT(reliable_maps, 50u);
}

TEST_P(efi_random_slot_test, more_reliable_memory_alone_takes_part_once_it_has_a_slot) {
  map.add(efi_conventional_memory, 0x1000000, 0x40000);                              // 1 GiB
  map.add(efi_conventional_memory, 0x50000000, 0x800, 0xf | efi_memory_more_reliable);  // 8 MiB
  map.add(efi_conventional_memory, 0x60000000, 0x40000);
  for (uint32_t seed : {0u, 0x40000000u, 0x9abcdef0u, 0xffffffffu}) {
    SCOPED_TRACE(seed);
    uint64_t address;
    ASSERT_EQ(place(2 * mib, 2 * mib, seed, 0x1000000, all_ones, &address), EFI_SUCCESS);
    EXPECT_EQ(address, 0x50000000 + ((uint64_t(seed) * 4) >> 32) * 2 * mib);
  }
  // A more reliable descriptor without a slot changes nothing.
  map.descs[1].number_of_pages = 0x100;
  uint64_t address;
  ASSERT_EQ(place(2 * mib, 2 * mib, 0xffffffff, 0x1000000, all_ones, &address), EFI_SUCCESS);
  EXPECT_EQ(address, 0x60000000 + 0x3fe00000u);
}

TEST_P(efi_random_slot_test, specific_purpose_memory_only_without_soft_reservation) {
  map.add(efi_conventional_memory, 0x1000000, 0x1000, 0xf | efi_memory_sp);
  map.add(efi_conventional_memory, 0x3000000, 0x1000, 0xf | efi_memory_hot_pluggable);
  map.add(efi_conventional_memory, 0x5000000, 0x1000);
  for (bool nosoftreserve : {false, true}) {
    SCOPED_TRACE(nosoftreserve);
    nosoftreserve_guard guard(nosoftreserve);
    uint64_t address;
    ASSERT_EQ(place(2 * mib, 2 * mib, 0, 0, all_ones, &address), EFI_SUCCESS);
    EXPECT_EQ(address, nosoftreserve ? 0x1000000u : 0x5000000u);
    // The hot-pluggable range never takes part: the last slot is always in the plain one.
    ASSERT_EQ(place(2 * mib, 2 * mib, 0xffffffff, 0, all_ones, &address), EFI_SUCCESS);
    EXPECT_EQ(address, 0x5e00000u);
  }
}

TEST_P(efi_random_slot_test, maximum_caps_the_last_byte_of_a_slot) {
  map.add(efi_conventional_memory, 0xff000000, 0x2000);  // 0xff000000 .. 0x101000000
  struct {
    uint64_t maximum;
    uint64_t last_slot;
  } rows[] = {{0xffffffff, 0xffe00000}, {all_ones, 0x100e00000}, {0xffdfffff, 0xffc00000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.maximum);
    uint64_t address;
    ASSERT_EQ(place(2 * mib, 2 * mib, 0xffffffff, 0, r.maximum, &address), EFI_SUCCESS);
    EXPECT_EQ(address, r.last_slot);
  }
}

TEST_P(efi_random_slot_test, no_slot_anywhere_is_out_of_resources) {
  struct row {
    const char* what;
    std::vector<efi_memory_descriptor> descs;
    uint64_t maximum;
  };
  const row rows[] = {
      {"nothing conventional", {{efi_boot_services_data, 0, 0x1000000, 0, 0x10000, 0xf}}, all_ones},
      // Its last byte is below the size: no wrap into a huge slot count.
      {"region at 0 smaller than the image", {{efi_conventional_memory, 0, 0, 0, 0x2000, 0xf}}, all_ones},
      {"region above the maximum", {{efi_conventional_memory, 0, 0x100000000, 0, 0x10000, 0xf}}, 0xffffffff},
      {"region below the minimum", {{efi_conventional_memory, 0, 0x200000, 0, 0xc00, 0xf}}, all_ones},
      // Its last byte would wrap to the top of the address space.
      {"region of no pages at 0", {{efi_conventional_memory, 0, 0, 0, 0, 0xf}}, all_ones},
      // Its first aligned start would wrap to 0.
      {"region in the last 2 MiB", {{efi_conventional_memory, 0, all_ones - 0x1fefff, 0, 0x1ff, 0xf}}, all_ones},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    map.descs = r.descs;
    log.requests.clear();
    uint64_t address;
    EXPECT_EQ(place(0x3000000, 2 * mib, 0x80000000, 0x1000000, r.maximum, &address), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(log.requests.empty());
    EXPECT_EQ(address, 0xdeadu);
  }
}

// The firmware's descriptor size is stepped through as given, also one that
// leaves the descriptors unaligned: the same map gives the same slots.
TEST_P(efi_random_slot_test, descriptor_sizes_that_are_not_multiples_of_8_give_the_same_slots) {
  map.add(efi_boot_services_data, 0x1000000, 0x800);
  map.add(efi_conventional_memory, 0x1800000, 0x2000);
  map.add(efi_conventional_memory, 0x4000000, 0x1000, 0xf | efi_memory_hot_pluggable);
  map.add(efi_conventional_memory, 0x8000000, 0x4000);
  for (uint32_t seed : {0u, 0x5555aaaau, 0xffffffffu}) {
    map.descriptor_size = 48;
    uint64_t want;
    ASSERT_EQ(place(4 * mib, 2 * mib, seed, 0x1000000, all_ones, &want), EFI_SUCCESS);
    for (uint64_t size : {41u, 44u, 60u}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", descriptor size " << size);
      map.descriptor_size = size;
      uint64_t address;
      ASSERT_EQ(place(4 * mib, 2 * mib, seed, 0x1000000, all_ones, &address), EFI_SUCCESS);
      EXPECT_EQ(address, want);
    }
  }
}

// A descriptor said to run past 2^64 ends at the top: its slots are counted
// up to there, not from a wrapped last byte. From 256 MiB below the top, the
// lowest seed takes the first slot and the highest the one that ends there.
TEST_P(efi_random_slot_test, region_past_the_top_of_the_address_space_ends_there) {
  const uint64_t start = all_ones - 0xfffffff;
  const struct {
    const char* what;
    uint64_t pages;
  } rows[] = {
      {"4 GiB long: the last byte wraps", 0x100000},
      // Wrapped, 48 MiB: a single slot at the start.
      {"a page count whose byte count wraps", (uint64_t(1) << 52) + 0x3000},
  };
  for (const auto& r : rows) {
    for (uint32_t seed : {0u, 0xffffffffu}) {
      SCOPED_TRACE(testing::Message() << r.what << ", seed " << seed);
      map.descs.clear();
      map.add(efi_conventional_memory, start, r.pages);
      uint64_t address;
      ASSERT_EQ(place(0x3000000, 2 * mib, seed, 0x1000000, all_ones, &address), EFI_SUCCESS);
      EXPECT_EQ(address, seed ? all_ones - 0x2ffffff : start);
    }
  }
}

TEST_P(efi_random_slot_test, refused_slot_is_not_retried_elsewhere) {
  map.add(efi_conventional_memory, 0x1000000, 0x1000);
  map.add(efi_conventional_memory, 0x4000000, 0x1000);
  log.answers = {EFI_NOT_FOUND};
  uint64_t address;
  EXPECT_EQ(place(2 * mib, 2 * mib, 0, 0x1000000, all_ones, &address), EFI_NOT_FOUND);
  ASSERT_EQ(log.requests.size(), 1u);
  EXPECT_EQ(log.requests[0].address, 0x1000000u);
  EXPECT_EQ(address, 0xdeadu);
}

TEST_P(efi_random_slot_test, snapshot_failure_is_returned_before_any_allocation) {
  map.add(efi_conventional_memory, 0x1000000, 0x1000);
  struct row {
    efi_boot_service service;
    efi_status injected;
    efi_status expected;
  };
  for (const row& r : {row{efi_bs_get_memory_map, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
                       row{efi_bs_allocate_pool, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES}}) {
    sim_efi_fn& f = fw.bs(r.service);
    f.fail_call(f.calls + 1, r.injected);
    uint64_t address;
    EXPECT_EQ(place(2 * mib, 2 * mib, 0, 0, all_ones, &address), r.expected);
    EXPECT_TRUE(log.requests.empty());
    EXPECT_EQ(address, 0xdeadu);
  }
}

// Without stand-ins: the firmware's own map and allocator, and the pages are
// the caller's afterwards.
TEST_P(efi_random_slot_test, allocates_in_the_firmware_map) {
  fw.bs(efi_bs_get_memory_map).hook = {};
  fw.bs(efi_bs_allocate_pages).hook = {};
  for (uint32_t seed : {0u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(seed);
    uint64_t address = 0;
    efi_status status = 0;
    run([&] {
      status = efi_place_at_random_slot(5 * mib + 1, 2 * mib, &address, seed, efi_loader_code, 0x1000000,
                                        mixed() ? 0xffffffff : all_ones);
    });
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(address % (2 * mib), 0u);
    EXPECT_GE(address, sim_efi_ram_base);
    EXPECT_LE(address + 0x501000, sim_efi_ram_base + sim_efi_ram_bytes);
    const auto live = fw.live_allocations();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, address);
    EXPECT_EQ(live[0].pages, 0x501u);
    EXPECT_EQ(live[0].memory_type, efi_loader_code);
    run([&] { efi_release_pages(5 * mib + 1, address); });
    EXPECT_TRUE(fw.live_allocations().empty());
  }
}

EFI_BOTH_WIDTHS(efi_random_slot_test);

}  // namespace
