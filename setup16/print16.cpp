// Text output of the setup (BIOS teletype, then the serial console) and its
// small formatter.
#include "setup16/setup16.h"

namespace {

constexpr uint16_t uart_lsr = 5;
constexpr uint8_t lsr_transmit_empty = 0x20;
constexpr unsigned uart_ready_polls = 0xFFFF;

// Every message of the setup fits in 255 characters; 256 bytes keep a printf
// well inside the 1 KiB stack reserve in front of the heap.
constexpr unsigned printf_buffer_bytes = 256;

enum : unsigned {
  f_left = 1,
  f_plus = 2,
  f_space = 4,
  f_special = 8,
  f_zeropad = 16,
  f_signed = 32,
  f_lower = 64,
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int skip_number(const char** s) {
  int n = 0;
  while (is_digit(**s)) n = n * 10 + (*(*s)++ - '0');
  return n;
}

char* put_number(char* out, uint32_t num, unsigned base, int width, int precision, unsigned flags) {
  static const char digits[] = "0123456789ABCDEF";
  char lower = (flags & f_lower) ? 0x20 : 0;
  if (flags & f_left) flags &= ~f_zeropad;
  char pad = (flags & f_zeropad) ? '0' : ' ';
  char sign = 0;
  if (flags & f_signed) {
    if (int32_t(num) < 0) {
      sign = '-';
      num = 0u - num;
      width--;
    } else if (flags & f_plus) {
      sign = '+';
      width--;
    } else if (flags & f_space) {
      sign = ' ';
      width--;
    }
  }
  if (flags & f_special) {
    if (base == 16) width -= 2;
    else if (base == 8) width--;
  }
  char tmp[12];
  int n = 0;
  if (num == 0) {
    tmp[n++] = '0';
  } else {
    while (num) {
      tmp[n++] = char(digits[num % base] | lower);
      num /= base;
    }
  }
  if (n > precision) precision = n;
  width -= precision;
  if (!(flags & (f_zeropad | f_left)))
    while (width-- > 0) *out++ = ' ';
  if (sign) *out++ = sign;
  if (flags & f_special) {
    if (base == 8) {
      *out++ = '0';
    } else if (base == 16) {
      *out++ = '0';
      *out++ = char('X' | lower);
    }
  }
  if (!(flags & f_left))
    while (width-- > 0) *out++ = pad;
  while (n < precision--) *out++ = '0';
  while (n-- > 0) *out++ = tmp[n];
  while (width-- > 0) *out++ = ' ';
  return out;
}

}  // namespace

extern "C" {

void setup16_putchar(int c) {
  if (c == '\n') setup16_putchar('\r');
  bios_reg_block r;
  bios_regs_init(&r);
  r.ebx = 0x0007;  // page 0, attribute 7
  r.ecx = 1;
  r.eax = 0x0E00 | uint8_t(c);
  bios_interrupt_call(0x10, &r, nullptr);

  if (setup16_serial_base) {
    uint16_t base = uint16_t(setup16_serial_base);
    // A UART that never reports ready still gets the byte after the last poll.
    for (unsigned polls = uart_ready_polls;;) {
      if (setup16_port_hooks.read8(uint16_t(base + uart_lsr)) & lsr_transmit_empty) break;
      if (--polls == 0) break;
      setup16_pause();
    }
    setup16_port_hooks.write8(uint8_t(c), base);
  }
}

void setup16_puts(const char* s) {
  while (*s) setup16_putchar(*s++);
}

int setup16_vsprintf(char* buf, const char* fmt, va_list args) {
  char* out = buf;
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      *out++ = *fmt;
      continue;
    }
    unsigned flags = 0;
    for (bool more = true; more;) {
      switch (*++fmt) {
        case '-': flags |= f_left; break;
        case '+': flags |= f_plus; break;
        case ' ': flags |= f_space; break;
        case '#': flags |= f_special; break;
        case '0': flags |= f_zeropad; break;
        default: more = false; break;
      }
    }
    int width = -1;
    if (is_digit(*fmt)) {
      width = skip_number(&fmt);
    } else if (*fmt == '*') {
      fmt++;
      width = va_arg(args, int);
      if (width < 0) {
        width = -width;
        flags |= f_left;
      }
    }
    int precision = -1;
    if (*fmt == '.') {
      fmt++;
      if (is_digit(*fmt)) {
        precision = skip_number(&fmt);
      } else if (*fmt == '*') {
        fmt++;
        precision = va_arg(args, int);
      } else {
        precision = 0;
      }
      if (precision < 0) precision = 0;
    }
    char qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

    unsigned base = 10;
    switch (*fmt) {
      case 'c':
        if (!(flags & f_left))
          while (--width > 0) *out++ = ' ';
        *out++ = char(va_arg(args, int));
        while (--width > 0) *out++ = ' ';
        continue;
      case 's': {
        const char* s = va_arg(args, const char*);
        int len = int(setup16_strnlen(s, size_t(precision)));
        if (!(flags & f_left))
          while (len < width--) *out++ = ' ';
        for (int i = 0; i < len; i++) *out++ = *s++;
        while (len < width--) *out++ = ' ';
        continue;
      }
      case 'p':
        if (width == -1) {
          width = 8;
          flags |= f_zeropad;
        }
        out = put_number(out, uint32_t(reinterpret_cast<uintptr_t>(va_arg(args, void*))), 16, width,
                         precision, flags);
        continue;
      case 'n':
        *va_arg(args, int*) = int(out - buf);
        continue;
      case '%':
        *out++ = '%';
        continue;
      case 'o': base = 8; break;
      case 'x': flags |= f_lower; base = 16; break;
      case 'X': base = 16; break;
      case 'd':
      case 'i': flags |= f_signed; break;
      case 'u': break;
      default:
        // Unknown conversions stand as they are; a "%" that ends the format alone.
        *out++ = '%';
        if (*fmt) *out++ = *fmt;
        else fmt--;
        continue;
    }
    uint32_t num = va_arg(args, unsigned);
    if (qualifier == 'h') num = (flags & f_signed) ? uint32_t(int32_t(int16_t(num))) : uint16_t(num);
    out = put_number(out, num, base, width, precision, flags);
  }
  *out = '\0';
  return int(out - buf);
}

int setup16_sprintf(char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = setup16_vsprintf(buf, fmt, args);
  va_end(args);
  return n;
}

int setup16_printf(const char* fmt, ...) {
  char buf[printf_buffer_bytes];
  va_list args;
  va_start(args, fmt);
  int n = setup16_vsprintf(buf, fmt, args);
  va_end(args);
  setup16_puts(buf);
  return n;
}

}  // extern "C"
