// The MZ stub and PE32+ records the image file carries, written from the
// PE/COFF format's public description.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pe {

constexpr uint16_t mz_magic = 0x5a4d;            // "MZ"
constexpr uint32_t pe_signature = 0x00004550;    // "PE\0\0"
constexpr uint16_t machine_amd64 = 0x8664;
constexpr uint16_t machine_i386 = 0x014c;
constexpr uint16_t optional_magic_pe32plus = 0x20b;
constexpr uint16_t subsystem_efi_application = 10;
constexpr uint16_t dll_nx_compat = 0x100;
constexpr uint16_t file_executable = 0x0002;
constexpr uint16_t file_line_numbers_stripped = 0x0004;
constexpr uint16_t file_debug_stripped = 0x0200;
constexpr uint32_t scn_code = 0x00000020;
constexpr uint32_t scn_initialized_data = 0x00000040;
constexpr uint32_t scn_discardable = 0x02000000;
constexpr uint32_t scn_execute = 0x20000000;
constexpr uint32_t scn_read = 0x40000000;
constexpr uint32_t scn_write = 0x80000000;

struct coff_header {
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
} __attribute__((packed));
static_assert(sizeof(coff_header) == 20);

struct data_directory {
  uint32_t virtual_address;
  uint32_t size;
} __attribute__((packed));

struct optional_header64 {
  uint16_t magic;
  uint8_t major_linker_version, minor_linker_version;
  uint32_t size_of_code;
  uint32_t size_of_initialized_data;
  uint32_t size_of_uninitialized_data;
  uint32_t address_of_entry_point;
  uint32_t base_of_code;
  uint64_t image_base;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t major_os_version, minor_os_version;
  uint16_t major_image_version, minor_image_version;
  uint16_t major_subsystem_version, minor_subsystem_version;
  uint32_t win32_version_value;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t checksum;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint64_t size_of_stack_reserve, size_of_stack_commit;
  uint64_t size_of_heap_reserve, size_of_heap_commit;
  uint32_t loader_flags;
  uint32_t number_of_rva_and_sizes;
  data_directory directories[6];
} __attribute__((packed));
static_assert(offsetof(optional_header64, address_of_entry_point) == 16);
static_assert(offsetof(optional_header64, image_base) == 24);
static_assert(offsetof(optional_header64, size_of_image) == 56);
static_assert(offsetof(optional_header64, subsystem) == 68);
static_assert(offsetof(optional_header64, number_of_rva_and_sizes) == 108);
static_assert(sizeof(optional_header64) == 0xa0);

struct section_header {
  char name[8];
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_line_numbers;
  uint16_t number_of_relocations;
  uint16_t number_of_line_numbers;
  uint32_t characteristics;
} __attribute__((packed));
static_assert(sizeof(section_header) == 40);

// The headers of the image, from file offset 0x40.
struct image_pe_headers {
  uint32_t signature;
  coff_header coff;
  optional_header64 optional;
  section_header sections[4];
} __attribute__((packed));
static_assert(sizeof(image_pe_headers) == 0x198 - 0x40);

}  // namespace pe
