#include "efistub/efi_exit_boot.h"

#include "base/mem_helpers.h"
#include "efistub/efi_pci_dma.h"
#include "efistub/efi_unaccepted_table.h"
#include "ccguest/unaccepted_table.h"
#include "efistub/efi_boot_data.h"
#include "efistub/efi_options.h"
#include "efistub/efi_memmap.h"
#include "efistub/efi_printer.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"

const uint32_t efi_to_e820_type[efi_e820_type_count] = {
    e820_type_reserved,           // reserved
    e820_type_ram,                // loader code
    e820_type_ram,                // loader data
    e820_type_ram,                // boot services code
    e820_type_ram,                // boot services data
    e820_type_reserved,           // runtime services code
    e820_type_reserved,           // runtime services data
    e820_type_ram,                // conventional
    e820_type_unusable,           // unusable
    e820_type_acpi_reclaimable,   // ACPI reclaim
    e820_type_acpi_nvs,           // ACPI NVS
    e820_type_reserved,           // memory-mapped I/O
    e820_type_reserved,           // memory-mapped I/O port space
    e820_type_reserved,           // PAL code
    e820_type_persistent,         // persistent
    e820_type_ram,                // unaccepted, once recorded
};

namespace {

constexpr uint64_t snapshot_header_bytes = sizeof(efi_map_snapshot);
constexpr uint32_t overflow_entry_bytes = sizeof(e820_range);
constexpr uint32_t node_header_bytes = sizeof(boot_data_node);

bool usable_kind(uint32_t efi_type) {
  return efi_type == efi_loader_code || efi_type == efi_loader_data || efi_type == efi_boot_services_code ||
         efi_type == efi_boot_services_data || efi_type == efi_conventional_memory;
}

efi_status free_pool(uint64_t buffer) { return efi_bs_call(efi_bs_free_pool, efi_word(buffer)); }

}  // namespace

uint32_t efi_e820_type_of(uint32_t efi_type, uint64_t attribute) {
  if (usable_kind(efi_type) && efi_sp_memory_reserved() && (attribute & efi_memory_sp))
    return e820_type_specific_purpose;
  return efi_to_e820_type[efi_type];
}

efi_status efi_fill_handoff_info(efi_map_snapshot* snapshot, void* context) {
  efi_handoff_info& info = *static_cast<efi_exit_boot_ctx*>(context)->handoff;
  uint32_t tag = efi_firmware_is_64bit ? efi_loader_tag_64 : efi_loader_tag_32;
  mem_copy(info.loader_tag, &tag, sizeof tag);
  uint64_t systab = efi_systab_address();
  info.systab_low = uint32_t(systab);
  info.systab_high = uint32_t(systab >> 32);
  info.map_desc_bytes = uint32_t(snapshot->descriptor_size);
  info.map_desc_version = snapshot->descriptor_version;
  uint64_t map = uint64_t(uintptr_t(snapshot)) + snapshot_header_bytes;
  info.map_low = uint32_t(map);
  info.map_high = uint32_t(map >> 32);
  info.map_bytes = uint32_t(snapshot->memory_map_size);
  return EFI_SUCCESS;
}

efi_status efi_leave_boot_services(uint64_t image_handle, void* context, efi_exit_boot_callback callback) {
  efi_map_snapshot* snapshot = nullptr;
  efi_status status = efi_fetch_memory_map(&snapshot, true);
  if (status != EFI_SUCCESS) return status;
  status = callback(snapshot, context);
  if (status != EFI_SUCCESS) {
    // Nothing was ended yet: the firmware gets its table slot and pool back.
    efi_drop_memory_map(snapshot, true);
    return status;
  }
  status = efi_bs_call(efi_bs_exit_boot_services, efi_word(image_handle), efi_word(snapshot->firmware_map_key));
  if (status == EFI_INVALID_PARAMETER) {
    // The map changed after it was read: read it again into the same buffer, once.
    status = efi_refill_memory_map(snapshot);
    if (status == EFI_SUCCESS) status = callback(snapshot, context);
    if (status == EFI_SUCCESS)
      status = efi_bs_call(efi_bs_exit_boot_services, efi_word(image_handle),
                           efi_word(snapshot->firmware_map_key));
  }
  // After an ExitBootServices call neither the console nor Exit may be used.
  if (status != EFI_SUCCESS) hw_halt_forever();
  return EFI_SUCCESS;
}

efi_status efi_prepare_exit(efi_e820_overflow* overflow) {
  // Drivers let go of memory when their devices are disconnected: done before
  // the map is counted, so the overflow node's headroom covers the final map.
  if (efi_opt_disable_early_pci_dma) efi_quiesce_pci_dma();

  efi_map_snapshot* pre = nullptr;
  efi_status status = efi_fetch_memory_map(&pre, false);
  if (status != EFI_SUCCESS) return status;
  uint32_t descriptors = uint32_t(efi_map_descriptor_count(pre));
  if (descriptors > efi_overflow_free_descriptors) {
    uint32_t bytes = node_header_bytes + overflow_entry_bytes * (descriptors - efi_overflow_free_descriptors);
    uint64_t node = 0;
    status = efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(bytes), efi_out(&node));
    if (status == EFI_SUCCESS) *overflow = {node, bytes};
  }
  if (status == EFI_SUCCESS) status = efi_alloc_unaccepted_table(pre);
  free_pool(uint64_t(uintptr_t(pre)));
  return status;
}

bool efi_convert_map_to_e820(boot_param_page* page, const efi_e820_overflow& overflow) {
  const efi_handoff_info& info = page->efi_handoff_info;
  uint32_t count = info.map_bytes / info.map_desc_bytes;
  uint64_t map = uint64_t(info.map_high) << 32 | info.map_low;
  uint32_t entries = 0;
  e820_range* cursor = &page->e820_ranges[0];
  e820_range* prev = nullptr;
  uint32_t need = node_header_bytes + overflow_entry_bytes * count;

  for (uint32_t i = 0; i < count; ++i, need -= overflow_entry_bytes) {
    // Copied out: a descriptor size that is not a multiple of 8 leaves the
    // records unaligned.
    efi_memory_descriptor descriptor;
    mem_copy(&descriptor, reinterpret_cast<const void*>(uintptr_t(map + uint32_t(i * info.map_desc_bytes))),
             sizeof descriptor);
    const efi_memory_descriptor* d = &descriptor;
    if (d->type >= efi_e820_type_count) continue;
    uint64_t start = d->physical_start;
    uint64_t bytes = d->number_of_pages * efi_page_bytes;
    // A range said to run past the top of the address space ends there: a
    // wrapped end would accept nothing and mark bits beyond the bitmap, and a
    // wrapped length would hand the kernel a range that is not the map's.
    // From 0 the top is one byte out of reach.
    uint64_t end = 0;
    if (d->number_of_pages > ~uint64_t(0) / efi_page_bytes || __builtin_add_overflow(start, bytes, &end)) {
      end = ~uint64_t(0);
      bytes = start ? 0 - start : end;
    }
    if (d->type == efi_unaccepted_memory) record_unaccepted_range(start, end);
    uint32_t type = efi_e820_type_of(d->type, d->attribute);
    // Nothing continues a range that ends at the top: its end wraps to 0.
    uint64_t prev_end = 0;
    if (prev && prev->range_type == type && !__builtin_add_overflow(prev->range_base, prev->range_length, &prev_end) &&
        prev_end == start) {
      prev->range_length += bytes;
      continue;
    }
    if (entries == e820_range_capacity) {
      if (!overflow.node || overflow.node_bytes < need) return false;
      cursor = reinterpret_cast<e820_range*>(uintptr_t(overflow.node + node_header_bytes));
    }
    cursor->range_base = start;
    cursor->range_length = bytes;
    cursor->range_type = type;
    prev = cursor++;
    ++entries;
  }

  if (entries > e820_range_capacity) {
    auto* node = reinterpret_cast<boot_data_node*>(uintptr_t(overflow.node));
    node->next_node = 0;
    node->node_kind = e820_overflow;
    node->node_data_bytes = (entries - e820_range_capacity) * overflow_entry_bytes;
    // The list may be a loader's: a bounded walk, so a looping or endless
    // list cannot hang the boot now that no firmware is left to report to.
    // Such a list gets no node; the kernel then sees the first 128 entries.
    boot_data_appender list(page);
    list.append(overflow.node);
    entries = e820_range_capacity;
  }
  page->e820_count = uint8_t(entries);
  return true;
}

void efi_exit_to_firmware(uint64_t image_handle, efi_status status) {
  uint64_t passed = efi_firmware_is_64bit ? status : efi_status_narrow(status);
  efi_bs_call(efi_bs_exit, efi_word(image_handle), efi_word(passed), efi_word(0), efi_word(0));
  hw_halt_forever();
}

void efi_report_decompress_error(const char* message) {
  efi_log_printf(EFI_LOG_MARK "4WARNING: Decompression failed: %s\n", message);
}
