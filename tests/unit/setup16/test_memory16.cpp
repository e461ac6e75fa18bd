// Memory detection against simulated BIOS answers: the E820 map with and
// without a BIOS that changes registers, the E801 CX/DX rule, 88h; and the
// refusal of a map without room for the protected-mode entry's window.
#include <cstdio>

#include "tests/unit/setup16/setup16_fixture.h"

namespace {

class setup16_memory : public setup16_machine {
 protected:
  void SetUp() override {
    setup16_machine::SetUp();
    setup16_fill_port_hooks();
  }
  std::vector<sim_e820_entry> table() const {
    return {{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0xF0000, 0x10000, 2}, {0x100000, 0x7FEE0000, 1},
            {0xFD00000000ull, 0x300000000ull, 2}};
  }
  void expect_entries(size_t n) {
    auto t = table();
    for (size_t i = 0; i < n; i++) {
      const e820_range& e = page().e820_ranges[i];
      EXPECT_EQ(e.range_base, t[i % t.size()].base) << i;
      EXPECT_EQ(e.range_length, t[i % t.size()].length) << i;
      EXPECT_EQ(e.range_type, t[i % t.size()].type) << i;
    }
  }
};

TEST_F(setup16_memory, e820_map_scenarios) {
  struct row {
    const char* what;
    std::function<void()> arrange;
    uint8_t count;
    size_t kept;  // entries copied into the table, counted or not
    int calls;
  } rows[] = {
      {"a plain map; the last entry comes with continuation 0", [] {}, 5, 5, 5},
      {"a BIOS that trashes ECX, EDX and ESI on return", [] { sim.bios.e820_clobbers = true; }, 5, 5, 5},
      {"no E820 at all", [] { sim.bios.e820_present = false; }, 0, 0, 1},
      {"carry on the third call", [] { sim.bios.e820_carry_at_call = 2; }, 2, 2, 3},
      {"a wrong signature on the third call discards the map",
       [] { sim.bios.e820_bad_signature_at_call = 2; }, 0, 2, 3},
      {"a continuation that never ends", [] { sim.bios.e820_endless = true; }, 128, 128, 128},
  };
  for (auto& r : rows) {
    SetUp();
    sim.bios.e820 = table();
    r.arrange();
    memory_size_probe();
    EXPECT_EQ(page().e820_count, r.count) << r.what;
    EXPECT_EQ(sim.bios.e820_calls, r.calls) << r.what;
    expect_entries(r.kept);
    if (r.kept < 128) EXPECT_EQ(page().e820_ranges[r.kept].range_length, 0u) << r.what;
  }
  // Every call: EAX=E820h, ECX=20, EDX="SMAP", ES:DI the call buffer, EBX the last continuation.
  SetUp();
  sim.bios.e820 = table();
  sim.bios.e820_clobbers = true;
  memory_size_probe();
  uint32_t ebx = 0;
  for (auto& c : calls_of(0x15)) {
    if (c.in.eax != 0xE820) continue;
    EXPECT_EQ(c.in.ecx, 20u);
    EXPECT_EQ(c.in.edx, 0x534D4150u);
    EXPECT_EQ(c.in.es, sim.real.ds);
    EXPECT_EQ(c.in.ebx, ebx);
    ebx = c.out.ebx;
  }
}

TEST_F(setup16_memory, e801_and_88h_sizes) {
  struct row {
    bool present;
    uint16_t ax, bx, cx, dx;
    uint32_t kib;
  } rows[] = {
      {true, 0x3C00, 0x100, 0, 0, 0x7C00},       // 15 MiB + 256 x 64 KiB
      {true, 0x3C00, 0x100, 0, 5, 0},            // CX/DX replace AX/BX
      {true, 0x3C00, 0x7EFD, 0x3C00, 0x7EFD, 0x3C00 + 0x7EFD * 64},
      {true, 0x3C01, 0x100, 0, 0, 0},            // above 15 MiB below 16 MiB: nonsense
      {true, 0x2B80, 0, 0, 0, 0x2B80},           // BX ignored below 15 MiB
      {true, 0x2B80, 0x55, 0, 0, 0x2B80},
      {false, 0x3C00, 0x100, 0, 0, 0},
  };
  for (auto& r : rows) {
    SetUp();
    sim.bios.e801_present = r.present;
    sim.bios.e801_ax = r.ax;
    sim.bios.e801_bx = r.bx;
    sim.bios.e801_cx = r.cx;
    sim.bios.e801_dx = r.dx;
    memory_size_probe();
    EXPECT_EQ(page().e801_mem_kib, r.kib) << std::hex << r.ax << " " << r.bx << " " << r.cx << " " << r.dx;
  }

  // 88h is taken without a look at the carry.
  SetUp();
  sim.bios.hook = [](uint8_t v, bios_reg_block& r) {
    if (v != 0x15 || bios_hi8(r.eax) != 0x88) return false;
    r.eax = 0x1234;
    r.eflags |= bios_flag_carry;
    return true;
  };
  memory_size_probe();
  EXPECT_EQ(page().screen_block.int15_88_mem_kib, 0x1234);
}

// The whole main sequence: a map that holds [run base, run base +
// working_size) in RAM reaches the hand-off, any other stops after the
// memory probe with what is needed and what there is.
class setup16_window : public setup16_machine {};

TEST_F(setup16_window, refuses_a_map_without_room_for_it) {
  constexpr uint64_t M = 0x100000, G = 0x40000000;
  constexpr uint32_t ram = 1, reserved = 2, acpi_reclaimable = 3, persistent = 7;
  const sim_e820_entry low{0, 0x9FC00, ram};
  auto refusal = [](uint32_t need_kib, uint32_t base, uint32_t have_kib) {
    char text[128];
    std::snprintf(text, sizeof text, "This kernel needs %u KiB of RAM at 0x%x, but only %u KiB is usable.\r\n",
                  need_kib, base, have_kib);
    return std::string(text);
  };
  // A map of `before` + `filler` reserved pages + `after`, as firmware with
  // many small reserved ranges lists it.
  auto with_filler = [](std::vector<sim_e820_entry> before, size_t filler, std::vector<sim_e820_entry> after) {
    for (size_t i = 0; i < filler; i++) before.push_back({0xFEC00000 + i * 0x1000, 0x1000, reserved});
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  struct row {
    const char* what;
    std::vector<sim_e820_entry> map;
    uint32_t entry32, working_size;
    std::string refusal;  // empty: the boot goes on
  } rows[] = {
      {"fits exactly", {low, {M, 21 * M, ram}}, 0x100000, 6 * M, ""},
      {"one byte short", {low, {M, 21 * M - 1, ram}}, 0x100000, 6 * M, refusal(6144, 0x1000000, 6143)},
      {"the run base in a hole", {low, {M, 15 * M, ram}, {17 * M, 64 * M, ram}}, 0x100000, 6 * M,
       refusal(6144, 0x1000000, 0)},
      {"a hole inside the window", {low, {M, 19 * M, ram}, {20 * M, M, reserved}, {21 * M, 64 * M, ram}}, 0x100000,
       6 * M, refusal(6144, 0x1000000, 4096)},
      {"touching ranges listed high first", {{19 * M, 64 * M, ram}, low, {M, 18 * M, ram}}, 0x100000, 6 * M, ""},
      {"overlapping ranges", {low, {M, 17 * M, ram}, {17 * M, 13 * M, ram}, {16 * M, 2 * M, ram}}, 0x100000, 6 * M,
       ""},
      {"ACPI-reclaimable memory is not RAM", {low, {M, 15 * M, ram}, {16 * M, 64 * M, acpi_reclaimable}}, 0x100000,
       6 * M, refusal(6144, 0x1000000, 0)},
      {"persistent memory is not RAM", {low, {M, 18 * M, ram}, {19 * M, 64 * M, persistent}}, 0x100000, 6 * M,
       refusal(6144, 0x1000000, 3072)},
      {"RAM above 4 GiB whose low half would hold the window", {low, {M, 15 * M, ram}, {4 * G + 16 * M, G, ram}},
       0x100000, 6 * M, refusal(6144, 0x1000000, 0)},
      {"a range longer than 4 GiB", {low, {M, 4 * G, ram}}, 0x100000, 6 * M, ""},
      {"the base from the load address, fits", {low, {M, 25 * M, ram}}, 0x1234000, 6 * M, ""},
      {"the base from the load address, one byte short", {low, {M, 25 * M - 1, ram}}, 0x1234000, 6 * M,
       refusal(6144, 0x1400000, 6143)},
      {"a window beyond 4 GiB, which entry32 cannot map", {low, {M, 8 * G, ram}}, 0xFFE00000, 6 * M,
       refusal(6144, 0xFFE00000, 2047)},
      {"need rounded up, what there is rounded down", {low, {M, 21 * M, ram}}, 0x100000, 6 * M + 1,
       refusal(6145, 0x1000000, 6144)},
      {"no map: nothing to judge by", {}, 0x100000, 0xFFFFF000, ""},
      {"a map longer than the page, the window's RAM listed past the cut: nothing to judge by",
       with_filler({low}, e820_range_capacity - 1, {{M, 21 * M, ram}}), 0x100000, 6 * M, ""},
      {"a map that fills the page and ends there is judged",
       with_filler({low, {M, 21 * M - 1, ram}}, e820_range_capacity - 2, {}), 0x100000, 6 * M,
       refusal(6144, 0x1000000, 6143)},
  };
  for (auto& r : rows) {
    SetUp();
    sim.bios.e820 = r.map;
    boot_protocol_header& h = loaded_header();
    h.entry32_address = r.entry32;
    h.load_alignment = load_alignment_value;
    h.working_size = r.working_size;
    if (r.refusal.empty()) {
      EXPECT_THROW(setup16_main(), sim_pm_handoff) << r.what;
      continue;
    }
    EXPECT_THROW(setup16_main(), sim_halted) << r.what;
    EXPECT_EQ(sim.bios.teletype, r.refusal) << r.what;
    EXPECT_EQ(page().e820_count, r.map.size()) << r.what;  // the map is complete when it is judged
    EXPECT_TRUE(calls_of(0x13).empty()) << r.what;         // and nothing follows the refusal
  }
}

}  // namespace
