// Set-up of the identity map on the 32-bit entry's tables and on a loader's.
#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "base/active_page.h"
#include "ccguest/ghcb.h"
#include "image/boot_param_page.h"
#include "paging/exceptions.h"
#include "paging/ident_map_setup.h"
#include "tests/unit/paging/page_walk.h"
#include "tests/unit/paging/paging_fixture.h"

namespace {

constexpr uint64_t M2 = page_2m, G = page_1g;
constexpr uint64_t enc = 1ull << 47;

// Host pages at fixed addresses far from everything else, so that each lies
// in a region no other test object maps.
struct fixed_pages {
  void* at;
  size_t bytes;
  fixed_pages(uint64_t address, size_t n) : bytes(n * page_4k) {
    at = mmap(reinterpret_cast<void*>(address), bytes, PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != reinterpret_cast<void*>(address)) at = nullptr;
  }
  ~fixed_pages() {
    if (at) munmap(at, bytes);
  }
};

constexpr uint64_t base = 0x5a0000000000ull;  // 90 TiB
constexpr uint64_t page_at = base + 0x1000;
constexpr uint64_t cmdline_at = base + 3 * G + 0x800;
constexpr uint64_t node1_at = base + 7 * G + M2 - 8;  // straddles a 2 MiB boundary
constexpr uint64_t node2_at = base + 600 * G;         // under another top-level entry

class ident_map_setup_test : public paging_test, public testing::WithParamInterface<int> {
 protected:
  fixed_pages page_mem{page_at & ~0xfffull, 1}, cmdline_mem{cmdline_at & ~0xfffull, 1},
      node1_mem{node1_at & ~0xfffull, 2}, node2_mem{node2_at, 1};
  boot_param_page* page = reinterpret_cast<boot_param_page*>(page_at);
  uint64_t saved_active = 0;

  void SetUp() override {
    paging_test::SetUp();
    set_levels(GetParam());
    saved_active = active_boot_param_page;
    ASSERT_TRUE(page_mem.at && cmdline_mem.at && node1_mem.at && node2_mem.at) << "fixed host pages unavailable";
    std::strcpy(reinterpret_cast<char*>(cmdline_at), "console=ttyS0");
    set_cmdline(cmdline_at);
    auto* n1 = reinterpret_cast<boot_data_node*>(node1_at);
    auto* n2 = reinterpret_cast<boot_data_node*>(node2_at);
    *n1 = {node2_at, 1, 40};
    *n2 = {0, 3, 100};
    page->boot_protocol_header.boot_data_list = node1_at;
  }
  void TearDown() override {
    active_boot_param_page = saved_active;
    paging_test::TearDown();
  }
  void set_cmdline(uint64_t address) {
    page->boot_protocol_header.cmdline_address_low = uint32_t(address);
    page->cmdline_address_high = uint32_t(address >> 32);
  }
  walk_result walk(uint64_t va, uint64_t mask) { return page_walk(boot_top_table, five(), va, mask); }

  void expect_setup_ranges_mapped(uint64_t mask) {
    uint64_t image_start = reinterpret_cast<uint64_t>(__image_start);
    uint64_t image_end = reinterpret_cast<uint64_t>(top_level_page) + page_4k;
    std::vector<uint64_t> must = {page_at, page_at + 0xfff, cmdline_at, cmdline_at + 2047,
                                  node1_at, node1_at + 16 + 40 - 1, node2_at, node2_at + 16 + 100 - 1};
    if (image_start < image_end) must.insert(must.end(), {image_start, image_end - 1});
    for (uint64_t va : must) EXPECT_EQ(walk(va, mask).kind, walk_result::mapped) << std::hex << va;
    // Only what was asked for: the next 2 MiB regions stay unmapped.
    for (uint64_t va : {cmdline_at + M2, node2_at + M2, base + 100 * G})
      EXPECT_EQ(walk(va, mask).kind, walk_result::not_present) << std::hex << va;
  }
  void expect_context(uint64_t mask) {
    EXPECT_EQ(ident_map_info.alloc_table_page, &page_table_pool_alloc);
    EXPECT_EQ(ident_map_info.alloc_context, &table_page_pool);
    EXPECT_EQ(ident_map_info.free_table_page, nullptr);
    EXPECT_EQ(ident_map_info.leaf_entry_flags, mask | 0x1e3);
    EXPECT_EQ(ident_map_info.table_entry_flags, mask | 0x63);
    EXPECT_EQ(ident_map_info.address_offset, 0u);
    EXPECT_EQ(ident_map_info.allow_1g_pages, 0);
    EXPECT_EQ(phys_addr_mask, 0x000fffffffffffffull & ~mask);
    EXPECT_EQ(active_boot_param_page, page_at);
    // Loaded before the boot data is read, and again at the end.
    ASSERT_EQ(sim.cr_writes.size(), 2u);
    for (auto& w : sim.cr_writes) EXPECT_EQ(w, (std::pair<int, uint64_t>{3, boot_top_table}));
  }
};

// The set-up maps the image as [__image_start, top-level page]: in the host
// programs too every static object of the image lies in that range, whatever
// order the objects link in (zero-initialised, initialised and page-aligned
// data alike), or a page attribute change finds no mapping.
TEST(host_image_layout, the_image_range_holds_its_static_data) {
  const uint64_t first = reinterpret_cast<uint64_t>(__image_start);
  const uint64_t end = reinterpret_cast<uint64_t>(top_level_page) + page_4k;
  const std::pair<const char*, const void*> objects[] = {
      {"ghcb_page", ghcb_page},
      {"page_table_area", page_table_area},
      {"boot_top_table", &boot_top_table},
      {"table_page_pool", &table_page_pool},
      {"ident_map_info", &ident_map_info},
      {"active_boot_param_page", &active_boot_param_page},
  };
  for (const auto& [name, object] : objects) {
    const uint64_t at = reinterpret_cast<uint64_t>(object);
    EXPECT_TRUE(first <= at && at < end) << name << " at 0x" << std::hex << at << " outside [0x" << first << ", 0x"
                                         << end << ")";
  }
}

TEST_P(ident_map_setup_test, keeps_the_32bit_entry_tables_and_pools_behind_them) {
  for (uint64_t mask : {uint64_t{0}, enc}) {
    SCOPED_TRACE(mask ? "encrypted" : "plain");
    sim_reset();
    phys_addr_mask = 0x000fffffffffffffull;
    mem_encrypt_mask = mask;
    std::memset(page_table_area, 0xcc, sizeof page_table_area);
    std::memset(page_table_area, 0, entry32_table_bytes);
    build_entry32_tables(mask, five());
    uint64_t top_in_use = five() ? reinterpret_cast<uint64_t>(top_level_page) : reinterpret_cast<uint64_t>(page_table_area);
    sim.cr3 = top_in_use | mask | 0x18;  // PWT and PCD set in CR3

    ident_map_setup(page);

    EXPECT_EQ(boot_top_table, top_in_use);
    EXPECT_EQ(table_page_pool.pool_base, reinterpret_cast<uint64_t>(page_table_area) + 0x6000);
    EXPECT_EQ(table_page_pool.pool_size, 0x1a000u);
    for (uint64_t off = 0x6000 + table_page_pool.pool_used; off < sizeof page_table_area; off++)
      ASSERT_EQ(page_table_area[off], 0) << "pool not cleared at " << off;
    expect_context(mask);
    expect_setup_ranges_mapped(mask);
    // The low 4 GiB of the 32-bit entry's map are still there.
    EXPECT_EQ(walk(3 * G + 5, mask).entries[2], 3 * G | 0x183 | mask);
  }
}

TEST_P(ident_map_setup_test, takes_a_fresh_top_table_under_a_loaders_tables) {
  alignas(4096) static uint64_t loader_top[512], loader_l4[512];
  std::memset(loader_top, 0, sizeof loader_top);
  std::memset(loader_l4, 0, sizeof loader_l4);
  if (five()) loader_top[0] = reinterpret_cast<uint64_t>(loader_l4) | 0x67;
  loader_l4[0] = 0x12345007;  // whatever the loader has; never read or copied
  std::memset(page_table_area, 0xcc, sizeof page_table_area);
  sim.cr3 = reinterpret_cast<uint64_t>(loader_top);

  ident_map_setup(page);

  EXPECT_EQ(boot_top_table, reinterpret_cast<uint64_t>(page_table_area));
  EXPECT_EQ(table_page_pool.pool_base, reinterpret_cast<uint64_t>(page_table_area));
  EXPECT_EQ(table_page_pool.pool_size, 0x20000u);
  for (uint64_t off = table_page_pool.pool_used; off < sizeof page_table_area; off++)
    ASSERT_EQ(page_table_area[off], 0) << "pool not cleared at " << off;
  expect_context(0);
  expect_setup_ranges_mapped(0);
  EXPECT_EQ(walk(3 * G, 0).kind, walk_result::not_present);  // nothing of the loader's map
  EXPECT_EQ(loader_l4[0], 0x12345007u);
}

TEST_P(ident_map_setup_test, a_zero_command_line_and_a_cyclic_node_list) {
  set_cmdline(0);
  reinterpret_cast<boot_data_node*>(node2_at)->next_node = node1_at;  // node1 -> node2 -> node1
  alignas(4096) static uint64_t loader_top[512];
  sim.cr3 = reinterpret_cast<uint64_t>(loader_top);

  ident_map_setup(page);

  EXPECT_EQ(walk(0, 0).kind, walk_result::mapped);
  EXPECT_EQ(walk(M2 - 1, 0).kind, walk_result::mapped);
  EXPECT_EQ(walk(M2, 0).kind, walk_result::not_present);
  EXPECT_EQ(walk(node1_at, 0).kind, walk_result::mapped);
  EXPECT_EQ(walk(node2_at, 0).kind, walk_result::mapped);
}

// A boot data node that no table maps yet. Its first touch faults; the host
// fault stands in for the processor's: the handler runs, and the access is
// retried under the tables that CR3 then holds. If those still do not map
// it, the real machine would fault again for ever.
struct fault_sim {
  static inline int faults = 0;
  static inline bool would_repeat = false;
  static inline bool five = false;
  static void on_fault(int, siginfo_t* info, void*) {
    uint64_t at = reinterpret_cast<uint64_t>(info->si_addr);
    if (++faults > 3) _exit(3);
    sim.cr2 = at;
    exception_regs frame{};
    page_fault_handler(&frame, 0);
    if (page_walk(sim.cr3 & ~0xfffull, five, at).kind != walk_result::mapped) would_repeat = true;
    mprotect(reinterpret_cast<void*>(at & ~0xfffull), page_4k, PROT_READ | PROT_WRITE);
  }
};

TEST_P(ident_map_setup_test, a_fault_on_boot_data_is_mapped_into_the_live_tables) {
  alignas(4096) static uint64_t loader_top[512], loader_l4[512];
  std::memset(loader_top, 0, sizeof loader_top);
  if (five()) loader_top[0] = reinterpret_cast<uint64_t>(loader_l4) | 0x67;
  sim.cr3 = reinterpret_cast<uint64_t>(loader_top);
  ASSERT_EQ(mprotect(reinterpret_cast<void*>(node2_at), page_4k, PROT_NONE), 0);
  fault_sim::faults = 0;
  fault_sim::would_repeat = false;
  fault_sim::five = five();
  struct sigaction act {}, old {};
  act.sa_sigaction = fault_sim::on_fault;
  act.sa_flags = SA_SIGINFO;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &act, &old), 0);

  ident_map_setup(page);

  sigaction(SIGSEGV, &old, nullptr);
  EXPECT_EQ(fault_sim::faults, 1);
  EXPECT_FALSE(fault_sim::would_repeat);
  EXPECT_EQ(walk(node2_at, 0).kind, walk_result::mapped);
}

INSTANTIATE_TEST_SUITE_P(, ident_map_setup_test, testing::Values(4, 5),
                         [](const auto& info) { return std::to_string(info.param) + "_levels"; });

}  // namespace
