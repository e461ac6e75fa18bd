// The parts of the unaccepted-memory table that run without firmware.
#include "ccguest/unaccepted_table.h"

#include <bit>

#include "base/active_page.h"
#include "base/bitrun.h"
#include "base/console.h"
#include "ccguest/platform_accept.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"
#include "placement/efi_handoff.h"

unaccepted_memory_table* unaccepted_table_in_use;

namespace {

uint64_t window_bytes(const unaccepted_memory_table* t) { return t->bitmap_bytes * 8 * t->unit_bytes; }
uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t max64(uint64_t a, uint64_t b) { return a > b ? a : b; }

}  // namespace

const char* unaccepted_table_refusal(const unaccepted_memory_table* t) {
  static constexpr char unknown_version[] = "Unknown version of unaccepted memory table\n";
  // Acceptance divides by the unit and indexes the window: refuse what it cannot use.
  static constexpr char unsupported[] = "Unsupported unaccepted memory table\n";
  if (t->table_version != unaccepted_table_version) return unknown_version;
  if (t->unit_bytes == 0 || (t->unit_bytes & (t->unit_bytes - 1))) return unsupported;
  if (t->base_address & (t->unit_bytes - 1)) return unsupported;
  // Bit indices are 32-bit, so the bitmap holds at most 2^32 units.
  if (t->bitmap_bytes > (uint64_t(1) << 29)) return unsupported;
  uint64_t window = 0, top = 0;
  if (__builtin_mul_overflow(t->bitmap_bytes * 8, uint64_t(t->unit_bytes), &window)) return unsupported;
  if (__builtin_add_overflow(t->base_address, window, &top)) return unsupported;
  return nullptr;
}

bool unaccepted_table_init() {
  const auto* page = hw_phys_as<const boot_param_page>(active_boot_param_page);
  if (efi_boot_type(page) == efi_boot_none) return false;
  uint64_t table = 0;
  uint32_t count = 0;
  if (efi_boot_config_table(page, &table, &count) != 0) {
    boot_warn("EFI config table not found.");
    return false;
  }
  uint64_t found = efi_boot_table_by_guid(page, table, count, efi_unaccepted_memory_table_guid.low,
                                          efi_unaccepted_memory_table_guid.high);
  if (found == 0) return false;
  auto* t = hw_phys_as<unaccepted_memory_table>(found);
  if (const char* why = unaccepted_table_refusal(t)) boot_error(why);
  unaccepted_table_in_use = t;
  return true;
}

void record_unaccepted_range(uint64_t start, uint64_t end) {
  unaccepted_memory_table* t = unaccepted_table_in_use;
  // Without a table nothing can stay unaccepted.
  if (!t) {
    if (end > start) platform_accept_memory(start, end);
    return;
  }
  const uint64_t unit = t->unit_bytes, base = t->base_address, window = window_bytes(t);
  const uint64_t mask = unit - 1;
  if (end - start < 2 * unit) {
    platform_accept_memory(start, end);
    return;
  }
  if (start & mask) {
    uint64_t next = (start | mask) + 1;
    platform_accept_memory(start, next);
    start = next;
  }
  if (end & mask) {
    uint64_t below = end & ~mask;
    platform_accept_memory(below, end);
    end = below;
  }
  if (start < base) {
    platform_accept_memory(start, min64(base, end));
    start = base;
    if (end < base) return;
  }
  if (end - base > window) {
    platform_accept_memory(max64(start, base + window), end);
    end = base + window;
    if (start >= end) return;
  }
  bits_set_run(unaccepted_bitmap(t), uint32_t((start - base) / unit), uint32_t((end - start) / unit));
}

void accept_marked_range(uint64_t start, uint64_t size) {
  unaccepted_memory_table* t = unaccepted_table_in_use;
  if (!t) return;
  const uint64_t unit = t->unit_bytes, base = t->base_address, window = window_bytes(t);
  uint64_t end = start + size;
  if (end < base) return;
  uint64_t first = (max64(start, base) - base) / unit;
  uint64_t span = min64(window, end - base);
  uint64_t limit = span / unit + (span % unit ? 1 : 0);
  uint64_t* bitmap = unaccepted_bitmap(t);
  while (true) {
    uint64_t i = bits_next_set(bitmap, limit, first);
    if (i >= limit) return;
    uint64_t j = bits_next_clear(bitmap, limit, i + 1);
    platform_accept_memory(base + i * unit, base + j * unit);
    bits_clear_run(bitmap, uint32_t(i), uint32_t(j - i));
    first = j + 1;
  }
}
