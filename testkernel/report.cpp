// COM1 output, the report format and the command line of the test kernel.
#include "tk.h"

namespace {

constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t debug_exit_port = 0xf4;
constexpr uint8_t exit_pass = 0x10, exit_fail = 0x11;

void put_unsigned(uint64_t v, unsigned base) {
  // Decimal is the longest use: 2^64-1 takes 20 digits, hexadecimal only 16.
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are sent in reverse. The test at the end lets zero still
  // print one "0".
  do {
    unsigned d = static_cast<unsigned>(v % base);
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v);
  while (n) tk_putc(digits[--n]);
}

// The comma counts as an end so that a number or word can be one item of a comma-separated option.
bool is_end(char c) { return c == 0 || c == ' ' || c == ','; }

}  // namespace

bool tk_failed;

void tk_serial_init() {
  tk_outb(com1 + 1, 0x00);  // no interrupts
  // While the latch bit is set, the first two ports take the divisor's low and high byte. The 8N1
  // write clears the bit again, and only then do writes to the base port send characters.
  tk_outb(com1 + 3, 0x80);  // divisor latch
  tk_outb(com1 + 0, 0x01);  // 115200 baud
  tk_outb(com1 + 1, 0x00);
  tk_outb(com1 + 3, 0x03);  // 8N1
  tk_outb(com1 + 2, 0x07);  // FIFO on, cleared
  tk_outb(com1 + 4, 0x03);  // DTR, RTS
}

void tk_putc(char c) {
  // Bounded wait for the transmitter; a missing UART must not hang the test.
  for (int i = 0; i < 100000 && !(tk_inb(com1 + 5) & 0x20); ++i) {
  }
  // Written even when the wait ran out, so a character may be lost but the kernel goes on.
  tk_outb(com1, static_cast<uint8_t>(c));
}

void tk_puts(const char* s) {
  while (*s) tk_putc(*s++);
}

void tk_vprint(const char* fmt, const tk_arg* args, size_t count) {
  size_t next = 0;
  for (; *fmt; ++fmt) {
    if (*fmt != '%' || !fmt[1]) {
      tk_putc(*fmt);
      continue;
    }
    char d = *++fmt;
    if (d == '%') {
      tk_putc('%');
      continue;
    }
    // A placeholder without an argument reads args[count], so the array must hold one element
    // beyond count.
    const tk_arg& a = next < count ? args[next] : args[count];
    ++next;
    if (d == 's') {
      tk_puts(a.text ? a.text : "?");
    } else if (d == 'x') {
      tk_puts("0x");
      put_unsigned(a.value, 16);
    } else if (d == 'u') {
      put_unsigned(a.value, 10);
    } else if (d == 'c') {
      tk_putc(static_cast<char>(a.value));
    }
  }
}

void tk_ok(const char* check) { tk_print("testkernel: ok %s\r\n", check); }

// Does not return. The verdict is printed first, because the exit port write may end the run; with
// tk.halt that write is never reached.
void tk_finish() {
  tk_puts(tk_failed ? "testkernel: FAIL\r\n" : "testkernel: PASS\r\n");
  if (tk_option("tk.halt")) {
    // For the harness's own test of halt detection.
    asm volatile("jmp tk_halt_loop");
  }
  tk_outb(debug_exit_port, tk_failed ? exit_fail : exit_pass);
  for (;;) asm volatile("cli; hlt");
}

bool tk_parse_number(const char* s, uint64_t* out) {
  unsigned base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  uint64_t v = 0;
  bool any = false;
  for (; !is_end(*s); ++s) {
    char c = *s;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // Tests for overflow before multiplying. In decimal, with v = 1844674407370955161, a next
    // digit 5 gives 2^64-1 and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (~0ull - d) / base) return false;
    v = v * base + d;
    any = true;
  }
  *out = v;
  // No digits, as in "" or "0x", gives false although *out was set to 0. A bad character or
  // overflow leaves *out untouched.
  return any;
}

bool tk_word_equals(const char* value, const char* word) {
  while (*word && *value == *word) ++value, ++word;
  return !*word && is_end(*value);
}

// The result points into the command line itself, so a value runs on to the next space or NUL. The
// first match wins.
const char* tk_option(const char* key) {
  const char* p = tk_cmdline();
  size_t klen = tk_strlen(key);
  while (p && *p) {
    while (*p == ' ') ++p;
    const char* w = p;
    while (*p && *p != ' ') ++p;
    // The length test comes first so that the comparison stays inside the word. A longer word that
    // merely begins with the key matches neither case below and is skipped.
    if (static_cast<size_t>(p - w) >= klen && memcmp(w, key, klen) == 0) {
      if (w + klen == p) return p;  // bare word: points at its end (space or NUL)
      if (w[klen] == '=') return w + klen + 1;
    }
  }
  return nullptr;
}

size_t tk_strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

extern "C" void* memset(void* d, int c, size_t n) {
  auto* p = static_cast<unsigned char*>(d);
  while (n--) *p++ = static_cast<unsigned char>(c);
  return d;
}

extern "C" void* memcpy(void* d, const void* s, size_t n) {
  auto* p = static_cast<unsigned char*>(d);
  auto* q = static_cast<const unsigned char*>(s);
  while (n--) *p++ = *q++;
  return d;
}

extern "C" void* memmove(void* d, const void* s, size_t n) {
  auto* p = static_cast<unsigned char*>(d);
  auto* q = static_cast<const unsigned char*>(s);
  // Copying upwards is right when the destination lies lower; otherwise the copy runs from the
  // end, so overlapping source bytes are read before they are overwritten.
  if (p < q) {
    while (n--) *p++ = *q++;
  } else {
    while (n--) p[n] = q[n];
  }
  return d;
}

extern "C" int memcmp(const void* a, const void* b, size_t n) {
  auto* p = static_cast<const unsigned char*>(a);
  auto* q = static_cast<const unsigned char*>(b);
  for (; n; --n, ++p, ++q)
    if (*p != *q) return *p < *q ? -1 : 1;
  return 0;
}
