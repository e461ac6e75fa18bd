#include "efistub/efi_printer.h"

#include "efistub/efi_format.h"
#include "efistub/efi_protocols.h"

extern "C" const int32_t efi_print_threshold_default = 5;
int32_t efi_print_threshold = efi_print_threshold_default;

namespace {

constexpr unsigned chunk_units = 128;
// Flush before a step could overrun: one step appends at most two units
// (CR LF or a surrogate pair), and the terminator needs one more.
constexpr unsigned chunk_flush_after = 125;
constexpr unsigned log_buffer_size = 256;
constexpr char log_mark = 0x01;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

unsigned leading_ones(uint8_t b) {
  unsigned k = 0;
  while (k < 8 && (b & (0x80 >> k))) ++k;
  return k;
}

// The value of the k-byte sequence at s, or -1 when it is refused. Each
// continuation byte is checked before the next is read, so a NUL ends the
// look-ahead and nothing past the terminator is touched.
int32_t decode_sequence(const uint8_t* s, unsigned k) {
  uint32_t v = s[0] & (0x7f >> k);
  for (unsigned i = 1; i < k; ++i) {
    if ((s[i] & 0xc0) != 0x80) return -1;
    v = (v << 6) | (s[i] & 0x3f);
  }
  if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return -1;
  uint32_t shortest = v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
  if (v < 0x80 || shortest != k) return -1;
  return int32_t(v);
}

}  // namespace

efi_status efi_con_out_utf16(const uint16_t* text) {
  return efi_protocol_call(efi_con_out(), efi_text_output_string, efi_ptr(text));
}

void efi_emit_utf8(const char* text) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  if (!*s) return;
  uint16_t chunk[chunk_units];
  unsigned n = 0;
  for (;;) {
    uint8_t b = *s;
    if (b == '\n') chunk[n++] = '\r';
    unsigned k = leading_ones(b);
    int32_t v = (k >= 2 && k <= 4) ? decode_sequence(s, k) : -1;
    if (v < 0) {
      chunk[n++] = b;
      s += 1;
    } else if (v <= 0xffff) {
      chunk[n++] = uint16_t(v);
      s += k;
    } else {
      chunk[n++] = uint16_t(0xd800 + ((v - 0x10000) >> 10));
      chunk[n++] = uint16_t(0xdc00 + (v & 0x3ff));
      s += k;
    }
    if (!*s || n > chunk_flush_after) {
      chunk[n] = 0;
      efi_con_out_utf16(chunk);
      n = 0;
      if (!*s) return;
    }
  }
}

int32_t efi_log_printf(const char* format, ...) {
  int32_t level = -1;
  bool marked = format[0] == log_mark && (is_level_digit(format[1]) || format[1] == 'c');
  if (marked && format[1] != 'c') level = format[1] - '0';
  if (efi_print_threshold <= level) return 0;

  if (level >= 0) efi_emit_utf8("EFI stub: ");
  const char* text = marked ? format + 2 : format;

  char buffer[log_buffer_size];
  __builtin_va_list ap;
  __builtin_va_start(ap, format);
  int32_t length = efi_format_text_va(buffer, sizeof(buffer), text, ap);
  __builtin_va_end(ap);
  efi_emit_utf8(buffer);

  if (length >= int32_t(sizeof(buffer))) {
    efi_emit_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}
