// Gate tables, the page-fault decision and report, NMI counting.
#include <cstring>
#include <string>

#include "ccguest/ghcb.h"
#include "ccguest/vc.h"
#include "base/console.h"
#include "base/port_accessors.h"
#include "image/boot_param_page.h"
#include "paging/exceptions.h"
#include "paging/ident_map_setup.h"
#include "tests/unit/paging/page_walk.h"
#include "tests/unit/paging/paging_fixture.h"

namespace {

constexpr uint64_t M2 = page_2m, G = page_1g;

class exceptions : public paging_test {
 protected:
  void SetUp() override {
    paging_test::SetUp();
    std::memset(decomp_idt64, 0, sizeof decomp_idt64);
    decomp_idt64_desc = {0x1ff, 0};
    ignored_nmi_count = 0;
  }
};

// The 16 bytes a trap gate to `target` must hold.
std::vector<uint8_t> trap_gate_bytes(void (*target)()) {
  uint64_t a = reinterpret_cast<uint64_t>(target);
  return {uint8_t(a), uint8_t(a >> 8), 0x10, 0x00, 0x00, 0x8f, uint8_t(a >> 16), uint8_t(a >> 24),
          uint8_t(a >> 32), uint8_t(a >> 40), uint8_t(a >> 48), uint8_t(a >> 56), 0, 0, 0, 0};
}
std::vector<uint8_t> gate_bytes(int vector) {
  auto* p = reinterpret_cast<const uint8_t*>(&decomp_idt64[vector]);
  return {p, p + 16};
}
const std::vector<uint8_t> zero_gate(16, 0);

TEST_F(exceptions, initial_table_has_only_the_vc_gate) {
  std::memset(&decomp_idt64[vector_page_fault], 0x5a, sizeof(idt_gate64));  // not touched
  idt_install_initial();
  EXPECT_EQ(gate_bytes(vector_vc), trap_gate_bytes(vc_entry_stub_stage1));
  EXPECT_EQ(gate_bytes(vector_page_fault), std::vector<uint8_t>(16, 0x5a));
  for (int v = 0; v < idt_gate_count; v++)
    if (v != vector_vc && v != vector_page_fault) EXPECT_EQ(gate_bytes(v), zero_gate) << v;
  EXPECT_EQ(sim.idtr.limit, 0x1ff);
  EXPECT_EQ(sim.idtr.base, reinterpret_cast<uint64_t>(decomp_idt64));
}

TEST_F(exceptions, complete_table_keeps_the_vc_gate_only_with_sev_es) {
  struct {
    uint64_t status;
    void (*vc_target)();
  } cases[] = {{0, nullptr}, {sev_status_sev, nullptr}, {sev_status_sev | sev_status_es, vc_entry_stub_stage2},
               {sev_status_sev | sev_status_es | sev_status_snp, vc_entry_stub_stage2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    sev_status_word = c.status;
    idt_install_initial();
    idt_install_complete();
    EXPECT_EQ(gate_bytes(vector_page_fault), trap_gate_bytes(page_fault_entry_stub));
    EXPECT_EQ(gate_bytes(vector_nmi), trap_gate_bytes(nmi_entry_stub));
    EXPECT_EQ(gate_bytes(vector_vc), c.vc_target ? trap_gate_bytes(c.vc_target) : zero_gate);
    for (int v = 0; v < idt_gate_count; v++)
      if (v != vector_vc && v != vector_page_fault && v != vector_nmi) EXPECT_EQ(gate_bytes(v), zero_gate) << v;
    EXPECT_EQ(sim.idtr.limit, 0x1ff);
    EXPECT_EQ(sim.idtr.base, reinterpret_cast<uint64_t>(decomp_idt64));
  }
}

TEST_F(exceptions, release_loads_an_empty_table) {
  idt_install_complete();
  boot_traps_release();
  EXPECT_EQ(decomp_idt64_desc.limit, 0);
  EXPECT_EQ(decomp_idt64_desc.base, 0u);
  EXPECT_EQ(sim.idtr.limit, 0);
  EXPECT_EQ(sim.idtr.base, 0u);
}

TEST_F(exceptions, nmis_are_counted) {
  exception_regs frame{};
  nmi_note_spurious(&frame, 0);
  nmi_note_spurious(&frame, 0);
  EXPECT_EQ(ignored_nmi_count, 2u);
}

// The report as the serial port sees it (the console sends CR before LF).
std::string serial_text(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_F(exceptions, fault_report_text) {
  fresh_tables();
  sim.cr2 = 0x200000001234;
  exception_regs frame{};
  frame.rip = reinterpret_cast<uint64_t>(__image_start) + 0x4567;
  EXPECT_THROW(page_fault_handler(&frame, 0x9), sim_halted);
  EXPECT_EQ(serial(), serial_text("Unexpected page-fault:\n"
                                  "Error Code: 0000000000000009\n"
                                  "CR2: 0x0000200000000000\n"
                                  "RIP relative to _head: 0x0000000000004567\n"
                                  "\n\n"
                                  "Stopping.\n"
                                  "\n\n"
                                  " -- System halted"));
}

// What the handler does, in its order: unexpected error bits first, then the
// GHCB page, then mapping, then the check that the access can now succeed.
TEST_F(exceptions, page_fault_decision_order) {
  const uint64_t ghcb = reinterpret_cast<uint64_t>(ghcb_page);
  const char* mapped = "";
  const char* unexpected = "Unexpected page-fault:";
  const char* on_ghcb = "Page-fault on GHCB page:";
  const char* map_failed = "Error: kernel_ident_mapping_init() failed";
  enum setup { plain, pool_full, hole_4k, no_tables };
  struct {
    const char* what;
    uint64_t error_code, cr2;
    setup how;
    const char* outcome;
  } cases[] = {
      {"read of a missing page", 0x0, 5 * G + 0x1234, plain, mapped},
      {"write of a missing page", 0x2, 5 * G + M2 - 1, plain, mapped},
      {"instruction fetch of a missing page", 0x10, 7 * G, plain, mapped},
      {"write fetch bits together", 0x12, 9 * G + 3 * M2, plain, mapped},
      {"protection violation", 0x1, 5 * G, plain, unexpected},
      {"protection violation on write", 0x3, 5 * G, plain, unexpected},
      {"user-mode access", 0x4, 5 * G, plain, unexpected},
      {"reserved bit", 0x8, 5 * G, plain, unexpected},
      {"present and reserved bit", 0x9, 5 * G, plain, unexpected},
      {"GHCB page, write", 0x2, ghcb + 0x10, plain, on_ghcb},
      {"GHCB page, last byte", 0x0, ghcb + 0xfff, plain, on_ghcb},
      {"GHCB page, reserved bit comes first", 0x9, ghcb, plain, unexpected},
      {"page after the GHCB page", 0x0, ghcb + 0x1000, plain, mapped},
      {"no table page left", 0x0, 11 * G, pool_full, map_failed},
      {"already mapped region, missing 4 KiB page", 0x0, 2 * M2 + 0x3000, hole_4k, unexpected},
      {"last 2 MiB of the address space", 0x0, ~0ull - 0x1000, plain, unexpected},
      {"before the identity map exists", 0x0, 5 * G, no_tables, unexpected},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_reset();
    std::memset(page_table_area, 0, sizeof page_table_area);
    fresh_tables();
    sim.cr3 = boot_top_table;
    if (c.how == hole_4k) {
      ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), 0, 4 * M2), 0);
      ASSERT_EQ(page_clear_present_bit(c.cr2), 0);
    }
    if (c.how == pool_full) table_page_pool.pool_used = table_page_pool.pool_size;
    if (c.how == no_tables) {
      boot_top_table = 0;
      ident_map_info = {};
    }
    std::vector<uint8_t> before(page_table_area, page_table_area + sizeof page_table_area);
    sim.cr2 = c.cr2;
    exception_regs frame{};
    frame.rip = reinterpret_cast<uint64_t>(__image_start) + 0x100;

    if (*c.outcome == 0) {
      page_fault_handler(&frame, c.error_code);
      uint64_t region = c.cr2 & ~(M2 - 1);
      for (uint64_t va : {region, c.cr2, region + M2 - 1}) {
        walk_result w = page_walk(boot_top_table, false, va);
        EXPECT_EQ(w.kind, walk_result::mapped) << w.describe();
        EXPECT_EQ(w.phys, va);
      }
      EXPECT_EQ(page_walk(boot_top_table, false, region + M2).kind, walk_result::not_present);
      EXPECT_EQ(page_walk(boot_top_table, false, region - 1).kind, walk_result::not_present);
      EXPECT_EQ(serial(), "");
    } else {
      EXPECT_THROW(page_fault_handler(&frame, c.error_code), sim_halted);
      EXPECT_EQ(serial().rfind(std::string(c.outcome == map_failed ? "\r\n\r\n" : "") + c.outcome, 0), 0u)
          << serial();
      if (c.outcome == unexpected || c.outcome == on_ghcb) {
        char cr2_line[64];
        std::snprintf(cr2_line, sizeof cr2_line, "CR2: 0x%016llx\r\n", (unsigned long long)(c.cr2 & ~(M2 - 1)));
        EXPECT_NE(serial().find(cr2_line), std::string::npos) << serial();
        // A reported fault maps nothing.
        if (c.how != hole_4k) EXPECT_EQ(0, std::memcmp(before.data(), page_table_area, before.size()));
      }
    }
  }
}

}  // namespace
