// Records of the image file that the image's code and the host tools share.
#pragma once

#include <cstddef>
#include <cstdint>

// File layout: first sector, 39 setup sectors, then the protected-mode image.
constexpr uint32_t image_setup_sectors = 39;
constexpr uint32_t image_pm_file_offset = (image_setup_sectors + 1) * 512;  // 0x5000
constexpr uint32_t image_header_offset = 0x1f1;
constexpr uint32_t image_header_end = 0x26c;
constexpr uint32_t image_pe_offset = 0x40;
constexpr uint32_t image_pe_headers_end = 0x198;
constexpr uint32_t image_mz_loader_word_offset = 0x38;
constexpr uint32_t image_mz_loader_word = 0x818223cd;
constexpr uint32_t image_compat_offset = 0x4000;
constexpr uint32_t image_setup_rodata_offset = 0x4020;
constexpr uint32_t image_version_text_file_offset = 0x4500;
constexpr uint32_t image_version_text_limit = 0x4580;  // the setup's initialised data follows
constexpr uint32_t image_setup_signature_offset = 0x4678;
constexpr uint32_t image_setup_signature = 0x5a5aaa55;
constexpr uint32_t zstd_frame_magic = 0xfd2fb528;

// Link and physical addresses of the kernel inside the payload.
constexpr uint64_t kernel_link_virtual = 0xffffffff81000000ull;
constexpr uint64_t kernel_link_physical = 0x1000000;

// The record of the .compat section: the entry for 32-bit firmware.
struct compat_entry_record {
  uint8_t entry_kind;    // 1; a record of kind 0 ends the list
  uint8_t record_size;   // 8
  uint16_t machine_type; // IA-32
  uint32_t entry_rva;
} __attribute__((packed));
static_assert(offsetof(compat_entry_record, machine_type) == 2);
static_assert(offsetof(compat_entry_record, entry_rva) == 4);
static_assert(sizeof(compat_entry_record) == 8);

constexpr uint8_t compat_entry_kind_ia32 = 1;

// Read only by loaders, found through the header's image_info_offset.
struct image_info_record {
  char info_magic[4];        // "NoRv"
  uint32_t fixed_size;       // 16
  uint32_t total_size;       // 16
  uint32_t max_boot_data_kind;
} __attribute__((packed));
static_assert(offsetof(image_info_record, fixed_size) == 4);
static_assert(offsetof(image_info_record, total_size) == 8);
static_assert(offsetof(image_info_record, max_boot_data_kind) == 12);
static_assert(sizeof(image_info_record) == 16);

constexpr uint32_t image_info_max_boot_data_kind = 0x8000000a;

// The kernel's memory layout, read by the EFI stub.
struct image_layout_record {
  uint64_t mem_span;
  uint64_t init_code_size;
  uint64_t init_code_offset;
  uint64_t core_code_size;
} __attribute__((packed));
static_assert(offsetof(image_layout_record, init_code_offset) == 16);
static_assert(sizeof(image_layout_record) == 32);

constexpr uint32_t build_id_text_length = 135;

extern "C" {
extern const image_info_record image_info;
extern const image_layout_record image_layout;
extern const uint32_t compressed_payload_size;
extern const uint32_t decompressed_payload_size;
extern const uint32_t kernel_reloc_bound;  // highest output offset a relocation may name
extern const char build_id_text[build_id_text_length + 1];
extern const uint8_t compressed_payload[];  // the payload as the running image holds it
}
