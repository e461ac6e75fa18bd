// String, number and copy routines of the setup.
#include "setup16/setup16.h"

extern "C" {

int setup16_strcmp(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  while (*p && *p == *q) {
    p++;
    q++;
  }
  return int(*p) - int(*q);
}

int setup16_strncmp(const char* a, const char* b, size_t n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (; n; n--, p++, q++) {
    if (*p != *q) return *p < *q ? -1 : 1;
    if (!*p) break;
  }
  return 0;
}

size_t setup16_strnlen(const char* s, size_t maximum) {
  size_t n = 0;
  while (n < maximum && s[n]) n++;
  return n;
}

bool setup16_is_hex_digit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  return unsigned((c | 0x20) - 'a' + 10);
}

static bool is_0x(const char* s) { return s[0] == '0' && (s[1] | 0x20) == 'x'; }

uint64_t setup16_parse_u64(const char* text, const char** end, unsigned base) {
  if (base == 0) {
    base = 10;
    if (text[0] == '0') {
      base = 8;
      if (is_0x(text) && setup16_is_hex_digit(text[2])) {
        base = 16;
        text += 2;
      }
    }
  } else if (base == 16 && is_0x(text)) {
    text += 2;
  }
  uint64_t value = 0;
  while (setup16_is_hex_digit(*text)) {
    unsigned digit = hex_value(*text);
    if (digit >= base) break;
    value = value * base + digit;
    text++;
  }
  if (end) *end = text;
  return value;
}

// Four bytes at a time, then the last 0 to 3.
void setup16_copy(void* dst, const void* src, size_t count) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (; count >= 4; count -= 4, d += 4, s += 4) {
    uint32_t v;
    __builtin_memcpy(&v, s, 4);
    __builtin_memcpy(d, &v, 4);
  }
  for (; count; count--) *d++ = *s++;
}

void setup16_copy_from_fs(void* dst, uint16_t src, size_t count) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  for (; count >= 4; count -= 4, d += 4, src = uint16_t(src + 4)) {
    uint32_t v = setup16_fs_read32(src);
    __builtin_memcpy(d, &v, 4);
  }
  for (; count; count--) *d++ = setup16_fs_read8(src++);
}

void setup16_copy_to_fs(uint16_t dst, const void* src, size_t count) {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (; count >= 4; count -= 4, s += 4, dst = uint16_t(dst + 4)) {
    uint32_t v;
    __builtin_memcpy(&v, s, 4);
    setup16_fs_write32(dst, v);
  }
  for (; count; count--) setup16_fs_write8(dst++, *s++);
}

void setup16_io_delay() { setup16_port_hooks.write8(0, 0x80); }

}  // extern "C"
