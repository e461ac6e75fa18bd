// Memory detection: the INT 15h E820h address map, the E801h size and the
// 88h size, always all three, into the boot parameter page; then the check
// that the map holds the window the protected-mode entry will write.
#include "setup16/setup16.h"

extern "C" {
SETUP16_ZERO_DATA e820_range e820_call_buffer;
}

namespace {

constexpr uint32_t smap = 0x534D4150;  // "SMAP"
constexpr uint16_t e801_low_limit_kib = 0x3C00;  // 15 MiB between 1 and 16 MiB
constexpr uint32_t run_base_floor = 0x1000000;  // the protected-mode entry never runs lower

// Set when the read stopped at the page's capacity with the BIOS still going:
// the RAM it lists past the cut is unknown.
SETUP16_ZERO_DATA uint8_t e820_map_cut;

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
    if (out.ebx == 0) break;
    if (count == e820_range_capacity) {
      e820_map_cut = 1;
      break;
    }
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

// The protected-mode entry decompresses at its run base and moves itself to
// the top of [run base, run base + working_size): with too little RAM that
// move writes past the end of memory and the machine resets without a word.
// entry32 computes in 32 bits and maps only the first 4 GiB, so the walk
// below stops at 4 GiB.
extern "C" int memory_window_report() {
  const boot_param_page& page = setup16_param_page;
  const boot_protocol_header& hdr = page.boot_protocol_header;
  if (page.e820_count == 0 || e820_map_cut) return 0;  // no map, or not all of it, to judge by
  // The run base as entry32 computes it.
  uint32_t mask = hdr.load_alignment - 1;
  uint32_t base = (hdr.entry32_address + mask) & ~mask;
  if (base < run_base_floor) base = run_base_floor;
  // Climb from the base through RAM ranges that hold the reach: touching or
  // overlapping ranges continue each other, in whatever order they are listed.
  uint32_t reach = base;
  const e820_range* r = page.e820_ranges;
  for (uint16_t left = page.e820_count; left != 0; left--) {
    const e820_range& range = *r++;
    uint32_t low = uint32_t(range.range_base);
    if (range.range_type != e820_type_ram || range.range_base >> 32 || low > reach) continue;
    uint64_t top = low + range.range_length;
    uint32_t top_below_4g = top > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(top);
    if (top_below_4g <= reach) continue;
    reach = top_below_4g;
    // Start over: an earlier range may go on from here.
    r = page.e820_ranges;
    left = page.e820_count + 1;
  }
  uint32_t need = hdr.working_size;
  if (need <= reach - base) return 0;
  // What is needed rounded up, what there is rounded down.
  setup16_printf("This kernel needs %u KiB of RAM at 0x%x, but only %u KiB is usable.\n", ((need - 1) >> 10) + 1,
                 base, (reach - base) >> 10);
  return -1;
}
