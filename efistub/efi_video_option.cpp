/*
 * Parses a comma-separated list of display choices into the global efi_video_option. Each take_
 * function tries one form at the cursor and, before anything is stored, requires the item to end
 * there. It moves the cursor only on success, so a refused item can be offered to the next form.
 * Later accepted items override earlier choices.
 */
#include "efistub/efi_video_option.h"

#include "base/mem_helpers.h"

efi_video_option_record efi_video_option;

namespace {

bool is_decimal(char c) { return c >= '0' && c <= '9'; }
bool item_ends(const char* p) { return *p == 0 || *p == ','; }
// Past the comma that ends an accepted item.
const char* after_item(const char* p) { return *p == ',' ? p + 1 : p; }

// "mode=N", N in any base parse_unsigned knows; "mode=" alone is mode 0.
bool take_mode(const char** cursor) {
  const char* p = *cursor;
  if (text_compare_n(p, "mode=", 5) != 0) return false;
  const char* end;
  // With no digits the end stays at the start of the number and the value is 0, which is how
  // "mode=" passes.
  uint64_t n = parse_unsigned(p + 5, &end, 0);
  if (!item_ends(end)) return false;
  efi_video_option.video_choice = efi_video_mode;
  efi_video_option.video_mode_or_width = uint32_t(n);
  *cursor = after_item(end);
  return true;
}

// "WxH", "WxH-rgb", "WxH-bgr" or "WxH-D", decimal numbers, lower-case x.
bool take_resolution(const char** cursor) {
  const char* p = *cursor;
  if (!is_decimal(*p)) return false;
  const char* end;
  uint64_t width = parse_unsigned(p, &end, 10);
  if (end[0] != 'x' || !is_decimal(end[1])) return false;
  uint64_t height = parse_unsigned(end + 1, &end, 10);
  // Format -1 and depth 0 mean that the item named neither.
  int32_t format = -1;
  uint64_t depth = 0;
  if (*end == '-') {
    if (text_compare_n(end + 1, "rgb", 3) == 0) {
      format = 0;
      // Skips the hyphen and the three letters.
      end += 4;
    } else if (text_compare_n(end + 1, "bgr", 3) == 0) {
      format = 1;
      end += 4;
    } else if (is_decimal(end[1])) {
      depth = parse_unsigned(end + 1, &end, 10);
    } else {
      return false;
    }
  }
  if (!item_ends(end)) return false;
  efi_video_option.video_choice = efi_video_resolution;
  efi_video_option.video_mode_or_width = uint32_t(width);
  efi_video_option.video_height = uint32_t(height);
  efi_video_option.video_format = format;
  efi_video_option.video_depth = uint8_t(depth);
  *cursor = after_item(end);
  return true;
}

bool take_word(const char** cursor, const char* word, uint32_t choice) {
  const char* p = *cursor;
  uint64_t n = text_length(word);
  // The end test keeps a longer word such as "automatic" from matching "auto".
  if (text_compare_n(p, word, n) != 0 || !item_ends(p + n)) return false;
  efi_video_option.video_choice = choice;
  *cursor = after_item(p + n);
  return true;
}

}  // namespace

void efi_parse_video_option(const char* text) {
  const char* p = text;
  while (*p) {
    if (take_mode(&p) || take_resolution(&p) || take_word(&p, "auto", efi_video_auto) ||
        take_word(&p, "list", efi_video_list))
      continue;
    while (*p && *p != ',') p++;
    // An unknown item is skipped together with its comma. "foo,1024x768-32" thus still yields
    // width 1024, height 768, depth 32.
    if (*p == ',') p++;
  }
}
