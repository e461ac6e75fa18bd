// The paging switch of a UEFI boot: the trampoline prepared under boot
// services (in both firmware widths) and the switch itself after them, on the
// simulated machine, whose toggle has the toggle code's effect on CR0, CR3
// and CR4.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "ccguest/sev_state.h"
#include "efistub/efi_options.h"
#include "efistub/efi_paging_switch.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_stub.h"
#include "paging/paging_geometry.h"
#include "paging/paging_switch.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

constexpr uint64_t la57 = 1u << 12;
constexpr uint64_t cr4_pae = 1u << 5;
constexpr uint64_t page_flags = 0x67;

template <typename T>
T read_at(uint64_t address) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(uintptr_t(address)), sizeof v);
  return v;
}

void set_cpu(bool has_la57, uint32_t max_leaf = 0xd) {
  sim_set_cpuid(0, 0, {max_leaf, 0, 0, 0});
  sim_set_cpuid(7, 0, {0, 0, has_la57 ? 1u << 16 : 0u, 0});
}

// Globals the switch reads, back to a plain boot's values.
void reset_switch_state() {
  efi_la57_trampoline = 0;
  efi_opt_no5lvl = 0;
  mem_encrypt_mask = 0;
  phys_addr_mask = 0x000fffffffffffffull;
}

// --- The trampoline, prepared under boot services ---

class paging_setup : public efi_fw_test {
 protected:
  uint64_t max_address_asked = 0;

  void SetUp() override {
    efi_fw_test::SetUp();
    reset_switch_state();
    efi_memattr_ptr = efi_dxe_services_ptr = 0;
    set_cpu(true);
    sim.cr4 = cr4_pae;
    fw.bs(efi_bs_allocate_pages).hook = [this](sim_efi_call& c) -> std::optional<efi_status> {
      max_address_asked = c.get_word(3);
      return std::nullopt;
    };
  }
  void TearDown() override {
    reset_switch_state();
    efi_memattr_ptr = 0;
    efi_fw_test::TearDown();
  }
  void with_memattr() { efi_memattr_ptr = fw.install_memory_attribute_protocol(); }
  efi_status setup() {
    efi_status s = ~0ull;
    run([&] { s = efi_setup_5level_paging(); });
    return s;
  }
};

TEST_P(paging_setup, copies_and_relocates_the_toggle_into_an_executable_low_page) {
  with_memattr();
  ASSERT_EQ(setup(), EFI_SUCCESS);
  if (mixed()) {
    // Mixed-mode boots never switch: nothing asked, nothing allocated.
    EXPECT_EQ(efi_la57_trampoline, 0u);
    EXPECT_TRUE(fw.trace.empty()) << ::testing::PrintToString(fw.trace_names());
    EXPECT_TRUE(sim.cpuid_log.empty());
    return;
  }
  uint64_t area = efi_la57_trampoline;
  ASSERT_NE(area, 0u);
  const std::vector<sim_efi_alloc> live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  const sim_efi_alloc& a = live[0];
  EXPECT_EQ(a.address, area);
  EXPECT_EQ(a.bytes, 0x2000u);
  EXPECT_EQ(a.memory_type, efi_loader_data);
  EXPECT_EQ(max_address_asked, 0xffffffffu);

  // The code, its far jump aimed at the copy's 64-bit return path, the fill,
  // and the GDT the switch loads.
  const auto* page = reinterpret_cast<const uint8_t*>(uintptr_t(area));
  EXPECT_EQ(std::memcmp(page, paging_toggle_block, paging_toggle_fixup), 0);
  EXPECT_EQ(read_at<uint32_t>(area + paging_toggle_fixup), uint32_t(area) + 0x1d);
  EXPECT_EQ(std::memcmp(page + paging_toggle_fixup + 4, paging_toggle_block + paging_toggle_fixup + 4,
                        0x66 - paging_toggle_fixup - 4),
            0);
  for (uint64_t i = 0x66; i < efi_trampoline_gdt_offset; ++i) ASSERT_EQ(page[i], 0x90) << std::hex << i;
  const uint64_t gdt[4] = {0, 0x00cf9b000000ffff, 0x00af9b000000ffff, 0};
  EXPECT_EQ(std::memcmp(page + efi_trampoline_gdt_offset, gdt, sizeof gdt), 0);
  EXPECT_EQ(efi_trampoline_gdt_offset + sizeof gdt, 0x1000u);

  // Only the code page is made read-only and executable; the table page stays writable.
  std::vector<std::pair<std::string, std::vector<uint64_t>>> calls;
  for (const auto& e : fw.trace)
    if (e.name.rfind("MA.", 0) == 0) calls.push_back({e.name, {e.args.begin() + 1, e.args.end()}});
  decltype(calls) expected = {{"MA.Set", {area, 0x1000, efi_memory_ro}}, {"MA.Clear", {area, 0x1000, efi_memory_xp}}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(fw.attributes_of(area), efi_memory_wb | efi_memory_ro);
  EXPECT_EQ(fw.attributes_of(area + 0x1000), efi_memory_wb);
}

TEST_P(paging_setup, a_processor_without_five_levels_gets_no_trampoline) {
  struct row {
    const char* what;
    bool la57;
    uint32_t max_leaf;
  };
  const row rows[] = {{"leaf 7 without LA57", false, 0xd}, {"no leaf 7 (its LA57 bit unreachable)", true, 6}};
  for (const row& r : rows) {
    set_cpu(r.la57, r.max_leaf);
    EXPECT_EQ(setup(), EFI_SUCCESS) << r.what;
    EXPECT_EQ(efi_la57_trampoline, 0u) << r.what;
    EXPECT_TRUE(fw.trace.empty()) << r.what << ::testing::PrintToString(fw.trace_names());
  }
}

TEST_P(paging_setup, an_allocation_failure_is_returned) {
  if (mixed()) GTEST_SKIP() << "mixed mode allocates nothing";
  fw.bs(efi_bs_allocate_pages).fail_call(1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(setup(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi_la57_trampoline, 0u);
  EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_P(paging_setup, a_code_page_left_non_executable_means_no_switch) {
  // A jump into it after boot services would fault with nobody to tell. The
  // area stays allocated: the firmware may have changed its attributes
  // before refusing, and would hand them to the next user of the pages.
  struct row {
    const char* member;
    std::string warning;
  };
  const row rows[] = {
      {"MA.Set", "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"},
      {"MA.Clear", "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.member);
    SetUp();
    with_memattr();
    fw.fn(r.member).fail_call(1, EFI_UNSUPPORTED);
    EXPECT_EQ(setup(), EFI_SUCCESS);
    EXPECT_EQ(efi_la57_trampoline, 0u);
    if (mixed()) {
      // Mixed-mode boots prepare nothing.
      EXPECT_TRUE(fw.trace.empty()) << ::testing::PrintToString(fw.trace_names());
    } else {
      std::vector<uint64_t> kept;
      for (const sim_efi_alloc& a : fw.live_allocations()) kept.push_back(a.bytes);
      EXPECT_EQ(kept, std::vector<uint64_t>{0x2000});
      EXPECT_EQ(fw.conout_text, r.warning);
    }

    // The kernel then keeps the firmware's four levels.
    sim.cr4 = cr4_pae;
    efi_switch_paging_levels();
    EXPECT_TRUE(sim.paging_toggle_calls.empty());
    EXPECT_EQ(sim.cr4, cr4_pae);
    TearDown();
  }
}

TEST_P(paging_setup, prepared_trampoline_takes_a_four_level_firmware_to_five_levels) {
  ASSERT_EQ(setup(), EFI_SUCCESS);
  constexpr uint64_t firmware_pml4 = 0x7fe01000;
  sim.cr3 = firmware_pml4;
  fw.trace.clear();
  efi_switch_paging_levels();
  EXPECT_TRUE(fw.trace.empty()) << "no firmware call after boot services";
  if (mixed()) {
    EXPECT_TRUE(sim.paging_toggle_calls.empty());
    EXPECT_EQ(sim.cr4 & la57, 0u);
    return;
  }
  uint64_t area = efi_la57_trampoline;
  ASSERT_EQ(sim.paging_toggle_calls.size(), 1u);
  EXPECT_EQ(sim.paging_toggle_calls[0], std::make_pair(area, area + 0x1000));
  EXPECT_EQ(sim.cr4 & la57, la57);
  EXPECT_EQ(sim.cr3, area + 0x1000);
  EXPECT_EQ(read_at<uint64_t>(area + 0x1000), firmware_pml4 | page_flags);
  // The GDT in force: limit 0x17 over the copy in the code page.
  EXPECT_EQ(sim.gdtr.limit, 0x17);
  EXPECT_EQ(read_at<uint64_t>(sim.gdtr.base + 0x08), 0x00cf9b000000ffffu);
  EXPECT_EQ(read_at<uint64_t>(sim.gdtr.base + 0x10), 0x00af9b000000ffffu);
  EXPECT_LT(sim.gdtr.base + 0x18, area + 0x1000);
}

EFI_BOTH_WIDTHS(paging_setup);

// --- The switch, after boot services ---

// Pages below 4 GiB (above the first MiB, which the simulated machine keeps
// for itself) and one above, as the firmware's tables may lie.
class paging_switch_test : public ::testing::Test {
 protected:
  static constexpr size_t low_pages = 4;
  uint8_t* low = nullptr;   // page 0-1: the trampoline; 2: a 5-level table; 3: a 4-level table
  uint8_t* high = nullptr;  // a 4-level table above 4 GiB

  uint64_t area() const { return uint64_t(uintptr_t(low)); }
  uint64_t fresh() const { return area() + 0x1000; }
  uint64_t pml5() const { return area() + 0x2000; }
  uint64_t pml4_low() const { return area() + 0x3000; }
  uint64_t pml4_high() const { return uint64_t(uintptr_t(high)); }

  void SetUp() override {
    sim_reset();
    reset_switch_state();
    void* p = mmap(nullptr, low_pages * 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    low = static_cast<uint8_t*>(p);
    ASSERT_GE(area(), 0x100000u);
    p = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    high = static_cast<uint8_t*>(p);
    ASSERT_GT(pml4_high(), 0xffffffffu);
    std::memset(low + 0x1000, 0xab, 0x1000);  // the table page: what a missing clear would leave
    for (int i = 0; i < 512; ++i) {
      uint64_t e = 0x5000000 + uint64_t(i) * 0x1000 + 0x63;
      std::memcpy(high + i * 8, &e, 8);
    }
    efi_la57_trampoline = area();
    sim.cr4 = cr4_pae;
  }
  void TearDown() override {
    munmap(low, low_pages * 0x1000);
    munmap(high, 0x1000);
    reset_switch_state();
  }
  void set_pml5_entry0(uint64_t e) { std::memcpy(low + 0x2000, &e, 8); }
  uint64_t fresh_entry(int i) const { return read_at<uint64_t>(fresh() + uint64_t(i) * 8); }
  bool fresh_untouched() const {
    for (int i = 0; i < 0x1000; ++i)
      if (low[0x1000 + i] != 0xab) return false;
    return true;
  }
  void expect_switched_to(uint64_t table, bool five) {
    ASSERT_EQ(sim.paging_toggle_calls.size(), 1u);
    EXPECT_EQ(sim.paging_toggle_calls[0], std::make_pair(area(), table));
    EXPECT_EQ(sim.cr3, table);
    EXPECT_EQ((sim.cr4 & la57) != 0, five);
    EXPECT_EQ(sim.gdtr.limit, 0x17);
    EXPECT_EQ(sim.gdtr.base, area() + efi_trampoline_gdt_offset);
  }
};

TEST_F(paging_switch_test, to_five_levels_the_current_table_becomes_entry_zero) {
  constexpr uint64_t c_bit = 1ull << 47;
  struct row {
    const char* what;
    uint64_t cr3, encrypt_mask;
  };
  const row rows[] = {
      {"plain", 0x7fe01000, 0},
      {"cache-control bits in CR3", 0x7fe01018, 0},
      {"an encrypted guest's C-bit in CR3", 0x7fe01000 | c_bit, c_bit},
  };
  for (const row& r : rows) {
    sim_reset();
    sim.cr4 = cr4_pae;
    std::memset(low + 0x1000, 0xab, 0x1000);
    mem_encrypt_mask = r.encrypt_mask;
    sim.cr3 = r.cr3;
    efi_switch_paging_levels();
    expect_switched_to(fresh(), true);
    EXPECT_EQ(fresh_entry(0), 0x7fe01000u | page_flags) << r.what;
    for (int i = 1; i < 512; ++i) ASSERT_EQ(fresh_entry(i), 0u) << r.what << " entry " << i;
  }
}

TEST_F(paging_switch_test, to_four_levels_the_table_behind_entry_zero_is_loaded_or_copied_low) {
  efi_opt_no5lvl = 1;
  sim.cr4 = cr4_pae | la57;
  sim.cr3 = pml5();
  set_pml5_entry0(pml4_low() | page_flags);
  efi_switch_paging_levels();
  expect_switched_to(pml4_low(), false);
  EXPECT_TRUE(fresh_untouched());

  // Above 4 GiB it cannot go into CR3 from 32-bit code: a copy in the table page.
  sim_reset();
  sim.cr4 = cr4_pae | la57;
  sim.cr3 = pml5();
  set_pml5_entry0(pml4_high() | page_flags);
  efi_switch_paging_levels();
  expect_switched_to(fresh(), false);
  EXPECT_EQ(std::memcmp(low + 0x1000, high, 0x1000), 0);
}

TEST_F(paging_switch_test, to_four_levels_on_an_encrypted_guest_the_c_bit_is_no_address_bit) {
  // With the C-bit counted as an address bit, the table would look as if it
  // lay above 4 GiB and be copied from nowhere.
  constexpr uint64_t c_bit = 1ull << 51;
  mem_encrypt_mask = c_bit;
  efi_opt_no5lvl = 1;
  sim.cr4 = cr4_pae | la57;
  sim.cr3 = pml5() | c_bit;
  set_pml5_entry0(pml4_low() | c_bit | page_flags);
  efi_switch_paging_levels();
  expect_switched_to(pml4_low(), false);
  EXPECT_TRUE(fresh_untouched());
}

TEST_F(paging_switch_test, nothing_changes_when_the_mode_is_already_right_or_no_trampoline_exists) {
  struct row {
    const char* what;
    bool five_now, no5lvl, trampoline;
  };
  const row rows[] = {
      {"four levels with no5lvl", false, true, true},
      {"five levels without no5lvl", true, false, true},
      {"four levels, no trampoline", false, false, false},
      {"five levels with no5lvl, no trampoline", true, true, false},
  };
  for (const row& r : rows) {
    sim_reset();
    uint64_t cr4 = cr4_pae | (r.five_now ? la57 : 0);
    sim.cr4 = cr4;
    sim.cr3 = pml5();
    set_pml5_entry0(pml4_low() | page_flags);
    efi_opt_no5lvl = r.no5lvl;
    efi_la57_trampoline = r.trampoline ? area() : 0;
    efi_switch_paging_levels();
    EXPECT_TRUE(sim.paging_toggle_calls.empty()) << r.what;
    EXPECT_TRUE(sim.cr_writes.empty()) << r.what;
    EXPECT_EQ(sim.cr4, cr4) << r.what;
    EXPECT_EQ(sim.gdtr.limit, 0) << r.what;
    EXPECT_TRUE(fresh_untouched()) << r.what;
  }
}

}  // namespace
