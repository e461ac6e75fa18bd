// Memory detection: the INT 15h E820h address map, the E801h size and the
// 88h size, always all three, into the boot parameter page.
#include "setup16/setup16.h"

extern "C" {
SETUP16_ZERO_DATA e820_range e820_call_buffer;
}

namespace {

constexpr uint32_t smap = 0x534D4150;  // "SMAP"
constexpr uint16_t e801_low_limit_kib = 0x3C00;  // 15 MiB between 1 and 16 MiB

void e820_map() {
  boot_param_page& page = setup16_param_page;
  // Separate blocks: the in-block keeps EAX, ECX and EDX for every call,
  // whatever the BIOS leaves in them; only the continuation moves on.
  bios_reg_block in, out;
  bios_regs_init(&in);
  in.eax = 0xE820;
  in.ecx = sizeof(e820_range);
  in.edx = smap;
  in.edi = setup16_offset(&e820_call_buffer);
  in.ebx = 0;
  uint32_t count = 0;
  for (;;) {
    bios_interrupt_call(0x15, &in, &out);
    in.ebx = out.ebx;
    if (bios_carry(out)) break;
    if (out.eax != smap) {
      count = 0;  // a map that breaks its protocol is not used at all
      break;
    }
    setup16_copy(&page.e820_ranges[count], &e820_call_buffer, sizeof(e820_range));
    count++;
    if (out.ebx == 0 || count == e820_range_capacity) break;
  }
  page.e820_count = uint8_t(count);
}

void e801_size() {
  bios_reg_block in, out;
  bios_regs_init(&in);
  in.eax = 0xE801;
  bios_interrupt_call(0x15, &in, &out);
  if (bios_carry(out)) return;
  uint16_t ax = bios_lo16(out.eax), bx = bios_lo16(out.ebx);
  uint16_t cx = bios_lo16(out.ecx), dx = bios_lo16(out.edx);
  if (cx || dx) {
    ax = cx;
    bx = dx;
  }
  if (ax > e801_low_limit_kib) return;
  setup16_param_page.e801_mem_kib = ax == e801_low_limit_kib ? e801_low_limit_kib + uint32_t(bx) * 64 : ax;
}

void ext_memory_size() {
  bios_reg_block in, out;
  bios_regs_init(&in);
  in.eax = 0x8800;
  bios_interrupt_call(0x15, &in, &out);
  setup16_param_page.screen_block.int15_88_mem_kib = bios_lo16(out.eax);
}

}  // namespace

extern "C" void memory_size_probe() {
  e820_map();
  e801_size();
  ext_memory_size();
}
