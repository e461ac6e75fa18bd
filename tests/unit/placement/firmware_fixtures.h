// Builders of firmware tables in host memory below 4 GiB: ACPI (RSDP, RSDT,
// XSDT, SRAT) with correct checksums, and EFI system and configuration
// tables in either firmware width.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "image/efi_records.h"
#include "placement/acpi_tables.h"
#include "tests/unit/placement/placement_fixture.h"

inline uint8_t checksum_for(const void* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = uint8_t(sum + static_cast<const uint8_t*>(p)[i]);
  return uint8_t(0 - sum);
}

// Fills an RSDP in place (the memory may be the simulated BIOS area).
inline void make_rsdp(void* where, uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
  acpi_rsdp r{};
  std::memcpy(r.signature, "RSD PTR ", 8);
  std::memcpy(r.oem_id, "NORVO ", 6);
  r.revision = revision;
  r.rsdt_address = rsdt;
  r.length = sizeof r;
  r.xsdt_address = xsdt;
  r.checksum = checksum_for(&r, acpi_rsdp_v1_bytes);
  r.extended_checksum = checksum_for(&r, sizeof r);
  std::memcpy(where, &r, revision > 1 ? sizeof r : acpi_rsdp_v1_bytes);
}

struct srat_memory {
  uint64_t base, length;
  uint32_t flags;
};

struct acpi_builder {
  low32_arena& arena;

  // A table: header with signature, length and checksum, then the body.
  uint32_t table(const char* signature, const std::vector<uint8_t>& body) {
    size_t length = sizeof(acpi_table_header) + body.size();
    auto* t = arena.alloc(length, 8);
    acpi_table_header h{};
    std::memcpy(h.signature, signature, 4);
    h.length = uint32_t(length);
    h.revision = 1;
    std::memcpy(h.oem_id, "NORVO ", 6);
    std::memcpy(t, &h, sizeof h);
    if (!body.empty()) std::memcpy(t + sizeof h, body.data(), body.size());
    reinterpret_cast<acpi_table_header*>(t)->checksum = checksum_for(t, length);
    return low32_arena::addr32(t);
  }
  uint32_t rsdt(const std::vector<uint32_t>& entries) {
    std::vector<uint8_t> body(entries.size() * 4);
    if (!entries.empty()) std::memcpy(body.data(), entries.data(), body.size());
    return table("RSDT", body);
  }
  uint32_t xsdt(const std::vector<uint64_t>& entries) {
    std::vector<uint8_t> body(entries.size() * 8);
    if (!entries.empty()) std::memcpy(body.data(), entries.data(), body.size());
    return table("XSDT", body);
  }
  static void add_memory(std::vector<uint8_t>& body, const srat_memory& m, uint8_t length = 40) {
    acpi_srat_memory_affinity s{};
    s.type = acpi_srat_memory_affinity_type;
    s.length = length;
    s.base_address = m.base;
    s.range_length = m.length;
    s.flags = m.flags;
    size_t at = body.size();
    body.resize(at + length);
    std::memcpy(body.data() + at, &s, std::min<size_t>(length, sizeof s));
  }
  static void add_processor(std::vector<uint8_t>& body) {  // a type-0 subtable of 16 bytes
    uint8_t p[16] = {0, 16, 0, 1, 1};
    body.insert(body.end(), p, p + 16);
  }
  // An SRAT body starts with 12 reserved bytes (table revision 1).
  static std::vector<uint8_t> srat_body() { return std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }
  uint32_t srat(const std::vector<srat_memory>& memory) {
    auto body = srat_body();
    for (auto& m : memory) add_memory(body, m);
    return table("SRAT", body);
  }
  // An RSDP in host memory (16-byte aligned).
  uint32_t rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
    auto* p = arena.alloc(sizeof(acpi_rsdp), 16);
    make_rsdp(p, revision, rsdt, xsdt);
    return low32_arena::addr32(p);
  }
};

using efi_entry = std::pair<efi_guid_halves, uint64_t>;

// A system table with its configuration table, in the given width; returns the
// system table's address.
inline uint64_t make_efi_tables(low32_arena& arena, bool wide, const std::vector<efi_entry>& entries) {
  if (wide) {
    auto* table = arena.alloc<efi_config_table64>(sizeof(efi_config_table64) * (entries.size() + 1), 8);
    for (size_t i = 0; i < entries.size(); i++) {
      std::memcpy(&table[i].vendor_guid, &entries[i].first, 16);
      table[i].vendor_table = entries[i].second;
    }
    auto* st = arena.alloc<efi_system_table64>();
    st->hdr.signature = efi_system_table_signature;
    st->number_of_table_entries = entries.size();
    st->configuration_table = addr_of(table);
    return addr_of(st);
  }
  // Packed 20-byte entries: the second entry starts 20 bytes after the first.
  auto* bytes = arena.alloc(20 * (entries.size() + 1), 4);
  for (size_t i = 0; i < entries.size(); i++) {
    std::memcpy(bytes + 20 * i, &entries[i].first, 16);
    uint32_t p = uint32_t(entries[i].second);
    std::memcpy(bytes + 20 * i + 16, &p, 4);
  }
  auto* st = arena.alloc<efi_system_table32>();
  st->hdr.signature = efi_system_table_signature;
  st->number_of_table_entries = uint32_t(entries.size());
  st->configuration_table = low32_arena::addr32(bytes);
  return addr_of(st);
}

inline void set_efi_handoff(boot_param_page* page, const char* tag, uint64_t systab) {
  std::memcpy(page->efi_handoff_info.loader_tag, tag, 4);
  page->efi_handoff_info.systab_low = uint32_t(systab);
  page->efi_handoff_info.systab_high = uint32_t(systab >> 32);
}
