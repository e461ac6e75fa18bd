/*
 * Supplies the memory, string and number routines that a C library would otherwise provide. The
 * copies pick their direction by testing whether the destination starts inside the source, and
 * mem_copy also prints a warning in that case. The console code scrolls with mem_move, so printing
 * that warning does not lead back into mem_copy. The number parsers share one digit lookup and one
 * rule for the base, but only parse_u64_strict reports overflow.
 */
#include "base/mem_helpers.h"

#include "base/console.h"

namespace {

// Forward copy, eight bytes per step: the segment moves run through here,
// so the words go as one string move, the processor's fastest general-register
// copy (the direction flag is clear in every caller).
void copy_forward(unsigned char* d, const unsigned char* s, uint64_t n) {
  // The string move leaves d and s just past the last whole word, and the "+" constraints carry
  // those values back, so the tail loop starts at index 0. For 19 bytes that is 2 words, then 3
  // single bytes.
  uint64_t words = n / 8;
  asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
  for (uint64_t i = 0; i < n % 8; i++) d[i] = s[i];
}

void copy_backward_bytes(unsigned char* d, const unsigned char* s, uint64_t n) {
  while (n) {
    n--;
    d[n] = s[n];
  }
}

// The destination starts inside the source: a forward copy would read bytes
// it already overwrote.
bool dest_inside_source(const void* dest, const void* src, uint64_t n) {
  auto d = reinterpret_cast<uintptr_t>(dest), s = reinterpret_cast<uintptr_t>(src);
  // With the source at 100 and the destination at 104, 8 bytes overlap and 4 do not. Testing s < d
  // first keeps the subtraction from wrapping.
  return s < d && d - s < n;
}

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base these digits can serve, so the parsers stop here on other characters, the
  // NUL included.
  return 99;
}

bool is_hex_digit(unsigned char c) { return digit_value(c) < 16; }

// Base choice and prefix skipping shared by both parsers.
const char* choose_base(const char* p, unsigned* base) {
  if (*base == 0) {
    if (p[0] == '0') {
      // With base 0 the prefix counts only if a hex digit follows: "0xg" is read as octal 0 and
      // parsing stops at the x. An explicit base 16 skips the prefix without looking further.
      if ((p[1] == 'x' || p[1] == 'X') && is_hex_digit(static_cast<unsigned char>(p[2]))) {
        *base = 16;
        return p + 2;
      }
      *base = 8;
      // The 0 is left in place as a digit, so a lone "0" still counts as a number.
      return p;
    }
    *base = 10;
    return p;
  }
  if (*base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return p + 2;
  return p;
}

}  // namespace

int32_t bytes_differ(const void* a, const void* b, uint64_t n) {
  auto x = static_cast<const unsigned char*>(a), y = static_cast<const unsigned char*>(b);
  for (uint64_t i = 0; i < n; i++)
    if (x[i] != y[i]) return 1;
  return 0;
}

int32_t bytes_differ_alt(const void* a, const void* b, uint64_t n) { return bytes_differ(a, b, n); }

int32_t text_compare(const char* a, const char* b) {
  auto x = reinterpret_cast<const unsigned char*>(a), y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) {
    x++;
    y++;
  }
  return int32_t(*x) - int32_t(*y);
}

int32_t text_compare_n(const char* a, const char* b, uint64_t n) {
  auto x = reinterpret_cast<const unsigned char*>(a), y = reinterpret_cast<const unsigned char*>(b);
  for (uint64_t i = 0; i < n; i++) {
    // The result is just -1, 0 or 1, whereas text_compare returns the difference of the bytes.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    if (!x[i]) return 0;
  }
  return 0;
}

uint64_t text_length(const char* s) {
  uint64_t n = 0;
  while (s[n]) n++;
  return n;
}

uint64_t text_length_max(const char* s, uint64_t max) {
  uint64_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

const char* text_find(const char* haystack, const char* needle) {
  uint64_t nl = text_length(needle);
  if (nl == 0) return haystack;
  for (const char* p = haystack; *p; p++) {
    uint64_t i = 0;
    while (i < nl && p[i] == needle[i]) i++;
    if (i == nl) return p;
    if (!p[i]) return nullptr;  // the rest of the haystack is shorter than the needle
  }
  return nullptr;
}

const char* text_find_char(const char* s, int c) {
  char ch = static_cast<char>(c);
  for (;; s++) {
    // Comparing before the end test lets a search for 0 return the terminator.
    if (*s == ch) return s;
    if (!*s) return nullptr;
  }
}

void* mem_fill(void* dest, int byte, uint64_t n) {
  auto d = static_cast<unsigned char*>(dest);
  for (uint64_t i = 0; i < n; i++) d[i] = static_cast<unsigned char>(byte);
  return dest;
}

void* mem_move(void* dest, const void* src, uint64_t n) {
  auto d = static_cast<unsigned char*>(dest);
  auto s = static_cast<const unsigned char*>(src);
  if (dest_inside_source(dest, src, n)) copy_backward_bytes(d, s, n);
  else copy_forward(d, s, n);
  return dest;
}

void* mem_copy(void* dest, const void* src, uint64_t n) {
  auto d = static_cast<unsigned char*>(dest);
  auto s = static_cast<const unsigned char*>(src);
  if (dest_inside_source(dest, src, n)) {
    boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
    copy_backward_bytes(d, s, n);
  } else {
    copy_forward(d, s, n);
  }
  return dest;
}

uint64_t parse_unsigned(const char* text, const char** end, unsigned base) {
  const char* p = choose_base(text, &base);
  uint64_t value = 0;
  for (;;) {
    unsigned dv = unsigned(digit_value(static_cast<unsigned char>(*p)));
    if (dv >= base) break;
    // Wraps modulo 2^64. If the text starts with no digit, *end is left at text, which tells a
    // caller that there was no number.
    value = value * base + dv;
    p++;
  }
  if (end) *end = p;
  return value;
}

int64_t parse_signed(const char* text, const char** end, unsigned base) {
  // Negating as an unsigned value avoids signed overflow. After a lone "-", *end is text + 1, not
  // text.
  if (*text == '-') return int64_t(0 - parse_unsigned(text + 1, end, base));
  return int64_t(parse_unsigned(text, end, base));
}

int32_t parse_u64_strict(const char* text, unsigned base, uint64_t* result) {
  const char* p = text;
  if (*p == '+') p++;
  p = choose_base(p, &base);
  uint64_t value = 0;
  bool any = false, overflow = false;
  for (;;) {
    unsigned dv = unsigned(digit_value(static_cast<unsigned char>(*p)));
    if (dv >= base) break;
    // Below 2^60 one more digit in a base up to 16 still fits in 64 bits, so the division runs
    // only for larger values. The loop reads on after an overflow, which is then reported ahead of
    // any trailing junk.
    if (value > (uint64_t(1) << 60) - 1 && value > (UINT64_MAX - dv) / base) overflow = true;
    value = value * base + dv;
    any = true;
    p++;
  }
  if (overflow) return err_overflow;
  if (!any) return err_invalid;
  // A single newline may follow the number. *result is written only on success.
  if (*p == '\n') p++;
  if (*p) return err_invalid;
  *result = value;
  return 0;
}
