#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/active_page.h"
#include "image/boot_param_page.h"
#include "paging/paging_switch.h"
#include "tests/unit/paging/paging_fixture.h"

namespace {

constexpr uint32_t msr_efer = 0xc0000080;
constexpr uint64_t efer_lme = 1u << 8;
constexpr uint64_t cr4_pae = 0x20;
constexpr uint64_t c_bit = 1ull << 51;

template <typename T>
T read_at(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct range {
  uint64_t base, length;
  uint32_t type;
};

// One 4 KiB page of host memory standing in for a page-table page.
struct table_page {
  uint64_t* entries = static_cast<uint64_t*>(std::aligned_alloc(4096, 4096));
  table_page() { std::memset(entries, 0, 4096); }
  ~table_page() { std::free(entries); }
  table_page(const table_page&) = delete;
  table_page& operator=(const table_page&) = delete;
  uint64_t address() const { return reinterpret_cast<uintptr_t>(entries); }
  void pattern(uint64_t seed) {
    for (uint64_t i = 0; i < 512; i++) entries[i] = seed * 0x9e3779b97f4a7c15ull + i * 0x1000 + 0x63;
  }
};

class paging_switch : public paging_test {
 protected:
  // Heap-allocated at exactly the page's size, so a read past its end is an
  // ASan error.
  std::unique_ptr<boot_param_page> page{new boot_param_page{}};
  table_page new_top;  // the copy's top-level page
  std::vector<uint8_t> area_at_call;

  void SetUp() override {
    paging_test::SetUp();
    saved_active_ = active_boot_param_page;
    saved_area_ = la57_trampoline_area;
    reset();
  }
  void TearDown() override {
    active_boot_param_page = saved_active_;
    la57_trampoline_area = saved_area_;
    paging_test::TearDown();
  }

  // A fresh machine and page for one case.
  void reset() {
    sim_reset();
    set_levels(4);
    mem_encrypt_mask = 0;
    phys_addr_mask = 0x000fffffffffffffull;
    la57_trampoline_area = 0;
    active_boot_param_page = 0;
    std::memset(page.get(), 0, sizeof *page);
    std::memset(new_top.entries, 0xab, 4096);
    area_at_call.clear();
    sim.cr4 = cr4_pae;
    // Every low-memory byte distinct from its neighbours.
    for (size_t i = 0; i < sim.low_memory.size(); i++) sim.low_memory[i] = uint8_t(i * 13 + (i >> 12));
    set_bda(639, 0x9fc0);
    // The toggle code's view of memory at the moment of the call.
    sim.paging_toggle_hook = [this](uint64_t, uint64_t top) {
      area_at_call.assign(sim.low_memory.begin() + top, sim.low_memory.begin() + top + trampoline_area_size);
    };
  }

  static void set_cpu(bool la57, uint32_t max_leaf = 0xd) {
    sim_set_cpuid(0, 0, {max_leaf, 0, 0, 0});
    sim_set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
  }
  static void set_bda(uint16_t base_kib, uint16_t ebda_segment) {
    std::memcpy(&sim.low_memory[bda_base_memory_kib], &base_kib, 2);
    std::memcpy(&sim.low_memory[bda_ebda_segment], &ebda_segment, 2);
  }
  void set_cmdline(const char* line) {
    auto address = reinterpret_cast<uintptr_t>(line);
    page->boot_protocol_header.cmdline_address_low = uint32_t(address);
    page->cmdline_address_high = uint32_t(uint64_t(address) >> 32);
  }
  void set_e820(std::initializer_list<range> ranges) {
    uint32_t i = 0;
    for (const range& r : ranges) page->e820_ranges[i++] = {r.base, r.length, r.type};
    page->e820_count = uint8_t(i);
  }
  // What a BIOS machine with 639 KiB of base memory reports.
  void typical_e820() {
    set_e820({{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2}, {0x100000, 0x7ee0000, 1}});
  }
  void set_tag(const char* tag) { std::memcpy(page->efi_handoff_info.loader_tag, tag, 4); }

  void run() { choose_paging_levels(page.get(), new_top.entries); }

  static uint64_t entry(const std::vector<uint8_t>& bytes, size_t index) { return read_at<uint64_t>(&bytes[index * 8]); }

 private:
  uint64_t saved_active_ = 0, saved_area_ = 0;
};

TEST_F(paging_switch, toggle_block_layout) {
  const uint8_t* b = paging_toggle_block;
  EXPECT_EQ(sizeof paging_toggle_block, 0xa0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  EXPECT_EQ(&paging_toggle_fixup, reinterpret_cast<const uint16_t*>(b + paging_toggle_fixup_offset));
  EXPECT_EQ(paging_toggle_fixup, 0x60);
  // The far jump back into 64-bit mode: EA, offset 0x1d, selector 0x10.
  EXPECT_EQ(b[0x5f], 0xea);
  EXPECT_EQ(read_at<uint32_t>(b + 0x60), 0x1du);
  EXPECT_EQ(read_at<uint16_t>(b + 0x64), 0x10);
  // The 64-bit part: a RIP-relative LEA of the 32-bit part at 0x2f, pushed
  // with selector 0x08 for the far return at 0x1b.
  EXPECT_EQ(b[0x11], 0x6a);
  EXPECT_EQ(b[0x12], 0x08);
  EXPECT_EQ(read_at<uint32_t>(b + 0x13) & 0xffffff, 0x058d48u);
  EXPECT_EQ(0x1a + read_at<int32_t>(b + 0x16), 0x2f);
  EXPECT_EQ(read_at<uint16_t>(b + 0x1b), 0xcb48);
  EXPECT_EQ(b[0x2e], 0xc3);                               // the near return ends the path from 0x1d
  EXPECT_EQ(read_at<uint32_t>(b + 0x2f) & 0xffffff, 0xc0200fu);  // mov %cr0,%eax
  for (uint32_t i = 0x68; i < 0xa0; i++) EXPECT_EQ(b[i], 0) << "offset 0x" << std::hex << i;
}

TEST_F(paging_switch, five_levels_wanted) {
  static const char no5lvl[] = "no5lvl";
  static const char later[] = "quiet\tno5lvl root=/dev/sda";
  static const char longer[] = "no5lvlx no5lvl=1";
  struct {
    const char* line;
    bool la57;
    uint32_t max_leaf;
    bool wanted;
  } cases[] = {
      {nullptr, true, 0xd, true},   {nullptr, true, 7, true},     {nullptr, true, 6, false},
      {nullptr, false, 0xd, false}, {no5lvl, true, 0xd, false},   {later, true, 0xd, false},
      {longer, true, 0xd, true},
  };
  for (const auto& c : cases) {
    reset();
    set_cpu(c.la57, c.max_leaf);
    set_cmdline(c.line);
    active_boot_param_page = reinterpret_cast<uintptr_t>(page.get());
    EXPECT_EQ(paging_five_levels_wanted(), c.wanted)
        << (c.line ? c.line : "(no line)") << " la57=" << c.la57 << " max leaf " << c.max_leaf;
  }
}

TEST_F(paging_switch, trampoline_limit) {
  struct {
    const char* tag;
    uint16_t base_kib, ebda_segment;
    uint64_t limit;
  } cases[] = {
      {"EL64", 512, 0x8000, 0x9f000},  // an EFI boot ignores the BIOS data area
      {"EL32", 64, 0, 0x9f000},
      {"XL64", 512, 0, 0x80000},
      {"\0\0\0\0", 64, 0, 0x9f000},      // below 128 KiB: replaced
      {"\0\0\0\0", 127, 0, 0x9f000},
      {"\0\0\0\0", 128, 0, 0x20000},     // 128 KiB is still believed
      {"\0\0\0\0", 640, 0x9fc0, 0x9f000},  // above 0x9f000: replaced; the EBDA is then not below it
      {"\0\0\0\0", 639, 0x9fc0, 0x9f000},  // as SeaBIOS reports it
      {"\0\0\0\0", 636, 0x9d00, 0x9d000},  // EBDA at 628 KiB below the base memory
      {"\0\0\0\0", 636, 0x9e80, 0x9e000},  // an EBDA off a page boundary rounds down
      {"\0\0\0\0", 600, 0x2000, 0x96000},  // an EBDA at 128 KiB is not taken
      {"\0\0\0\0", 600, 0x9600, 0x96000},  // nor one at the base memory's end
      {"\0\0\0\0", 601, 0, 0x96000},       // the base memory rounds down too
  };
  for (const auto& c : cases) {
    set_tag(c.tag);
    set_bda(c.base_kib, c.ebda_segment);
    EXPECT_EQ(paging_trampoline_limit(page.get()), c.limit)
        << "base " << c.base_kib << " KiB, EBDA segment 0x" << std::hex << c.ebda_segment;
  }
}

TEST_F(paging_switch, trampoline_placement) {
  struct {
    const char* what;
    std::vector<range> map;
    uint64_t limit, area;
  } cases[] = {
      {"typical BIOS map", {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2}, {0x100000, 0x7ee0000, 1}},
       0x9f000, 0x9d000},
      {"no map", {}, 0x9f000, 0x9d000},
      {"nothing usable below the limit", {{0, 0x9fc00, 2}, {0x100000, 0x1000000, 1}}, 0x9d000, 0x9b000},
      {"a range starting at the limit", {{0x9f000, 0x1000, 1}}, 0x9f000, 0x9d000},
      {"the last range wins", {{0, 0x50000, 1}, {0x60000, 0x20000, 1}}, 0x9f000, 0x7e000},
      {"map order, not address order", {{0x60000, 0x20000, 1}, {0, 0x50000, 1}}, 0x9f000, 0x4e000},
      {"a range too small is skipped", {{0, 0x50000, 1}, {0x90000, 0x1800, 1}}, 0x9f000, 0x4e000},
      {"an unaligned end rounds down", {{0x1000, 0x8e800, 1}}, 0x9f000, 0x8d000},
      {"an area fitting exactly", {{0x20000, 0x2000, 1}}, 0x9f000, 0x20000},
      {"other types are skipped", {{0, 0x50000, 1}, {0x60000, 0x20000, 3}}, 0x9f000, 0x4e000},
      // A range ending below 8 KiB ends the scan with the fallback, even when
      // an earlier range would hold the area.
      {"a range ending below 8 KiB", {{0x10000, 0x70000, 1}, {0, 0x1800, 1}}, 0x9f000, 0x9d000},
      // The end of a range that reaches past the top of the address space is
      // the limit, not the wrapped sum.
      {"a range reaching past 2^64", {{0, 0x40000, 1}, {0x50000, 0ull - 0x8000, 1}}, 0x9f000, 0x9d000},
  };
  for (const auto& c : cases) {
    std::memset(page->e820_ranges, 0, sizeof page->e820_ranges);
    uint32_t i = 0;
    for (const range& r : c.map) page->e820_ranges[i++] = {r.base, r.length, r.type};
    page->e820_count = uint8_t(i);
    EXPECT_EQ(paging_trampoline_place(page.get(), c.limit), c.area) << c.what;
  }
}

TEST_F(paging_switch, e820_count_is_taken_as_at_most_128) {
  for (uint32_t i = 0; i < e820_range_capacity; i++) page->e820_ranges[i] = {0x100000 + i * 0x100000, 0x1000, 1};
  page->e820_ranges[127] = {0x40000, 0x20000, 1};
  // A usable range where entry 128 would lie, just behind the table.
  e820_range beyond{0x10000, 0x20000, 1};
  std::memcpy(reinterpret_cast<uint8_t*>(page.get()) + offsetof(boot_param_page, e820_ranges) + 128 * 20, &beyond,
              sizeof beyond);
  for (uint8_t count : {uint8_t(129), uint8_t(200), uint8_t(255)}) {
    page->e820_count = count;
    EXPECT_EQ(paging_trampoline_place(page.get(), 0x9f000), 0x5e000u) << int(count);
  }
}

TEST_F(paging_switch, up_to_five_levels) {
  for (uint64_t enc : {uint64_t(0), c_bit}) {
    SCOPED_TRACE(enc ? "encrypted guest" : "no encryption");
    reset();
    mem_encrypt_mask = enc;
    set_cpu(true);
    typical_e820();
    table_page pml4;
    sim.cr3 = pml4.address() | enc | 0x18;  // PWT and PCD are no part of the address
    const std::vector<uint8_t> low_before = sim.low_memory;

    run();

    EXPECT_EQ(five_level_paging, 1u);
    EXPECT_EQ(top_table_shift, 48u);
    EXPECT_EQ(pml4_fanout, 512u);
    EXPECT_EQ(la57_trampoline_area, 0x9d000u);
    EXPECT_EQ(active_boot_param_page, reinterpret_cast<uintptr_t>(page.get()));
    ASSERT_EQ(sim.paging_toggle_calls.size(), 1u);
    EXPECT_EQ(sim.paging_toggle_calls[0], std::make_pair(uint64_t(0x9e000), uint64_t(0x9d000)));

    // At the call: the new top table, whose one slot is the current table,
    // and the relocated code behind it; the rest of the area is zero.
    ASSERT_EQ(area_at_call.size(), trampoline_area_size);
    EXPECT_EQ(entry(area_at_call, 0), pml4.address() | 0x67);
    for (size_t i = 1; i < 512; i++) ASSERT_EQ(entry(area_at_call, i), 0u) << i;
    const uint8_t* code = &area_at_call[0x1000];
    EXPECT_EQ(std::memcmp(code, paging_toggle_block, 0x60), 0);
    EXPECT_EQ(read_at<uint32_t>(code + 0x60), 0x9e000u + 0x1d);
    EXPECT_EQ(std::memcmp(code + 0x64, paging_toggle_block + 0x64, 0xa0 - 0x64), 0);
    for (size_t i = 0x10a0; i < trampoline_area_size; i++) ASSERT_EQ(area_at_call[i], 0) << i;
    // The image's own block is never changed.
    EXPECT_EQ(read_at<uint32_t>(paging_toggle_block + 0x60), 0x1du);

    // After it: the table lives in the given page, which CR3 holds, and the
    // low memory is back byte for byte.
    EXPECT_EQ(std::memcmp(new_top.entries, area_at_call.data(), 4096), 0);
    EXPECT_EQ(sim.cr3, new_top.address());
    EXPECT_EQ(sim.cr4, cr4_pae | cr4_la57);
    EXPECT_TRUE(sim.low_memory == low_before);
  }
}

TEST_F(paging_switch, down_to_four_levels) {
  static const char line[] = "console=ttyS0 no5lvl";
  for (uint64_t enc : {uint64_t(0), c_bit}) {
    SCOPED_TRACE(enc ? "encrypted guest" : "no encryption");
    reset();
    mem_encrypt_mask = enc;
    set_cpu(true);
    set_cmdline(line);
    set_e820({{0, 0x9fc00, 1}, {0x100000, 0x7ee0000, 1}});
    set_bda(636, 0x9d00);
    sim.cr4 = cr4_pae | cr4_la57;
    sim.msrs[msr_efer] = efer_lme | 1;
    table_page pml5, pml4;
    pml4.pattern(7);
    // The loader's top table marks its lower table encrypted; the copy must
    // come from the table's real address.
    pml5.entries[0] = pml4.address() | enc | 0x67;
    sim.cr3 = pml5.address() | enc;
    const std::vector<uint8_t> low_before = sim.low_memory;

    run();

    EXPECT_EQ(five_level_paging, 0u);
    EXPECT_EQ(top_table_shift, 39u);
    EXPECT_EQ(pml4_fanout, 1u);
    EXPECT_EQ(la57_trampoline_area, 0x9b000u);
    ASSERT_EQ(sim.paging_toggle_calls.size(), 1u);
    EXPECT_EQ(sim.paging_toggle_calls[0], std::make_pair(uint64_t(0x9c000), uint64_t(0x9b000)));
    ASSERT_EQ(area_at_call.size(), trampoline_area_size);
    EXPECT_EQ(std::memcmp(area_at_call.data(), pml4.entries, 4096), 0);
    EXPECT_EQ(read_at<uint32_t>(&area_at_call[0x1060]), 0x9c000u + 0x1d);
    EXPECT_EQ(std::memcmp(new_top.entries, pml4.entries, 4096), 0);
    EXPECT_EQ(sim.cr3, new_top.address());
    EXPECT_EQ(sim.cr4, cr4_pae);
    // LME was already set: the code leaves EFER alone.
    EXPECT_TRUE(sim.msr_writes.empty());
    EXPECT_TRUE(sim.low_memory == low_before);
  }
}

TEST_F(paging_switch, no_mode_change_writes_nothing) {
  static const char no5lvl[] = "no5lvl";
  struct {
    const char* what;
    bool la57;
    bool cr4_la57;
    const char* line;
    uint32_t geometry_five;
  } cases[] = {
      {"5 levels wanted and in use", true, true, nullptr, 1},
      {"no LA57, 4 levels in use", false, false, nullptr, 0},
      {"no5lvl, 4 levels in use", true, false, no5lvl, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    set_cpu(c.la57);
    set_cmdline(c.line);
    typical_e820();
    sim.cr4 = cr4_pae | (c.cr4_la57 ? cr4_la57 : 0);
    sim.cr3 = 0x5000000;
    const std::vector<uint8_t> low_before = sim.low_memory;

    run();

    EXPECT_EQ(five_level_paging, c.geometry_five);
    EXPECT_EQ(top_table_shift, c.geometry_five ? 48u : 39u);
    EXPECT_TRUE(sim.paging_toggle_calls.empty());
    EXPECT_TRUE(sim.cr_writes.empty());
    EXPECT_TRUE(sim.msr_writes.empty());
    EXPECT_EQ(la57_trampoline_area, 0u);
    EXPECT_TRUE(sim.low_memory == low_before);
    for (int i = 0; i < 512; i++) ASSERT_EQ(new_top.entries[i], 0xababababababababull) << i;
  }
}

TEST_F(paging_switch, stale_page_is_sanitised_before_the_command_line_is_read) {
  static const char line[] = "no5lvl";
  set_cpu(true);
  set_cmdline(line);
  // Garbage in the high half of the line's address, which a careless loader
  // left: only sanitising makes the line readable.
  page->cmdline_address_high = 0xdeadbeef;
  page->stale_header_marker = 1;
  sim.cr4 = cr4_pae;

  run();

  EXPECT_EQ(page->cmdline_address_high, 0u);
  EXPECT_EQ(page->boot_protocol_header.cmdline_address_low, uint32_t(reinterpret_cast<uintptr_t>(line)));
  EXPECT_EQ(active_boot_param_page, reinterpret_cast<uintptr_t>(page.get()));
  EXPECT_EQ(five_level_paging, 0u);
  EXPECT_TRUE(sim.paging_toggle_calls.empty());
}

}  // namespace
