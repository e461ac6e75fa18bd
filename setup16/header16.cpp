// The setup sectors' own copy of the boot protocol header and the version
// text. The image builder rewrites the header with every computed value; the
// fields that depend on the protected-mode image stay 0 here.
#include "image/boot_protocol_header.h"
#include "setup16/setup16.h"

extern "C" {

__attribute__((section(".header"), used, aligned(1))) const boot_protocol_header setup16_header = {
    .setup_sector_count = setup16_sectors_bytes / 512 - 1,
    .root_mount_readonly = root_mount_readonly_value,
    .protected_image_paras = 0,
    .legacy_memory_word = 0,
    .video_mode_request = video_mode_request_default,
    .root_volume_id = 0,
    .boot_sector_signature = boot_sector_signature_value,
    .setup_jump = {setup_jump_opcode, setup_jump_displacement},
    .header_magic = {'H', 'd', 'r', 'S'},
    .protocol_version = protocol_version_value,
    .real_mode_switch_hook = 0,
    .legacy_load_segment = legacy_load_segment_value,
    .version_text_offset = setup16_version_offset - version_text_base,
    .loader_id = 0,
    .load_flag_bits = load_flag_bits_value,
    .setup_move_bytes = setup_move_bytes_value,
    .entry32_address = entry32_address_default,
    .initrd_address_low = 0,
    .initrd_size_low = 0,
    .legacy_bootsect_hook = 0,
    .setup_heap_limit = setup_heap_limit_value,
    .loader_version_ext = 0,
    .loader_id_ext = 0,
    .cmdline_address_low = 0,
    .initrd_address_limit = initrd_address_limit_value,
    .load_alignment = load_alignment_value,
    .relocatable_image = relocatable_image_value,
    .alignment_floor_log2 = alignment_floor_log2_value,
    .ext_load_flag_bits = ext_load_flag_bits_value,
    .cmdline_limit = cmdline_limit_value,
    .platform_kind = 0,
    .platform_data = 0,
    .payload_start = 0,
    .payload_bytes = 0,
    .boot_data_list = 0,
    .preferred_load_address = preferred_load_address_value,
    .working_size = 0,
    .efi_handoff_offset = 0,
    .image_info_offset = 0,
};
static_assert(setup16_entry_offset == setup_entry_offset);
static_assert(setup16_version_offset - version_text_base == 0x4300);

// Build data for loaders to show; the image builder writes the build's own.
__attribute__((section(".version"), used)) const char setup16_version_text_default[] = "16-bit setup";

}  // extern "C"
