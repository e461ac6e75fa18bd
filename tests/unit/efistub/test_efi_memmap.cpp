// Memory-map snapshots and page allocation against the simulated firmware, in
// both widths.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efistub/efi_memmap.h"
#include "tests/unit/efistub/mem_fixtures.h"

namespace {

// A marker for the output pointer that is compared but not dereferenced. A failed call has to
// leave it in place.
efi_map_snapshot* const untouched = reinterpret_cast<efi_map_snapshot*>(uintptr_t(0x5a5a5a5a));

bool snapshot_table_installed(const sim_efi_firmware& fw) {
  efi_guid_halves g{};
  // The simulator keys its tables by two 64-bit halves, so the GUID's bytes are copied into that
  // form before the search.
  std::memcpy(&g, &map_snapshot_table_guid, sizeof g);
  for (const auto& [guid, table] : fw.config_tables)
    if (guid.low == g.low && guid.high == g.high) return true;
  return false;
}

unsigned calls_of(const sim_efi_firmware& fw, const std::string& name) {
  unsigned n = 0;
  for (const auto& t : fw.trace) n += t.name == name;
  return n;
}

// Some variety in the map: reserved, runtime, ACPI and a range above 4 GiB.
void add_some_memory(sim_efi_firmware& fw) {
  fw.add_memory(efi_reserved_memory_type, 0, 0x100);
  fw.add_memory(efi_runtime_services_data, 0x100000, 0x20, 0x800000000000000full);
  fw.add_memory(efi_acpi_reclaim_memory, 0x300000, 0x10);
  fw.add_memory(efi_conventional_memory, 0x100000000, 0x40000, 0xf | efi_memory_more_reliable);
}

class efi_memmap_test : public efi_fw_test {
 protected:
  // Sizes GetMemoryMap reported, call by call.
  std::vector<uint64_t> reported_sizes;
  void record_sizes() {
    // Argument 0 points to the map size. After the call it holds what the firmware reported, for
    // the size query as well as for the real read.
    fw.bs(efi_bs_get_memory_map).after = [this](sim_efi_call& c, efi_status) {
      reported_sizes.push_back(c.get_word(0));
    };
  }
};

TEST_P(efi_memmap_test, snapshot_holds_the_map_with_headroom_and_the_key) {
  // 40 bytes is the smallest size accepted. The larger ones check that descriptors are found by
  // the reported stride and not by the size of the C++ struct.
  for (uint32_t descriptor_size : {40u, 48u, 64u}) {
    SCOPED_TRACE(descriptor_size);
    fw.reset(GetParam());
    reported_sizes.clear();
    add_some_memory(fw);
    fw.descriptor_size = descriptor_size;
    fw.descriptor_version = 7;
    record_sizes();
    // Pool memory comes uncleared: in mixed mode the upper halves of the
    // fields the firmware fills 4 bytes wide must be cleared by the caller.
    fw.bs(efi_bs_allocate_pool).after = [](sim_efi_call& c, efi_status s) {
      // Argument 2 points to the returned buffer address, which is valid on success alone;
      // argument 1 is the requested size. The filler makes a field that nobody wrote stand out.
      if (s == EFI_SUCCESS) std::memset(reinterpret_cast<void*>(uintptr_t(c.get_word(2))), 0xa5, c[1]);
    };
    // Taken before the snapshot's own allocation adds to the map, since that is the state the
    // first answer describes.
    const size_t regions_before = fw.regions.size();

    efi_map_snapshot* snap = untouched;
    run([&] { ASSERT_EQ(efi_fetch_memory_map(&snap, false), EFI_SUCCESS); });
    ASSERT_NE(snap, untouched);
    // The first read asks for the size, the allocation follows, and the second read fills the
    // buffer.
    EXPECT_EQ(fw.trace_names(),
              (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "GetMemoryMap"}));
    ASSERT_EQ(reported_sizes.size(), 2u);
    EXPECT_EQ(reported_sizes[0], regions_before * descriptor_size);

    // The buffer has room for 32 descriptors more than first reported, 32 * 48 = 1536 bytes at the
    // usual 48, because allocating it can itself lengthen the map.
    EXPECT_EQ(snap->buffer_size, reported_sizes[0] + 32 * descriptor_size);
    // The size after the second read, which covers the entries in use and not the spare room.
    EXPECT_EQ(snap->memory_map_size, fw.regions.size() * descriptor_size);
    EXPECT_EQ(snap->descriptor_size, descriptor_size);
    EXPECT_EQ(snap->descriptor_version, 7u);
    // The pool allocation changed the map after the first answer: the key is
    // the one of the map the buffer holds.
    EXPECT_EQ(snap->firmware_map_key, fw.map_key);

    const auto& pool = fw.live.at(uint64_t(uintptr_t(snap)));
    EXPECT_TRUE(pool.pool);
    // The 0x28 bytes in front are the snapshot's own fields; buffer_size counts just the
    // descriptor area behind them.
    EXPECT_EQ(pool.bytes, 0x28 + snap->buffer_size);
    EXPECT_EQ(pool.memory_type, efi_loader_data);

    ASSERT_EQ(efi_map_descriptor_count(snap), fw.regions.size());
    // The descriptors must match in the firmware's order and with their full 64-bit values,
    // including the range above 4 GiB.
    for (size_t i = 0; i < fw.regions.size(); ++i) {
      const efi_memory_descriptor* d = efi_map_descriptor(snap, i);
      EXPECT_EQ(d->type, fw.regions[i].type) << i;
      EXPECT_EQ(d->physical_start, fw.regions[i].start) << i;
      EXPECT_EQ(d->number_of_pages, fw.regions[i].pages) << i;
      EXPECT_EQ(d->attribute, fw.regions[i].attribute) << i;
    }
    EXPECT_FALSE(snapshot_table_installed(fw));

    // The snapshot pointer is the start of the pool allocation, so it can be handed to FreePool as
    // it is.
    run([&] { EXPECT_EQ(efi_bs_call(efi_bs_free_pool, efi_ptr(snap)), EFI_SUCCESS); });
    EXPECT_TRUE(fw.live_allocations().empty());
  }
}

TEST_P(efi_memmap_test, installed_snapshot_is_a_configuration_table_before_it_is_filled) {
  add_some_memory(fw);
  bool table_seen_at_second_read = false;
  fw.bs(efi_bs_get_memory_map).after = [&](sim_efi_call& c, efi_status) {
    // Argument 1 is the buffer. It is null in the size query, so the flag is set by the second
    // read alone.
    if (c[1]) table_seen_at_second_read = snapshot_table_installed(fw);
  };
  efi_map_snapshot* snap = untouched;
  run([&] { ASSERT_EQ(efi_fetch_memory_map(&snap, true), EFI_SUCCESS); });
  // The table goes in before the second read because installing it changes the map key; in the
  // reverse order the stored key would be out of date.
  EXPECT_EQ(fw.trace_names(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool",
                                                        "InstallConfigurationTable", "GetMemoryMap"}));
  EXPECT_TRUE(table_seen_at_second_read);
  ASSERT_TRUE(snapshot_table_installed(fw));
  efi_guid_halves g{};
  std::memcpy(&g, &map_snapshot_table_guid, sizeof g);
  for (const auto& [guid, table] : fw.config_tables)
    if (guid.low == g.low && guid.high == g.high) EXPECT_EQ(table, uint64_t(uintptr_t(snap)));
  // The install changed the key as well; the snapshot has the latest.
  EXPECT_EQ(snap->firmware_map_key, fw.map_key);
  // The buffer stays for the kernel.
  const auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, uint64_t(uintptr_t(snap)));
  // An installed snapshot lies in ACPI reclaim memory, whereas one that is not installed uses
  // loader data.
  EXPECT_EQ(live[0].memory_type, efi_acpi_reclaim_memory);
}

// The map may grow by 32 descriptors between the two reads, counting what the
// buffer's own allocation adds; one more and the second read fails.
TEST_P(efi_memmap_test, headroom_takes_32_new_descriptors_and_not_33) {
  struct row {
    unsigned growth;
    bool install;
    efi_status expected;
  };
  for (const row& r : {row{32, false, EFI_SUCCESS}, row{32, true, EFI_SUCCESS},
                       row{33, false, EFI_BUFFER_TOO_SMALL}, row{33, true, EFI_BUFFER_TOO_SMALL}}) {
    SCOPED_TRACE(testing::Message() << r.growth << " new, install " << r.install);
    fw.reset(GetParam());
    size_t first_count = 0;
    fw.bs(efi_bs_get_memory_map).after = [&](sim_efi_call& c, efi_status) {
      // The size query passes no buffer; its answer divided by the descriptor size is the count
      // that the headroom is added to.
      if (!c[1]) first_count = c.get_word(0) / fw.descriptor_size;
    };
    // Runs right after the snapshot's buffer is allocated, between the two reads. Regions are
    // added until the total reaches the target, so whatever the allocation added itself is part of
    // the growth.
    fw.bs(efi_bs_allocate_pool).after = [&](sim_efi_call&, efi_status) {
      // The new regions are one page long and start two pages apart, so no two of them touch and
      // they stay separate descriptors.
      for (uint64_t i = 0; fw.regions.size() < first_count + r.growth; ++i)
        fw.add_memory(efi_reserved_memory_type, 0x200000000 + i * 0x2000, 1);
    };
    efi_map_snapshot* snap = untouched;
    run([&] { EXPECT_EQ(efi_fetch_memory_map(&snap, r.install), r.expected); });
    // Two reads in the failing rows as well: a map that has outgrown its buffer is not tried
    // again.
    EXPECT_EQ(calls_of(fw, "GetMemoryMap"), 2u);
    if (r.expected == EFI_SUCCESS) {
      // At 32 new descriptors the buffer is filled to its last byte.
      EXPECT_EQ(snap->memory_map_size, snap->buffer_size);
      EXPECT_EQ(snapshot_table_installed(fw), r.install);
    } else {
      EXPECT_EQ(snap, untouched);
      // With install set, the table was already registered when the second read failed, so the
      // failure path has to remove it again.
      EXPECT_FALSE(snapshot_table_installed(fw));
      EXPECT_TRUE(fw.live_allocations().empty());
    }
  }
}

// Every way a snapshot can fail: the status, nothing allocated or installed
// afterwards, the output untouched.
TEST_P(efi_memmap_test, failed_snapshot_leaves_nothing_behind) {
  // A first answer of BUFFER_TOO_SMALL reporting this descriptor size.
  auto first_reports = [](uint64_t descriptor_size) {
    return [descriptor_size](sim_efi_firmware& fw) {
      fw.bs(efi_bs_get_memory_map).hook = [descriptor_size](sim_efi_call& c) -> std::optional<efi_status> {
        if (c[1]) return std::nullopt;
        // Ten descriptors of 48 bytes, a plausible size, so that the descriptor size alone can be
        // the reason for the refusal.
        c.put_word(0, 10 * 48);
        c.put_word(3, descriptor_size);
        return EFI_BUFFER_TOO_SMALL;
      };
    };
  };
  struct row {
    const char* what;
    std::function<void(sim_efi_firmware&)> setup;
    efi_status expected;
  };
  // A size query has to fail with EFI_BUFFER_TOO_SMALL. Any other result, success included,
  // becomes EFI_LOAD_ERROR, and so does a descriptor size below 40 in either read. Failures of the
  // allocation and of the second read are passed on unchanged.
  const std::vector<row> rows = {
      {"first read succeeds",
       [](sim_efi_firmware& fw) {
         fw.bs(efi_bs_get_memory_map).hook = [](sim_efi_call&) -> std::optional<efi_status> {
           return EFI_SUCCESS;
         };
       },
       EFI_LOAD_ERROR},
      {"first read fails otherwise",
       [](sim_efi_firmware& fw) { fw.bs(efi_bs_get_memory_map).fail_call(1, EFI_INVALID_PARAMETER); },
       EFI_LOAD_ERROR},
      {"first read reports descriptor size 0", first_reports(0), EFI_LOAD_ERROR},
      {"first read reports descriptor size 39", first_reports(39), EFI_LOAD_ERROR},
      {"pool refused",
       [](sim_efi_firmware& fw) { fw.bs(efi_bs_allocate_pool).fail_call(1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES},
      {"second read fails",
       [](sim_efi_firmware& fw) { fw.bs(efi_bs_get_memory_map).fail_call(2, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR},
      {"second read too small, no retry",
       [](sim_efi_firmware& fw) { fw.bs(efi_bs_get_memory_map).fail_call(2, EFI_BUFFER_TOO_SMALL); },
       EFI_BUFFER_TOO_SMALL},
      {"second read reports descriptor size 32",
       [](sim_efi_firmware& fw) {
         // Lets the second read succeed and then alters the reported descriptor size, so the check
         // after that read is the one that must refuse it.
         fw.bs(efi_bs_get_memory_map).after = [](sim_efi_call& c, efi_status) {
           if (c[1]) c.put_word(3, 32);
         };
       },
       EFI_LOAD_ERROR},
  };
  for (const row& r : rows) {
    // Installing adds a step that has to be undone, so each failure is tried with and without it.
    for (bool install : {false, true}) {
      SCOPED_TRACE(testing::Message() << r.what << ", install " << install);
      fw.reset(GetParam());
      r.setup(fw);
      efi_map_snapshot* snap = untouched;
      run([&] { EXPECT_EQ(efi_fetch_memory_map(&snap, install), r.expected); });
      EXPECT_EQ(snap, untouched);
      EXPECT_TRUE(fw.live_allocations().empty());
      EXPECT_FALSE(snapshot_table_installed(fw));
      EXPECT_LE(calls_of(fw, "GetMemoryMap"), 2u);
    }
  }
}

TEST_P(efi_memmap_test, refused_install_frees_the_buffer) {
  fw.bs(efi_bs_install_configuration_table).fail_call(1, EFI_OUT_OF_RESOURCES);
  efi_map_snapshot* snap = untouched;
  run([&] { EXPECT_EQ(efi_fetch_memory_map(&snap, true), EFI_OUT_OF_RESOURCES); });
  EXPECT_EQ(snap, untouched);
  // FreePool follows the refusal directly: the map is not read a second time for a table that
  // could not be registered.
  EXPECT_EQ(fw.trace_names(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool",
                                                        "InstallConfigurationTable", "FreePool"}));
  EXPECT_TRUE(fw.live_allocations().empty());
}

// The top address AllocatePages receives for a maximum, and what comes back.
TEST_P(efi_memmap_test, pages_below_a_maximum) {
  struct row {
    uint64_t maximum;
    uint64_t top_native;
    uint64_t top_mixed;
  };
  // First address past the simulated RAM, which bounds the result whenever the requested maximum
  // lies higher.
  const uint64_t ram_end = sim_efi_ram_base + sim_efi_ram_bytes;
  // The top is the last byte of the last whole page at or below the maximum. For 0x12345, adding 1
  // gives 0x12346, rounding down gives 0x12000, and the top is 0x11fff. For ~0 the addition wraps
  // to 0 and the subtraction brings back ~0, which means no limit. Mixed mode caps the result at
  // 0xffffffff.
  const row rows[] = {
      {0x7fffffff, 0x7fffffff, 0x7fffffff},
      {0x12345, 0x11fff, 0x11fff},
      {~0ull, ~0ull, 0xffffffff},
      {0x100000fff, 0x100000fff, 0xffffffff},
      {0x1000, 0xfff, 0xfff},
      {0xfff, 0xfff, 0xfff},
      {sim_efi_ram_base + 0x123456, sim_efi_ram_base + 0x122fff, sim_efi_ram_base + 0x122fff},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "maximum 0x" << r.maximum);
    fw.reset(GetParam());
    std::vector<uint64_t> tops;
    // Looks at the request and returns nullopt, so the simulator still carries out the allocation.
    fw.bs(efi_bs_allocate_pages).hook = [&](sim_efi_call& c) -> std::optional<efi_status> {
      EXPECT_EQ(c[0], efi_allocate_max_address);
      EXPECT_EQ(c[1], efi_loader_data);
      EXPECT_EQ(c[2], 2u);
      // Argument 3 points to the address that is both input and output. Read before the call runs,
      // it still holds the limit.
      tops.push_back(*c.ptr<uint64_t>(3));
      return std::nullopt;
    };
    uint64_t address = 0xdead;
    efi_status status = 0;
    // 4097 bytes is one more than a page, so the request has to be rounded up to 2 pages.
    run([&] { status = efi_alloc_pages_below(4097, &address, r.maximum); });
    const uint64_t top = mixed() ? r.top_mixed : r.top_native;
    ASSERT_EQ(tops.size(), 1u);
    EXPECT_EQ(tops[0], top);
    // The firmware hands out the highest fit: here the top of the RAM or of
    // the limit, whichever is lower.
    const uint64_t end = top + 1 == 0 || top + 1 > ram_end ? ram_end : top + 1;
    // Success needs room for both pages above the start of the RAM. Rows with a low limit, such as
    // 0xfff, end in the other branch and must leave the address alone.
    if (end >= sim_efi_ram_base + 0x2000) {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(address, end - 0x2000);
      const auto live = fw.live_allocations();
      ASSERT_EQ(live.size(), 1u);
      EXPECT_EQ(live[0].address, address);
      EXPECT_EQ(live[0].pages, 2u);
      EXPECT_EQ(live[0].memory_type, efi_loader_data);
    } else {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(address, 0xdeadu);
      EXPECT_TRUE(fw.live_allocations().empty());
    }
  }
}

// Below one page nothing fits: no call, and no wrap to "anywhere".
TEST_P(efi_memmap_test, maximum_below_one_page_is_not_found) {
  // 0xffe is the highest value without a whole page below it: 0xffe + 1 rounds down to 0, and
  // subtracting 1 from that would give ~0. The value 0xfff already leaves one page and belongs to
  // the table above.
  for (uint64_t maximum : {0ull, 1ull, 0xffeull}) {
    SCOPED_TRACE(maximum);
    uint64_t address = 0xdead;
    run([&] { EXPECT_EQ(efi_alloc_pages_below(1, &address, maximum), EFI_NOT_FOUND); });
    EXPECT_EQ(address, 0xdeadu);
  }
  EXPECT_EQ(calls_of(fw, "AllocatePages"), 0u);
}

TEST_P(efi_memmap_test, release_returns_whole_pages_and_nothing_for_size_0) {
  uint64_t address = 0;
  run([&] { ASSERT_EQ(efi_alloc_pages_below(4097, &address, ~0ull), EFI_SUCCESS); });
  ASSERT_EQ(fw.live_allocations().size(), 1u);
  EXPECT_EQ(fw.live_allocations()[0].pages, 2u);

  run([&] { efi_release_pages(0, address); });
  // A size of 0 makes no firmware call, so the allocation must still be there.
  EXPECT_EQ(calls_of(fw, "FreePages"), 0u);
  EXPECT_EQ(fw.live_allocations().size(), 1u);

  // The byte size used for the allocation rounds up to the same 2 pages, so the whole block goes
  // back.
  run([&] { efi_release_pages(4097, address); });
  ASSERT_EQ(fw.trace.back().name, "FreePages");
  EXPECT_EQ(fw.trace.back().args, (std::vector<uint64_t>{address, 2}));
  EXPECT_TRUE(fw.live_allocations().empty());

  // A refusal is not reported and changes nothing.
  fw.bs(efi_bs_free_pages).fail_call(2, EFI_NOT_FOUND);
  run([&] { efi_release_pages(0x3000, address); });
  EXPECT_EQ(calls_of(fw, "FreePages"), 2u);
}

// The call asks for 0x100 pages, aligned to 2 MiB, at or above 0x1000001. The map holds one entry
// for each reason to pass over a range before the one that is finally used.
TEST_P(efi_memmap_test, bottom_up_tries_descriptors_in_map_order) {
  synthetic_map map;
  map.add(efi_loader_data, 0x100000, 0x100);
  // 0x10 pages are 64 KiB, while 1 MiB is wanted.
  map.add(efi_conventional_memory, 0x800000, 0x10);                // too few pages
  // Starts just below the minimum. Rounding 0x1000001 up to 2 MiB gives 0x1200000, the first
  // address requested.
  map.add(efi_conventional_memory, 0x1000000, 0x2000);             // refused below
  map.add(efi_conventional_memory, 0x3000000, 0x400, 0xf | efi_memory_hot_pluggable);
  map.add(efi_conventional_memory, 0x3400000, 0x400, 0xf | efi_memory_sp);
  // The range ends at 0x3a80000. Its first aligned address, 0x3a00000, leaves 0x80 pages of the
  // 0x100 needed.
  map.add(efi_conventional_memory, 0x3900000, 0x180);              // aligned start leaves too little
  map.add(efi_conventional_memory, 0x4000000, 0x1000);
  map.attach(fw);
  page_request_log log;
  // Refuses the first request. The search must then go on with the next descriptor instead of
  // trying a higher address in the same one.
  log.answers = {EFI_NOT_FOUND};
  log.attach(fw);

  uint64_t address = 0xdead;
  run([&] { EXPECT_EQ(efi_alloc_bottom_up(0x100000, 0x200000, &address, 0x1000001), EFI_SUCCESS); });
  ASSERT_EQ(log.requests.size(), 2u);
  EXPECT_EQ(log.requests[0].address, 0x1200000u);
  EXPECT_EQ(log.requests[1].address, 0x4000000u);
  for (const auto& q : log.requests) {
    EXPECT_EQ(q.type, efi_allocate_address);
    EXPECT_EQ(q.memory_type, efi_loader_data);
    EXPECT_EQ(q.pages, 0x100u);
  }
  EXPECT_EQ(address, 0x4000000u);
  // The log grants addresses without allocating in the simulator, so an entry here would be the
  // map snapshot that the search took and did not free.
  EXPECT_TRUE(fw.live_allocations().empty());

  // With soft reservation off the specific-purpose range is used too.
  nosoftreserve_guard soft(true);
  // With the requests cleared, the first one is refused again, so the second shows which range
  // comes next: now 0x3400000, which was passed over before.
  log.requests.clear();
  run([&] { EXPECT_EQ(efi_alloc_bottom_up(0x100000, 0x200000, &address, 0x1000001), EFI_SUCCESS); });
  ASSERT_EQ(log.requests.size(), 2u);
  EXPECT_EQ(log.requests[0].address, 0x1200000u);
  EXPECT_EQ(log.requests[1].address, 0x3400000u);
  EXPECT_EQ(address, 0x3400000u);
}

// A descriptor size that is not a multiple of 8 leaves the descriptors
// unaligned; they are read as they stand.
TEST_P(efi_memmap_test, bottom_up_reads_descriptors_an_odd_stride_apart) {
  synthetic_map map;
  // The 40-byte descriptor plus 4 bytes: the second one starts at offset 44, which is not a
  // multiple of 8.
  map.descriptor_size = 44;
  map.add(efi_conventional_memory, 0x800000, 0x10);  // too few pages
  map.add(efi_conventional_memory, 0x4000000, 0x1000);
  map.attach(fw);
  page_request_log log;
  log.attach(fw);
  uint64_t address = 0;
  run([&] { EXPECT_EQ(efi_alloc_bottom_up(0x100000, 0x200000, &address, 0x1000001), EFI_SUCCESS); });
  ASSERT_EQ(log.requests.size(), 1u);
  EXPECT_EQ(address, 0x4000000u);
}

TEST_P(efi_memmap_test, bottom_up_without_a_fit_is_not_found) {
  synthetic_map map;
  // 0x100 pages, while 0x100001 bytes need 0x101: too short by one page.
  map.add(efi_conventional_memory, 0x100000, 0x100);
  // Large enough, but boot-services data is still in use by the firmware and must not be handed
  // out.
  map.add(efi_boot_services_data, 0x1000000, 0x10000);
  map.attach(fw);
  page_request_log log;
  log.attach(fw);
  uint64_t address = 0xdead;
  run([&] { EXPECT_EQ(efi_alloc_bottom_up(0x100001, 0x1000, &address, 0), EFI_NOT_FOUND); });
  // Ranges are ruled out from the map alone, without asking the firmware for pages.
  EXPECT_TRUE(log.requests.empty());
  EXPECT_EQ(address, 0xdeadu);
  EXPECT_TRUE(fw.live_allocations().empty());

  // Removes the synthetic map, and then the next GetMemoryMap call, the snapshot's size query, is
  // made to fail. The search returns the EFI_LOAD_ERROR of the snapshot unchanged.
  fw.bs(efi_bs_get_memory_map).hook = {};
  fw.bs(efi_bs_get_memory_map).fail_call(fw.bs(efi_bs_get_memory_map).calls + 1, EFI_DEVICE_ERROR);
  run([&] { EXPECT_EQ(efi_alloc_bottom_up(0x1000, 0x1000, &address, 0), EFI_LOAD_ERROR); });
  EXPECT_TRUE(log.requests.empty());
  EXPECT_TRUE(fw.live_allocations().empty());
}

// In the simulated RAM the pages are really allocated, at the lowest place.
TEST_P(efi_memmap_test, bottom_up_allocates_the_lowest_fit) {
  uint64_t address = 0;
  run([&] { ASSERT_EQ(efi_alloc_bottom_up(0x5000, 0x10000, &address, 0x10001), EFI_SUCCESS); });
  // The higher of the RAM's start and the minimum, rounded up to 64 KiB. If the minimum decides,
  // 0x10001 becomes 0x20000.
  const uint64_t expected = ((sim_efi_ram_base > 0x10001 ? sim_efi_ram_base : 0x10001) + 0xffff) & ~0xffffull;
  EXPECT_EQ(address, expected);
  const auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, address);
  // 0x5000 bytes are exactly 5 pages; the alignment affects the address and not the size.
  EXPECT_EQ(live[0].pages, 5u);
  EXPECT_FALSE(live[0].pool);
  EXPECT_EQ(live[0].memory_type, efi_loader_data);
}

EFI_BOTH_WIDTHS(efi_memmap_test);

}  // namespace
