// The last step of the setup: interrupts off, A20 open, coprocessor and
// interrupt controllers quiet, empty IDT, own GDT, then 32-bit protected mode
// and the jump to entry32_address with ESI = the boot parameter page.
#include "setup16/setup16.h"

extern "C" {

// 0x08 is unused; 0x20 is the task state segment that the hand-off loads.
alignas(8) const uint64_t setup16_gdt[5] = {
    0,
    0,
    0x00CF9B000000FFFFull,  // 0x10: 32-bit code, base 0, 4 GiB
    0x00CF93000000FFFFull,  // 0x18: 32-bit data, base 0, 4 GiB
    0x0000890010000067ull,  // 0x20: 32-bit available TSS, base 0x1000, limit 0x67
};
const setup16_pseudo_desc setup16_null_idt = {0, 0};
SETUP16_ZERO_DATA setup16_pseudo_desc setup16_gdt_desc;

}

namespace {

constexpr uint16_t gdt_limit = sizeof(setup16_gdt) - 1;
static_assert(gdt_limit == 0x27);

void out_delay(uint8_t v, uint16_t port) {
  setup16_port_hooks.write8(v, port);
  setup16_io_delay();
}

}  // namespace

extern "C" [[noreturn]] void protected_mode_switch() {
  boot_protocol_header& hdr = setup16_param_page.boot_protocol_header;
  if (hdr.real_mode_switch_hook) {
    // The loader's hook turns off interrupts and the NMI itself.
    setup16_far_call(hdr.real_mode_switch_hook);
  } else {
    setup16_cli();
    out_delay(0x80, 0x70);  // NMI off
  }

  if (a20_line_open() != 0) {
    setup16_puts("A20 gate not responding, unable to boot...\n");
    setup16_halt();
  }

  out_delay(0, 0xF0);  // coprocessor reset
  out_delay(0, 0xF1);
  out_delay(0xFF, 0xA1);  // mask every line but the cascade
  out_delay(0xFB, 0x21);

  setup16_lidt(&setup16_null_idt);
  setup16_gdt_desc.limit = gdt_limit;
  setup16_gdt_desc.base = uint32_t(setup16_ds()) * 16 + setup16_offset(setup16_gdt);
  setup16_lgdt(&setup16_gdt_desc);

  setup16_pm_jump(hdr.entry32_address, uint32_t(setup16_ds()) * 16 + setup16_offset(&setup16_param_page));
}
