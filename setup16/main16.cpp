// The setup's main sequence: build the boot parameter page from the loaded
// header and the BIOS, then leave for the 32-bit entry.
#include "setup16/setup16.h"
#include "setup16/options16.h"

extern "C" {
SETUP16_ZERO_DATA boot_param_page setup16_param_page;
SETUP16_ZERO_DATA setup16_port_hook_table setup16_port_hooks;
SETUP16_INIT_DATA uint32_t setup16_heap_end = setup16_heap_start;
SETUP16_INIT_DATA uint32_t setup16_heap_next = setup16_heap_start;
}

namespace {

constexpr uint32_t cpu_speed_query = 0x47534943;  // "CISG"

template <typename T>
T ds_read(uint16_t offset) {
  T v;
  setup16_copy(&v, setup16_ds_ptr(offset), sizeof v);
  return v;
}

void legacy_command_line(boot_protocol_header& hdr) {
  if (hdr.cmdline_address_low != 0) return;
  if (ds_read<uint16_t>(legacy_cmdline_magic_offset) != legacy_cmdline_magic) return;
  uint16_t off = ds_read<uint16_t>(legacy_cmdline_offset_offset);
  uint32_t seg = off < hdr.setup_move_bytes ? setup16_ds() : legacy_cmdline_high_segment;
  hdr.cmdline_address_low = seg * 16 + off;
}

void set_heap_end(const boot_protocol_header& hdr) {
  if (hdr.load_flag_bits & load_flag_heap_limit_valid) {
    // 32-bit sums: a limit of 0xFE00 puts the end at 0x10000.
    uint32_t by_limit = uint32_t(hdr.setup_heap_limit) + setup16_heap_limit_base;
    uint32_t by_stack = uint32_t(setup16_sp()) - setup16_stack_bytes;
    setup16_heap_end = by_limit < by_stack ? by_limit : by_stack;
  } else {
    setup16_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
  }
}

void keyboard_state() {
  bios_reg_block in, out;
  bios_regs_init(&in);
  in.eax = 0x0200;
  bios_interrupt_call(0x16, &in, &out);
  setup16_param_page.kbd_shift_state = bios_lo8(out.eax);

  bios_regs_init(&in);
  in.eax = 0x0305;  // typematic: shortest delay, fastest repeat
  in.ebx = 0;
  bios_interrupt_call(0x16, &in, nullptr);
}

void cpu_speed_info() {
  bios_reg_block in, out;
  bios_regs_init(&in);
  in.eax = 0xE980;
  in.edx = cpu_speed_query;
  bios_interrupt_call(0x15, &in, &out);
  // Stored whatever the carry says.
  boot_param_page& page = setup16_param_page;
  page.cpu_speed_bios_info[0] = out.eax;
  page.cpu_speed_bios_info[1] = out.ebx;
  page.cpu_speed_bios_info[2] = out.ecx;
  page.cpu_speed_bios_info[3] = out.edx;
}

void announce_long_mode() {
  bios_reg_block r;
  bios_regs_init(&r);
  r.eax = 0xEC00;
  r.ebx = 0x0002;
  bios_interrupt_call(0x15, &r, nullptr);
}

}  // namespace

extern "C" {

void setup16_fill_port_hooks() {
  setup16_port_hooks.read8 = setup16_in8;
  setup16_port_hooks.write8 = setup16_out8;
  setup16_port_hooks.write16 = setup16_out16;
}

uint32_t setup16_heap_free() {
  // An end below the next byte means no heap, never a wrapped size.
  return setup16_heap_end > setup16_heap_next ? setup16_heap_end - setup16_heap_next : 0;
}

[[noreturn]] void setup16_main() {
  setup16_fill_port_hooks();

  boot_protocol_header& hdr = setup16_param_page.boot_protocol_header;
  setup16_copy(&hdr, setup16_ds_ptr(boot_protocol_header_offset), boot_protocol_header_size);
  legacy_command_line(hdr);

  setup16_serial_console();
  if (setup16_cmdline_word("debug") > 0) setup16_puts("early console in setup code\n");

  set_heap_end(hdr);

  if (cpu_requirements_report() != 0) {
    setup16_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
    setup16_halt();
  }

  announce_long_mode();
  memory_size_probe();
  if (memory_window_report() != 0) setup16_halt();
  keyboard_state();
  cpu_speed_info();
  edd_disk_probe();
  video_mode_chooser();
  protected_mode_switch();
}

}  // extern "C"
