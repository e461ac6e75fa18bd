// The simulated firmware's own behaviour that every firmware-facing test
// leans on: page allocation by type, the map it reports, the ledger.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <cstring>

#include "efistub/efi_call.h"
#include "efistub/efi_protocols.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

// Checks the simulated firmware that other tests rely on, by asserting on both its return values
// and its recorded state. Allocation, freeing and setup are called directly on the fixture's fw
// object, while protocol, boot, runtime and DXE services are called inside run(), through the same
// call layer the stub uses. The bodies work for 64-bit and 32-bit firmware, with mixed() picking
// the expectation where the two differ. Deliberate misuse makes the simulator raise a test
// failure, which is caught with EXPECT_NONFATAL_FAILURE. Within a test the steps build on each
// other: later addresses, map keys and call counts depend on the earlier calls.
struct sim_efi_test : efi_fw_test {};

// One past the last byte of backed RAM. Unrestricted allocations are placed downwards from here,
// so two pages land at ram_end - 0x2000 and the next single page at ram_end - 0x3000.
constexpr uint64_t ram_end = sim_efi_ram_base + sim_efi_ram_bytes;

TEST_P(sim_efi_test, allocation_types_place_and_split) {
  // This range lies above the backed RAM, so an allocator that simply took the highest described
  // address would put the first row here. The expected ram_end - 0x2000 shows that only backed
  // memory is handed out.
  fw.add_memory(efi_conventional_memory, 0x100000000ull, 0x40000);  // above 4 GiB, not backed
  struct {
    const char* what;
    uint64_t type, pages, address;
    efi_status status;
    uint64_t expect;  // where it lands
  } rows[] = {
      {"any: the top of backed RAM", efi_allocate_any_pages, 2, 0, EFI_SUCCESS, ram_end - 0x2000},
      {"any again: just below", efi_allocate_any_pages, 1, 0, EFI_SUCCESS, ram_end - 0x3000},
      {"max address: the top below the limit", efi_allocate_max_address, 4, sim_efi_ram_base + 0x107fff,
       EFI_SUCCESS, sim_efi_ram_base + 0x104000},
      {"address: exact", efi_allocate_address, 3, sim_efi_ram_base + 0x200000, EFI_SUCCESS,
       sim_efi_ram_base + 0x200000},
      {"address: overlaps the last one", efi_allocate_address, 1, sim_efi_ram_base + 0x202000, EFI_NOT_FOUND, 0},
      {"address: unaligned", efi_allocate_address, 1, sim_efi_ram_base + 0x300800, EFI_NOT_FOUND, 0},
      {"address: described but not backed", efi_allocate_address, 1, 0x100000000ull, EFI_NOT_FOUND, 0},
      {"max address below all RAM", efi_allocate_max_address, 1, sim_efi_ram_base - 1, EFI_NOT_FOUND, 0},
      {"zero pages", efi_allocate_any_pages, 0, 0, EFI_NOT_FOUND, 0},
  };
  // The rows share one firmware and must stay in order: the overlap row fails only because the row
  // before it took 0x200000 to 0x202fff. The limit of a max-address request is inclusive: four
  // pages under 0x107fff may end at 0x108000, so they start at 0x104000.
  for (const auto& r : rows) {
    // The address goes in as the limit or the wanted place and comes back as the place chosen, so
    // each row works on a copy. It is compared only after a success.
    uint64_t a = r.address;
    EXPECT_EQ(fw.allocate_pages(r.type, efi_loader_data, r.pages, a), r.status) << r.what;
    if (r.status == EFI_SUCCESS) EXPECT_EQ(a, r.expect) << r.what;
  }
  // Each allocation is a descriptor of its own; free memory around them is split.
  std::vector<std::pair<uint32_t, uint64_t>> map;
  for (const auto& r : fw.regions) map.push_back({r.type, r.pages});
  const uint64_t ram_pages = sim_efi_ram_bytes / 4096;
  // Sizes are in pages and entries are in address order. The four pages at 0x104000 leave 0x104
  // free below them; the next free run goes from page 0x108 to 0x200, and the one after starts at
  // 0x203. The last 3 pages of RAM are the 1-page and 2-page allocations, which stay separate
  // entries although they touch and have the same type.
  EXPECT_THAT(map, ::testing::ElementsAre(::testing::Pair(efi_conventional_memory, 0x104),
                                          ::testing::Pair(efi_loader_data, 4),
                                          ::testing::Pair(efi_conventional_memory, 0x200 - 0x108),
                                          ::testing::Pair(efi_loader_data, 3),
                                          ::testing::Pair(efi_conventional_memory, ram_pages - 0x203 - 3),
                                          ::testing::Pair(efi_loader_data, 1),
                                          ::testing::Pair(efi_loader_data, 2),
                                          ::testing::Pair(efi_conventional_memory, 0x40000)));
  // Freeing everything gives the one RAM range back.
  for (const auto& a : fw.live_allocations()) EXPECT_EQ(fw.free_pages(a.address, a.pages), EFI_SUCCESS);
  // Neighbouring free ranges must merge again: what remains is one entry for the backed RAM and
  // one for the range above 4 GiB.
  EXPECT_EQ(fw.regions.size(), 2u);
  EXPECT_TRUE(fw.live.empty());

  // A range of RAM described as reserved is reported and never handed out.
  const uint64_t reserved = sim_efi_ram_base + 0x400000;
  fw.add_memory(efi_reserved_memory_type, reserved, 16, 0);
  uint64_t a = reserved;
  EXPECT_EQ(fw.allocate_pages(efi_allocate_address, efi_loader_data, 1, a), EFI_NOT_FOUND);
  // Exactly 0x400 free pages lie between the RAM base and the reserved range. A request for 0x401
  // pages below the end of that range could only fit by running into it, so it has to fail.
  a = reserved + 16 * 4096;
  EXPECT_EQ(fw.allocate_pages(efi_allocate_max_address, efi_loader_data, 0x401, a), EFI_NOT_FOUND);
  // The reserved range cuts RAM in two, which gives free, reserved, free, and the range above 4
  // GiB.
  ASSERT_EQ(fw.regions.size(), 4u);
  EXPECT_EQ(fw.regions[1].type, efi_reserved_memory_type);
  EXPECT_EQ(fw.regions[1].start, reserved);
}

TEST_P(sim_efi_test, map_key_moves_with_every_change) {
  // The key is sampled again after each step, so every comparison covers just one change. Pool
  // calls and installing a configuration table have to move it as well as page allocations, since
  // code that exits boot services with an old key must be refused.
  uint64_t key = fw.map_key, a = 0, p = 0;
  ASSERT_EQ(fw.allocate_pages(efi_allocate_any_pages, efi_loader_data, 1, a), EFI_SUCCESS);
  EXPECT_NE(fw.map_key, key);
  key = fw.map_key;
  ASSERT_EQ(fw.allocate_pool(efi_loader_data, 10, p), EFI_SUCCESS);
  EXPECT_NE(fw.map_key, key);
  key = fw.map_key;
  ASSERT_EQ(fw.free_pool(p), EFI_SUCCESS);
  EXPECT_NE(fw.map_key, key);
  key = fw.map_key;
  static efi_guid arg = {1, 2, 3, {4}};
  run([&] { EXPECT_EQ(efi_bs_call(efi_bs_install_configuration_table, efi_ptr(&arg), efi_word(a)), EFI_SUCCESS); });
  EXPECT_NE(fw.map_key, key);
  key = fw.map_key;
  // A failed call changes nothing.
  uint64_t none = sim_efi_ram_base - 4096;
  EXPECT_EQ(fw.allocate_pages(efi_allocate_address, efi_loader_data, 1, none), EFI_NOT_FOUND);
  EXPECT_EQ(fw.map_key, key);
}

// A rejected free must leave the allocation on the ledger: after both bad frees of the page block,
// its tag is still listed as live. Freed pool is recorded with exactly the bytes requested, five
// here, so a test can look at what a buffer held when it was released.
TEST_P(sim_efi_test, ledger_checks_frees_and_keeps_freed_pool_contents) {
  uint64_t pages = 0, pool = 0;
  ASSERT_EQ(fw.allocate_pages(efi_allocate_any_pages, efi_loader_data, 2, pages), EFI_SUCCESS);
  ASSERT_EQ(fw.allocate_pool(efi_loader_data, 5, pool), EFI_SUCCESS);
  fw.tag(pages, "kernel");
  std::memcpy(reinterpret_cast<void*>(pool), "seed!", 5);
  EXPECT_NONFATAL_FAILURE(fw.free_pages(pages, 1), "not a live page allocation of that size");
  EXPECT_NONFATAL_FAILURE(fw.free_pool(pages), "not a live pool allocation");
  ASSERT_EQ(fw.free_pool(pool), EFI_SUCCESS);
  ASSERT_EQ(fw.freed_pool.size(), 1u);
  EXPECT_EQ(std::string(fw.freed_pool[0].contents.begin(), fw.freed_pool[0].contents.end()), "seed!");
  EXPECT_THAT(fw.live_tags(), ::testing::ElementsAre("kernel"));
}

// Page attributes through the memory-attribute protocol: set, clear and
// query per page; the firmware's own protection is no change of the caller's,
// but a page the caller named in a change (refused or not) must not be freed.
TEST_P(sim_efi_test, attribute_protocol_changes_pages_and_catches_their_release) {
  constexpr efi_status no_mapping = efi_error_bit | 17;
  // A mask with one bit per memory type. Pages of a type whose bit is set start out
  // execute-protected, so the loader data below has XP and the loader code does not.
  fw.nx_memory_types = 1u << efi_loader_data;
  uint64_t data = 0, code = 0;
  ASSERT_EQ(fw.allocate_pages(efi_allocate_any_pages, efi_loader_data, 4, data), EFI_SUCCESS);
  ASSERT_EQ(fw.allocate_pages(efi_allocate_any_pages, efi_loader_code, 1, code), EFI_SUCCESS);
  EXPECT_EQ(fw.attributes_of(data + 0x3000), efi_memory_wb | efi_memory_xp);
  EXPECT_EQ(fw.attributes_of(code), efi_memory_wb);
  const uint64_t iface = fw.install_memory_attribute_protocol();
  // Calls are counted per function name. The Clear between the two Set calls does not count as a
  // Set, so the refusal hits the change at data + 0x2000; adding a Set before it would move the
  // refusal.
  fw.fn("MA.Set").fail_call(2, EFI_ACCESS_DENIED);
  run([&] {
    auto get = [&](uint64_t base, uint64_t length, uint64_t& a) {
      return efi_protocol_call(iface, efi_memattr_get, efi_u64(base), efi_u64(length), efi_ptr(&a));
    };
    auto change = [&](efi_memory_attribute_member m, uint64_t base, uint64_t length, uint64_t mask) {
      return efi_protocol_call(iface, m, efi_u64(base), efi_u64(length), efi_u64(mask));
    };
    uint64_t a = 0;
    EXPECT_EQ(change(efi_memattr_set, data, 0x2000, efi_memory_ro), EFI_SUCCESS);
    EXPECT_EQ(change(efi_memattr_clear, data + 0x1000, 0x1000, efi_memory_xp), EFI_SUCCESS);
    EXPECT_EQ(change(efi_memattr_set, data + 0x2000, 0x1000, efi_memory_ro), EFI_ACCESS_DENIED);  // the second Set
    // Page 0 has the XP it started with plus the new RO, and page 1 lost XP through the Clear. The
    // query returns access attributes only: the write-back bit that attributes_of() reports is
    // absent, which is why the untouched code page reads as 0.
    EXPECT_EQ(get(data, 0x1000, a), EFI_SUCCESS);
    EXPECT_EQ(a, efi_memory_ro | efi_memory_xp);
    EXPECT_EQ(get(data + 0x1000, 0x1000, a), EFI_SUCCESS);
    EXPECT_EQ(a, efi_memory_ro);
    // Pages 2 and 3 are queried together. That succeeds only while both have the same attributes,
    // so it also shows that the refused Set did not touch page 2.
    EXPECT_EQ(get(data + 0x2000, 0x2000, a), EFI_SUCCESS);
    EXPECT_EQ(a, efi_memory_xp) << "a refused change changes nothing";
    EXPECT_EQ(get(data, 0x2000, a), no_mapping) << "pages that differ";
    // Zero and half a page: a length must be a non-zero number of whole pages.
    for (uint64_t bad_length : {uint64_t(0), uint64_t(0x800)})
      EXPECT_EQ(change(efi_memattr_set, code, bad_length, efi_memory_ro), EFI_INVALID_PARAMETER);
    EXPECT_EQ(change(efi_memattr_set, code, 0x1000, efi_memory_wb), EFI_INVALID_PARAMETER) << "no access attribute";
    EXPECT_EQ(get(code, 0x1000, a), EFI_SUCCESS);
    EXPECT_EQ(a, 0u);
  });
  EXPECT_NONFATAL_FAILURE(fw.free_pages(data, 4), "still has attributes the code under test changed");
  // Named only in malformed changes, which the firmware refused: still counted.
  EXPECT_NONFATAL_FAILURE(fw.free_pages(code, 1), "still has attributes the code under test changed");

  // Only the firmware's own protection on a page: it goes back quietly.
  uint64_t fresh = 0;
  ASSERT_EQ(fw.allocate_pages(efi_allocate_any_pages, efi_loader_data, 1, fresh), EFI_SUCCESS);
  EXPECT_EQ(fw.free_pages(fresh, 1), EFI_SUCCESS);
}

// The DXE memory space: one descriptor per run of pages of one map entry
// with equal attributes, gaps non-existent, in the width's layout.
TEST_P(sim_efi_test, dxe_memory_space_follows_the_map_and_the_page_attributes) {
  constexpr uint64_t mmio = 0x100000000ull;
  fw.add_memory(efi_memory_mapped_io, mmio, 16, efi_memory_uc);
  uint64_t base = sim_efi_ram_base + 0x100000;
  ASSERT_EQ(fw.allocate_pages(efi_allocate_address, efi_loader_code, 3, base), EFI_SUCCESS);
  // Giving the middle of three pages different attributes splits a single map entry into three
  // runs, so the first lookup below reports one page and not three.
  fw.set_page_attributes(base + 0x1000, 0x1000, efi_memory_wb | efi_memory_xp);
  const uint64_t table = fw.add_dxe_services();
  ASSERT_EQ(fw.config_tables.size(), 1u);
  EXPECT_EQ(fw.config_tables[0].second, table);
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(uintptr_t(table)), efi_dxe_services_signature);
  struct seen {
    uint64_t base, length, attributes;
    uint32_t type;
    bool operator==(const seen&) const = default;
  };
  run([&] {
    auto describe = [&](uint64_t address) {
      efi_gcd_memory_space_descriptor64 d;
      // The fill pattern shows how far the firmware wrote. The 32-bit layout is shorter, so the
      // 64-bit structure's last field must keep the pattern there, while 64-bit firmware must
      // overwrite it with 0.
      std::memset(&d, 0xee, sizeof d);
      efi_status s = efi_call_fn(efi_services_slot(table, efi_dxe_get_memory_space_descriptor), efi_u64(address),
                                 efi_ptr(&d));
      EXPECT_EQ(s, EFI_SUCCESS) << std::hex << address;
      // A 32-bit descriptor ends with its two 4-byte handles.
      EXPECT_EQ(d.device_handle, mixed() ? 0xeeeeeeeeeeeeeeeeull : 0) << std::hex << address;
      return seen{d.base_address, d.length, d.attributes, d.gcd_memory_type};
    };
    auto set = [&](uint64_t b, uint64_t length, uint64_t attributes) {
      return efi_call_fn(efi_services_slot(table, efi_dxe_set_memory_space_attributes), efi_u64(b), efi_u64(length),
                         efi_u64(attributes));
    };
    EXPECT_EQ(describe(base), (seen{base, 0x1000, efi_memory_wb, efi_gcd_memory_type_system_memory}));
    // Any address inside a run yields the whole run: base + 0x1800 is in the middle of the second
    // page, and the descriptor starts at base + 0x1000.
    EXPECT_EQ(describe(base + 0x1800), (seen{base + 0x1000, 0x1000, efi_memory_wb | efi_memory_xp, 2}));
    EXPECT_EQ(describe(mmio + 0x5000), (seen{mmio, 0x10000, efi_memory_wb, 4}));
    // An address that no map entry covers gets the whole gap around it, here from 0 up to the RAM
    // base, with type 0 and no attributes.
    EXPECT_EQ(describe(0x1000), (seen{0, sim_efi_ram_base, 0, 0}));
    EXPECT_EQ(describe(mmio + 0x10000).type, 0u);

    EXPECT_EQ(set(base, 0x3000, efi_memory_wb), EFI_SUCCESS);
    // With equal attributes the three pages form one run again, so a lookup in the last page
    // reports all 0x3000 bytes from base. The run stops at the allocation's edges, because the
    // free memory around it belongs to other map entries.
    EXPECT_EQ(describe(base + 0x2000), (seen{base, 0x3000, efi_memory_wb, 2}));
    EXPECT_EQ(set(0x1000, 0x1000, efi_memory_wb), EFI_UNSUPPORTED) << "no memory there";
    EXPECT_EQ(set(base, 0, efi_memory_wb), EFI_INVALID_PARAMETER);
  });
  // The pages are plain write-back again, yet the release is still reported: what counts is that
  // the attributes were changed through the service, not their final value.
  EXPECT_NONFATAL_FAILURE(fw.free_pages(base, 3), "still has attributes the code under test changed");
}

// Device-path nodes: {type, subtype, length} and a payload.
std::vector<uint8_t> node(uint8_t type, uint8_t sub, std::vector<uint8_t> payload) {
  std::vector<uint8_t> n{type, sub, uint8_t(payload.size() + 4), 0};
  n.insert(n.end(), payload.begin(), payload.end());
  return n;
}
// Joins the nodes and adds the end node that every device path needs; without it a walk along the
// path would not know where to stop.
std::vector<uint8_t> path_of(std::initializer_list<std::vector<uint8_t>> nodes) {
  std::vector<uint8_t> p;
  for (const auto& n : nodes) p.insert(p.end(), n.begin(), n.end());
  const auto end = node(efi_dp_type_end, efi_dp_end_entire, {});
  p.insert(p.end(), end.begin(), end.end());
  return p;
}

TEST_P(sim_efi_test, protocol_database_through_the_call_layer) {
  static efi_guid x = {0x1111, 1, 1, {1}}, y = {0x2222, 2, 2, {2}}, z = {0x3333, 3, 3, {3}};
  // The interface values are plain markers that are compared and never dereferenced. Afterwards h1
  // has x and y, h2 has only x, h3 has only y, and z is installed nowhere, so a missing protocol
  // and a handle lacking a protocol can be tested apart.
  const uint64_t h1 = fw.install_protocol(x, 0x1000);
  const uint64_t h2 = fw.install_protocol(x, 0x2000);
  const uint64_t h3 = fw.install_protocol(y, 0x3000);
  const auto vendor = node(efi_dp_type_media, efi_dp_media_vendor, std::vector<uint8_t>(16, 0x55));
  const auto file = node(efi_dp_type_media, efi_dp_media_file_path, {'a', 0, 0, 0});
  const auto other = node(efi_dp_type_media, efi_dp_media_file_path, {'b', 0, 0, 0});
  fw.install_protocol(y, 0x4000, h1);
  fw.device_paths[h1] = path_of({vendor});
  fw.device_paths[h3] = path_of({vendor, file});
  // 32-bit firmware takes 4-byte pointers, so a path handed to it by address is copied into low
  // memory instead of staying in a heap vector.
  auto low_path = [&](const std::vector<uint8_t>& p) {
    void* at = fw.low(p.size());
    std::memcpy(at, p.data(), p.size());
    return uint64_t(uintptr_t(at));
  };
  const uint64_t deep = low_path(path_of({vendor, file, other})), side = low_path(path_of({vendor, other}));
  const uint64_t unknown = low_path(path_of({other}));

  run([&] {
    uint64_t iface = 0, handle = 0, path = 0, count = 0, buffer = 0;
    EXPECT_EQ(efi_bs_call(efi_bs_locate_protocol, efi_ptr(&x), efi_word(0), efi_out(&iface)), EFI_SUCCESS);
    EXPECT_EQ(iface, 0x1000u);
    EXPECT_EQ(efi_bs_call(efi_bs_locate_protocol, efi_ptr(&z), efi_word(0), efi_out(&iface)), EFI_NOT_FOUND);
    EXPECT_EQ(efi_bs_call(efi_bs_handle_protocol, efi_word(h2), efi_ptr(&x), efi_out(&iface)), EFI_SUCCESS);
    EXPECT_EQ(iface, 0x2000u);
    EXPECT_EQ(efi_bs_call(efi_bs_handle_protocol, efi_word(h3), efi_ptr(&x), efi_out(&iface)), EFI_UNSUPPORTED);
    EXPECT_EQ(efi_bs_call(efi_bs_locate_handle_buffer, efi_word(efi_locate_by_protocol), efi_ptr(&z),
                          efi_word(0), efi_out(&count), efi_out(&buffer)),
              EFI_NOT_FOUND);

    // The longest whole-node prefix wins; the pointer moves past it.
    path = deep;
    EXPECT_EQ(efi_bs_call(efi_bs_locate_device_path, efi_ptr(&y), efi_out(&path), efi_out(&handle)), EFI_SUCCESS);
    EXPECT_EQ(handle, h3);
    EXPECT_EQ(path, deep + vendor.size() + file.size());
    path = side;
    EXPECT_EQ(efi_bs_call(efi_bs_locate_device_path, efi_ptr(&y), efi_out(&path), efi_out(&handle)), EFI_SUCCESS);
    EXPECT_EQ(handle, h1);
    EXPECT_EQ(path, side + vendor.size());
    path = unknown;
    EXPECT_EQ(efi_bs_call(efi_bs_locate_device_path, efi_ptr(&y), efi_out(&path), efi_out(&handle)),
              EFI_NOT_FOUND);
    // A failed lookup must leave the caller's path pointer where it was.
    EXPECT_EQ(path, unknown);
  });
  EXPECT_TRUE(fw.live.empty());
}

// Exit does not return: it reaches the test as sim_efi_exit, across the low stack.
TEST_P(sim_efi_test, exit_reaches_the_test) {
  try {
    run([&] {
      // A 32-bit caller passes the status with its error bit in bit 31 and not bit 63. The
      // exception is still compared with the full-width EFI_LOAD_ERROR, so the simulator has to
      // widen it on the way out.
      const uint64_t status = mixed() ? efi_status_narrow(EFI_LOAD_ERROR) : EFI_LOAD_ERROR;
      (void)efi_bs_call(efi_bs_exit, efi_word(fw.image_handle), efi_word(status), efi_word(0), efi_word(0));
      ADD_FAILURE() << "Exit returned";
    });
    ADD_FAILURE() << "no sim_efi_exit";
  } catch (const sim_efi_exit& e) {
    EXPECT_EQ(e.image_handle, fw.image_handle);
    EXPECT_EQ(e.status, EFI_LOAD_ERROR);
  }
  EXPECT_THAT(fw.trace_names(), ::testing::ElementsAre("Exit"));
}

TEST_P(sim_efi_test, variables_size_protocol_and_delete) {
  fw.set_variable(u"SecureBoot", efi_global_variable_guid, efi_variable_bootservice_access | efi_variable_runtime_access,
                  {1});
  static const char16_t secure_boot[] = u"SecureBoot", missing[] = u"Missing";
  static efi_guid guid;
  guid = efi_global_variable_guid;
  run([&] {
    uint32_t attributes = 0;
    uint64_t size = 0;
    uint8_t value[4] = {0xee, 0xee, 0xee, 0xee};
    // The size starts at 0, so this call only asks for the length: size becomes 1 and the buffer
    // stays untouched. The next call reuses that size, and value[1] keeping 0xee shows that no
    // more than one byte is written.
    EXPECT_EQ(efi_rt_call(efi_rt_get_variable, efi_ptr(secure_boot), efi_ptr(&guid), efi_ptr(&attributes),
                          efi_out(&size), efi_ptr(value)),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(value[0], 0xee);
    EXPECT_EQ(efi_rt_call(efi_rt_get_variable, efi_ptr(secure_boot), efi_ptr(&guid), efi_ptr(&attributes),
                          efi_out(&size), efi_ptr(value)),
              EFI_SUCCESS);
    EXPECT_EQ(value[0], 1);
    EXPECT_EQ(value[1], 0xee);
    EXPECT_EQ(attributes, efi_variable_bootservice_access | efi_variable_runtime_access);
    size = sizeof value;
    EXPECT_EQ(efi_rt_call(efi_rt_get_variable, efi_ptr(missing), efi_ptr(&guid), efi_word(0), efi_out(&size),
                          efi_ptr(value)),
              EFI_NOT_FOUND);
    // Size 0 deletes.
    EXPECT_EQ(efi_rt_call(efi_rt_set_variable, efi_ptr(secure_boot), efi_ptr(&guid),
                          efi_word(efi_variable_bootservice_access), efi_word(0), efi_word(0)),
              EFI_SUCCESS);
  });
  // The variable is gone even though the attributes passed for the delete lacked the runtime
  // access it was created with.
  EXPECT_EQ(fw.variable(u"SecureBoot", efi_global_variable_guid), nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// Pool buffers end where the request ends: one byte further is reported.
TEST_P(sim_efi_test, pool_overrun_and_use_after_free_are_reported) {
  // The threadsafe style runs the test again in a fresh process for each death check. The bad
  // write happens only in that child, so the parent can go on to free the buffer and check it a
  // second time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint64_t pool = 0;
  ASSERT_EQ(fw.allocate_pool(efi_loader_data, 13, pool), EFI_SUCCESS);
  // Volatile keeps the compiler from dropping writes whose results are never read.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(pool);
  // Index 12 is the last of the 13 requested bytes and must stay writable; index 13 must already
  // be poisoned, even though 13 is not a multiple of the usual 8-byte granule.
  p[12] = 1;
  EXPECT_DEATH(p[13] = 1, "use-after-poison");
  ASSERT_EQ(fw.free_pool(pool), EFI_SUCCESS);
  EXPECT_DEATH(p[0] = 1, "use-after-poison");
}
#endif

// TEST_P bodies run only once their suite is instantiated, so this line is what makes every test
// above run, for both firmware widths.
EFI_BOTH_WIDTHS(sim_efi_test);

}  // namespace
