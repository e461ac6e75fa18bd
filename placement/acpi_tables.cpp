/*
 * Follows ACPI tables from the root pointer down, using the boot parameter page at
 * active_boot_param_page, which must be set first. acpi_rsdp_locate answers from the page, then
 * from the EFI configuration table, and last from a scan of BIOS memory.
 * srat_collect_fixed_regions does not search: it takes the pointer from the command line or the
 * page, goes through the root table to the SRAT and fills kaslr_fixed_ranges. Its result 0 covers
 * both a table that is absent and one it gives up on.
 */
#include "placement/acpi_tables.h"

#include "base/active_page.h"
#include "image/efi_records.h"
#include "base/cmdline.h"
#include "base/console.h"
#include "base/mem_helpers.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"
#include "placement/efi_handoff.h"
#include "placement/kaslr_state.h"

namespace {

constexpr uint64_t bda_ebda_segment = 0x40e;
constexpr uint64_t ebda_scan_bytes = 0x400;
constexpr uint64_t bios_area_start = 0xe0000;
constexpr uint64_t bios_area_end = 0x100000;
constexpr uint64_t rsdp_scan_step = 16;

// Longest accepted "acpi_rsdp" value: "0x" and 16 digits.
constexpr int32_t rsdp_option_max_chars = 18;

// Copies the bytes out, so address needs no alignment; 8-byte XSDT entries, for instance, start 36
// bytes into their table.
template <typename T>
T read_phys(uint64_t address) {
  T value;
  mem_copy(&value, hw_phys(address), sizeof value);
  return value;
}

uint8_t byte_sum(uint64_t address, uint64_t n) {
  const auto* p = hw_phys_as<const uint8_t>(address);
  uint8_t sum = 0;
  for (uint64_t i = 0; i < n; i++) sum = uint8_t(sum + p[i]);
  return sum;
}

// The length must match as well as the text, so "acpi=rsdtx" is not "rsdt". A negative length, an
// absent option, matches nothing. value must fit the buffer: at most 7 characters.
bool option_is(const char* option, const char* value) {
  char buffer[8];
  int32_t length = cmdline_option_value(option, buffer, sizeof buffer);
  return length >= 0 && uint64_t(length) == text_length(value) && text_compare(buffer, value) == 0;
}

// A byte sum of 0 modulo 256 is valid. Revisions 0 and 1 end after 20 bytes, so the sum over all
// 36 is asked only of later ones.
bool rsdp_candidate(uint64_t address) {
  const auto* rsdp = hw_phys_as<const acpi_rsdp>(address);
  if (bytes_differ(rsdp->signature, "RSD PTR ", 8) != 0) return false;
  if (byte_sum(address, acpi_rsdp_v1_bytes) != 0) return false;
  if (rsdp->revision > 1 && byte_sum(address, sizeof(acpi_rsdp)) != 0) return false;
  return true;
}

uint64_t scan_for_rsdp(uint64_t start, uint64_t bytes) {
  for (uint64_t a = start; a < start + bytes; a += rsdp_scan_step)
    if (rsdp_candidate(a)) return a;
  return 0;
}

uint64_t bios_rsdp_scan() {
  uint64_t segment = read_phys<uint16_t>(bda_ebda_segment);
  // The word is a real-mode segment: 0x9fc0 gives address 0x9fc00. Values up to 0x40 would point
  // at or below the BIOS data area at 0x400 and count as no EBDA.
  if (segment > 0x40) {
    if (uint64_t found = scan_for_rsdp(segment << 4, ebda_scan_bytes)) return found;
  }
  return scan_for_rsdp(bios_area_start, bios_area_end - bios_area_start);
}

uint64_t srat_rsdp_address(const boot_param_page* page) {
  // The 20 bytes hold 19 characters and a terminator, one character more than is accepted, so an
  // overlong value can be told from one of exactly 18.
  char buffer[rsdp_option_max_chars + 2];
  int32_t length = cmdline_option_value("acpi_rsdp", buffer, sizeof buffer);
  if (length > rsdp_option_max_chars) {
    boot_warn("acpi_rsdp= value too long; ignoring");
  } else if (length >= 0) {
    uint64_t address = 0;
    if (parse_u64_strict(buffer, 16, &address) == 0 && address != 0) return address;
  }
  return page->rsdp_address;
}

bool table_signature_is(uint64_t table, const char* signature) {
  return bytes_differ(hw_phys_as<const acpi_table_header>(table)->signature, signature, 4) == 0;
}

// The SRAT named by the root table, or 0.
uint64_t find_srat(uint64_t rsdp_address) {
  acpi_rsdp rsdp = read_phys<acpi_rsdp>(rsdp_address);
  uint64_t root;
  uint32_t entry_bytes;
  // The 64-bit root table is preferred unless acpi=rsdt is given. Once chosen, a wrong XSDT
  // signature ends the search; there is no second try with the RSDT.
  if (!option_is("acpi", "rsdt") && rsdp.revision > 1 && rsdp.xsdt_address != 0) {
    root = rsdp.xsdt_address;
    entry_bytes = 8;
    if (!table_signature_is(root, "XSDT")) return 0;
  } else {
    root = rsdp.rsdt_address;
    entry_bytes = 4;
    if (root == 0 || !table_signature_is(root, "RSDT")) return 0;
  }
  uint32_t length = read_phys<uint32_t>(root + offsetof(acpi_table_header, length));
  // Demands room for one entry, which also keeps the subtraction below from wrapping. An XSDT of
  // 76 bytes gives (76 - 36) / 8 = 5 entries.
  if (length < sizeof(acpi_table_header) + entry_bytes) return 0;
  uint32_t entries = (length - uint32_t(sizeof(acpi_table_header))) / entry_bytes;
  if (entries > acpi_root_entry_limit) entries = acpi_root_entry_limit;
  for (uint32_t i = 0; i < entries; i++) {
    uint64_t at = root + sizeof(acpi_table_header) + uint64_t(i) * entry_bytes;
    uint64_t table = entry_bytes == 8 ? read_phys<uint64_t>(at) : read_phys<uint32_t>(at);
    if (table != 0 && table_signature_is(table, "SRAT")) return table;
  }
  return 0;
}

}  // namespace

uint64_t acpi_rsdp_locate() {
  const auto* page = hw_phys_as<const boot_param_page>(active_boot_param_page);
  if (page->rsdp_address != 0) return page->rsdp_address;
  if (efi_boot_type(page) != efi_boot_none) {
    if (efi_boot_systab(page) == 0) boot_error("EFI support advertised, but unable to locate system table.");
    uint64_t table = 0;
    uint32_t count = 0;
    if (efi_boot_config_table(page, &table, &count) != 0 || table == 0) boot_error("EFI config table not found.");
    // The ACPI 2.0 entry goes first because its RSDP can carry the XSDT address. With neither GUID
    // present, control falls through to the BIOS scan.
    if (uint64_t rsdp = efi_boot_table_by_guid(page, table, count, efi_acpi20_table_guid.low,
                                               efi_acpi20_table_guid.high))
      return rsdp;
    if (uint64_t rsdp = efi_boot_table_by_guid(page, table, count, efi_acpi10_table_guid.low,
                                               efi_acpi10_table_guid.high))
      return rsdp;
  }
  return bios_rsdp_scan();
}

int32_t srat_collect_fixed_regions() {
  if (option_is("acpi", "off")) return 0;
  const auto* page = hw_phys_as<const boot_param_page>(active_boot_param_page);
  uint64_t rsdp = srat_rsdp_address(page);
  if (rsdp == 0) return 0;
  uint64_t srat = find_srat(rsdp);
  if (srat == 0) return 0;

  uint64_t length = read_phys<uint32_t>(srat + offsetof(acpi_table_header, length));
  int32_t stored = 0;
  uint64_t offset = sizeof(acpi_srat_header);
  // A 128-byte SRAT holds two 40-byte structures, at 48 and 88; at offset 128 no subtable header
  // fits and the walk ends.
  for (uint32_t walked = 0; offset + sizeof(acpi_subtable_header) <= length; walked++) {
    if (walked == acpi_srat_subtable_limit) return 0;
    auto sub = read_phys<acpi_subtable_header>(srat + offset);
    // A zero length would never advance the offset. The ranges gathered so far are dropped, so
    // callers must go by the returned count, not by the array's contents.
    if (sub.length == 0) return 0;
    if (sub.type == acpi_srat_memory_affinity_type) {
      // Only a whole structure inside the table counts.
      if (sub.length >= sizeof(acpi_srat_memory_affinity) && offset + sub.length <= length) {
        auto mem = read_phys<acpi_srat_memory_affinity>(srat + offset);
        if (!(mem.flags & acpi_srat_mem_hot_pluggable) && mem.range_length != 0)
          kaslr_fixed_ranges[stored++] = {mem.base_address, mem.range_length};
      }
      // Tested right after a store, so the array is never overrun; filling its last slot already
      // gives up and returns 0.
      if (stored == kaslr_fixed_range_capacity) return 0;
    }
    offset += sub.length;
  }
  return stored;
}
