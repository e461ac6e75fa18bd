// The initial RAM disk under UEFI: loaded by the stub before boot services
// end, from a LOAD_FILE2 provider on a fixed vendor device path or, without
// one, from the files that "initrd=" words of the load options name. The
// result is one block of loader-data pages, announced to the kernel through
// a configuration table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "efistub/efi_call.h"
#include "efistub/efi_protocols.h"

// Where the initial RAM disk was loaded; installed as a configuration table
// under efi_initrd_media_guid and owned by the kernel from then on.
struct efi_initrd_location_table {
  uint64_t initrd_base;
  uint64_t initrd_size;
};
static_assert(offsetof(efi_initrd_location_table, initrd_base) == 0);
static_assert(offsetof(efi_initrd_location_table, initrd_size) == 8);
static_assert(sizeof(efi_initrd_location_table) == 16);

// The vendor media node naming the initial RAM disk, then the End node.
constexpr size_t initrd_media_device_path_bytes = 24;
extern const uint8_t initrd_media_device_path[initrd_media_device_path_bytes];

// DEVICE_PATH_FROM_TEXT, looked up on first need; 0 until found.
extern uint64_t efi_devpath_from_text_ptr;

// One EFI_FILE_INFO with room for a 255-unit name and its terminator.
constexpr size_t efi_initrd_name_units = 256;
struct efi_initrd_name_record {
  efi_file_info info;
  uint16_t file_name[efi_initrd_name_units];
};
static_assert(offsetof(efi_initrd_name_record, file_name) == efi_file_info_name_offset);
static_assert(sizeof(efi_initrd_name_record) == 592);

// Bytes asked of one Read, unless the "efi" option "nochunk" is given.
constexpr uint64_t efi_initrd_read_chunk = 0x100000;

// Loads the initial RAM disk (unless "noinitrd") and installs its table. On
// success with one, *table (when table is not NULL) receives the table's
// address; without one nothing is stored. `loaded_image` is this image's
// EFI_LOADED_IMAGE_PROTOCOL, or 0 where only a LOAD_FILE2 provider can serve.
// Failures print "Failed to load initrd" with the status returned.
efi_status efi_obtain_initrd(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                             efi_initrd_location_table** table);

// Reads and concatenates every file that an `option` word (UTF-16, option_bytes
// long, no terminator) of the loaded image's options names. EFI_SUCCESS with
// at least one byte; EFI_NOT_READY when nothing was named or all were empty
// (*base and *size still stored, both 0); otherwise the failed step's status,
// after its message, with the pages loaded so far released.
efi_status efi_load_files_from_cmdline(uint64_t loaded_image, const uint16_t* option, uint32_t option_bytes,
                                       uint64_t soft_limit, uint64_t hard_limit, uint64_t* base,
                                       uint64_t* size);
