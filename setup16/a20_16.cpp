// The A20 address line: test it through the 1 MiB wrap-around and open it with
// the BIOS, the keyboard controller's output port or port 0x92.
#include "setup16/setup16.h"

// Iteration counts; a test build may lower the long one to keep a gate that
// never opens affordable.
#ifndef SETUP16_A20_LONG_TEST
#define SETUP16_A20_LONG_TEST 0x200000u
#endif

namespace {

constexpr uint32_t a20_short_test = 32;
constexpr uint32_t a20_long_test = SETUP16_A20_LONG_TEST;
constexpr int a20_passes = 255;

constexpr uint16_t kbc_data = 0x60;
constexpr uint16_t kbc_status = 0x64;
constexpr uint8_t kbc_output_full = 0x01;
constexpr uint8_t kbc_input_full = 0x02;
constexpr uint32_t kbc_wait_loops = 100000;
constexpr int kbc_absent_readings = 32;
constexpr uint8_t kbc_cmd_write_output = 0xD1;
constexpr uint8_t kbc_output_a20_on = 0xDF;
constexpr uint8_t kbc_cmd_null = 0xFF;  // pulse no line: lets the command settle

constexpr uint16_t fast_a20_port = 0x92;

// Linear 0x200 seen directly and through the wrap at 0xFFFF:0x210 = 0x100200.
constexpr uint16_t probe_offset = 0x200;
constexpr uint16_t wrap_segment = 0xFFFF;
constexpr uint16_t wrap_offset = 0x210;

uint8_t port_in(uint16_t port) { return setup16_port_hooks.read8(port); }
void port_out(uint8_t v, uint16_t port) { setup16_port_hooks.write8(v, port); }

bool a20_open_now(uint32_t count) { return a20_wrap_test(count) != 0; }

}  // namespace

extern "C" {

uint32_t a20_wrap_test(uint32_t count) {
  setup16_set_fs(0);
  setup16_set_gs(wrap_segment);
  uint32_t saved = setup16_fs_read32(probe_offset);
  uint32_t c = saved;
  uint32_t result = 0;
  while (count--) {
    c++;
    setup16_fs_write32(probe_offset, c);
    setup16_io_delay();
    uint32_t seen = setup16_gs_read32(wrap_offset);
    if (seen != c) {
      result = c ^ seen;
      break;
    }
  }
  setup16_fs_write32(probe_offset, saved);
  return result;
}

int kbc_wait_empty() {
  int ff_left = kbc_absent_readings;
  for (uint32_t loops = kbc_wait_loops; loops; loops--) {
    setup16_io_delay();
    uint8_t status = port_in(kbc_status);
    if (status == 0xFF) {
      if (--ff_left == 0) return -1;
      status = kbc_output_full;
    }
    if (status & kbc_output_full) {
      setup16_io_delay();
      port_in(kbc_data);
    } else if (!(status & kbc_input_full)) {
      return 0;
    }
  }
  return -1;
}

int a20_line_open() {
  for (int pass = 0; pass < a20_passes; pass++) {
    if (a20_open_now(a20_short_test)) return 0;

    bios_reg_block r;
    bios_regs_init(&r);
    r.eax = 0x2401;
    bios_interrupt_call(0x15, &r, nullptr);
    if (a20_open_now(a20_short_test)) return 0;

    int kbc = kbc_wait_empty();
    if (a20_open_now(a20_short_test)) return 0;

    if (kbc == 0) {
      kbc_wait_empty();
      port_out(kbc_cmd_write_output, kbc_status);
      kbc_wait_empty();
      port_out(kbc_output_a20_on, kbc_data);
      kbc_wait_empty();
      port_out(kbc_cmd_null, kbc_status);
      kbc_wait_empty();
      if (a20_open_now(a20_long_test)) return 0;
    }

    uint8_t v = port_in(fast_a20_port);
    port_out(uint8_t((v & 0xFE) | 0x02), fast_a20_port);  // A20 on, never the reset bit
    if (a20_open_now(a20_long_test)) return 0;
  }
  return -1;
}

}  // extern "C"
