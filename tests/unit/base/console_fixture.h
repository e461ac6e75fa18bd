// A machine with the console's globals at power-on and the default port
// routines installed, as the extraction driver leaves them, plus a boot
// parameter page for the cursor and the command line.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/active_page.h"
#include "base/console.h"
#include "base/port_accessors.h"
#include "image/boot_param_page.h"
#include "tests/sim/sim.h"

inline void console_globals_reset() {
  console_serial_port = 0;
  screen_columns = screen_rows = 0;
  screen_memory = nullptr;
  screen_crtc_port = 0;
  port_accessors = {};
  active_boot_param_page = 0;
}

struct console_fixture : ::testing::Test {
  boot_param_page page{};

  void SetUp() override {
    sim_reset();
    console_globals_reset();
    port_accessors_install_defaults();
    active_boot_param_page = reinterpret_cast<uint64_t>(&page);
  }
  void TearDown() override { console_globals_reset(); }

  void use_screen(int columns, int rows, uint64_t memory = 0xb8000, int crtc = 0x3d4) {
    screen_columns = columns;
    screen_rows = rows;
    screen_memory = hw_phys_as<uint8_t>(memory);
    screen_crtc_port = crtc;
  }
  void set_cursor(int x, int y) {
    page.screen_block.cursor_col = uint8_t(x);
    page.screen_block.cursor_row = uint8_t(y);
  }
  int cursor_x() const { return page.screen_block.cursor_col; }
  int cursor_y() const { return page.screen_block.cursor_row; }
  void set_cmdline(uint64_t address) {
    page.cmdline_address_high = uint32_t(address >> 32);
    page.boot_protocol_header.cmdline_address_low = uint32_t(address);
  }

  std::string serial_out(uint16_t base = 0x3f8) { return sim_uart_at(base)->transmitted; }
};
