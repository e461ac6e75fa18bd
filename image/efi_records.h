// Firmware records of UEFI that the image reads or builds, in both firmware
// widths: 64-bit firmware, and 32-bit firmware on a 64-bit processor (mixed
// mode), whose tables hold 4-byte pointers. Written from the UEFI standard.
// Addresses are kept as integers: a 32-bit firmware's pointer is not a
// pointer of ours. Both roads read these, so they sit below both, and the
// stub includes them like everyone else. Besides the layouts, the header
// declares the few firmware facts that both roads read (at its end); their
// state is defined in image/efi_records.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// In memory: data1, data2 and data3 little-endian, then data4 byte by byte.
struct efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(offsetof(efi_guid, data1) == 0);
static_assert(offsetof(efi_guid, data2) == 4);
static_assert(offsetof(efi_guid, data3) == 6);
static_assert(offsetof(efi_guid, data4) == 8);
static_assert(sizeof(efi_guid) == 16);

// A GUID as its 16 in-memory bytes read as two little-endian u64: bytes 0-7,
// then bytes 8-15. This is how the table lookups take one.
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

// Configuration tables the image looks up.
// 8868e871-e4f1-11d3-bc22-0080c73c8881
constexpr efi_guid_halves efi_acpi20_table_guid =
    efi_guid_of(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
// eb9d2d30-2d88-11d3-9a16-0090273fc14d
constexpr efi_guid_halves efi_acpi10_table_guid =
    efi_guid_of(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
// 067b1f5f-cf26-44c5-8554-93d777912d42
constexpr efi_guid_halves efi_cc_blob_table_guid =
    efi_guid_of(0x067b1f5f, 0xcf26, 0x44c5, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42);
// d5d1de3c-105c-44f9-9ea9-bcef98120031
constexpr efi_guid_halves efi_unaccepted_memory_table_guid =
    efi_guid_of(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);

struct efi_table_header {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};
static_assert(offsetof(efi_table_header, signature) == 0);
static_assert(offsetof(efi_table_header, revision) == 8);
static_assert(offsetof(efi_table_header, header_size) == 12);
static_assert(offsetof(efi_table_header, crc32) == 16);
static_assert(offsetof(efi_table_header, reserved) == 20);
static_assert(sizeof(efi_table_header) == 24);

// "IBI SYST" in memory.
constexpr uint64_t efi_system_table_signature = 0x5453595320494249;

struct efi_system_table64 {
  efi_table_header hdr;
  uint64_t firmware_vendor;
  uint32_t firmware_revision;
  uint32_t pad;
  uint64_t console_in_handle;
  uint64_t con_in;
  uint64_t console_out_handle;
  uint64_t con_out;
  uint64_t standard_error_handle;
  uint64_t std_err;
  uint64_t runtime_services;
  uint64_t boot_services;
  uint64_t number_of_table_entries;
  uint64_t configuration_table;
};
static_assert(offsetof(efi_system_table64, firmware_vendor) == 0x18);
static_assert(offsetof(efi_system_table64, firmware_revision) == 0x20);
static_assert(offsetof(efi_system_table64, console_in_handle) == 0x28);
static_assert(offsetof(efi_system_table64, con_in) == 0x30);
static_assert(offsetof(efi_system_table64, console_out_handle) == 0x38);
static_assert(offsetof(efi_system_table64, con_out) == 0x40);
static_assert(offsetof(efi_system_table64, standard_error_handle) == 0x48);
static_assert(offsetof(efi_system_table64, std_err) == 0x50);
static_assert(offsetof(efi_system_table64, runtime_services) == 0x58);
static_assert(offsetof(efi_system_table64, boot_services) == 0x60);
static_assert(offsetof(efi_system_table64, number_of_table_entries) == 0x68);
static_assert(offsetof(efi_system_table64, configuration_table) == 0x70);
static_assert(sizeof(efi_system_table64) == 0x78);

struct efi_system_table32 {
  efi_table_header hdr;
  uint32_t firmware_vendor;
  uint32_t firmware_revision;
  uint32_t console_in_handle;
  uint32_t con_in;
  uint32_t console_out_handle;
  uint32_t con_out;
  uint32_t standard_error_handle;
  uint32_t std_err;
  uint32_t runtime_services;
  uint32_t boot_services;
  uint32_t number_of_table_entries;
  uint32_t configuration_table;
};
static_assert(offsetof(efi_system_table32, firmware_vendor) == 0x18);
static_assert(offsetof(efi_system_table32, firmware_revision) == 0x1c);
static_assert(offsetof(efi_system_table32, console_in_handle) == 0x20);
static_assert(offsetof(efi_system_table32, con_in) == 0x24);
static_assert(offsetof(efi_system_table32, console_out_handle) == 0x28);
static_assert(offsetof(efi_system_table32, con_out) == 0x2c);
static_assert(offsetof(efi_system_table32, standard_error_handle) == 0x30);
static_assert(offsetof(efi_system_table32, std_err) == 0x34);
static_assert(offsetof(efi_system_table32, runtime_services) == 0x38);
static_assert(offsetof(efi_system_table32, boot_services) == 0x3c);
static_assert(offsetof(efi_system_table32, number_of_table_entries) == 0x40);
static_assert(offsetof(efi_system_table32, configuration_table) == 0x44);
static_assert(sizeof(efi_system_table32) == 0x48);

// One entry of the configuration table: 24 bytes with 64-bit firmware, 20 with
// 32-bit firmware.
struct efi_config_table64 {
  efi_guid vendor_guid;
  uint64_t vendor_table;
};
static_assert(offsetof(efi_config_table64, vendor_guid) == 0);
static_assert(offsetof(efi_config_table64, vendor_table) == 16);
static_assert(sizeof(efi_config_table64) == 24);

struct efi_config_table32 {
  efi_guid vendor_guid;
  uint32_t vendor_table;
};
static_assert(offsetof(efi_config_table32, vendor_guid) == 0);
static_assert(offsetof(efi_config_table32, vendor_table) == 16);
static_assert(sizeof(efi_config_table32) == 20);

// A memory map entry; same layout in both widths. Step through a map by the
// descriptor size the firmware reports, which may be larger than this record.
struct efi_memory_descriptor {
  uint32_t type;
  uint32_t pad;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t number_of_pages;
  uint64_t attribute;
};
static_assert(offsetof(efi_memory_descriptor, type) == 0);
static_assert(offsetof(efi_memory_descriptor, physical_start) == 8);
static_assert(offsetof(efi_memory_descriptor, virtual_start) == 16);
static_assert(offsetof(efi_memory_descriptor, number_of_pages) == 24);
static_assert(offsetof(efi_memory_descriptor, attribute) == 32);
static_assert(sizeof(efi_memory_descriptor) == 40);

constexpr uint64_t efi_page_bytes = 4096;

// Memory types.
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

// Memory attributes.
constexpr uint64_t efi_memory_more_reliable = 0x10000;
constexpr uint64_t efi_memory_sp = 0x40000;
constexpr uint64_t efi_memory_hot_pluggable = 0x100000;

// The table of memory still to be accepted in a confidential guest: one bit
// per unit from base_address, set while the unit is unaccepted. The EFI stub
// builds (or adopts) it before leaving boot services; the decompressor finds
// it through its configuration-table GUID.
struct unaccepted_memory_table {
  uint32_t table_version;
  uint32_t unit_bytes;  // a power of two
  uint64_t base_address;  // a multiple of unit_bytes
  uint64_t bitmap_bytes;
  // The bitmap follows, bitmap_bytes long.
};
static_assert(offsetof(unaccepted_memory_table, unit_bytes) == 4);
static_assert(offsetof(unaccepted_memory_table, base_address) == 8);
static_assert(offsetof(unaccepted_memory_table, bitmap_bytes) == 16);
static_assert(sizeof(unaccepted_memory_table) == 24);

constexpr uint32_t unaccepted_table_version = 1;
constexpr uint32_t unaccepted_unit_bytes = 0x200000;

// Firmware facts that the stub records and code of both roads reads
// (defined in image/efi_records.cpp).
extern "C" {
// The system table received, in the layout of the firmware's width (the stub's
// efi_firmware_is_64bit, efistub/efi_call.h, names it); NULL off the EFI road.
extern void* efi_firmware_systab;
}
// "efi" item "nosoftreserve" of the stub's options; 0 off the EFI road.
extern uint8_t efi_opt_nosoftreserve;

// True when memory that the firmware marks specific-purpose (EFI_MEMORY_SP)
// is to stay reserved.
bool efi_sp_memory_reserved();
