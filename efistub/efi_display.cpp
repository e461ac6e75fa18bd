#include "efistub/efi_display.h"

#include <bit>

#include "base/mem_helpers.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_video_option.h"
#include "image/boot_param_page.h"

uint64_t efi_display_handle;

namespace {

constexpr uint32_t evt_timer = 0x80000000;
constexpr uint64_t timer_relative = 2;
constexpr uint64_t list_wait_us = 10000000;
constexpr uint64_t edid_block_bytes = 128;
constexpr uint32_t max_usable_format = efi_pixel_bit_mask;

template <typename T>
T load(uint64_t address) {
  return *reinterpret_cast<const volatile T*>(uintptr_t(address));
}

// The GOP's mode record, read in the firmware's width. A device whose Mode
// or Mode->Info is NULL has no usable output: info stays NULL, no modes.
struct gop_state {
  uint32_t max_mode;
  uint32_t mode;
  const efi_gop_mode_info* info;
  uint64_t frame_buffer_base;
};

gop_state read_gop_state(uint64_t gop) {
  uint64_t record = efi_member(gop, efi_gop_mode);
  gop_state s{};
  if (!record) return s;
  s.info = reinterpret_cast<const efi_gop_mode_info*>(
      uintptr_t(efi_field(record, offsetof(efi_gop_mode64, info), offsetof(efi_gop_mode32, info))));
  if (!s.info) return s;
  s.max_mode = load<uint32_t>(record + offsetof(efi_gop_mode64, max_mode));
  s.mode = load<uint32_t>(record + offsetof(efi_gop_mode64, mode));
  s.frame_buffer_base = load<uint64_t>(record + (efi_firmware_is_64bit ? offsetof(efi_gop_mode64, frame_buffer_base)
                                                                       : offsetof(efi_gop_mode32, frame_buffer_base)));
  return s;
}

bool usable(const gop_state& s) { return s.info && s.info->pixel_format <= max_usable_format; }

efi_status handle_protocol(uint64_t handle, const efi_guid& guid, uint64_t* iface) {
  return efi_bs_call(efi_bs_handle_protocol, efi_word(handle), efi_ptr(&guid), efi_out(iface));
}

void free_pool(uint64_t address) { efi_bs_call(efi_bs_free_pool, efi_word(address)); }

efi_status query_mode(uint64_t gop, uint32_t mode, uint64_t* info) {
  uint64_t size = 0;
  *info = 0;
  return efi_protocol_call(gop, efi_gop_query_mode, efi_word(mode), efi_out(&size), efi_out(info));
}

uint32_t area_of(const efi_gop_mode_info* info) {
  return info->horizontal_resolution * info->vertical_resolution;
}

uint8_t bits_of(const efi_gop_mode_info* info) {
  return efi_pixel_bits(info->pixel_format, info->pixel_information);
}

const char* format_name(uint32_t format) {
  switch (format) {
    case efi_pixel_rgb_reserved_8bit: return "rgb";
    case efi_pixel_bgr_reserved_8bit: return "bgr";
    case efi_pixel_bit_mask: return "";
    case efi_pixel_blt_only: return "blt";
    default: return "xxx";
  }
}

uint32_t mode_by_number(uint64_t gop, const gop_state& s) {
  uint32_t wanted = efi_video_option.video_mode_or_width;
  if (wanted == s.mode) return s.mode;
  if (wanted >= s.max_mode) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Requested mode is invalid\n");
    return s.mode;
  }
  uint64_t info = 0;
  efi_status status = query_mode(gop, wanted, &info);
  uint32_t target = s.mode;
  if (status != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Couldn't get mode information\n");
  } else if (reinterpret_cast<const efi_gop_mode_info*>(uintptr_t(info))->pixel_format > max_usable_format) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Invalid PixelFormat\n");
  } else {
    target = wanted;
  }
  if (info) free_pool(info);
  return target;
}

void list_modes(uint64_t gop, const gop_state& s) {
  // A device without modes has no range to show.
  if (s.max_mode) efi_log_printf("Available graphics modes are 0-%u\n", s.max_mode - 1);
  efi_emit_utf8("  * = current mode\n  - = unusable mode\n");
  efi_gop_find_mode(gop, efi_gop_mode_print, s.mode);
  efi_emit_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key{};
  efi_status status = efi_key_or_timeout(list_wait_us, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_bs_call(efi_bs_stall, efi_word(list_wait_us));
  }
}

uint32_t target_mode(uint64_t gop, const gop_state& s) {
  switch (efi_video_option.video_choice) {
    case efi_video_mode:
      return mode_by_number(gop, s);
    case efi_video_resolution:
      if (efi_gop_mode_matches_res(s.info, s.mode, 0)) return s.mode;
      return efi_gop_find_mode(gop, efi_gop_mode_matches_res, s.mode);
    case efi_video_auto: {
      // Starting from the current mode (usable, or the device was not chosen)
      // means a device without another usable mode keeps its mode.
      efi_gop_best_mode best{s.mode, 0, 0};
      efi_gop_find_mode(gop, efi_gop_mode_pick_best, uint64_t(uintptr_t(&best)));
      return best.mode;
    }
    case efi_video_list:
      list_modes(gop, s);
      return s.mode;
    default:
      return s.mode;
  }
}

void describe(screen_block* sb, const gop_state& s) {
  const efi_gop_mode_info* info = s.info;
  sb->screen_kind = screen_kind_efi_fb;
  sb->fb_width = uint16_t(info->horizontal_resolution);
  sb->fb_height = uint16_t(info->vertical_resolution);
  sb->fb_base_low = uint32_t(s.frame_buffer_base);
  sb->fb_base_high = uint32_t(s.frame_buffer_base >> 32);
  sb->fb_caps = fb_caps_bit0 | (sb->fb_base_high ? fb_caps_base_above_4g : 0);
  sb->fb_pages = 1;
  uint32_t stride;
  if (info->pixel_format == efi_pixel_bit_mask) {
    const efi_pixel_bitmask& m = info->pixel_information;
    efi_mask_to_pos_size(m.red_mask, &sb->red_shift, &sb->red_bits);
    efi_mask_to_pos_size(m.green_mask, &sb->green_shift, &sb->green_bits);
    efi_mask_to_pos_size(m.blue_mask, &sb->blue_shift, &sb->blue_bits);
    efi_mask_to_pos_size(m.reserved_mask, &sb->pad_shift, &sb->pad_bits);
    sb->fb_bpp = uint16_t(sb->red_bits + sb->green_bits + sb->blue_bits + sb->pad_bits);
    stride = uint32_t(sb->fb_bpp) * info->pixels_per_scan_line / 8;
  } else {
    bool rgb = info->pixel_format == efi_pixel_rgb_reserved_8bit;
    sb->red_bits = sb->green_bits = sb->blue_bits = sb->pad_bits = 8;
    sb->red_shift = rgb ? 0 : 16;
    sb->green_shift = 8;
    sb->blue_shift = rgb ? 16 : 0;
    sb->pad_shift = 24;
    sb->fb_bpp = 32;
    stride = info->pixels_per_scan_line * 4;
  }
  sb->fb_stride = uint16_t(stride);
  sb->fb_bytes = uint32_t(sb->fb_height) * sb->fb_stride;
}

void copy_edid(uint64_t handle, uint8_t* edid) {
  uint64_t iface = 0;
  if (handle_protocol(handle, efi_edid_active_protocol_guid, &iface) != EFI_SUCCESS) {
    iface = 0;
    if (handle_protocol(handle, efi_edid_discovered_protocol_guid, &iface) != EFI_SUCCESS) iface = 0;
  }
  if (iface) {
    uint32_t size = load<uint32_t>(iface + offsetof(efi_edid64, size_of_edid));
    uint64_t data = efi_field(iface, offsetof(efi_edid64, edid), offsetof(efi_edid32, edid));
    if (data && size >= edid_block_bytes) {
      mem_copy(edid, reinterpret_cast<const void*>(uintptr_t(data)), edid_block_bytes);
      return;
    }
  }
  mem_fill(edid, 0, edid_block_bytes);
}

}  // namespace

uint8_t efi_pixel_bits(uint32_t pixel_format, const efi_pixel_bitmask& masks) {
  if (pixel_format != efi_pixel_bit_mask) return 32;
  uint8_t position, size;
  efi_mask_to_pos_size(masks.red_mask | masks.green_mask | masks.blue_mask | masks.reserved_mask, &position, &size);
  return size;
}

void efi_mask_to_pos_size(uint32_t mask, uint8_t* position, uint8_t* size) {
  if (!mask) {
    *position = 0;
    *size = 0;
    return;
  }
  unsigned low = unsigned(std::countr_zero(mask));
  unsigned high = 31 - unsigned(std::countl_zero(mask));
  *position = uint8_t(low);
  *size = uint8_t(high + 1 - low);
}

bool efi_text_starts_with(const char* text, const char* prefix) {
  return text_compare_n(text, prefix, text_length(prefix)) == 0;
}

uint32_t efi_gop_find_mode(uint64_t gop, efi_gop_match match, uint64_t context) {
  uint32_t max_mode = read_gop_state(gop).max_mode;
  for (uint32_t mode = 0; mode < max_mode; ++mode) {
    uint64_t info = 0;
    if (query_mode(gop, mode, &info) != EFI_SUCCESS) continue;
    bool hit = match(reinterpret_cast<const efi_gop_mode_info*>(uintptr_t(info)), mode, context);
    free_pool(info);
    if (hit) return mode;
  }
  return uint32_t(context);
}

bool efi_gop_mode_matches_res(const efi_gop_mode_info* info, uint32_t, uint64_t) {
  const efi_video_option_record& want = efi_video_option;
  return info->pixel_format <= max_usable_format && info->horizontal_resolution == want.video_mode_or_width &&
         info->vertical_resolution == want.video_height &&
         (want.video_format < 0 || uint32_t(want.video_format) == info->pixel_format) &&
         (want.video_depth == 0 || want.video_depth == bits_of(info));
}

bool efi_gop_mode_pick_best(const efi_gop_mode_info* info, uint32_t mode, uint64_t context) {
  auto* best = reinterpret_cast<efi_gop_best_mode*>(uintptr_t(context));
  if (info->pixel_format > max_usable_format) return false;
  uint32_t area = area_of(info);
  uint8_t depth = bits_of(info);
  if (area > best->area || (area == best->area && depth > best->depth)) *best = {mode, area, depth};
  return false;
}

bool efi_gop_mode_print(const efi_gop_mode_info* info, uint32_t mode, uint64_t context) {
  uint32_t format = info->pixel_format;
  unsigned depth = format == efi_pixel_bit_mask ? bits_of(info) : 0;
  efi_log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == uint32_t(context) ? '*' : ' ',
                 format > max_usable_format ? '-' : ' ', info->horizontal_resolution, info->vertical_resolution,
                 format_name(format), depth);
  return false;
}

efi_status efi_key_or_timeout(uint64_t microseconds, efi_input_key* key) {
  uint64_t con_in = efi_field(efi_systab_address(), offsetof(efi_system_table64, con_in),
                              offsetof(efi_system_table32, con_in));
  if (!con_in) return EFI_UNSUPPORTED;
  uint64_t timer = 0;
  efi_status status = efi_bs_call(efi_bs_create_event, efi_word(evt_timer), efi_word(0), efi_word(0), efi_word(0),
                                  efi_out(&timer));
  if (status != EFI_SUCCESS) return status;
  status = efi_bs_call(efi_bs_set_timer, efi_word(timer), efi_word(timer_relative), efi_u64(microseconds * 10));
  if (status == EFI_SUCCESS) {
    // The event array holds firmware-width handles.
    uint64_t key_event = efi_member(con_in, efi_input_wait_for_key);
    uint64_t events[2] = {key_event, timer};
    if (!efi_firmware_is_64bit) events[0] = key_event | timer << 32;
    uint64_t index = 0;
    status = efi_bs_call(efi_bs_wait_for_event, efi_word(2), efi_ptr(events), efi_out(&index));
    if (status == EFI_SUCCESS) {
      status = index == 0 ? efi_protocol_call(con_in, efi_input_read_key_stroke, efi_ptr(key)) : EFI_TIMEOUT;
    }
  }
  // Closed whenever it was made, also when arming it failed.
  efi_bs_call(efi_bs_close_event, efi_word(timer));
  return status;
}

efi_status efi_configure_display(screen_block* screen, uint8_t* edid) {
  uint64_t count = 0, handles = 0;
  efi_status status = efi_bs_call(efi_bs_locate_handle_buffer, efi_word(efi_locate_by_protocol),
                                  efi_ptr(&efi_gop_protocol_guid), efi_word(0), efi_out(&count), efi_out(&handles));
  if (status != EFI_SUCCESS) return status;

  uint64_t chosen = 0, gop = 0;
  bool found = false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t handle = efi_read_word(handles + i * efi_word_bytes());
    uint64_t candidate = 0;
    if (handle_protocol(handle, efi_gop_protocol_guid, &candidate) != EFI_SUCCESS) continue;
    if (!usable(read_gop_state(candidate))) continue;
    uint64_t console = 0;
    bool is_console = handle_protocol(handle, efi_console_out_device_guid, &console) == EFI_SUCCESS;
    if (is_console || !found) {
      chosen = handle;
      gop = candidate;
      found = true;
    }
    if (is_console) break;
  }
  if (!found) {
    free_pool(handles);
    return EFI_NOT_FOUND;
  }

  gop_state s = read_gop_state(gop);
  uint32_t target = target_mode(gop, s);
  if (target != s.mode && efi_protocol_call(gop, efi_gop_set_mode, efi_word(target)) != EFI_SUCCESS)
    efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to set requested mode\n");

  // The switch may have taken the mode information away.
  const gop_state now = read_gop_state(gop);
  if (!now.info) {
    free_pool(handles);
    return EFI_NOT_FOUND;
  }
  if (screen) {
    describe(screen, now);
    efi_display_handle = chosen;
  }
  if (edid) copy_edid(chosen, edid);
  free_pool(handles);
  return EFI_SUCCESS;
}
