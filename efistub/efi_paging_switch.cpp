#include "efistub/efi_paging_switch.h"

#include "base/mem_helpers.h"
#include "ccguest/sev_state.h"
#include "efistub/efi_memmap.h"
#include "efistub/efi_memory_attributes.h"
#include "efistub/efi_options.h"
#include "hw/hw.h"
#include "paging/paging_geometry.h"
#include "paging/paging_switch.h"

uint64_t efi_la57_trampoline;

const uint64_t efi_toggle_gdt[efi_toggle_gdt_bytes / 8] = {
    0,
    0x00cf9b000000ffff,  // 0x08: 32-bit code, accessed
    0x00af9b000000ffff,  // 0x10: 64-bit code, accessed
    0,
};
static_assert(efi_toggle_gdt_limit + 1 + 8 == sizeof efi_toggle_gdt);

namespace {
// The firmware was asked to change the attributes of the trampoline's code
// page: it stays allocated even when the boot fails.
bool trampoline_attributes_changed;

constexpr uint64_t page_mask = ~uint64_t(0xfff);
constexpr uint64_t below_4gib = 0xffffffff;
constexpr uint32_t cpuid_leaf_features7 = 7;
constexpr uint32_t cpuid7_ecx_la57 = 1u << 16;

uint64_t table_address(uint64_t value) { return value & phys_addr_mask & ~mem_encrypt_mask & page_mask; }
}  // namespace

efi_status efi_setup_5level_paging() {
  // Mixed-mode boots never switch.
  if (!efi_firmware_is_64bit) return EFI_SUCCESS;
  if (hw_cpuid(0, 0).eax < cpuid_leaf_features7) return EFI_SUCCESS;
  if (!(hw_cpuid(cpuid_leaf_features7, 0).ecx & cpuid7_ecx_la57)) return EFI_SUCCESS;

  uint64_t area = 0;
  efi_status status = efi_alloc_pages_below(efi_trampoline_area_size, &area, below_4gib);
  if (status != EFI_SUCCESS) return status;

  auto* code = reinterpret_cast<uint8_t*>(uintptr_t(area));
  mem_copy(code, paging_toggle_block, paging_toggle_code_size);
  mem_fill(code + paging_toggle_code_size, efi_trampoline_fill,
           efi_trampoline_code_page_size - paging_toggle_code_size);
  mem_copy(code + efi_trampoline_gdt_offset, efi_toggle_gdt, sizeof efi_toggle_gdt);
  uint32_t target;
  mem_copy(&target, code + paging_toggle_fixup, sizeof target);
  target += uint32_t(area);
  mem_copy(code + paging_toggle_fixup, &target, sizeof target);

  // A code page the firmware keeps non-executable would fault after boot
  // services are gone, with no way to report it: then the kernel gets the
  // firmware's paging mode instead. A page whose attributes the firmware was
  // asked to change is not given back, even unused.
  bool changed = false;
  if (efi_make_range_executable(area, efi_trampoline_code_page_size, &changed) != EFI_SUCCESS) {
    if (!changed) efi_release_pages(efi_trampoline_area_size, area);
    return EFI_SUCCESS;
  }
  efi_la57_trampoline = area;
  trampoline_attributes_changed = changed;
  return EFI_SUCCESS;
}

void efi_give_back_trampoline() {
  if (efi_la57_trampoline && !trampoline_attributes_changed)
    efi_release_pages(efi_trampoline_area_size, efi_la57_trampoline);
  efi_la57_trampoline = 0;
}

void efi_switch_paging_levels() {
  bool have5 = (hw_read_cr4() & cr4_la57) != 0;
  if ((efi_opt_no5lvl != 0) != have5) return;
  if (!efi_la57_trampoline) return;

  uint64_t fresh = efi_la57_trampoline + efi_trampoline_table_offset;
  uint64_t current = table_address(hw_read_cr3());
  uint64_t table;
  if (!have5) {
    // The firmware's 4-level table becomes the first 256 TiB of the new one.
    uint64_t entry = current | new_top_entry_flags;
    mem_fill(hw_phys(fresh), 0, 0x1000);
    mem_copy(hw_phys(fresh), &entry, sizeof entry);
    table = fresh;
  } else {
    // The encryption bit is no part of the 4-level table's address.
    uint64_t entry;
    mem_copy(&entry, hw_phys(current), sizeof entry);
    uint64_t pml4 = table_address(entry);
    if (pml4 <= below_4gib) {
      table = pml4;
    } else {
      // The toggle loads CR3 from a 32-bit register.
      mem_copy(hw_phys(fresh), hw_phys(pml4), 0x1000);
      table = fresh;
    }
  }

  hw_table_desc gdt{efi_toggle_gdt_limit, efi_la57_trampoline + efi_trampoline_gdt_offset};
  hw_lgdt(&gdt);
  hw_call_paging_toggle(efi_la57_trampoline, table);
}
