// The kernel command line from the image's UEFI load options: UTF-16 text
// (or, from some firmware, a whole boot-manager entry whose optional data is
// that text) turned into at most 2047 bytes of UTF-8.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"

// Longest command line built, in bytes (the buffer holds one more, the NUL).
constexpr uint32_t efi_cmdline_limit = 2047;

// EFI_LOAD_OPTION attribute bits other than ACTIVE, HIDDEN and the category
// field: a record with any of them is not taken apart.
constexpr uint32_t efi_load_option_refused_attributes = 0xffffe0f6;

// Once-per-boot flags of the two warnings that an unwrapped record gives.
extern uint8_t efi_load_option_warned_descriptor;
extern uint8_t efi_load_option_warned_workaround;

// When the size bytes at *options are a well-formed EFI_LOAD_OPTION, points
// *options at its OptionalData (0 when it has none) and *size at that data's
// byte count, warning once per boot; otherwise changes nothing. The data may
// lie at any address, aligned or not.
void efi_unwrap_load_option(uint64_t* options, uint32_t* size);

// UTF-8 length of the UTF-16 text at `units` (size bytes; an odd last byte
// is ignored): up to the first 0 unit or line feed, cut at the last unquoted
// white space when it would pass efi_cmdline_limit (*cut is then set).
uint32_t efi_load_options_utf8_length(const void* units, uint32_t size, bool* cut);

// The raw load options of the loaded image at `loaded_image`
// (EFI_LOADED_IMAGE_PROTOCOL in the firmware's width): their address and byte
// count, the count 0 when the address is NULL.
void efi_loaded_image_options(uint64_t loaded_image, uint64_t* options, uint32_t* size);

// The command line from the load options of the loaded image at
// `loaded_image` (EFI_LOADED_IMAGE_PROTOCOL in the firmware's width), in pool
// memory the caller owns; NULL when that allocation fails. The raw options
// are measured first.
char* efi_load_options_to_cmdline(uint64_t loaded_image);
