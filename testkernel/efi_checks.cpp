// Checks of a boot from UEFI firmware, run whenever the hand-off block carries
// a tag: its system table and memory map, the map snapshot that the stub
// leaves for the kernel as a configuration table, and the E820 table against
// the map it was made from. The records are written out here once more, as a
// kernel would: a wrong value shared with the image would not show otherwise.
#include <cstddef>
#include <cstdint>

#include "image/boot_param_page.h"
#include "tk.h"

namespace {

// The UEFI values these checks read, from the UEFI standard; the image's own
// definitions are not used here on purpose.

// EFI_SYSTEM_TABLE: "IBI SYST" in its header, and the configuration table
// (NumberOfTableEntries, ConfigurationTable) after the header, the firmware
// vendor and revision, the three console handle/protocol pairs and the two
// service tables.
constexpr uint64_t efi_system_table_signature = 0x5453595320494249;
struct efi_system_table64 {
  uint8_t header_to_boot_services[0x68];
  uint64_t number_of_table_entries;
  uint64_t configuration_table;
};
static_assert(offsetof(efi_system_table64, number_of_table_entries) == 0x68);
static_assert(sizeof(efi_system_table64) == 0x78);
struct efi_system_table32 {
  uint8_t header_to_boot_services[0x40];
  uint32_t number_of_table_entries;
  uint32_t configuration_table;
};
static_assert(offsetof(efi_system_table32, number_of_table_entries) == 0x40);
static_assert(sizeof(efi_system_table32) == 0x48);

// EFI_CONFIGURATION_TABLE: VendorGuid, then VendorTable (a pointer of the
// firmware's width).
struct efi_config_table64 {
  uint8_t vendor_guid[16];
  uint64_t vendor_table;
};
static_assert(sizeof(efi_config_table64) == 24);
struct efi_config_table32 {
  uint8_t vendor_guid[16];
  uint32_t vendor_table;
};
static_assert(sizeof(efi_config_table32) == 20);

// A GUID as its 16 in-memory bytes read as two little-endian u64: Data1,
// Data2 and Data3 little-endian, then Data4 byte by byte.
struct efi_guid_halves {
  uint64_t low;
  uint64_t high;
};
constexpr efi_guid_halves efi_guid_of(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t b0, uint8_t b1,
                                      uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6,
                                      uint8_t b7) {
  return {uint64_t(d1) | uint64_t(d2) << 32 | uint64_t(d3) << 48,
          uint64_t(b0) | uint64_t(b1) << 8 | uint64_t(b2) << 16 | uint64_t(b3) << 24 |
              uint64_t(b4) << 32 | uint64_t(b5) << 40 | uint64_t(b6) << 48 | uint64_t(b7) << 56};
}

// EFI_MEMORY_DESCRIPTOR, version 1.
struct efi_memory_descriptor {
  uint32_t type;
  uint32_t pad;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t number_of_pages;
  uint64_t attribute;
};
static_assert(offsetof(efi_memory_descriptor, physical_start) == 8);
static_assert(offsetof(efi_memory_descriptor, number_of_pages) == 24);
static_assert(offsetof(efi_memory_descriptor, attribute) == 32);
static_assert(sizeof(efi_memory_descriptor) == 40);

constexpr uint64_t efi_page_bytes = 4096;

// EFI_MEMORY_TYPE values and the EFI_MEMORY_SP attribute.
constexpr uint32_t efi_reserved_memory_type = 0;
constexpr uint32_t efi_loader_code = 1;
constexpr uint32_t efi_loader_data = 2;
constexpr uint32_t efi_boot_services_code = 3;
constexpr uint32_t efi_boot_services_data = 4;
constexpr uint32_t efi_runtime_services_code = 5;
constexpr uint32_t efi_runtime_services_data = 6;
constexpr uint32_t efi_conventional_memory = 7;
constexpr uint32_t efi_unusable_memory = 8;
constexpr uint32_t efi_acpi_reclaim_memory = 9;
constexpr uint32_t efi_acpi_memory_nvs = 10;
constexpr uint32_t efi_memory_mapped_io = 11;
constexpr uint32_t efi_memory_mapped_io_port_space = 12;
constexpr uint32_t efi_pal_code = 13;
constexpr uint32_t efi_persistent_memory = 14;
constexpr uint32_t efi_unaccepted_memory = 15;
constexpr uint64_t efi_memory_sp = 0x40000;

// 800f683f-d08b-423a-a293-965c3c6fe2b4
constexpr efi_guid_halves map_snapshot_guid =
    efi_guid_of(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);
// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
constexpr efi_guid_halves random_seed_guid =
    efi_guid_of(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
// b7799cb0-eca2-4943-9667-1fae07b747fa
constexpr efi_guid_halves tpm_log_guid =
    efi_guid_of(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);

// The snapshot's head; the descriptors follow it.
struct map_snapshot_head {
  uint64_t memory_map_size;
  uint64_t descriptor_size;
  uint32_t descriptor_version;
  uint32_t padding;
  uint64_t firmware_map_key;
  uint64_t buffer_size;
};
static_assert(sizeof(map_snapshot_head) == 0x28);

constexpr uint32_t min_desc_bytes = 40;
constexpr uint32_t desc_version = 1;
constexpr unsigned max_list_nodes = 64;  // a longer boot data list is taken as a loop
constexpr unsigned max_ranges = 1024;    // E820 entries, the page's and an overflow node's

const boot_param_page* page() { return reinterpret_cast<const boot_param_page*>(tk_st.page); }
uint64_t compose(uint32_t high, uint32_t low) { return uint64_t(high) << 32 | low; }
uint64_t cmdline_address() {
  return compose(page()->cmdline_address_high, page()->boot_protocol_header.cmdline_address_low);
}

struct efi_boot {
  bool wide;  // 64-bit firmware tables ("EL64")
  uint64_t systab;
  uint64_t map;
  uint32_t map_bytes;
  uint32_t desc_bytes;
  uint32_t count;
  const uint8_t* descriptors;  // mapped by the hand-off check
};

// The E820 table as the kernel reads it: the page's entries, then those of an
// e820_overflow node.
struct e820_view {
  const e820_range* page_ranges;
  unsigned page_count;
  const e820_range* node_ranges;
  unsigned node_count;
  unsigned count() const { return page_count + node_count; }
  const e820_range& at(unsigned i) const {
    return i < page_count ? page_ranges[i] : node_ranges[i - page_count];
  }
};

efi_memory_descriptor descriptor(const efi_boot& b, uint32_t i) {
  efi_memory_descriptor d;
  memcpy(&d, b.descriptors + uint64_t(i) * b.desc_bytes, sizeof d);
  return d;
}

// "efi=...,nosoftreserve,..." keeps specific-purpose memory out of the
// specific-purpose type.
bool soft_reserve_off() {
  const char* v = tk_option("efi");
  while (v && *v && *v != ' ') {
    if (tk_word_equals(v, "nosoftreserve")) return true;
    while (*v && *v != ' ' && *v != ',') ++v;
    if (*v == ',') ++v;
  }
  return false;
}

// The E820 type an EFI memory type becomes; 0 for types the table leaves out.
uint32_t e820_type_of(const efi_memory_descriptor& d, bool soft_reserve) {
  switch (d.type) {
    case efi_loader_code:
    case efi_loader_data:
    case efi_boot_services_code:
    case efi_boot_services_data:
    case efi_conventional_memory:
      return soft_reserve && (d.attribute & efi_memory_sp) ? e820_type_specific_purpose : e820_type_ram;
    case efi_unaccepted_memory:
      return e820_type_ram;
    case efi_reserved_memory_type:
    case efi_runtime_services_code:
    case efi_runtime_services_data:
    case efi_memory_mapped_io:
    case efi_memory_mapped_io_port_space:
    case efi_pal_code:
      return e820_type_reserved;
    case efi_unusable_memory:
      return e820_type_unusable;
    case efi_acpi_reclaim_memory:
      return e820_type_acpi_reclaimable;
    case efi_acpi_memory_nvs:
      return e820_type_acpi_nvs;
    case efi_persistent_memory:
      return e820_type_persistent;
    default:
      return 0;
  }
}

uint64_t overlap(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) {
  uint64_t lo = a > b ? a : b, hi = a_end < b_end ? a_end : b_end;
  return hi > lo ? hi - lo : 0;
}

bool check_handoff(efi_boot& b) {
  auto* st = static_cast<const uint64_t*>(b.systab ? tk_reach(b.systab, sizeof(efi_system_table64)) : nullptr);
  if (!st) return tk_fail("efi handoff", "system table at %x cannot be read", b.systab), false;
  if (*st != efi_system_table_signature)
    return tk_fail("efi handoff", "system table %x has signature %x", b.systab, *st), false;
  const efi_handoff_info& e = page()->efi_handoff_info;
  if (e.map_desc_bytes < min_desc_bytes || e.map_desc_version != desc_version || !b.map || !b.count ||
      e.map_bytes % e.map_desc_bytes)
    return tk_fail("efi handoff", "memory map at %x: %u bytes of %u-byte descriptors, version %u", b.map,
                   e.map_bytes, e.map_desc_bytes, e.map_desc_version),
           false;
  b.descriptors = static_cast<const uint8_t*>(tk_reach(b.map, b.map_bytes));
  if (!b.descriptors)
    return tk_fail("efi handoff", "memory map [%x, +%x) cannot be mapped", b.map, b.map_bytes), false;
  tk_ok("efi handoff");
  return true;
}

// VendorTable of the first configuration table entry with the GUID, read in
// the width the tag names; 0 when there is none.
uint64_t config_table(const efi_boot& b, efi_guid_halves guid) {
  uint64_t count, base, entry_bytes;
  if (b.wide) {
    auto* st = static_cast<const efi_system_table64*>(tk_reach(b.systab, sizeof(efi_system_table64)));
    count = uint32_t(st->number_of_table_entries);
    base = st->configuration_table;
    entry_bytes = sizeof(efi_config_table64);
  } else {
    auto* st = static_cast<const efi_system_table32*>(tk_reach(b.systab, sizeof(efi_system_table32)));
    count = st->number_of_table_entries;
    base = st->configuration_table;
    entry_bytes = sizeof(efi_config_table32);
  }
  auto* t = static_cast<const uint8_t*>(count && base ? tk_reach(base, count * entry_bytes) : nullptr);
  for (uint64_t i = 0; t && i < count; ++i, t += entry_bytes) {
    uint64_t halves[2];
    memcpy(halves, t, 16);
    if (halves[0] != guid.low || halves[1] != guid.high) continue;
    if (b.wide) {
      uint64_t v;
      memcpy(&v, t + 16, 8);
      return v;
    }
    uint32_t v;
    memcpy(&v, t + 16, 4);
    return v;
  }
  return 0;
}

// The range's E820 type when one entry holds all of it, else 0.
uint32_t e820_type_holding(const e820_view& v, uint64_t base, uint64_t length) {
  for (unsigned i = 0; i < v.count(); ++i) {
    const e820_range& r = v.at(i);
    if (base >= r.range_base && base + length <= r.range_base + r.range_length) return r.range_type;
  }
  return 0;
}

// The stub's final map, installed for the kernel: the hand-off block must
// describe exactly that table. This is what the firmware's own loader cannot
// fake.
void check_snapshot(const efi_boot& b, const e820_view& v) {
  const char* name = "efi map snapshot table";
  uint64_t table = config_table(b, map_snapshot_guid);
  if (!table) return tk_fail(name, "no configuration table 800f683f-d08b-423a-a293-965c3c6fe2b4");
  auto* head = static_cast<const map_snapshot_head*>(tk_reach(table, sizeof(map_snapshot_head)));
  if (!head) return tk_fail(name, "table at %x cannot be read", table);
  if (table + sizeof(map_snapshot_head) != b.map)
    return tk_fail(name, "table at %x, its descriptors at %x, but the map at %x", table,
                   table + sizeof(map_snapshot_head), b.map);
  if (head->memory_map_size != b.map_bytes || head->descriptor_size != b.desc_bytes ||
      head->descriptor_version != page()->efi_handoff_info.map_desc_version)
    return tk_fail(name, "table holds %u bytes of %u-byte descriptors version %u, the block %u of %u", head->memory_map_size,
                   head->descriptor_size, head->descriptor_version, b.map_bytes, b.desc_bytes);
  if (head->buffer_size < head->memory_map_size)
    return tk_fail(name, "buffer of %u bytes holds %u", head->buffer_size, head->memory_map_size);
  uint32_t t = e820_type_holding(v, table, sizeof(map_snapshot_head) + head->buffer_size);
  if (t != e820_type_acpi_reclaimable)
    return tk_fail(name, "table [%x, +%x) lies in E820 type %x, not ACPI reclaimable", table,
                   sizeof(map_snapshot_head) + head->buffer_size, t);
  tk_ok(name);
}

// The page's table and an overflow node. False when the table cannot be
// read at all.
bool read_e820(e820_view* v) {
  const char* name = "efi e820";
  v->page_ranges = page()->e820_ranges;
  v->page_count = page()->e820_count;
  v->node_ranges = nullptr;
  v->node_count = 0;
  if (v->page_count > e820_range_capacity)
    return tk_fail(name, "e820_count is %u", v->page_count), false;
  uint64_t at = page()->boot_protocol_header.boot_data_list;
  unsigned nodes = 0;
  for (; at; ++nodes) {
    if (nodes == max_list_nodes) return tk_fail(name, "boot data list longer than %u nodes", max_list_nodes), false;
    auto* n = static_cast<const boot_data_node*>(tk_reach(at, sizeof(boot_data_node)));
    if (!n) return tk_fail(name, "boot data node at %x cannot be read", at), false;
    if (n->node_kind == e820_overflow) {
      if (v->node_ranges) return tk_fail(name, "a second e820 overflow node at %x", at), false;
      if (n->next_node) return tk_fail(name, "the e820 overflow node at %x is not the last node", at), false;
      if (v->page_count != e820_range_capacity)
        return tk_fail(name, "e820 overflow node with only %u entries in the page", v->page_count), false;
      uint32_t bytes = n->node_data_bytes;
      if (!bytes || bytes % sizeof(e820_range) || bytes / sizeof(e820_range) > max_ranges)
        return tk_fail(name, "e820 overflow node of %u bytes", bytes), false;
      v->node_ranges = static_cast<const e820_range*>(tk_reach(at + sizeof(boot_data_node), bytes));
      if (!v->node_ranges) return tk_fail(name, "e820 overflow node at %x cannot be read", at), false;
      v->node_count = bytes / sizeof(e820_range);
    }
    at = n->next_node;
  }
  return true;
}

// Every descriptor of a known type lies in one E820 entry of its type, every
// entry is made of descriptors only, no two neighbours could have been one
// entry, and what the kernel keeps lies in usable memory.
void check_e820(const efi_boot& b, const e820_view& v, bool soft_reserve) {
  const char* name = "efi e820";
  for (unsigned i = 0; i < v.count(); ++i) {
    const e820_range& r = v.at(i);
    if (!r.range_length || r.range_base + r.range_length < r.range_base)
      return tk_fail(name, "entry %u: base %x length %x", i, r.range_base, r.range_length);
    if (i + 1 < v.count()) {
      const e820_range& n = v.at(i + 1);
      if (n.range_type == r.range_type && r.range_base + r.range_length == n.range_base)
        return tk_fail(name, "entries %u and %u (type %x at %x and %x) were not merged", i, i + 1, r.range_type,
                       r.range_base, n.range_base);
    }
  }
  for (uint32_t k = 0; k < b.count; ++k) {
    efi_memory_descriptor d = descriptor(b, k);
    uint64_t end = d.physical_start + d.number_of_pages * efi_page_bytes;
    uint32_t want = e820_type_of(d, soft_reserve);
    unsigned holders = 0;
    for (unsigned i = 0; i < v.count(); ++i) {
      const e820_range& r = v.at(i);
      uint64_t shared = overlap(d.physical_start, end, r.range_base, r.range_base + r.range_length);
      if (!shared) continue;
      if (!want)
        return tk_fail(name, "descriptor %u of EFI type %u at %x is in entry %u", k, d.type, d.physical_start, i);
      if (shared != end - d.physical_start)
        return tk_fail(name, "descriptor %u [%x, %x) is cut by entry %u [%x, +%x)", k, d.physical_start, end, i,
                       r.range_base, r.range_length);
      if (r.range_type != want)
        return tk_fail(name, "descriptor %u of EFI type %u at %x is in entry %u of type %x, not %x", k, d.type,
                       d.physical_start, i, r.range_type, want);
      ++holders;
    }
    if (want && d.number_of_pages && holders != 1)
      return tk_fail(name, "descriptor %u of EFI type %u [%x, %x) is in %u entries", k, d.type, d.physical_start,
                     end, holders);
  }
  for (unsigned i = 0; i < v.count(); ++i) {
    const e820_range& r = v.at(i);
    uint64_t covered = 0;
    for (uint32_t k = 0; k < b.count; ++k) {
      efi_memory_descriptor d = descriptor(b, k);
      if (!e820_type_of(d, soft_reserve)) continue;
      covered += overlap(d.physical_start, d.physical_start + d.number_of_pages * efi_page_bytes, r.range_base,
                         r.range_base + r.range_length);
    }
    if (covered != r.range_length)
      return tk_fail(name, "entry %u [%x, +%x) type %x: only %x bytes of it are in the EFI map", i, r.range_base,
                     r.range_length, r.range_type, covered);
  }
  // What the kernel keeps was allocated as loader memory, which is usable.
  struct kept {
    const char* what;
    uint64_t base, length;
  };
  const kept spans[] = {{"kernel", tk_st.phys, tk_st.size},
                        {"boot parameter page", tk_st.page, boot_param_page_size},
                        {"command line", cmdline_address(), tk_strlen(tk_cmdline()) + 1}};
  for (const kept& k : spans) {
    if (!k.base) continue;
    uint32_t t = e820_type_holding(v, k.base, k.length);
    if (t != e820_type_ram)
      return tk_fail(name, "the %s [%x, +%x) lies in E820 type %x, not usable", k.what, k.base, k.length, t);
  }
  tk_ok(name);
}

// The memory below the kernel that the EFI map calls usable is usable in the
// E820 table too, to the byte.
void check_usable_below_kernel(const efi_boot& b, const e820_view& v, bool soft_reserve) {
  uint64_t efi_bytes = 0, e820_bytes = 0;
  for (uint32_t k = 0; k < b.count; ++k) {
    efi_memory_descriptor d = descriptor(b, k);
    if (e820_type_of(d, soft_reserve) == e820_type_ram)
      efi_bytes += overlap(d.physical_start, d.physical_start + d.number_of_pages * efi_page_bytes, 0, tk_st.phys);
  }
  for (unsigned i = 0; i < v.count(); ++i) {
    const e820_range& r = v.at(i);
    if (r.range_type == e820_type_ram)
      e820_bytes += overlap(r.range_base, r.range_base + r.range_length, 0, tk_st.phys);
  }
  if (efi_bytes != e820_bytes)
    return tk_fail("efi usable below kernel", "%x usable bytes below %x in the EFI map, %x in the E820 table",
                   efi_bytes, tk_st.phys, e820_bytes);
  tk_ok("efi usable below kernel");
}

}  // namespace

// The page's entries and those of an overflow node; a table that cannot be
// read is reported by the checks, not here.
unsigned tk_e820_entries() {
  unsigned n = page()->e820_count;
  uint64_t at = page()->boot_protocol_header.boot_data_list;
  for (unsigned nodes = 0; at && nodes < max_list_nodes; ++nodes) {
    auto* node = static_cast<const boot_data_node*>(tk_reach(at, sizeof(boot_data_node)));
    if (!node) break;
    if (node->node_kind == e820_overflow) n += node->node_data_bytes / sizeof(e820_range);
    at = node->next_node;
  }
  return n;
}

void tk_run_efi_checks(bool wide) {
  const efi_handoff_info& e = page()->efi_handoff_info;
  efi_boot b{};
  b.wide = wide;
  b.systab = compose(e.systab_high, e.systab_low);
  b.map = compose(e.map_high, e.map_low);
  b.map_bytes = e.map_bytes;
  b.desc_bytes = e.map_desc_bytes;
  b.count = e.map_desc_bytes ? e.map_bytes / e.map_desc_bytes : 0;
  tk_fact("systab", "%x", b.systab);
  tk_fact("efimap", "%u", b.count);
  if (!check_handoff(b)) return;
  // The loader code that is not the kernel's own: on an image start, the
  // image itself.
  uint64_t other_code = 0;
  bool other = false;
  for (uint32_t k = 0; k < b.count; ++k) {
    efi_memory_descriptor d = descriptor(b, k);
    if (d.type != efi_loader_code) continue;
    if (tk_st.phys - d.physical_start < d.number_of_pages * efi_page_bytes) continue;
    if (!other || d.physical_start > other_code) other_code = d.physical_start;
    other = true;
  }
  if (other) tk_fact("efi_other_code", "%x", other_code);
  e820_view v;
  if (!read_e820(&v)) return;
  bool soft_reserve = !soft_reserve_off();
  check_snapshot(b, v);
  tk_report_seed_and_tpm_log(config_table(b, random_seed_guid), config_table(b, tpm_log_guid));
  check_e820(b, v, soft_reserve);
  check_usable_below_kernel(b, v, soft_reserve);
}
