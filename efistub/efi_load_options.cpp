#include "efistub/efi_load_options.h"

#include "base/cmdline.h"
#include "base/mem_helpers.h"
#include "efistub/efi_format.h"
#include "efistub/efi_measure.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_protocols.h"
#include "image/efi_records.h"

uint8_t efi_load_option_warned_descriptor;
uint8_t efi_load_option_warned_workaround;

namespace {

// EFI_LOAD_OPTION: Attributes (u32), FilePathListLength (u16), Description.
constexpr uint32_t description_offset = 6;
constexpr uint32_t path_node_header_bytes = sizeof(efi_device_path_node);

// Loads that do not care about alignment: optional data may start anywhere.
uint16_t load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t load32(const uint8_t* p) { return uint32_t(load16(p)) | uint32_t(load16(p + 2)) << 16; }

bool is_high_surrogate(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

}  // namespace

void efi_unwrap_load_option(uint64_t* options, uint32_t* size) {
  const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(*options));
  uint32_t n = *size;
  if (p == nullptr || n < description_offset) return;
  if (load32(p) & efi_load_option_refused_attributes) return;
  uint32_t path_list_bytes = load16(p + 4);

  uint32_t at = description_offset;
  bool ended = false;
  while (!ended && n - at >= 2) {
    ended = load16(p + at) == 0;
    at += 2;
  }
  if (!ended) return;

  uint32_t path_start = at;
  ended = false;
  while (!ended && n - at >= path_node_header_bytes) {
    uint8_t type = p[at], subtype = p[at + 1];
    uint32_t length = load16(p + at + 2);
    if (length < path_node_header_bytes || length > n - at) return;
    at += length;
    ended = (type & 0x7f) == efi_dp_type_end && subtype == efi_dp_end_entire;
  }
  if (!ended || at - path_start != path_list_bytes) return;

  if (!efi_load_option_warned_descriptor) {
    efi_load_option_warned_descriptor = 1;
    efi_log_printf(EFI_LOG_MARK
                   "4WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!efi_load_option_warned_workaround) {
    efi_load_option_warned_workaround = 1;
    efi_log_printf(EFI_LOG_MARK "4WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
  *size = n - at;
  *options = *size ? uint64_t(uintptr_t(p + at)) : 0;
}

uint32_t efi_load_options_utf8_length(const void* units, uint32_t size, bool* cut) {
  const auto* p = static_cast<const uint8_t*>(units);
  uint32_t count = size / 2;
  uint32_t c = 0, k = 0;
  bool quoted = false;
  *cut = false;
  for (uint32_t i = 0; i < count; i++) {
    uint16_t u = load16(p + 2 * i);
    if (u == 0 || u == '\n') return c;
    if (u == '"') {
      quoted = !quoted;
      c += 1;
    } else if (u <= 0x7f) {
      if (!quoted && (char_class_table[u] & char_space)) k = c;
      c += 1;
    } else if (u <= 0x7ff) {
      c += 2;
    } else {
      c += 3;
      if (is_high_surrogate(u)) {
        if (i + 1 == count) return c - 3;
        if (is_low_surrogate(load16(p + 2 * (i + 1)))) {
          i++;
          c += 1;
        }
      }
    }
    if (c > efi_cmdline_limit) {
      *cut = true;
      return k;
    }
  }
  return c;
}

void efi_loaded_image_options(uint64_t loaded_image, uint64_t* options, uint32_t* size) {
  *options = efi_field(loaded_image, offsetof(efi_loaded_image64, load_options),
                       offsetof(efi_loaded_image32, load_options));
  *size = *reinterpret_cast<const volatile uint32_t*>(
      uintptr_t(loaded_image + (efi_firmware_is_64bit ? offsetof(efi_loaded_image64, load_options_size)
                                                      : offsetof(efi_loaded_image32, load_options_size))));
  // No text to read behind a NULL pointer, whatever the size says.
  if (*options == 0) *size = 0;
}

char* efi_load_options_to_cmdline(uint64_t loaded_image) {
  uint64_t options = 0;
  uint32_t size = 0;
  efi_loaded_image_options(loaded_image, &options, &size);

  if (size != 0) efi_measure_region(options, size, measured_event_load_options);
  efi_unwrap_load_option(&options, &size);

  bool cut = false;
  uint32_t length = options ? efi_load_options_utf8_length(
                                  reinterpret_cast<const void*>(uintptr_t(options)), size, &cut)
                            : 0;
  if (cut)
    efi_log_printf(EFI_LOG_MARK "3ERROR: Command line is too long: truncated to %d bytes\n",
                   int32_t(length));

  uint64_t buffer = 0;
  efi_status s = efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(length + 1),
                             efi_out(&buffer));
  if (s != EFI_SUCCESS) return nullptr;
  char* line = reinterpret_cast<char*>(uintptr_t(buffer));
  efi_format_text(line, length + 1, "%.*ls", int32_t(length),
                  reinterpret_cast<const uint16_t*>(uintptr_t(options)));
  return line;
}
