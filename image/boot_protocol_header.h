// The boot protocol header: 0x7b bytes at file offset 0x1f1 of the image,
// which the loader or the 16-bit setup copies to the same offset of the boot
// parameter page. Shared by the image, the 16-bit setup and the host tools.
#pragma once

#include <cstddef>
#include <cstdint>

// Four characters as the little-endian u32 that holds them.
constexpr uint32_t text4_value(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
         uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

// Where the header lies, in the image file and in the boot parameter page.
constexpr uint32_t boot_protocol_header_offset = 0x1f1;
constexpr uint32_t boot_protocol_header_size = 0x7b;
constexpr uint32_t boot_protocol_header_end = boot_protocol_header_offset + boot_protocol_header_size;

struct boot_protocol_header {
  uint8_t setup_sector_count;       // 0x1f1: 512-byte setup sectors behind the first
  uint16_t root_mount_readonly;     // 0x1f2
  uint32_t protected_image_paras;   // 0x1f4: protected-mode image size / 16
  uint16_t legacy_memory_word;      // 0x1f8
  uint16_t video_mode_request;      // 0x1fa
  uint16_t root_volume_id;          // 0x1fc
  uint16_t boot_sector_signature;   // 0x1fe
  uint8_t setup_jump[2];            // 0x200: short jump to the setup entry
  char header_magic[4];             // 0x202: "HdrS"
  uint16_t protocol_version;        // 0x206
  uint32_t real_mode_switch_hook;   // 0x208: real-mode far pointer, called when non-zero
  uint16_t legacy_load_segment;     // 0x20c
  uint16_t version_text_offset;     // 0x20e: from 0x200
  uint8_t loader_id;                // 0x210
  uint8_t load_flag_bits;           // 0x211
  uint16_t setup_move_bytes;        // 0x212
  uint32_t entry32_address;         // 0x214
  uint32_t initrd_address_low;      // 0x218
  uint32_t initrd_size_low;         // 0x21c
  uint32_t legacy_bootsect_hook;    // 0x220
  uint16_t setup_heap_limit;        // 0x224
  uint8_t loader_version_ext;       // 0x226
  uint8_t loader_id_ext;            // 0x227
  uint32_t cmdline_address_low;     // 0x228
  uint32_t initrd_address_limit;    // 0x22c
  uint32_t load_alignment;          // 0x230
  uint8_t relocatable_image;        // 0x234
  uint8_t alignment_floor_log2;     // 0x235
  uint16_t ext_load_flag_bits;      // 0x236
  uint32_t cmdline_limit;           // 0x238
  uint32_t platform_kind;           // 0x23c
  uint64_t platform_data;           // 0x240
  uint32_t payload_start;           // 0x248: from the protected-mode image start
  uint32_t payload_bytes;           // 0x24c: frame and trailer
  uint64_t boot_data_list;          // 0x250: head of the boot_data_node list
  uint64_t preferred_load_address;  // 0x258
  uint32_t working_size;            // 0x260: bytes needed from the aligned run base
  uint32_t efi_handoff_offset;      // 0x264: 32-bit hand-off entry; the 64-bit one is 0x200 further
  uint32_t image_info_offset;       // 0x268
} __attribute__((packed));

#define BOOT_HEADER_AT(field, at) \
  static_assert(offsetof(boot_protocol_header, field) + boot_protocol_header_offset == (at))
BOOT_HEADER_AT(setup_sector_count, 0x1f1);
BOOT_HEADER_AT(root_mount_readonly, 0x1f2);
BOOT_HEADER_AT(protected_image_paras, 0x1f4);
BOOT_HEADER_AT(legacy_memory_word, 0x1f8);
BOOT_HEADER_AT(video_mode_request, 0x1fa);
BOOT_HEADER_AT(root_volume_id, 0x1fc);
BOOT_HEADER_AT(boot_sector_signature, 0x1fe);
BOOT_HEADER_AT(setup_jump, 0x200);
BOOT_HEADER_AT(header_magic, 0x202);
BOOT_HEADER_AT(protocol_version, 0x206);
BOOT_HEADER_AT(real_mode_switch_hook, 0x208);
BOOT_HEADER_AT(legacy_load_segment, 0x20c);
BOOT_HEADER_AT(version_text_offset, 0x20e);
BOOT_HEADER_AT(loader_id, 0x210);
BOOT_HEADER_AT(load_flag_bits, 0x211);
BOOT_HEADER_AT(setup_move_bytes, 0x212);
BOOT_HEADER_AT(entry32_address, 0x214);
BOOT_HEADER_AT(initrd_address_low, 0x218);
BOOT_HEADER_AT(initrd_size_low, 0x21c);
BOOT_HEADER_AT(legacy_bootsect_hook, 0x220);
BOOT_HEADER_AT(setup_heap_limit, 0x224);
BOOT_HEADER_AT(loader_version_ext, 0x226);
BOOT_HEADER_AT(loader_id_ext, 0x227);
BOOT_HEADER_AT(cmdline_address_low, 0x228);
BOOT_HEADER_AT(initrd_address_limit, 0x22c);
BOOT_HEADER_AT(load_alignment, 0x230);
BOOT_HEADER_AT(relocatable_image, 0x234);
BOOT_HEADER_AT(alignment_floor_log2, 0x235);
BOOT_HEADER_AT(ext_load_flag_bits, 0x236);
BOOT_HEADER_AT(cmdline_limit, 0x238);
BOOT_HEADER_AT(platform_kind, 0x23c);
BOOT_HEADER_AT(platform_data, 0x240);
BOOT_HEADER_AT(payload_start, 0x248);
BOOT_HEADER_AT(payload_bytes, 0x24c);
BOOT_HEADER_AT(boot_data_list, 0x250);
BOOT_HEADER_AT(preferred_load_address, 0x258);
BOOT_HEADER_AT(working_size, 0x260);
BOOT_HEADER_AT(efi_handoff_offset, 0x264);
BOOT_HEADER_AT(image_info_offset, 0x268);
#undef BOOT_HEADER_AT
static_assert(sizeof(boot_protocol_header) == boot_protocol_header_size);
static_assert(boot_protocol_header_end == 0x26c);

// Fixed values of the header.
constexpr uint16_t boot_sector_signature_value = 0xaa55;
constexpr uint8_t setup_jump_opcode = 0xeb;                       // short jump
constexpr uint32_t setup_entry_offset = 0x26c;                    // where setup_jump lands
constexpr uint8_t setup_jump_displacement = setup_entry_offset - 0x202;  // 0x6a
constexpr uint32_t header_magic_value = text4_value("HdrS");
constexpr uint16_t protocol_version_value = 0x020f;               // 2.15
constexpr uint16_t root_mount_readonly_value = 1;
constexpr uint16_t video_mode_request_default = 0xffff;
constexpr uint16_t legacy_load_segment_value = 0x1000;
constexpr uint32_t version_text_base = 0x200;                     // version_text_offset counts from here
constexpr uint16_t setup_move_bytes_value = 0x8000;
constexpr uint32_t entry32_address_default = 0x100000;
constexpr uint16_t setup_heap_limit_value = 0x5c00;
constexpr uint32_t initrd_address_limit_value = 0x7fffffff;
constexpr uint32_t load_alignment_value = 0x200000;
constexpr uint8_t relocatable_image_value = 1;
constexpr uint8_t alignment_floor_log2_value = 21;
constexpr uint32_t cmdline_limit_value = 2047;                    // without the NUL
constexpr uint64_t preferred_load_address_value = 0x1000000;
constexpr uint32_t efi_handoff_64_distance = 0x200;               // 64-bit entry behind the 32-bit one
constexpr uint8_t loader_id_efi_stub = 0x21;                      // written on the PE road

// load_flag_bits
constexpr uint8_t load_flag_image_bit0 = 0x01;       // set in the image, read by nothing in it
constexpr uint8_t load_flag_randomised_load = 0x02;  // `randomised_load`
constexpr uint8_t load_flag_heap_limit_valid = 0x80; // setup_heap_limit is valid
constexpr uint8_t load_flag_bits_value = load_flag_image_bit0;

// ext_load_flag_bits
constexpr uint16_t ext_load_flag_capabilities = 0x007f;  // bits 0..6, for loaders
constexpr uint16_t ext_load_flag_mem_encrypt = 0x0080;   // set at run time when encryption is requested
constexpr uint16_t ext_load_flag_bits_value = ext_load_flag_capabilities;

// The header with every value the format fixes; the fields that depend on a
// build (sizes, offsets, the sector count, the version text's place) are 0.
constexpr boot_protocol_header boot_protocol_header_fixed() {
  boot_protocol_header h{};
  h.root_mount_readonly = root_mount_readonly_value;
  h.video_mode_request = video_mode_request_default;
  h.boot_sector_signature = boot_sector_signature_value;
  h.setup_jump[0] = setup_jump_opcode;
  h.setup_jump[1] = setup_jump_displacement;
  h.header_magic[0] = 'H';
  h.header_magic[1] = 'd';
  h.header_magic[2] = 'r';
  h.header_magic[3] = 'S';
  h.protocol_version = protocol_version_value;
  h.legacy_load_segment = legacy_load_segment_value;
  h.load_flag_bits = load_flag_bits_value;
  h.setup_move_bytes = setup_move_bytes_value;
  h.entry32_address = entry32_address_default;
  h.setup_heap_limit = setup_heap_limit_value;
  h.initrd_address_limit = initrd_address_limit_value;
  h.load_alignment = load_alignment_value;
  h.relocatable_image = relocatable_image_value;
  h.alignment_floor_log2 = alignment_floor_log2_value;
  h.ext_load_flag_bits = ext_load_flag_bits_value;
  h.cmdline_limit = cmdline_limit_value;
  h.preferred_load_address = preferred_load_address_value;
  return h;
}
