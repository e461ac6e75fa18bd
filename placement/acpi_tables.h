// The ACPI RSDP for the kernel, and the SRAT's memory that cannot be
// hot-removed for the randomiser. Records from the ACPI standard.
#pragma once

#include <cstddef>
#include <cstdint>

// Laid over firmware bytes, so the layout is fixed. Without packing, the 8-byte member would round
// the size up to 40, and the extended checksum in rsdp_candidate, taken over sizeof, would cover 4
// bytes too many.
struct acpi_rsdp {
  char signature[8];  // "RSD PTR "
  uint8_t checksum;   // first 20 bytes sum to 0
  char oem_id[6];
  uint8_t revision;
  uint32_t rsdt_address;
  uint32_t length;
  // Read only when revision is above 1; a structure of the first version ends before length. Zero
  // here sends find_srat to rsdt_address.
  uint64_t xsdt_address;
  uint8_t extended_checksum;  // first 36 bytes sum to 0 (revision 2 and later)
  uint8_t reserved[3];
} __attribute__((packed));
static_assert(offsetof(acpi_rsdp, signature) == 0);
static_assert(offsetof(acpi_rsdp, checksum) == 8);
static_assert(offsetof(acpi_rsdp, oem_id) == 9);
static_assert(offsetof(acpi_rsdp, revision) == 15);
static_assert(offsetof(acpi_rsdp, rsdt_address) == 16);
static_assert(offsetof(acpi_rsdp, length) == 20);
static_assert(offsetof(acpi_rsdp, xsdt_address) == 24);
static_assert(offsetof(acpi_rsdp, extended_checksum) == 32);
static_assert(sizeof(acpi_rsdp) == 36);

// 8 signature, 1 checksum, 6 OEM, 1 revision and 4 RSDT address bytes: everything before length.
constexpr uint64_t acpi_rsdp_v1_bytes = 20;

struct acpi_table_header {
  char signature[4];
  // Size of the whole table, this 36-byte header included. It bounds both the root table's entry
  // count and the SRAT walk.
  uint32_t length;
  uint8_t revision;
  uint8_t checksum;
  char oem_id[6];
  char oem_table_id[8];
  uint32_t oem_revision;
  uint32_t creator_id;
  uint32_t creator_revision;
} __attribute__((packed));
static_assert(offsetof(acpi_table_header, signature) == 0);
static_assert(offsetof(acpi_table_header, length) == 4);
static_assert(offsetof(acpi_table_header, revision) == 8);
static_assert(offsetof(acpi_table_header, checksum) == 9);
static_assert(offsetof(acpi_table_header, oem_id) == 10);
static_assert(offsetof(acpi_table_header, oem_table_id) == 16);
static_assert(offsetof(acpi_table_header, oem_revision) == 24);
static_assert(offsetof(acpi_table_header, creator_id) == 28);
static_assert(offsetof(acpi_table_header, creator_revision) == 32);
static_assert(sizeof(acpi_table_header) == 36);

// 36 + 4 + 8 = 48 bytes; the first subtable follows directly, which is where the walk starts.
struct acpi_srat_header {
  acpi_table_header header;  // "SRAT"
  uint32_t table_revision;
  uint64_t reserved;
} __attribute__((packed));
static_assert(offsetof(acpi_srat_header, table_revision) == 36);
static_assert(offsetof(acpi_srat_header, reserved) == 40);
static_assert(sizeof(acpi_srat_header) == 48);

struct acpi_subtable_header {
  uint8_t type;
  // Counts these two bytes too, and is the step to the next subtable. Types the walk has no use
  // for are skipped by it.
  uint8_t length;
} __attribute__((packed));
static_assert(offsetof(acpi_subtable_header, type) == 0);
static_assert(offsetof(acpi_subtable_header, length) == 1);
static_assert(sizeof(acpi_subtable_header) == 2);

constexpr uint8_t acpi_srat_memory_affinity_type = 1;
constexpr uint32_t acpi_srat_mem_enabled = 1 << 0;
// Memory with this bit may be removed at run time, so its range is left out of kaslr_fixed_ranges.
constexpr uint32_t acpi_srat_mem_hot_pluggable = 1 << 1;

// Packing matters here: with natural alignment proximity_domain would move from offset 2 to 4 and
// shift the fields behind it. A subtable may be longer than these 40 bytes; only this part is
// read, while the step uses its own length.
struct acpi_srat_memory_affinity {
  uint8_t type;  // 1
  uint8_t length;  // 40
  uint32_t proximity_domain;
  uint16_t reserved1;
  uint64_t base_address;
  uint64_t range_length;
  uint32_t reserved2;
  uint32_t flags;
  uint64_t reserved3;
} __attribute__((packed));
static_assert(offsetof(acpi_srat_memory_affinity, type) == 0);
static_assert(offsetof(acpi_srat_memory_affinity, length) == 1);
static_assert(offsetof(acpi_srat_memory_affinity, proximity_domain) == 2);
static_assert(offsetof(acpi_srat_memory_affinity, reserved1) == 6);
static_assert(offsetof(acpi_srat_memory_affinity, base_address) == 8);
static_assert(offsetof(acpi_srat_memory_affinity, range_length) == 16);
static_assert(offsetof(acpi_srat_memory_affinity, reserved2) == 24);
static_assert(offsetof(acpi_srat_memory_affinity, flags) == 28);
static_assert(offsetof(acpi_srat_memory_affinity, reserved3) == 32);
static_assert(sizeof(acpi_srat_memory_affinity) == 40);

// Bounds on tables that lie about their size.
constexpr uint32_t acpi_root_entry_limit = 1024;
// The length field is 32 bits wide, so a bad table could claim nearly 4 GiB of tiny subtables;
// reaching this count with more to read abandons the table.
constexpr uint32_t acpi_srat_subtable_limit = 65536;

// Physical address of the RSDP, or 0. Fatal on an EFI boot without a system
// table or configuration table.
uint64_t acpi_rsdp_locate();
// Ranges stored in kaslr_fixed_ranges (0: no restriction).
int32_t srat_collect_fixed_regions();
