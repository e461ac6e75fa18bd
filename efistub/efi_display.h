// The screen the kernel gets on the UEFI road: one graphics output device,
// optionally switched to the mode the "video=efifb:..." option asks for, and
// described as a linear frame buffer in the boot parameter page.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"
#include "efistub/efi_protocols.h"

struct screen_block;

// Picks the device, sets the requested mode, describes it in `screen` and
// copies the monitor's EDID into `edid` (128 bytes). A NULL block skips its
// part. EFI_NOT_FOUND when no device has a frame buffer (nothing written).
efi_status efi_configure_display(screen_block* screen, uint8_t* edid);

// The handle of the device efi_configure_display described, 0 when none.
extern uint64_t efi_display_handle;

// A mode filter: true stops the search at this mode.
using efi_gop_match = bool (*)(const efi_gop_mode_info* info, uint32_t mode, uint64_t context);

// The first mode that `match` accepts, or the low 32 bits of `context`.
uint32_t efi_gop_find_mode(uint64_t gop, efi_gop_match match, uint64_t context);
bool efi_gop_mode_matches_res(const efi_gop_mode_info* info, uint32_t mode, uint64_t context);
// Keeps the best usable mode in the efi_gop_best_mode record `context` points at.
bool efi_gop_mode_pick_best(const efi_gop_mode_info* info, uint32_t mode, uint64_t context);
// One listing line; `context` is the current mode.
bool efi_gop_mode_print(const efi_gop_mode_info* info, uint32_t mode, uint64_t context);

struct efi_gop_best_mode {
  uint32_t mode;
  uint32_t area;
  uint8_t depth;
};

// Bits per pixel as the mode filters count them: 32, or for a bit-mask mode
// the span of all four masks together.
uint8_t efi_pixel_bits(uint32_t pixel_format, const efi_pixel_bitmask& masks);
// Lowest set bit and width up to the highest set bit; 0 and 0 for no bits.
void efi_mask_to_pos_size(uint32_t mask, uint8_t* position, uint8_t* size);
bool efi_text_starts_with(const char* text, const char* prefix);

// Waits for a key on ConIn for at most `microseconds`: the key's read status,
// EFI_TIMEOUT, or the status of the event service that failed.
efi_status efi_key_or_timeout(uint64_t microseconds, efi_input_key* key);
