// Setting up the unaccepted-memory table before boot services end.
#include "base/mem_helpers.h"
#include "efistub/efi_memmap.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_tables.h"
#include "efistub/efi_unaccepted_table.h"

namespace {

// Each bit stands for one unit, so a byte covers eight.
constexpr uint64_t bitmap_piece_bytes = uint64_t(unaccepted_unit_bytes) * 8;  // one bitmap byte

// The table adopted from an earlier stage must be one this code can use.
efi_status adopt(unaccepted_memory_table* t) {
  // A null answer means the table is usable. Otherwise the global pointer is cleared as well, so
  // that later code does not work with a refused table.
  const char* why = unaccepted_table_refusal(t);
  if (!why) return EFI_SUCCESS;
  efi_log_printf(EFI_LOG_MARK "3ERROR: %s", why);
  unaccepted_table_in_use = nullptr;
  return EFI_UNSUPPORTED;
}

}  // namespace

efi_status efi_alloc_unaccepted_table(efi_map_snapshot* map) {
  const uint64_t descriptor_count = efi_map_descriptor_count(map);
  uint64_t installed = efi_table_by_guid(efi_unaccepted_memory_table_guid);
  // With no table installed this sets the pointer to null, which is also the state left behind
  // when the map has no unaccepted range.
  unaccepted_table_in_use = reinterpret_cast<unaccepted_memory_table*>(uintptr_t(installed));
  if (installed) return adopt(unaccepted_table_in_use);

  // Opposite extremes, so that the first unaccepted range replaces both.
  uint64_t lowest = ~uint64_t(0), highest = 0;
  bool any = false;
  for (uint64_t i = 0; i < descriptor_count; ++i) {
    const efi_memory_descriptor desc = efi_map_descriptor_read(map, i);
    const efi_memory_descriptor* d = &desc;
    if (d->type != efi_unaccepted_memory) continue;
    // The end is exclusive, one byte past the range.
    uint64_t end = d->physical_start + d->number_of_pages * efi_page_bytes;
    if (d->physical_start < lowest) lowest = d->physical_start;
    if (end > highest) highest = end;
    any = true;
  }
  if (!any) return EFI_SUCCESS;

  const uint64_t unit_mask = unaccepted_unit_bytes - 1;
  // Rounds outwards so that partly covered units at both ends get a bit. If the unit were 2 MiB, a
  // range from 0x100300000 to 0x10a100000 would give base 0x100200000 and top 0x10a200000: 160
  // MiB, a bitmap of 10 bytes and room for 16.
  uint64_t base = lowest & ~unit_mask;
  uint64_t top = (highest + unit_mask) & ~unit_mask;
  uint64_t bitmap_bytes = (top - base + bitmap_piece_bytes - 1) / bitmap_piece_bytes;
  // The bit operations work in 8-byte words: the pool holds whole words.
  uint64_t bitmap_room = (bitmap_bytes + 7) & ~uint64_t(7);

  uint64_t address = 0;
  efi_status status = efi_bs_call(efi_bs_allocate_pool, efi_word(efi_acpi_reclaim_memory),
                                  efi_word(sizeof(unaccepted_memory_table) + bitmap_room), efi_out(&address));
  if (status != EFI_SUCCESS) {
    unaccepted_table_in_use = nullptr;
    efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  auto* t = reinterpret_cast<unaccepted_memory_table*>(uintptr_t(address));
  t->table_version = unaccepted_table_version;
  t->unit_bytes = unaccepted_unit_bytes;
  t->base_address = base;
  t->bitmap_bytes = bitmap_bytes;
  // Clears the padding as well, since a word-wide operation on the last bits reads it;
  // bitmap_bytes keeps the unpadded length.
  mem_fill(unaccepted_bitmap(t), 0, bitmap_room);
  unaccepted_table_in_use = t;

  // The halves are the GUID's 16 bytes in memory, as the firmware takes them.
  status = efi_bs_call(efi_bs_install_configuration_table, efi_ptr(&efi_unaccepted_memory_table_guid),
                       efi_word(address));
  if (status != EFI_SUCCESS) {
    // The firmware holds no reference after a failed install, so the pool is freed and the pointer
    // to it dropped.
    efi_bs_call(efi_bs_free_pool, efi_word(address));
    unaccepted_table_in_use = nullptr;
    efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to install unaccepted memory config table!\n");
    return status;
  }
  return EFI_SUCCESS;
}
