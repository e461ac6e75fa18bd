// UEFI protocol interfaces and records that the stub reads, in the 64-bit
// layout (…64) and the 32-bit layout of mixed mode (…32), written from the
// UEFI and PI standards. Function members are addresses of firmware code;
// natural alignment holds in both layouts, so a UINT64 stays 8-aligned in the
// 32-bit ones. Protocol GUIDs are records in memory (the firmware takes their
// address); configuration-table GUIDs are halves (efi_table_by_guid takes them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "efistub/efi_call.h"
#include "image/efi_records.h"

// The halves of a GUID record, for comparisons against tables.
constexpr efi_guid_halves efi_guid_halves_of(const efi_guid& g) {
  return efi_guid_of(g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                     g.data4[5], g.data4[6], g.data4[7]);
}
constexpr bool efi_guid_equal(const efi_guid_halves& a, const efi_guid_halves& b) {
  return a.low == b.low && a.high == b.high;
}

// --- Protocol and variable-space GUIDs ---
// 5b1b31a1-9562-11d2-8e3f-00a0c969723b
constexpr efi_guid efi_loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// f4560cf6-40ec-4b4a-a192-bf1d57d0b189
constexpr efi_guid efi_memory_attribute_protocol_guid = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// 4cf5b200-68b8-4ca5-9eec-b23e3f50029a
constexpr efi_guid efi_pci_io_protocol_guid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
// 9042a9de-23dc-4a38-96fb-7aded080516a
constexpr efi_guid efi_gop_protocol_guid = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
// bd8c1056-9f36-44ec-92a8-a6337f817986
constexpr efi_guid efi_edid_active_protocol_guid = {
    0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};
// 1c0c34f6-d380-41fa-a049-8ad06c1a66aa
constexpr efi_guid efi_edid_discovered_protocol_guid = {
    0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};
// d3b36f2c-d551-11d4-9a46-0090273fc14d: the tag on the console's output handle
constexpr efi_guid efi_console_out_device_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
// 964e5b22-6459-11d2-8e39-00a0c969723b
constexpr efi_guid efi_simple_file_system_protocol_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// 09576e92-6d3f-11d2-8e39-00a0c969723b
constexpr efi_guid efi_file_info_guid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// 4006c0c1-fcb3-403e-996d-4a6c8724e06d
constexpr efi_guid efi_load_file2_protocol_guid = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
// 05c99a21-c70f-4ad2-8a5f-35df3343f51e
constexpr efi_guid efi_device_path_from_text_protocol_guid = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
// 607f766c-7455-42be-930b-e4d76db2720f
constexpr efi_guid efi_tcg2_protocol_guid = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// 96751a3d-72f4-41a6-a794-ed5d0e67ae6b
constexpr efi_guid efi_cc_measurement_protocol_guid = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
// 3152bca5-eade-433d-862e-c01cdc291f44
constexpr efi_guid efi_rng_protocol_guid = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// e43176d7-b6e8-4827-b784-7ffdc4b68561
constexpr efi_guid efi_rng_algorithm_raw_guid = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
// 03583ff6-cb36-4940-947e-b9b39f4afaf7
constexpr efi_guid efi_smbios_protocol_guid = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
// 91bd12fe-f6c3-44fb-a5b7-5122ab303ae0
constexpr efi_guid efi_apple_properties_protocol_guid = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
// c5c5da95-7d5c-45e6-b2f1-3fd52bb10077
constexpr efi_guid efi_apple_set_os_protocol_guid = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};
// c5a010fe-38a7-4531-8a4a-0500d2fd1649
constexpr efi_guid efi_memory_acceptance_protocol_guid = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};
// 8be4df61-93ca-11d2-aa0d-00e098032b8c: the space of the standard variables
constexpr efi_guid efi_global_variable_guid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// 605dab50-e046-4300-abb6-3dd810dd8b23: the space of the shim's variables
constexpr efi_guid efi_shim_lock_guid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
// 5568e427-68fc-4f3d-ac74-ca555231cc68: vendor node of the initial RAM disk's device path
constexpr efi_guid efi_initrd_media_guid = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// --- Configuration tables ---
// 05ad34ba-6f02-4214-952e-4da0398e2bb9
constexpr efi_guid_halves efi_dxe_services_table_guid =
    efi_guid_of(0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9);
// eb9d2d31-2d88-11d3-9a16-0090273fc14d
constexpr efi_guid_halves efi_smbios_table_guid =
    efi_guid_of(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
// 1e2ed096-30e2-4254-bd89-863bbef82325
constexpr efi_guid_halves efi_tcg2_final_events_table_guid =
    efi_guid_of(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
// dd4a4648-2de7-4665-964d-21d9ef5fb446
constexpr efi_guid_halves efi_cc_final_events_table_guid =
    efi_guid_of(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46);
// Tables this image installs for the kernel (the memory-map snapshot's: efi_memmap.h).
// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
constexpr efi_guid random_seed_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
// b7799cb0-eca2-4943-9667-1fae07b747fa
constexpr efi_guid tpm_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// LocateHandleBuffer search types; open modes; memory attributes.
constexpr uint64_t efi_locate_all_handles = 0;
constexpr uint64_t efi_locate_by_protocol = 2;
constexpr uint64_t efi_memory_uc = 0x1;
constexpr uint64_t efi_memory_wc = 0x2;
constexpr uint64_t efi_memory_wt = 0x4;
constexpr uint64_t efi_memory_wb = 0x8;
constexpr uint64_t efi_memory_rp = 0x2000;
constexpr uint64_t efi_memory_xp = 0x4000;
constexpr uint64_t efi_memory_ro = 0x20000;
constexpr uint64_t efi_memory_runtime = 0x8000000000000000ull;

// Variable attributes.
constexpr uint32_t efi_variable_non_volatile = 0x1;
constexpr uint32_t efi_variable_bootservice_access = 0x2;
constexpr uint32_t efi_variable_runtime_access = 0x4;

// --- EFI_LOADED_IMAGE_PROTOCOL ---
struct efi_loaded_image64 {
  uint32_t revision;
  uint32_t pad0;
  uint64_t parent_handle;
  uint64_t system_table;
  uint64_t device_handle;
  uint64_t file_path;
  uint64_t reserved;
  uint32_t load_options_size;
  uint32_t pad1;
  uint64_t load_options;
  uint64_t image_base;
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  uint64_t unload;
};
static_assert(offsetof(efi_loaded_image64, parent_handle) == 8);
static_assert(offsetof(efi_loaded_image64, system_table) == 16);
static_assert(offsetof(efi_loaded_image64, device_handle) == 24);
static_assert(offsetof(efi_loaded_image64, file_path) == 32);
static_assert(offsetof(efi_loaded_image64, load_options_size) == 48);
static_assert(offsetof(efi_loaded_image64, load_options) == 56);
static_assert(offsetof(efi_loaded_image64, image_base) == 64);
static_assert(offsetof(efi_loaded_image64, image_size) == 72);
static_assert(offsetof(efi_loaded_image64, image_code_type) == 80);
static_assert(offsetof(efi_loaded_image64, image_data_type) == 84);
static_assert(offsetof(efi_loaded_image64, unload) == 88);
static_assert(sizeof(efi_loaded_image64) == 96);

struct efi_loaded_image32 {
  uint32_t revision;
  uint32_t parent_handle;
  uint32_t system_table;
  uint32_t device_handle;
  uint32_t file_path;
  uint32_t reserved;
  uint32_t load_options_size;
  uint32_t load_options;
  uint32_t image_base;
  uint32_t pad0;
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  uint32_t unload;
  uint32_t pad1;
};
static_assert(offsetof(efi_loaded_image32, parent_handle) == 4);
static_assert(offsetof(efi_loaded_image32, system_table) == 8);
static_assert(offsetof(efi_loaded_image32, device_handle) == 12);
static_assert(offsetof(efi_loaded_image32, file_path) == 16);
static_assert(offsetof(efi_loaded_image32, load_options_size) == 24);
static_assert(offsetof(efi_loaded_image32, load_options) == 28);
static_assert(offsetof(efi_loaded_image32, image_base) == 32);
static_assert(offsetof(efi_loaded_image32, image_size) == 40);
static_assert(offsetof(efi_loaded_image32, image_code_type) == 48);
static_assert(offsetof(efi_loaded_image32, image_data_type) == 52);
static_assert(offsetof(efi_loaded_image32, unload) == 56);
static_assert(sizeof(efi_loaded_image32) == 64);

// --- EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: pointer members only ---
enum efi_text_output_member : unsigned {
  efi_text_reset = 0,
  efi_text_output_string = 1,
  efi_text_test_string = 2,
  efi_text_query_mode = 3,
  efi_text_set_mode = 4,
  efi_text_set_attribute = 5,
  efi_text_clear_screen = 6,
  efi_text_set_cursor_position = 7,
  efi_text_enable_cursor = 8,
  efi_text_mode = 9,  // pointer to efi_text_output_mode
  efi_text_output_member_count = 10,
};

struct efi_text_output_mode {
  int32_t max_mode;
  int32_t mode;
  int32_t attribute;
  int32_t cursor_column;
  int32_t cursor_row;
  uint8_t cursor_visible;
};
static_assert(offsetof(efi_text_output_mode, attribute) == 8);
static_assert(offsetof(efi_text_output_mode, cursor_visible) == 20);
static_assert(sizeof(efi_text_output_mode) == 24);

// --- EFI_SIMPLE_TEXT_INPUT_PROTOCOL: Reset, ReadKeyStroke, WaitForKey (an event) ---
enum efi_text_input_member : unsigned {
  efi_input_reset = 0,
  efi_input_read_key_stroke = 1,
  efi_input_wait_for_key = 2,
};

struct efi_input_key {
  uint16_t scan_code;
  uint16_t unicode_char;
};
static_assert(offsetof(efi_input_key, unicode_char) == 2);
static_assert(sizeof(efi_input_key) == 4);

// --- EFI_GRAPHICS_OUTPUT_PROTOCOL: QueryMode, SetMode, Blt, Mode ---
enum efi_gop_member : unsigned {
  efi_gop_query_mode = 0,
  efi_gop_set_mode = 1,
  efi_gop_blt = 2,
  efi_gop_mode = 3,  // pointer to efi_gop_mode64/32
};

struct efi_gop_mode64 {
  uint32_t max_mode;
  uint32_t mode;
  uint64_t info;
  uint64_t size_of_info;
  uint64_t frame_buffer_base;
  uint64_t frame_buffer_size;
};
static_assert(offsetof(efi_gop_mode64, mode) == 4);
static_assert(offsetof(efi_gop_mode64, info) == 8);
static_assert(offsetof(efi_gop_mode64, size_of_info) == 16);
static_assert(offsetof(efi_gop_mode64, frame_buffer_base) == 24);
static_assert(offsetof(efi_gop_mode64, frame_buffer_size) == 32);
static_assert(sizeof(efi_gop_mode64) == 40);

struct efi_gop_mode32 {
  uint32_t max_mode;
  uint32_t mode;
  uint32_t info;
  uint32_t size_of_info;
  uint64_t frame_buffer_base;  // a physical address: 8 bytes in both widths
  uint32_t frame_buffer_size;
  uint32_t pad;
};
static_assert(offsetof(efi_gop_mode32, info) == 8);
static_assert(offsetof(efi_gop_mode32, size_of_info) == 12);
static_assert(offsetof(efi_gop_mode32, frame_buffer_base) == 16);
static_assert(offsetof(efi_gop_mode32, frame_buffer_size) == 24);
static_assert(sizeof(efi_gop_mode32) == 32);

enum efi_gop_pixel_format : uint32_t {
  efi_pixel_rgb_reserved_8bit = 0,
  efi_pixel_bgr_reserved_8bit = 1,
  efi_pixel_bit_mask = 2,
  efi_pixel_blt_only = 3,
};

struct efi_pixel_bitmask {
  uint32_t red_mask;
  uint32_t green_mask;
  uint32_t blue_mask;
  uint32_t reserved_mask;
};

// Same layout in both widths.
struct efi_gop_mode_info {
  uint32_t version;
  uint32_t horizontal_resolution;
  uint32_t vertical_resolution;
  uint32_t pixel_format;
  efi_pixel_bitmask pixel_information;
  uint32_t pixels_per_scan_line;
};
static_assert(offsetof(efi_gop_mode_info, horizontal_resolution) == 4);
static_assert(offsetof(efi_gop_mode_info, vertical_resolution) == 8);
static_assert(offsetof(efi_gop_mode_info, pixel_format) == 12);
static_assert(offsetof(efi_gop_mode_info, pixel_information) == 16);
static_assert(offsetof(efi_gop_mode_info, pixels_per_scan_line) == 32);
static_assert(sizeof(efi_gop_mode_info) == 36);

// --- EFI_EDID_ACTIVE_PROTOCOL / EFI_EDID_DISCOVERED_PROTOCOL ---
struct efi_edid64 {
  uint32_t size_of_edid;
  uint32_t pad;
  uint64_t edid;
};
static_assert(offsetof(efi_edid64, edid) == 8);
static_assert(sizeof(efi_edid64) == 16);

struct efi_edid32 {
  uint32_t size_of_edid;
  uint32_t edid;
};
static_assert(offsetof(efi_edid32, edid) == 4);
static_assert(sizeof(efi_edid32) == 8);

// --- EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: a u64 revision, then OpenVolume ---
struct efi_simple_file_system64 {
  uint64_t revision;
  uint64_t open_volume;
};
static_assert(offsetof(efi_simple_file_system64, open_volume) == 8);
static_assert(sizeof(efi_simple_file_system64) == 16);

struct efi_simple_file_system32 {
  uint64_t revision;
  uint32_t open_volume;
  uint32_t pad;
};
static_assert(offsetof(efi_simple_file_system32, open_volume) == 8);
static_assert(sizeof(efi_simple_file_system32) == 16);

// --- EFI_FILE_PROTOCOL: a u64 revision, then functions ---
struct efi_file64 {
  uint64_t revision;
  uint64_t open;
  uint64_t close;
  uint64_t delete_file;
  uint64_t read;
  uint64_t write;
  uint64_t get_position;
  uint64_t set_position;
  uint64_t get_info;
  uint64_t set_info;
  uint64_t flush;
};
static_assert(offsetof(efi_file64, open) == 8);
static_assert(offsetof(efi_file64, close) == 16);
static_assert(offsetof(efi_file64, read) == 32);
static_assert(offsetof(efi_file64, set_position) == 56);
static_assert(offsetof(efi_file64, get_info) == 64);
static_assert(offsetof(efi_file64, flush) == 80);
static_assert(sizeof(efi_file64) == 88);

struct efi_file32 {
  uint64_t revision;
  uint32_t open;
  uint32_t close;
  uint32_t delete_file;
  uint32_t read;
  uint32_t write;
  uint32_t get_position;
  uint32_t set_position;
  uint32_t get_info;
  uint32_t set_info;
  uint32_t flush;
};
static_assert(offsetof(efi_file32, open) == 8);
static_assert(offsetof(efi_file32, close) == 12);
static_assert(offsetof(efi_file32, read) == 20);
static_assert(offsetof(efi_file32, set_position) == 32);
static_assert(offsetof(efi_file32, get_info) == 36);
static_assert(offsetof(efi_file32, flush) == 44);
static_assert(sizeof(efi_file32) == 48);

// Open modes (a UINT64 passed by value).
constexpr uint64_t efi_file_mode_read = 0x1;
constexpr uint64_t efi_file_mode_write = 0x2;
constexpr uint64_t efi_file_mode_create = 0x8000000000000000ull;
constexpr uint64_t efi_file_directory = 0x10;

struct efi_time {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t pad1;
  uint32_t nanosecond;
  int16_t time_zone;
  uint8_t daylight;
  uint8_t pad2;
};
static_assert(offsetof(efi_time, nanosecond) == 8);
static_assert(offsetof(efi_time, time_zone) == 12);
static_assert(sizeof(efi_time) == 16);

// EFI_FILE_INFO: the file name (UTF-16, NUL-terminated) follows at file_name_offset.
struct efi_file_info {
  uint64_t size;  // of the whole record, name included
  uint64_t file_size;
  uint64_t physical_size;
  efi_time create_time;
  efi_time last_access_time;
  efi_time modification_time;
  uint64_t attribute;
};
static_assert(offsetof(efi_file_info, file_size) == 8);
static_assert(offsetof(efi_file_info, physical_size) == 16);
static_assert(offsetof(efi_file_info, create_time) == 24);
static_assert(offsetof(efi_file_info, modification_time) == 56);
static_assert(offsetof(efi_file_info, attribute) == 72);
constexpr size_t efi_file_info_name_offset = 80;
static_assert(sizeof(efi_file_info) == efi_file_info_name_offset);

// --- EFI_LOAD_FILE2_PROTOCOL: LoadFile only ---
enum efi_load_file2_member : unsigned { efi_load_file2_load_file = 0 };

// --- Device paths: nodes of {type, subtype, u16 length (unaligned)} ---
struct efi_device_path_node {
  uint8_t type;
  uint8_t sub_type;
  uint8_t length[2];
};
static_assert(sizeof(efi_device_path_node) == 4);
constexpr uint8_t efi_dp_type_media = 0x04;
constexpr uint8_t efi_dp_type_end = 0x7f;
constexpr uint8_t efi_dp_media_vendor = 0x03;
constexpr uint8_t efi_dp_media_file_path = 0x04;
constexpr uint8_t efi_dp_end_instance = 0x01;
constexpr uint8_t efi_dp_end_entire = 0xff;

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: text to node, text to path.
enum efi_device_path_from_text_member : unsigned {
  efi_dp_text_to_node = 0,
  efi_dp_text_to_path = 1,
};

// --- EFI_TCG2_PROTOCOL ---
enum efi_tcg2_member : unsigned {
  efi_tcg2_get_capability = 0,
  efi_tcg2_get_event_log = 1,
  efi_tcg2_hash_log_extend_event = 2,
  efi_tcg2_submit_command = 3,
  efi_tcg2_get_active_pcr_banks = 4,
  efi_tcg2_set_active_pcr_banks = 5,
  efi_tcg2_get_result_of_set_active_pcr_banks = 6,
};
constexpr uint32_t efi_tcg2_log_format_tcg_1_2 = 1;
constexpr uint32_t efi_tcg2_log_format_tcg_2 = 2;

// EFI_TCG2_EVENT: packed; the event data follows the header. EFI_CC_EVENT is
// the same record, with MrIndex in place of PCRIndex.
struct __attribute__((packed)) efi_tcg2_event_header {
  uint32_t header_size;  // of this header: 14
  uint16_t header_version;
  uint32_t pcr_index;
  uint32_t event_type;
};
static_assert(offsetof(efi_tcg2_event_header, header_version) == 4);
static_assert(offsetof(efi_tcg2_event_header, pcr_index) == 6);
static_assert(offsetof(efi_tcg2_event_header, event_type) == 10);
static_assert(sizeof(efi_tcg2_event_header) == 14);

struct __attribute__((packed)) efi_tcg2_event {
  uint32_t size;  // of the whole record, data included
  efi_tcg2_event_header header;
};
static_assert(offsetof(efi_tcg2_event, header) == 4);
static_assert(sizeof(efi_tcg2_event) == 18);

// Event logs: a format-1 event (TCG_PCClientPCREvent), and the final-events
// table header; format-2 events are walked byte by byte.
struct efi_tcg_pcr_event {
  uint32_t pcr_index;
  uint32_t event_type;
  uint8_t digest[20];
  uint32_t event_size;
};
static_assert(offsetof(efi_tcg_pcr_event, digest) == 8);
static_assert(offsetof(efi_tcg_pcr_event, event_size) == 28);
static_assert(sizeof(efi_tcg_pcr_event) == 32);

struct efi_tcg2_final_events_table {
  uint64_t version;
  uint64_t number_of_events;
};
static_assert(offsetof(efi_tcg2_final_events_table, number_of_events) == 8);
static_assert(sizeof(efi_tcg2_final_events_table) == 16);

// --- EFI_CC_MEASUREMENT_PROTOCOL ---
enum efi_cc_member : unsigned {
  efi_cc_get_capability = 0,
  efi_cc_get_event_log = 1,
  efi_cc_hash_log_extend_event = 2,
  efi_cc_map_pcr_to_mr_index = 3,
};

// --- EFI_RNG_PROTOCOL ---
enum efi_rng_member : unsigned {
  efi_rng_get_info = 0,
  efi_rng_get_rng = 1,
};

// --- EFI_SMBIOS_PROTOCOL: four functions, then the version bytes ---
enum efi_smbios_member : unsigned {
  efi_smbios_add = 0,
  efi_smbios_update_string = 1,
  efi_smbios_remove = 2,
  efi_smbios_get_next = 3,
};

// --- EFI_PCI_IO_PROTOCOL ---
// Pointer-wide members by index; RomSize is a UINT64 and RomImage follows it.
enum efi_pci_io_member : unsigned {
  efi_pci_io_poll_mem = 0,
  efi_pci_io_poll_io = 1,
  efi_pci_io_mem_read = 2,
  efi_pci_io_mem_write = 3,
  efi_pci_io_io_read = 4,
  efi_pci_io_io_write = 5,
  efi_pci_io_pci_read = 6,
  efi_pci_io_pci_write = 7,
  efi_pci_io_copy_mem = 8,
  efi_pci_io_map = 9,
  efi_pci_io_unmap = 10,
  efi_pci_io_allocate_buffer = 11,
  efi_pci_io_free_buffer = 12,
  efi_pci_io_flush = 13,
  efi_pci_io_get_location = 14,
  efi_pci_io_attributes = 15,
  efi_pci_io_get_bar_attributes = 16,
  efi_pci_io_set_bar_attributes = 17,
  efi_pci_io_function_count = 18,
};

struct efi_pci_io64 {
  uint64_t functions[efi_pci_io_function_count];
  uint64_t rom_size;
  uint64_t rom_image;
};
static_assert(offsetof(efi_pci_io64, functions) + efi_pci_io_pci_read * 8 == 0x30);
static_assert(offsetof(efi_pci_io64, functions) + efi_pci_io_get_location * 8 == 0x70);
static_assert(offsetof(efi_pci_io64, rom_size) == 0x90);
static_assert(offsetof(efi_pci_io64, rom_image) == 0x98);
static_assert(sizeof(efi_pci_io64) == 0xa0);

struct efi_pci_io32 {
  uint32_t functions[efi_pci_io_function_count];
  uint64_t rom_size;
  uint32_t rom_image;
  uint32_t pad;
};
static_assert(offsetof(efi_pci_io32, functions) + efi_pci_io_pci_read * 4 == 0x18);
static_assert(offsetof(efi_pci_io32, functions) + efi_pci_io_get_location * 4 == 0x38);
static_assert(offsetof(efi_pci_io32, rom_size) == 0x48);
static_assert(offsetof(efi_pci_io32, rom_image) == 0x50);
static_assert(sizeof(efi_pci_io32) == 0x58);

constexpr uint64_t efi_pci_io_width_uint8 = 0;
constexpr uint64_t efi_pci_io_width_uint16 = 1;
constexpr uint64_t efi_pci_io_width_uint32 = 2;

// --- EFI_MEMORY_ATTRIBUTE_PROTOCOL: Get, Set, Clear ---
enum efi_memory_attribute_member : unsigned {
  efi_memattr_get = 0,
  efi_memattr_set = 1,
  efi_memattr_clear = 2,
};

// --- DXE services table (PI): a table header, then functions ---
enum efi_dxe_service : unsigned {
  efi_dxe_add_memory_space = 0,
  efi_dxe_allocate_memory_space = 1,
  efi_dxe_free_memory_space = 2,
  efi_dxe_remove_memory_space = 3,
  efi_dxe_get_memory_space_descriptor = 4,
  efi_dxe_set_memory_space_attributes = 5,
  efi_dxe_get_memory_space_map = 6,
};
static_assert(efi_services_slot_offset(efi_dxe_get_memory_space_descriptor, true) == 56);
static_assert(efi_services_slot_offset(efi_dxe_get_memory_space_descriptor, false) == 40);
static_assert(efi_services_slot_offset(efi_dxe_set_memory_space_attributes, true) == 64);
static_assert(efi_services_slot_offset(efi_dxe_set_memory_space_attributes, false) == 44);

// "DXE_SERV" in memory.
constexpr uint64_t efi_dxe_services_signature = 0x565245535f455844;

struct efi_gcd_memory_space_descriptor64 {
  uint64_t base_address;
  uint64_t length;
  uint64_t capabilities;
  uint64_t attributes;
  uint32_t gcd_memory_type;
  uint32_t pad;
  uint64_t image_handle;
  uint64_t device_handle;
};
static_assert(offsetof(efi_gcd_memory_space_descriptor64, length) == 8);
static_assert(offsetof(efi_gcd_memory_space_descriptor64, attributes) == 24);
static_assert(offsetof(efi_gcd_memory_space_descriptor64, gcd_memory_type) == 32);
static_assert(offsetof(efi_gcd_memory_space_descriptor64, image_handle) == 40);
static_assert(sizeof(efi_gcd_memory_space_descriptor64) == 56);

struct efi_gcd_memory_space_descriptor32 {
  uint64_t base_address;
  uint64_t length;
  uint64_t capabilities;
  uint64_t attributes;
  uint32_t gcd_memory_type;
  uint32_t image_handle;
  uint32_t device_handle;
  uint32_t pad;
};
static_assert(offsetof(efi_gcd_memory_space_descriptor32, gcd_memory_type) == 32);
static_assert(offsetof(efi_gcd_memory_space_descriptor32, image_handle) == 36);
static_assert(offsetof(efi_gcd_memory_space_descriptor32, device_handle) == 40);
static_assert(sizeof(efi_gcd_memory_space_descriptor32) == 48);

constexpr uint32_t efi_gcd_memory_type_system_memory = 2;
constexpr uint32_t efi_gcd_memory_type_more_reliable = 5;

// --- Vendor protocols ---
// Device properties: a version (pointer wide), then four functions; the
// fourth returns all properties.
enum efi_apple_properties_member : unsigned { efi_apple_properties_get_all = 4 };

// The set-OS protocol (64-bit firmware only): a u64 version, then the two
// setters.
enum efi_apple_set_os_member : unsigned {
  efi_apple_set_os_version = 1,
  efi_apple_set_os_vendor = 2,
};

// The memory-acceptance protocol: one function, taking the interface alone.
enum efi_memory_acceptance_member : unsigned { efi_memory_acceptance_accept = 0 };
