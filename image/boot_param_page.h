// The boot parameter page: the 4 KiB record that a loader, the 16-bit setup or
// the EFI stub hands to the image, which completes it and passes it on to the
// kernel (address in RSI). Little-endian and packed throughout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/boot_protocol_header.h"

// Text screen or frame-buffer description (page offset 0x000).
struct screen_block {
  uint8_t cursor_col;        // 0x00
  uint8_t cursor_row;        // 0x01
  uint16_t int15_88_mem_kib; // 0x02
  uint16_t video_page;       // 0x04
  uint8_t text_mode;         // 0x06: 7 = monochrome adapter
  uint8_t text_columns;      // 0x07
  uint8_t screen_flags;      // 0x08
  uint8_t unused_09;
  uint16_t ega_info;         // 0x0a
  uint8_t unused_0c[2];
  uint8_t text_rows;         // 0x0e
  uint8_t screen_kind;       // 0x0f
  uint16_t font_height;      // 0x10
  uint16_t fb_width;         // 0x12
  uint16_t fb_height;        // 0x14
  uint16_t fb_bpp;           // 0x16
  uint32_t fb_base_low;      // 0x18
  uint32_t fb_bytes;         // 0x1c: bytes from the EFI stub, 64 KiB units from the setup
  uint8_t unused_20[4];
  uint16_t fb_stride;        // 0x24
  uint8_t red_bits;          // 0x26
  uint8_t red_shift;         // 0x27
  uint8_t green_bits;        // 0x28
  uint8_t green_shift;       // 0x29
  uint8_t blue_bits;         // 0x2a
  uint8_t blue_shift;        // 0x2b
  uint8_t pad_bits;          // 0x2c
  uint8_t pad_shift;         // 0x2d
  uint16_t vbe_pm_segment;   // 0x2e
  uint16_t vbe_pm_offset;    // 0x30
  uint16_t fb_pages;         // 0x32
  uint16_t vbe_mode_attrs;   // 0x34
  uint32_t fb_caps;          // 0x36
  uint32_t fb_base_high;     // 0x3a
  uint8_t unused_3e[2];
} __attribute__((packed));
static_assert(offsetof(screen_block, cursor_col) == 0x00);
static_assert(offsetof(screen_block, cursor_row) == 0x01);
static_assert(offsetof(screen_block, int15_88_mem_kib) == 0x02);
static_assert(offsetof(screen_block, video_page) == 0x04);
static_assert(offsetof(screen_block, text_mode) == 0x06);
static_assert(offsetof(screen_block, text_columns) == 0x07);
static_assert(offsetof(screen_block, screen_flags) == 0x08);
static_assert(offsetof(screen_block, ega_info) == 0x0a);
static_assert(offsetof(screen_block, text_rows) == 0x0e);
static_assert(offsetof(screen_block, screen_kind) == 0x0f);
static_assert(offsetof(screen_block, font_height) == 0x10);
static_assert(offsetof(screen_block, fb_width) == 0x12);
static_assert(offsetof(screen_block, fb_height) == 0x14);
static_assert(offsetof(screen_block, fb_bpp) == 0x16);
static_assert(offsetof(screen_block, fb_base_low) == 0x18);
static_assert(offsetof(screen_block, fb_bytes) == 0x1c);
static_assert(offsetof(screen_block, fb_stride) == 0x24);
static_assert(offsetof(screen_block, red_bits) == 0x26);
static_assert(offsetof(screen_block, red_shift) == 0x27);
static_assert(offsetof(screen_block, green_bits) == 0x28);
static_assert(offsetof(screen_block, green_shift) == 0x29);
static_assert(offsetof(screen_block, blue_bits) == 0x2a);
static_assert(offsetof(screen_block, blue_shift) == 0x2b);
static_assert(offsetof(screen_block, pad_bits) == 0x2c);
static_assert(offsetof(screen_block, pad_shift) == 0x2d);
static_assert(offsetof(screen_block, vbe_pm_segment) == 0x2e);
static_assert(offsetof(screen_block, vbe_pm_offset) == 0x30);
static_assert(offsetof(screen_block, fb_pages) == 0x32);
static_assert(offsetof(screen_block, vbe_mode_attrs) == 0x34);
static_assert(offsetof(screen_block, fb_caps) == 0x36);
static_assert(offsetof(screen_block, fb_base_high) == 0x3a);
static_assert(sizeof(screen_block) == 64);

// screen_kind
constexpr uint8_t screen_kind_vga_text = 0x01;
constexpr uint8_t screen_kind_vesa_lfb = 0x23;
constexpr uint8_t screen_kind_efi_fb = 0x70;
constexpr uint8_t text_mode_monochrome = 7;
constexpr uint8_t screen_flags_setup_bit0 = 0x01;
constexpr uint32_t fb_caps_bit0 = 0x01;             // always set by the EFI stub
constexpr uint32_t fb_caps_base_above_4g = 0x02;

// EFI system table and memory map (page offset 0x1c0).
struct efi_handoff_info {
  char loader_tag[4];         // +0x00: "EL64" or "EL32"; anything else: not an EFI boot
  uint32_t systab_low;        // +0x04
  uint32_t map_desc_bytes;    // +0x08
  uint32_t map_desc_version;  // +0x0c
  uint32_t map_low;           // +0x10
  uint32_t map_bytes;         // +0x14
  uint32_t systab_high;       // +0x18
  uint32_t map_high;          // +0x1c
} __attribute__((packed));
static_assert(offsetof(efi_handoff_info, loader_tag) == 0x00);
static_assert(offsetof(efi_handoff_info, systab_low) == 0x04);
static_assert(offsetof(efi_handoff_info, map_desc_bytes) == 0x08);
static_assert(offsetof(efi_handoff_info, map_desc_version) == 0x0c);
static_assert(offsetof(efi_handoff_info, map_low) == 0x10);
static_assert(offsetof(efi_handoff_info, map_bytes) == 0x14);
static_assert(offsetof(efi_handoff_info, systab_high) == 0x18);
static_assert(offsetof(efi_handoff_info, map_high) == 0x1c);
static_assert(sizeof(efi_handoff_info) == 32);

constexpr uint32_t efi_loader_tag_64 = text4_value("EL64");
constexpr uint32_t efi_loader_tag_32 = text4_value("EL32");

// One memory range (20 bytes, back to back in e820_ranges).
struct e820_range {
  uint64_t range_base;
  uint64_t range_length;
  uint32_t range_type;
} __attribute__((packed));
static_assert(offsetof(e820_range, range_base) == 0);
static_assert(offsetof(e820_range, range_length) == 8);
static_assert(offsetof(e820_range, range_type) == 16);
static_assert(sizeof(e820_range) == 20);

// range_type
constexpr uint32_t e820_type_ram = 1;
constexpr uint32_t e820_type_reserved = 2;
constexpr uint32_t e820_type_acpi_reclaimable = 3;
constexpr uint32_t e820_type_acpi_nvs = 4;
constexpr uint32_t e820_type_unusable = 5;
constexpr uint32_t e820_type_persistent = 7;
constexpr uint32_t e820_type_specific_purpose = 0xefffffff;

constexpr uint32_t e820_range_capacity = 128;  // more go into an e820_overflow node

// BIOS disk information (INT 13h), stored in disk_info_list.
struct disk_info_record {
  uint8_t bios_drive;              // 0: 0x80..0x8f
  uint8_t edd_version;             // 1: AH of INT 13h AH=41h
  uint16_t edd_interface_bits;     // 2: CX of AH=41h
  uint16_t chs_max_cylinder;       // 4
  uint8_t chs_max_head;            // 6
  uint8_t chs_sectors_per_track;   // 7
  uint8_t edd_params[74];          // 8: INT 13h AH=48h buffer
} __attribute__((packed));
static_assert(offsetof(disk_info_record, bios_drive) == 0);
static_assert(offsetof(disk_info_record, edd_version) == 1);
static_assert(offsetof(disk_info_record, edd_interface_bits) == 2);
static_assert(offsetof(disk_info_record, chs_max_cylinder) == 4);
static_assert(offsetof(disk_info_record, chs_max_head) == 6);
static_assert(offsetof(disk_info_record, chs_sectors_per_track) == 7);
static_assert(offsetof(disk_info_record, edd_params) == 8);
static_assert(sizeof(disk_info_record) == 82);

constexpr uint32_t disk_info_capacity = 6;
constexpr uint32_t disk_signature_slots = 16;  // slot i = drive 0x80 + i

// secure_boot_mode
constexpr uint8_t secure_boot_mode_not_set = 0;
constexpr uint8_t secure_boot_mode_unknown = 1;
constexpr uint8_t secure_boot_mode_disabled = 2;
constexpr uint8_t secure_boot_mode_enabled = 3;

constexpr uint32_t boot_param_page_size = 4096;

struct boot_param_page {
  struct screen_block screen_block;              // 0x000
  uint8_t loader_span_040[0x14];                 // 0x040: loader data, kept, not interpreted
  uint8_t unused_054[0x04];
  uint8_t loader_span_058[0x08];                 // 0x058: loader data
  uint32_t cpu_speed_bios_info[4];               // 0x060: INT 15h AX=E980h results
  uint64_t rsdp_address;                         // 0x070: 0 = unknown
  uint8_t unused_078[0x08];
  uint8_t loader_span_080[4][0x10];              // 0x080: loader data
  uint32_t initrd_address_high;                  // 0x0c0
  uint32_t initrd_size_high;                     // 0x0c4
  uint32_t cmdline_address_high;                 // 0x0c8
  uint8_t unused_0cc[0x70];
  uint32_t cc_blob_location;                     // 0x13c: 0 = none
  uint8_t monitor_edid[128];                     // 0x140
  struct efi_handoff_info efi_handoff_info;      // 0x1c0
  uint32_t e801_mem_kib;                         // 0x1e0
  uint32_t entry_stack_scratch;                  // 0x1e4: entry32's one-word stack
  uint8_t e820_count;                            // 0x1e8
  uint8_t disk_info_count;                       // 0x1e9
  uint8_t disk_sig_count;                        // 0x1ea
  uint8_t kbd_shift_state;                       // 0x1eb
  uint8_t secure_boot_mode;                      // 0x1ec
  uint8_t unused_1ed[2];
  uint8_t stale_header_marker;                   // 0x1ef: non-zero = sanitise before use
  uint8_t unused_1f0;
  struct boot_protocol_header boot_protocol_header;  // 0x1f1
  uint8_t unused_26c[0x24];
  uint32_t disk_signature_list[disk_signature_slots];   // 0x290
  struct e820_range e820_ranges[e820_range_capacity];   // 0x2d0
  uint8_t unused_cd0[0x30];
  struct disk_info_record disk_info_list[disk_info_capacity];  // 0xd00
  uint8_t unused_eec[0x114];
} __attribute__((packed));
static_assert(offsetof(boot_param_page, screen_block) == 0x000);
static_assert(offsetof(boot_param_page, loader_span_040) == 0x040);
static_assert(offsetof(boot_param_page, loader_span_058) == 0x058);
static_assert(offsetof(boot_param_page, cpu_speed_bios_info) == 0x060);
static_assert(offsetof(boot_param_page, rsdp_address) == 0x070);
static_assert(offsetof(boot_param_page, loader_span_080) == 0x080);
static_assert(offsetof(boot_param_page, initrd_address_high) == 0x0c0);
static_assert(offsetof(boot_param_page, initrd_size_high) == 0x0c4);
static_assert(offsetof(boot_param_page, cmdline_address_high) == 0x0c8);
static_assert(offsetof(boot_param_page, cc_blob_location) == 0x13c);
static_assert(offsetof(boot_param_page, monitor_edid) == 0x140);
static_assert(offsetof(boot_param_page, efi_handoff_info) == 0x1c0);
static_assert(offsetof(boot_param_page, e801_mem_kib) == 0x1e0);
static_assert(offsetof(boot_param_page, entry_stack_scratch) == 0x1e4);
static_assert(offsetof(boot_param_page, e820_count) == 0x1e8);
static_assert(offsetof(boot_param_page, disk_info_count) == 0x1e9);
static_assert(offsetof(boot_param_page, disk_sig_count) == 0x1ea);
static_assert(offsetof(boot_param_page, kbd_shift_state) == 0x1eb);
static_assert(offsetof(boot_param_page, secure_boot_mode) == 0x1ec);
static_assert(offsetof(boot_param_page, stale_header_marker) == 0x1ef);
static_assert(offsetof(boot_param_page, boot_protocol_header) == boot_protocol_header_offset);
static_assert(offsetof(boot_param_page, disk_signature_list) == 0x290);
static_assert(offsetof(boot_param_page, e820_ranges) == 0x2d0);
static_assert(offsetof(boot_param_page, disk_info_list) == 0xd00);
static_assert(sizeof(boot_param_page) == boot_param_page_size);

// Typed records linked from boot_protocol_header.boot_data_list (physical
// addresses; 0 ends the list). A node occupies 16 + node_data_bytes bytes.
struct boot_data_node {
  uint64_t next_node;        // +0x00
  uint32_t node_kind;        // +0x08: a boot_data_kind
  uint32_t node_data_bytes;  // +0x0c
  // the payload follows at +0x10
} __attribute__((packed));
static_assert(offsetof(boot_data_node, next_node) == 0x00);
static_assert(offsetof(boot_data_node, node_kind) == 0x08);
static_assert(offsetof(boot_data_node, node_data_bytes) == 0x0c);
static_assert(sizeof(boot_data_node) == 16);

inline const uint8_t* boot_data_payload(const boot_data_node* node) {
  return reinterpret_cast<const uint8_t*>(node) + sizeof(boot_data_node);
}

// boot_data_kind
enum boot_data_kind : uint32_t {
  e820_overflow = 1,
  pci_option_rom = 3,
  efi_tables_ref = 4,
  apple_properties = 5,
  cc_blob_ref = 7,
  indirect_node = 0x80000000u,
};
constexpr uint32_t efi_tables_ref_table_offset = 0x10;  // payload offset of the u64 table address
constexpr uint32_t cc_blob_ref_address_offset = 0;      // payload offset of the u32 blob address

// Payload of an indirect_node.
struct indirect_ref {
  uint32_t target_kind;      // 0x80000000 is not allowed: such a target is ignored
  uint32_t reserved;
  uint64_t target_length;
  uint64_t target_address;
} __attribute__((packed));
static_assert(offsetof(indirect_ref, target_kind) == 0);
static_assert(offsetof(indirect_ref, reserved) == 4);
static_assert(offsetof(indirect_ref, target_length) == 8);
static_assert(offsetof(indirect_ref, target_address) == 16);
static_assert(sizeof(indirect_ref) == 24);

// A span of the page that survives sanitising.
struct boot_param_keep_span {
  uint32_t span_offset;
  uint32_t span_length;
} __attribute__((packed));
static_assert(offsetof(boot_param_keep_span, span_offset) == 0);
static_assert(offsetof(boot_param_keep_span, span_length) == 4);
static_assert(sizeof(boot_param_keep_span) == 8);

constexpr uint32_t boot_param_keep_span_count = 20;

// Internal linkage on purpose: each of the two users of sanitising (the
// paging-level switch and the decompressor) carries its own copy.
static constexpr boot_param_keep_span boot_param_keep_spans[boot_param_keep_span_count] = {
    {0x000, 0x40},   // screen_block
    {0x040, 0x14},   // loader data
    {0x058, 0x08},   // loader data
    {0x060, 0x10},   // cpu_speed_bios_info
    {0x080, 0x10},   // loader data
    {0x090, 0x10},   // loader data
    {0x0a0, 0x10},   // loader data
    {0x0b0, 0x10},   // loader data
    {0x1c0, 0x20},   // efi_handoff_info
    {0x1e0, 0x04},   // e801_mem_kib
    {0x1e4, 0x04},   // entry_stack_scratch
    {0x1e8, 0x01},   // e820_count
    {0x1e9, 0x01},   // disk_info_count
    {0x1ea, 0x01},   // disk_sig_count
    {0x290, 0x40},   // disk_signature_list
    {0x1ec, 0x01},   // secure_boot_mode
    {0x1f1, 0x7b},   // boot_protocol_header
    {0x2d0, 0xa00},  // e820_ranges
    {0xd00, 0x1ec},  // disk_info_list
    {0x13c, 0x04},   // cc_blob_location
};

extern "C" {
// Clears a carelessly filled page (stale_header_marker non-zero) down to the
// kept spans; a page whose marker is 0 is not touched. The decompressor's
// form, with its own scratch page and table copy.
void boot_param_sanitise(boot_param_page* page);
}

// The steps of sanitising with a caller's scratch page (4096 bytes) and span
// table: the paging-level switch calls this with paging_scratch_page and its
// own copy of boot_param_keep_spans.
void boot_param_sanitise_with(boot_param_page* page, uint8_t* scratch_page,
                              const boot_param_keep_span* spans);

// Composed 64-bit values (high half << 32 | low half). Inline: readers below
// the records (the console, the command-line lookup) take no code from them.
inline uint64_t boot_param_cmdline_address(const boot_param_page* page) {  // 0 = no command line
  return uint64_t(page->cmdline_address_high) << 32 | page->boot_protocol_header.cmdline_address_low;
}
inline uint64_t boot_param_initrd_address(const boot_param_page* page) {
  return uint64_t(page->initrd_address_high) << 32 | page->boot_protocol_header.initrd_address_low;
}
inline uint64_t boot_param_initrd_size(const boot_param_page* page) {
  return uint64_t(page->initrd_size_high) << 32 | page->boot_protocol_header.initrd_size_low;
}

// Walk of the boot_data_node list, bounded: it stops at the end of the list,
// at a node it has seen before, and after boot_data_walk_limit nodes.
constexpr uint32_t boot_data_walk_limit = 1024;

// Calls visit(node, context) for each node in list order; visit returns false
// to stop early. Returns the number of nodes visited.
uint32_t boot_data_walk(const boot_param_page* page,
                        bool (*visit)(const boot_data_node* node, void* context),
                        void* context);

// The first node of the given kind, or null (later nodes of that kind are not
// consulted by any reader).
const boot_data_node* boot_data_find_first(const boot_param_page* page, uint32_t kind);
