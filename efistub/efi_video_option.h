// The display request of the "video=efifb:..." option, parsed while the
// stub's options are read and acted on when the display is set up.
#pragma once

#include <cstdint>

enum efi_video_request : uint32_t {
  efi_video_none = 0,
  efi_video_mode = 1,        // a mode number
  efi_video_resolution = 2,  // width x height, optionally pixel order or depth
  efi_video_auto = 3,        // the largest usable mode
  efi_video_list = 4,        // list the modes and wait for a key
};

struct efi_video_option_record {
  uint32_t video_choice;         // efi_video_request
  uint32_t video_mode_or_width;  // mode number, or wanted width
  uint32_t video_height;
  int32_t video_format;  // -1 any, 0 red-green-blue, 1 blue-green-red
  uint8_t video_depth;   // bits per pixel, 0 any
};

// Zero-initialised; written only by efi_parse_video_option.
extern efi_video_option_record efi_video_option;

// Parses the comma-separated items after "efifb:"; the last accepted item
// decides. Unrecognised items are skipped without a message.
void efi_parse_video_option(const char* text);
