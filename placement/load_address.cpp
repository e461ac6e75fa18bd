#include "placement/load_address.h"

#include "base/active_page.h"
#include "image/efi_records.h"
#include "base/cmdline.h"
#include "base/console.h"
#include "extract/decomp_heap.h"
#include "base/mem_helpers.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"
#include "paging/paging_geometry.h"
#include "placement/acpi_tables.h"
#include "placement/boot_entropy.h"
#include "placement/efi_handoff.h"
#include "placement/slot_store.h"

int32_t kaslr_memmap_count;
uint8_t kaslr_memmap_too_many;
uint8_t kaslr_gb_size_set;

namespace {

constexpr uint64_t slot_mask = kaslr_slot_bytes - 1;
constexpr uint64_t phys_limit_4level = 1ull << 46;
constexpr uint64_t phys_limit_5level = 1ull << 52;
// The lowest slot is never above this, whatever the current output address.
constexpr uint64_t minimum_ceiling = 0x20000000;
constexpr uint64_t virtual_span = kaslr_virtual_ceiling - kaslr_default_virtual_address;
constexpr uint64_t cmdline_max = 2047;
constexpr uint64_t page_bytes = 4096;
constexpr uint64_t one_gib = 1ull << 30;

uint64_t round_up_slot(uint64_t v) { return (v + slot_mask) & ~slot_mask; }

// --- Option pass ---

// One element of a "memmap" value; false skips the rest of the option.
bool memmap_element(const char* element) {
  if (text_compare_n(element, "exactmap", 8) == 0) return false;
  const char* after;
  uint64_t size = parse_size_suffixed(element, &after);
  if (after == element) return false;
  char kind = *after;
  if (kind == '#' || kind == '$' || kind == '!') {
    uint64_t start = parse_size_suffixed(after + 1, nullptr);
    if (start != 0) {
      // A range we cannot keep out of the kernel's way means no physical
      // randomisation, never a range silently dropped.
      if (kaslr_memmap_count >= kaslr_memmap_capacity) {
        kaslr_memmap_too_many = 1;
        return false;
      }
      kaslr_reserved_ranges[kaslr_range_memmap + kaslr_memmap_count++] = {start, size};
      return true;
    }
  } else if (kind == '@') {
    return true;  // usable memory declared, nothing to avoid
  }
  if (size != 0 && size < kaslr_phys_limit) kaslr_phys_limit = size;
  return true;
}

void memmap_option(char* value) {
  for (char* element = value; element;) {
    char* next = nullptr;
    if (char* comma = const_cast<char*>(text_find_char(element, ','))) {
      *comma = 0;
      next = comma + 1;
    }
    if (!memmap_element(element)) return;
    if (next && kaslr_memmap_count >= kaslr_memmap_capacity) {
      kaslr_memmap_too_many = 1;
      return;
    }
    element = next;
  }
}

void hugepagesz_option(const char* value) {
  if (parse_size_suffixed(value, nullptr) == one_gib) {
    if (kaslr_gb_size_set) boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
    kaslr_gb_size_set = 1;
  } else {
    kaslr_gb_size_set = 0;
  }
}

void hugepages_option(const char* value) {
  if (!kaslr_gb_size_set) return;
  uint64_t count;
  if (parse_u64_strict(value, 0, &count) == 0) kaslr_gb_pages_left = count;
  else boot_warn("Failed to parse hugepages= boot parameter\n");
}

void mem_option(const char* value) {
  if (text_compare(value, "nopentium") == 0) return;
  // A size of 0 (no digits either) says nothing: it is passed over, so that
  // the reservations after it still count.
  uint64_t size = parse_size_suffixed(value, nullptr);
  if (size != 0 && size < kaslr_phys_limit) kaslr_phys_limit = size;
}

// --- Region walk ---

bool slot_store_full_after(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
  return kaslr_process_region({start, size}, minimum, image_size);
}

void walk_e820(const boot_param_page* page, uint64_t minimum, uint64_t image_size) {
  // The count is a loader's byte; the table holds no more than its capacity.
  uint32_t count = page->e820_count;
  if (count > e820_range_capacity) count = e820_range_capacity;
  for (uint32_t i = 0; i < count; i++) {
    const e820_range& r = page->e820_ranges[i];
    if (r.range_type != e820_type_ram) continue;
    if (slot_store_full_after(r.range_base, r.range_length, minimum, image_size)) return;
  }
}

// Unaccepted memory may hold the kernel only when the firmware left the table
// through which the driver accepts the target before writing to it.
bool unaccepted_table_present(const boot_param_page* page) {
  uint64_t table;
  uint32_t count;
  if (efi_boot_config_table(page, &table, &count) != 0) return false;
  return efi_boot_table_by_guid(page, table, count, efi_unaccepted_memory_table_guid.low,
                                efi_unaccepted_memory_table_guid.high) != 0;
}

void walk_efi_map(const boot_param_page* page, uint64_t minimum, uint64_t image_size) {
  const efi_handoff_info& info = page->efi_handoff_info;
  uint32_t stride = info.map_desc_bytes;
  // A descriptor smaller than the record (0 included) cannot be read: no map.
  if (stride < sizeof(efi_memory_descriptor)) return;
  uint64_t count = info.map_bytes / stride;
  const uint8_t* map = hw_phys_as<const uint8_t>(uint64_t{info.map_high} << 32 | info.map_low);
  auto descriptor = [&](uint64_t i) {
    efi_memory_descriptor d;
    mem_copy(&d, map + i * stride, sizeof d);
    return d;
  };

  bool reliable_only = false;
  for (uint64_t i = 0; i < count && !reliable_only; i++)
    reliable_only = descriptor(i).attribute & efi_memory_more_reliable;

  int unaccepted_usable = -1;  // looked up at the first unaccepted descriptor
  for (uint64_t i = 0; i < count; i++) {
    efi_memory_descriptor d = descriptor(i);
    if (d.type == efi_unaccepted_memory) {
      if (unaccepted_usable < 0) unaccepted_usable = unaccepted_table_present(page);
      if (!unaccepted_usable) continue;
    } else if (d.type != efi_conventional_memory) {
      continue;
    }
    if ((d.attribute & efi_memory_sp) && efi_sp_memory_reserved()) continue;
    if (reliable_only && !(d.attribute & efi_memory_more_reliable)) continue;
    if (slot_store_full_after(d.physical_start, d.number_of_pages * efi_page_bytes, minimum, image_size)) return;
  }
}

// The slot numbered r mod the total, counted through the runs in order; 0
// when there is none.
uint64_t draw_physical_slot() {
  if (kaslr_total_slots == 0) return 0;
  uint64_t slot = kaslr_random_u64("Physical") % kaslr_total_slots;
  uint32_t runs = kaslr_slot_run_count;
  if (runs > kaslr_slot_run_capacity) runs = kaslr_slot_run_capacity;
  for (uint32_t i = 0; i < runs; i++) {
    if (slot < kaslr_slot_runs[i].slot_count) return kaslr_slot_runs[i].run_start + slot * kaslr_slot_bytes;
    slot -= kaslr_slot_runs[i].slot_count;
  }
  return 0;
}

}  // namespace

void kaslr_option_pass(const char* line) {
  uint64_t length = text_length_max(line, cmdline_max);
  auto* copy = static_cast<char*>(decomp_heap_alloc(int32_t(length + 1)));
  if (!copy) boot_error("Failed to allocate space for tmp_cmdline");
  mem_copy(copy, line, length);
  copy[length] = 0;

  for (char* cursor = first_non_space(copy); *cursor;) {
    char* param;
    char* value;
    cursor = cmdline_take_param(cursor, &param, &value);
    if (!value) {
      if (text_compare(param, "--") == 0) break;
      continue;
    }
    if (text_compare(param, "memmap") == 0) memmap_option(value);
    else if (text_compare(param, "hugepagesz") == 0) hugepagesz_option(value);
    else if (text_compare(param, "hugepages") == 0) hugepages_option(value);
    else if (text_compare(param, "mem") == 0) mem_option(value);
  }
  decomp_heap_free(copy);
}

void choose_load_addresses(const uint8_t* input, uint64_t, uint64_t* output, uint64_t output_size,
                           uint64_t* virt_addr) {
  if (cmdline_word_position("nokaslr")) {
    boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  auto* page = hw_phys_as<boot_param_page>(active_boot_param_page);
  page->boot_protocol_header.load_flag_bits |= load_flag_randomised_load;
  kaslr_phys_limit = five_level_paging ? phys_limit_5level : phys_limit_4level;

  uint64_t image = reinterpret_cast<uintptr_t>(input);
  kaslr_reserved_ranges[kaslr_range_image] = {image, *output + page->boot_protocol_header.working_size - image};
  kaslr_reserved_ranges[kaslr_range_initrd] = {boot_param_initrd_address(page), boot_param_initrd_size(page)};
  uint64_t line = cmdline_address();
  if (line)
    kaslr_reserved_ranges[kaslr_range_cmdline] = {line, text_length_max(hw_phys_as<const char>(line), cmdline_max) + 1};
  kaslr_reserved_ranges[kaslr_range_page] = {active_boot_param_page, page_bytes};

  if (line) kaslr_option_pass(hw_phys_as<const char>(line));
  kaslr_fixed_range_count = srat_collect_fixed_regions();

  uint64_t minimum = round_up_slot(*output < minimum_ceiling ? *output : minimum_ceiling);
  bool placed = false;
  if (kaslr_phys_limit >= minimum + output_size && !kaslr_memmap_too_many) {
    if (efi_boot_type(page) != efi_boot_none) walk_efi_map(page, minimum, output_size);
    else walk_e820(page, minimum, output_size);
    uint64_t chosen = draw_physical_slot();
    if (chosen < minimum || chosen + output_size > kaslr_phys_limit) {
      boot_warn("Invalid physical address chosen!\n");
    } else if (chosen != 0) {
      if (chosen != *output) *output = chosen;
      placed = true;
    }
  }
  if (!placed) boot_warn("Physical KASLR disabled: no suitable memory region!");

  // A kernel larger than the whole span has one position, which the driver
  // then rejects; the slot count must not wrap.
  uint64_t slots = output_size <= virtual_span ? ((virtual_span - output_size) >> 21) + 1 : 1;
  *virt_addr = (kaslr_random_u64("Virtual") % slots) * kaslr_slot_bytes + kaslr_default_virtual_address;
}
