#include "efistub/efi_format.h"

#include "base/mem_helpers.h"

namespace {

constexpr char digit_table[] = "0123456789ABCDEF";
constexpr char lower_case_bit = 0x20;
// Octal needs the most digits: 1777777777777777777777 (decimal needs 20).
constexpr unsigned digit_area_size = 22;
// Budget of a "%ls" without precision.
constexpr int64_t utf16_default_budget = 2147483647;

enum : unsigned {
  flag_left = 1,
  flag_plus = 2,
  flag_space = 4,
  flag_alt = 8,
  flag_zero = 16,
};

// Output cursor: every byte counts, only those inside the buffer are stored.
struct format_out {
  char* buffer;
  uint64_t size;
  uint64_t length;
};

void out_byte(format_out& o, char c) {
  if (o.length < o.size) o.buffer[o.length] = c;
  o.length++;
}

void out_repeat(format_out& o, char c, int64_t count) {
  for (int64_t i = 0; i < count; ++i) out_byte(o, c);
}

// A multi-byte sequence converted from UTF-16 is stored only when it ends
// before the buffer's last byte, so the stored text never ends cut.
void out_sequence(format_out& o, const char* bytes, unsigned count) {
  if (o.length + count < o.size) {
    for (unsigned i = 0; i < count; ++i) o.buffer[o.length + i] = bytes[i];
  } else if (o.length < o.size) {
    o.buffer[o.length] = 0;
  }
  o.length += count;
}

int32_t clamp_field(int64_t v) {
  if (v > efi_format_field_limit) return efi_format_field_limit;
  return int32_t(v);
}

constexpr bool is_high_surrogate(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
constexpr bool is_low_surrogate(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// Firmware strings and load options need not be aligned.
uint16_t unit_at(const uint8_t* text, uint64_t i) {
  return uint16_t(text[2 * i] | (text[2 * i + 1] << 8));
}

// How many UTF-8 bytes and UTF-16 units of `text` fit `budget` output bytes.
// The budget is checked before each unit is read, and a high surrogate with
// 3 bytes or fewer left stops the pass before its partner is looked at, so
// the pass never reads beyond what the budget covers.
void utf16_measure(const uint8_t* text, int64_t budget, int64_t* bytes, uint64_t* units) {
  int64_t left = budget;
  uint64_t i = 0;
  while (left > 0) {
    uint16_t u = unit_at(text, i);
    if (u == 0) break;
    int64_t cost;
    uint64_t taken = 1;
    if (u < 0x80) {
      cost = 1;
    } else if (u < 0x800) {
      cost = 2;
    } else if (is_high_surrogate(u)) {
      if (left <= 3) break;
      if (is_low_surrogate(unit_at(text, i + 1))) {
        cost = 4;
        taken = 2;
      } else {
        cost = 3;
      }
    } else {
      cost = 3;
    }
    if (cost > left) break;
    left -= cost;
    i += taken;
  }
  *bytes = budget - left;
  *units = i;
}

// Writes the first `units` units as UTF-8; lone surrogates become U+FFFD.
void utf16_write(format_out& o, const uint8_t* text, uint64_t units) {
  for (uint64_t i = 0; i < units; ++i) {
    uint32_t v = unit_at(text, i);
    if (v < 0x80) {
      out_byte(o, char(v));
      continue;
    }
    if (is_high_surrogate(uint16_t(v)) && i + 1 < units && is_low_surrogate(unit_at(text, i + 1))) {
      v = 0x10000 + ((v - 0xd800) << 10) + (unit_at(text, i + 1) - 0xdc00);
      ++i;
    } else if (v >= 0xd800 && v <= 0xdfff) {
      v = 0xfffd;
    }
    char seq[4];
    unsigned n;
    if (v < 0x800) {
      seq[0] = char(0xc0 | (v >> 6));
      n = 2;
    } else if (v < 0x10000) {
      seq[0] = char(0xe0 | (v >> 12));
      seq[1] = char(0x80 | ((v >> 6) & 0x3f));
      n = 3;
    } else {
      seq[0] = char(0xf0 | (v >> 18));
      seq[1] = char(0x80 | ((v >> 12) & 0x3f));
      seq[2] = char(0x80 | ((v >> 6) & 0x3f));
      n = 4;
    }
    seq[n - 1] = char(0x80 | (v & 0x3f));
    out_sequence(o, seq, n);
  }
}

void pad_before(format_out& o, unsigned flags, int64_t fill) {
  if (!(flags & flag_left)) out_repeat(o, ' ', fill);
}
void pad_after(format_out& o, unsigned flags, int64_t fill) {
  if (flags & flag_left) out_repeat(o, ' ', fill);
}

// "%s" / "%ls": NULL is "(null)" unless the precision is too small for all of it.
void put_string(format_out& o, const void* arg, bool wide, unsigned flags, int32_t width,
                int32_t precision) {
  static constexpr char null_text[] = "(null)";
  constexpr int32_t null_length = sizeof(null_text) - 1;
  const char* narrow = static_cast<const char*>(arg);
  int64_t bytes;
  uint64_t units = 0;
  if (!arg) {
    narrow = null_text;
    wide = false;
    bytes = (precision < 0 || precision >= null_length) ? null_length : 0;
  } else if (wide) {
    utf16_measure(static_cast<const uint8_t*>(arg),
                  precision < 0 ? utf16_default_budget : precision, &bytes, &units);
  } else {
    bytes = int64_t(precision < 0 ? text_length(narrow) : text_length_max(narrow, uint64_t(precision)));
  }
  int64_t fill = int64_t(width) - bytes;
  pad_before(o, flags, fill);
  if (wide) {
    utf16_write(o, static_cast<const uint8_t*>(arg), units);
  } else {
    for (int64_t i = 0; i < bytes; ++i) out_byte(o, narrow[i]);
  }
  pad_after(o, flags, fill);
}

// Decimal digits of v, backwards before `end`, in base-10000 groups formed
// from its 16-bit pieces; returns the number of significant digits.
unsigned decimal_digits(char* end, uint64_t v) {
  uint32_t d0 = uint32_t(v & 0xffff);
  uint32_t d1 = uint32_t((v >> 16) & 0xffff);
  uint32_t d2 = uint32_t((v >> 32) & 0xffff);
  uint32_t d3 = uint32_t(v >> 48);
  char* p = end;
  uint32_t c = digits_put_low_four(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
  p -= 4;
  c = digits_put_low_four(p, c + 6 * d1 + 9496 * d2 + 7671 * d3);
  p -= 4;
  c = digits_put_low_four(p, c + 42 * d2 + 4749 * d3);
  p -= 4;
  c = digits_put_low_four(p, c + 281 * d3);
  p -= 4;
  digits_put_four(p, c);
  p -= 4;
  while (p < end && *p == '0') ++p;
  return unsigned(end - p);
}

void put_number(format_out& o, char letter, uint64_t magnitude, bool negative, unsigned flags,
                int32_t width, int32_t precision) {
  char area[digit_area_size];
  char* end = area + digit_area_size;
  unsigned digits = 0;
  if (letter == 'o') {
    for (uint64_t v = magnitude; v; v >>= 3) end[-int(++digits)] = char('0' + (v & 7));
  } else if (letter == 'x' || letter == 'X' || letter == 'p') {
    char lower = letter == 'X' ? 0 : lower_case_bit;
    for (uint64_t v = magnitude; v; v >>= 4) end[-int(++digits)] = char(digit_table[v & 15] | lower);
  } else {
    digits = decimal_digits(end, magnitude);
  }

  if (precision < 0) precision = letter == 'p' ? 16 : 1;
  int64_t count = precision > int32_t(digits) ? precision : int32_t(digits);

  char sign = 0;
  if (negative) {
    sign = '-';
  } else if (flags & flag_plus) {
    sign = '+';
  } else if (flags & flag_space) {
    sign = ' ';
  }
  const char* prefix = nullptr;
  if (flags & flag_alt) {
    if (letter == 'o') {
      if (count == digits) ++count;
    } else if (count > 0) {
      prefix = letter == 'X' ? "0X" : "0x";
    }
  }
  int64_t w = width;
  if (sign) w -= 1;
  if (prefix) w -= 2;
  if ((flags & flag_zero) && w > count) count = w;
  int64_t fill = w - count;

  pad_before(o, flags, fill);
  if (sign) out_byte(o, sign);
  if (prefix) {
    out_byte(o, prefix[0]);
    out_byte(o, prefix[1]);
  }
  out_repeat(o, '0', count - digits);
  for (unsigned i = digits; i > 0; --i) out_byte(o, end[-int(i)]);
  pad_after(o, flags, fill);
}

// Length qualifier: -2 hh, -1 h, 0 none, 1 l, 2 ll.
uint64_t read_unsigned(__builtin_va_list* ap, int qualifier) {
  if (qualifier > 0) return __builtin_va_arg(*ap, unsigned long long);
  unsigned v = __builtin_va_arg(*ap, unsigned);
  if (qualifier == -2) return uint8_t(v);
  if (qualifier == -1) return uint16_t(v);
  return v;
}

int64_t read_signed(__builtin_va_list* ap, int qualifier) {
  if (qualifier > 0) return __builtin_va_arg(*ap, long long);
  int v = __builtin_va_arg(*ap, int);
  if (qualifier == -2) return int8_t(v);
  if (qualifier == -1) return int16_t(v);
  return v;
}

}  // namespace

void digits_put_four(char* end, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    uint32_t q = (v * 3277) >> 15;
    *--end = char('0' + (v - 10 * q));
    v = q;
  }
}

uint32_t digits_put_low_four(char* end, uint32_t v) {
  uint32_t q = uint32_t((uint64_t(v) * 879609303) >> 43);
  digits_put_four(end, v - 10000 * q);
  return q;
}

int32_t format_read_int(const char** cursor, __builtin_va_list* args) {
  const char* p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return __builtin_va_arg(*args, int);
  }
  int32_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v < efi_format_field_limit) v = v * 10 + (*p - '0');
  }
  *cursor = p;
  return clamp_field(v);
}

int32_t efi_format_text_va(char* buffer, uint64_t size, const char* format, __builtin_va_list args) {
  __builtin_va_list ap;
  __builtin_va_copy(ap, args);
  format_out o{buffer, size, 0};
  const char* f = format;

  while (*f) {
    if (*f != '%') {
      out_byte(o, *f++);
      continue;
    }
    if (f[1] == '%') {
      out_byte(o, '%');
      f += 2;
      continue;
    }
    ++f;

    unsigned flags = 0;
    for (;; ++f) {
      if (*f == '-') flags |= flag_left;
      else if (*f == '+') flags |= flag_plus;
      else if (*f == ' ') flags |= flag_space;
      else if (*f == '#') flags |= flag_alt;
      else if (*f == '0') flags |= flag_zero;
      else break;
    }

    int64_t w = format_read_int(&f, &ap);
    if (w < 0) {
      flags |= flag_left;
      w = -w;  // 64 bits: the most negative int has no 32-bit magnitude
    }
    int32_t width = clamp_field(w);
    if (flags & flag_left) flags &= ~flag_zero;

    int32_t precision = -1;
    if (*f == '.') {
      ++f;
      precision = format_read_int(&f, &ap);
      if (precision >= 0) {
        precision = clamp_field(precision);
        flags &= ~flag_zero;
      } else {
        precision = -1;
      }
    }

    int qualifier = 0;
    if (*f == 'h' || *f == 'l') {
      char q = *f++;
      qualifier = q == 'h' ? -1 : 1;
      if (*f == q) {
        qualifier *= 2;
        ++f;
      }
    }

    char letter = *f;
    switch (letter) {
      case 'd':
      case 'i': {
        int64_t v = read_signed(&ap, qualifier);
        uint64_t magnitude = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
        put_number(o, letter, magnitude, v < 0, flags & ~flag_alt, width, precision);
        break;
      }
      case 'u':
        put_number(o, letter, read_unsigned(&ap, qualifier), false,
                   flags & ~(flag_alt | flag_plus | flag_space), width, precision);
        break;
      case 'o':
      case 'x':
      case 'X':
        put_number(o, letter, read_unsigned(&ap, qualifier), false,
                   flags & ~(flag_plus | flag_space), width, precision);
        break;
      case 'p':
        put_number(o, letter, __builtin_va_arg(ap, unsigned long long), false,
                   flags & ~(flag_plus | flag_space), width, precision);
        break;
      case 'c': {
        unsigned v = __builtin_va_arg(ap, unsigned);
        if (qualifier == 1) {
          uint8_t unit[4] = {uint8_t(v), uint8_t(v >> 8), 0, 0};
          put_string(o, unit, true, flags, width, -1);
        } else {
          int64_t fill = int64_t(width) - 1;
          pad_before(o, flags, fill);
          out_byte(o, char(v));
          pad_after(o, flags, fill);
        }
        break;
      }
      case 's':
        put_string(o, __builtin_va_arg(ap, const void*), qualifier == 1, flags, width, precision);
        break;
      default:
        // Anything else, the NUL after a trailing "%" included, ends the text.
        goto done;
    }
    ++f;
  }
done:
  __builtin_va_end(ap);

  if (size) buffer[o.length < size - 1 ? o.length : size - 1] = 0;
  return o.length > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(o.length);
}

int32_t efi_format_text(char* buffer, uint64_t size, const char* format, ...) {
  __builtin_va_list ap;
  __builtin_va_start(ap, format);
  int32_t n = efi_format_text_va(buffer, size, format, ap);
  __builtin_va_end(ap);
  return n;
}
