// Kernel command-line options of the setup and its early serial console.
// The line is read through FS, byte by byte, up to a NUL or the end of its
// 64 KiB window.
#include "setup16/options16.h"

#include "setup16/setup16.h"

extern "C" {
SETUP16_ZERO_DATA uint32_t setup16_serial_base;
}

namespace {

constexpr uint32_t line_window_end = 0x10000;
constexpr uint32_t real_mode_reach = 0xFFFFF;
constexpr uint16_t serial_ports[2] = {0x3F8, 0x2F8};
constexpr uint32_t uart_clock = 115200;
constexpr uint32_t default_baud = 9600;
constexpr int earlyprintk_buffer = 32;
constexpr int console_buffer = 64;

// Every byte up to 0x20 (space and the control characters) ends a word.
bool separator(uint8_t c) { return c <= ' '; }

struct line_reader {
  uint32_t pos;
  explicit line_reader(uint32_t cmdline) : pos(cmdline & 0xF) { setup16_set_fs(uint16_t(cmdline >> 4)); }
  bool more() const { return pos < line_window_end; }
  uint8_t next() { return setup16_fs_read8(uint16_t(pos++)); }
};

uint32_t page_cmdline() { return setup16_param_page.boot_protocol_header.cmdline_address_low; }

uint8_t port_in(uint16_t port) { return setup16_port_hooks.read8(port); }
void port_out(uint8_t v, uint16_t port) { setup16_port_hooks.write8(v, port); }

bool starts_with(const char* s, const char* prefix, size_t n) { return setup16_strncmp(s, prefix, n) == 0; }

// Baud rates are taken as 32 bits; 0 (or no digits) means the default.
uint32_t baud_from(const char* text) {
  uint32_t baud = uint32_t(setup16_parse_u64(text, nullptr, 0));
  return baud ? baud : default_baud;
}

void earlyprintk_console() {
  char v[earlyprintk_buffer];
  if (setup16_cmdline_value("earlyprintk", v, sizeof v) <= 0) return;
  int pos = 0;
  uint16_t port = 0;
  if (starts_with(v, "serial", 6)) {
    port = serial_ports[0];
    pos = 6;
  }
  bool numbered = false;
  if (v[pos] == ',') {
    if (pos == 6 && v[7] == '0' && v[8] == 'x') {
      const char* end;
      uint64_t p = setup16_parse_u64(v + 7, &end, 16);
      if (p == 0) {
        port = serial_ports[0];
        pos = 7;
      } else {
        port = uint16_t(p);
        pos = int(end - v);
      }
      numbered = true;
    } else {
      pos = pos == 6 ? 7 : 1;
    }
  }
  if (!numbered && starts_with(v + pos, "ttyS", 4)) {
    port = serial_ports[v[pos + 4] == '1' ? 1 : 0];
    // A value that ends right after "ttyS" leaves nothing behind it.
    pos += v[pos + 4] ? 5 : 4;
  }
  if (v[pos] == ',') pos++;
  uint32_t baud = baud_from(v + pos);
  if (port) setup16_uart_configure(port, baud);
}

void console_console() {
  char v[console_buffer];
  if (setup16_cmdline_value("console", v, sizeof v) <= 0) return;
  const char* text;
  if (starts_with(v, "uart8250,io,", 12)) text = v + 12;
  else if (starts_with(v, "uart,io,", 8)) text = v + 8;
  else return;
  const char* end;
  uint16_t port = uint16_t(setup16_parse_u64(text, &end, 0));
  uint32_t baud = default_baud;
  if (*end == ',') {
    baud = baud_from(end + 1);
  } else if (port) {
    // Keep the rate the UART is programmed for.
    uint8_t lcr = port_in(uint16_t(port + 3));
    port_out(uint8_t(lcr | 0x80), uint16_t(port + 3));
    uint8_t low = port_in(port);
    uint8_t high = port_in(uint16_t(port + 1));
    port_out(lcr, uint16_t(port + 3));
    uint32_t divisor = uint32_t(high) << 8 | low;
    baud = divisor ? uart_clock / divisor : default_baud;
  }
  if (port) setup16_uart_configure(port, baud);
}

}  // namespace

extern "C" {

int setup16_option_value(uint32_t cmdline, const char* name, char* buf, int size) {
  if (!cmdline) return -1;
  enum { word_start, comparing, skipping, copying } state = word_start;
  const char* want = name;
  char* store = buf;
  int len = -1;
  for (line_reader line(cmdline); line.more();) {
    uint8_t c = line.next();
    if (!c) break;
    switch (state) {
      case word_start:
        if (separator(c)) break;
        state = comparing;
        want = name;
        [[fallthrough]];
      case comparing:
        if (c == '=' && !*want) {
          state = copying;
          store = buf;
          len = 0;
        } else if (separator(c)) {
          state = word_start;
        } else if (c != uint8_t(*want++)) {
          state = skipping;
        }
        break;
      case skipping:
        if (separator(c)) state = word_start;
        break;
      case copying:
        if (separator(c)) {
          state = word_start;
        } else {
          if (len < size - 1) *store++ = char(c);
          len++;
        }
        break;
    }
  }
  if (size) *store = '\0';
  return len;
}

int setup16_option_word(uint32_t cmdline, const char* name) {
  if (!cmdline) return 0;
  enum { word_start, comparing, skipping } state = word_start;
  const char* want = name;
  uint32_t first = cmdline & 0xF;
  int position = 0;
  for (line_reader line(cmdline); line.more();) {
    uint8_t c = line.next();
    switch (state) {
      case word_start:
        if (!c) return 0;
        if (separator(c)) break;
        state = comparing;
        want = name;
        position = int(line.pos - first);  // 1 + the word's offset
        [[fallthrough]];
      case comparing:
        if (!*want) {
          if (separator(c)) return position;  // NUL included
          state = skipping;
        } else if (!c) {
          return 0;
        } else if (separator(c)) {
          state = word_start;
        } else if (c != uint8_t(*want++)) {
          state = skipping;
        }
        break;
      case skipping:
        if (!c) return 0;
        if (separator(c)) state = word_start;
        break;
    }
  }
  return 0;
}

// Real mode reads only the first MiB: a line beyond it holds no option.
int setup16_cmdline_value(const char* name, char* buf, int size) {
  uint32_t cmdline = page_cmdline();
  if (cmdline > real_mode_reach) return -1;
  return setup16_option_value(cmdline, name, buf, size);
}

int setup16_cmdline_word(const char* name) {
  uint32_t cmdline = page_cmdline();
  if (cmdline > real_mode_reach) return 0;
  return setup16_option_word(cmdline, name);
}

void setup16_uart_configure(uint16_t port, uint32_t baud) {
  port_out(0x03, uint16_t(port + 3));  // 8 data bits, no parity, 1 stop bit
  port_out(0x00, uint16_t(port + 1));  // no interrupts
  port_out(0x00, uint16_t(port + 2));  // no FIFO
  port_out(0x03, uint16_t(port + 4));  // DTR and RTS
  uint32_t divisor = uart_clock / baud;
  uint8_t c = port_in(uint16_t(port + 3));
  port_out(uint8_t(c | 0x80), uint16_t(port + 3));
  port_out(uint8_t(divisor & 0xFF), port);
  port_out(uint8_t((divisor >> 8) & 0xFF), uint16_t(port + 1));
  port_out(uint8_t(c & 0x7F), uint16_t(port + 3));
  setup16_serial_base = port;
}

void setup16_serial_console() {
  earlyprintk_console();
  if (!setup16_serial_base) console_console();
}

}  // extern "C"
