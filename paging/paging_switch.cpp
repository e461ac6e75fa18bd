// choose_paging_levels: runs from entry64 before the self-move, on the
// loader's tables (or entry32's), with interrupts off.
#include "paging/paging_switch.h"

#include "base/active_page.h"
#include "ccguest/sev_state.h"
#include "base/cmdline.h"
#include "base/mem_helpers.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"
#include "paging/paging_geometry.h"

// Initialised data: it describes the last switch and travels with the copy.
__attribute__((section(".data.la57_trampoline_area"))) uint64_t la57_trampoline_area = 0;
uint8_t trampoline_save_area[trampoline_area_size] __attribute__((aligned(16)));

// Sanitising before the move has its own scratch page (and, through the
// header, its own copy of the kept spans).
static uint8_t paging_scratch_page[boot_param_page_size] __attribute__((aligned(16)));

namespace {
constexpr uint64_t page_mask = ~uint64_t(0xfff);
constexpr uint32_t cpuid_leaf_features7 = 7;
constexpr uint32_t cpuid7_ecx_la57 = 1u << 16;

uint64_t top_table_address(uint64_t value) {
  return value & phys_addr_mask & ~mem_encrypt_mask & page_mask;
}
}  // namespace

bool paging_five_levels_wanted() {
  if (cmdline_word_position("no5lvl") != 0) return false;
  if (hw_cpuid(0, 0).eax < cpuid_leaf_features7) return false;
  return (hw_cpuid(cpuid_leaf_features7, 0).ecx & cpuid7_ecx_la57) != 0;
}

uint64_t paging_trampoline_limit(const boot_param_page* page) {
  uint32_t tag;
  mem_copy(&tag, page->efi_handoff_info.loader_tag, sizeof(tag));
  if (tag == efi_loader_tag_32 || tag == efi_loader_tag_64) return trampoline_default_limit;

  uint16_t base_kib, ebda_segment;
  mem_copy(&base_kib, hw_phys(bda_base_memory_kib), sizeof(base_kib));
  mem_copy(&ebda_segment, hw_phys(bda_ebda_segment), sizeof(ebda_segment));
  uint64_t base = uint64_t(base_kib) * 1024;
  if (base < trampoline_min_base_memory || base > trampoline_default_limit) base = trampoline_default_limit;
  uint64_t ebda = uint64_t(ebda_segment) * 16;
  if (ebda > trampoline_min_base_memory && ebda < base) return ebda & page_mask;
  return base & page_mask;
}

uint64_t paging_trampoline_place(const boot_param_page* page, uint64_t limit) {
  // The table holds 128 ranges; a larger count is the loader's mistake.
  uint32_t count = page->e820_count;
  if (count > e820_range_capacity) count = e820_range_capacity;
  for (uint32_t i = count; i-- > 0;) {
    const e820_range& r = page->e820_ranges[i];
    if (r.range_type != e820_type_ram || r.range_base >= limit) continue;
    uint64_t end = r.range_length > limit - r.range_base ? limit : r.range_base + r.range_length;
    uint64_t t = (end & page_mask) - trampoline_area_size;
    if (t < r.range_base) continue;
    if (t > limit) break;  // wrapped: the range ends below 8 KiB
    return t;
  }
  return limit - trampoline_area_size;
}

extern "C" void choose_paging_levels(boot_param_page* page, void* new_top_table) {
  boot_param_sanitise_with(page, paging_scratch_page, boot_param_keep_spans);
  active_boot_param_page = reinterpret_cast<uintptr_t>(page);

  bool five = paging_five_levels_wanted();
  if (five) {
    five_level_paging = 1;
    top_table_shift = 48;
    pml4_fanout = 512;
  }
  if (((hw_read_cr4() & cr4_la57) != 0) == five) return;

  uint64_t t = paging_trampoline_place(page, paging_trampoline_limit(page));
  la57_trampoline_area = t;
  auto* area = static_cast<uint8_t*>(hw_phys(t));
  mem_copy(trampoline_save_area, area, trampoline_area_size);
  mem_fill(area, 0, trampoline_area_size);

  uint8_t* code = area + trampoline_code_offset;
  mem_copy(code, paging_toggle_block, paging_toggle_block_size);
  uint32_t target;
  mem_copy(&target, code + paging_toggle_fixup, sizeof(target));
  target += uint32_t(t + trampoline_code_offset);
  mem_copy(code + paging_toggle_fixup, &target, sizeof(target));

  uint64_t current_top = top_table_address(hw_read_cr3());
  if (five) {
    // The current 4-level table becomes the one 256 TiB slot.
    uint64_t entry = current_top | new_top_entry_flags;
    mem_copy(area, &entry, sizeof(entry));
  } else {
    // The 4-level table behind slot 0; the encryption bit is no part of its
    // address.
    uint64_t slot0;
    mem_copy(&slot0, hw_phys(current_top), sizeof(slot0));
    mem_copy(area, hw_phys(top_table_address(slot0)), 0x1000);
  }

  hw_call_paging_toggle(t + trampoline_code_offset, t);

  mem_copy(new_top_table, area, 0x1000);
  hw_write_cr3(reinterpret_cast<uintptr_t>(new_top_table));
  mem_copy(area, trampoline_save_area, trampoline_area_size);
}
