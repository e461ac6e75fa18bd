// Saves and restores the paging globals around a test and sets up the table
// pool over page_table_area as the identity-map set-up would.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/active_page.h"
#include "ccguest/sev_state.h"
#include "base/console.h"
#include "base/port_accessors.h"
#include "image/boot_param_page.h"
#include "paging/ident_map.h"
#include "paging/paging_geometry.h"
#include "tests/sim/sim.h"

// Tables as the 32-bit entry leaves them (flags 0x007 and 0x183, encryption
// bit in the high dword); with five levels under a PML5 entry of 0x67.
inline void build_entry32_tables(uint64_t enc, bool five) {
  auto* t = reinterpret_cast<uint64_t*>(page_table_area);
  auto page = [&](int n) { return reinterpret_cast<uint64_t>(page_table_area) + n * page_4k; };
  t[0] = page(1) | 0x007 | enc;
  for (int i = 0; i < 4; i++) t[512 + i] = page(2 + i) | 0x007 | enc;
  for (int i = 0; i < 2048; i++) t[1024 + i] = uint64_t(i) * page_2m | 0x183 | enc;
  auto* pml5 = reinterpret_cast<uint64_t*>(top_level_page);
  pml5[0] = five ? page(0) | 0x67 | enc : 0;
}

class paging_test : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_reset();
    saved_ = {five_level_paging, top_table_shift, pml4_fanout, phys_addr_mask, mem_encrypt_mask, sev_status_word,
              ident_map_info, table_page_pool, boot_top_table};
    std::memset(page_table_area, 0, sizeof page_table_area);
    std::memset(top_level_page, 0, sizeof top_level_page);
    set_levels(4);
    // Serial console on COM1, as the extraction driver sets it up, so that
    // fatal paths can be read back.
    saved_.active = active_boot_param_page;
    active_boot_param_page = reinterpret_cast<uint64_t>(&console_page_);
    port_accessors_install_defaults();
    console_serial_port = 0x3f8;
  }
  void TearDown() override {
    console_serial_port = 0;
    port_accessors = {};
    active_boot_param_page = saved_.active;
    five_level_paging = saved_.five;
    top_table_shift = saved_.shift;
    pml4_fanout = saved_.fanout;
    phys_addr_mask = saved_.phys_mask;
    mem_encrypt_mask = saved_.enc;
    sev_status_word = saved_.status;
    ident_map_info = saved_.info;
    table_page_pool = saved_.pool;
    boot_top_table = saved_.top;
  }

  static void set_levels(int levels) {
    five_level_paging = levels == 5;
    top_table_shift = levels == 5 ? 48 : 39;
    pml4_fanout = levels == 5 ? 512 : 1;
  }
  static bool five() { return five_level_paging != 0; }

  // The mapping context of the set-up, with enc as the encryption mask.
  static void set_info(uint64_t enc = 0) {
    mem_encrypt_mask = enc;
    phys_addr_mask = 0x000fffffffffffffull & ~enc;
    ident_map_info = {};
    ident_map_info.alloc_table_page = page_table_pool_alloc;
    ident_map_info.alloc_context = &table_page_pool;
    ident_map_info.table_entry_flags = enc | ident_table_flags;
    ident_map_info.leaf_entry_flags = enc | ident_leaf_flags;
  }

  // A pool of `pages` pages from the start of the area; its first page
  // becomes an empty top table.
  // The pool starts over at the area's first page: its pages are cleared, as
  // the image clears its pool, so that no table of an earlier map survives.
  static void fresh_tables(uint64_t pages = 32, uint64_t enc = 0) {
    set_info(enc);
    std::memset(page_table_area, 0, pages * page_4k);
    table_page_pool = {reinterpret_cast<uint64_t>(page_table_area), pages * page_4k, 0};
    boot_top_table = reinterpret_cast<uint64_t>(page_table_pool_alloc(&table_page_pool));
  }

  static uint64_t* top() { return reinterpret_cast<uint64_t*>(boot_top_table); }
  static std::string serial() { return sim_uart_at(0x3f8)->transmitted; }

 private:
  struct {
    uint32_t five, shift, fanout;
    uint64_t phys_mask, enc, status;
    struct ident_map_info info;
    struct table_page_pool pool;
    uint64_t top;
    uint64_t active;
  } saved_{};
  boot_param_page console_page_{};
};
