/*
 * Writes text to a serial port, to VGA text memory or to both, depending on which has been set up,
 * and reports fatal errors. Numbers become digits in a local buffer and then take the same path
 * through console_write as the warning and error messages. Ports are reached through
 * port_accessors, so that table must be filled before a serial port or a screen size is set.
 * Screen output also needs the active boot parameter page, where the cursor is kept between calls.
 */
#include "base/console.h"

#include "base/active_page.h"
#include "base/mem_helpers.h"
#include "base/port_accessors.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"

// Initialised data: boot_error can run before the image moves itself, while
// the zero-initialised data still holds whatever the loader left there; with
// these at 0 it then writes nothing and halts.
__attribute__((section(".data.boot_state"))) int32_t console_serial_port = 0;
__attribute__((section(".data.boot_state"))) int32_t screen_columns = 0;
__attribute__((section(".data.boot_state"))) int32_t screen_rows = 0;
// console_write uses this pointer and the CRTC port only once both screen sizes are non-zero.
uint8_t* screen_memory;
int32_t screen_crtc_port;

namespace {

constexpr uint16_t uart_line_status = 5;
constexpr uint8_t lsr_transmitter_empty = 0x20;
constexpr int serial_wait_reads = 65535;

constexpr uint8_t crtc_cursor_high = 14;
constexpr uint8_t crtc_cursor_low = 15;

constexpr int number_buffer_bytes = 80;

void serial_write_text(const char* text) {
  for (const char* p = text; *p; p++) {
    if (*p == '\n') serial_write_byte('\r');
    serial_write_byte(static_cast<uint8_t>(*p));
  }
}

void screen_write_text(const char* text) {
  // The cursor lives in the page, so it carries over from the setup's output
  // and on to the kernel.
  screen_block& screen = hw_phys_as<boot_param_page>(active_boot_param_page)->screen_block;
  int32_t x = screen.cursor_col, y = screen.cursor_row;
  // A loader's stale cursor must not send writes past the screen.
  if (x >= screen_columns) x = screen_columns - 1;
  if (y >= screen_rows) y = screen_rows - 1;

  uint8_t* cells = screen_memory;
  for (const char* p = text; *p; p++) {
    bool new_line = *p == '\n';
    if (!new_line) {
      // A cell is a character byte followed by an attribute byte. Only the character is written,
      // so the cell keeps its colours. Row 1, column 2 of an 80-column screen is byte 164.
      cells[2 * (y * screen_columns + x)] = static_cast<uint8_t>(*p);
      // Filling the last column starts a new line at once, so x stays below screen_columns for the
      // next character.
      new_line = ++x == screen_columns;
    }
    if (new_line) {
      x = 0;
      if (y + 1 < screen_rows) y++;
      else screen_scroll_up();
    }
  }
  screen.cursor_col = static_cast<uint8_t>(x);
  screen.cursor_row = static_cast<uint8_t>(y);

  // The CRT controller takes the cursor as a cell number in two registers, each selected through
  // the index port before its data is written. Row 24, column 0 at 80 columns is 1920, sent as
  // 0x07 and 0x80.
  uint32_t pos = static_cast<uint32_t>(y * screen_columns + x);
  auto index = static_cast<uint16_t>(screen_crtc_port);
  auto data = static_cast<uint16_t>(screen_crtc_port + 1);
  port_accessors.write_byte(crtc_cursor_high, index);
  port_accessors.write_byte(static_cast<uint8_t>(pos >> 8), data);
  port_accessors.write_byte(crtc_cursor_low, index);
  port_accessors.write_byte(static_cast<uint8_t>(pos & 0xff), data);
}

}  // namespace

void serial_write_byte(uint8_t byte) {
  auto port = static_cast<uint16_t>(console_serial_port);
  for (int i = 0; i < serial_wait_reads; i++) {
    if (port_accessors.read_byte(static_cast<uint16_t>(port + uart_line_status)) & lsr_transmitter_empty) break;
    hw_pause();
  }
  port_accessors.write_byte(byte, port);
}

void screen_scroll_up() {
  uint8_t* cells = screen_memory;
  uint64_t row_bytes = 2 * static_cast<uint64_t>(screen_columns);
  // The two areas overlap, with the destination at the lower address, so mem_move copies forward
  // and reads each row before overwriting it.
  mem_move(cells, cells + row_bytes, row_bytes * static_cast<uint64_t>(screen_rows - 1));
  uint8_t* last = cells + row_bytes * static_cast<uint64_t>(screen_rows - 1);
  // Only the characters are blanked; the row's attributes stay.
  for (int32_t x = 0; x < screen_columns; x++) last[2 * x] = ' ';
}

void console_write(const char* text) {
  if (console_serial_port != 0) serial_write_text(text);
  if (screen_rows != 0 && screen_columns != 0) screen_write_text(text);
}

void console_write_number(uint64_t value, uint32_t base, int32_t minimum_digits) {
  // Callers pass bases 2 to 16; anything else has no digits to show.
  if (base < 2 || base > 36) return;
  char buffer[number_buffer_bytes];
  int i = number_buffer_bytes - 1;
  buffer[i] = 0;
  int digits = 0;
  bool more;
  // Digits come out lowest first, so the buffer fills from its end. The body runs once even for 0,
  // which prints as "0". The value 255 in base 16 with 4 minimum digits gives 00ff.
  do {
    uint64_t before = value;
    auto digit = static_cast<uint32_t>(value % base);
    buffer[--i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    value /= base;
    digits++;
    more = before >= base || digits < minimum_digits;
  } while (more && i > 0);  // at most 79 digits fit
  console_write(buffer + i);
}

void console_write_hex64(uint64_t value) { console_write_number(value, 16, 16); }
void console_write_decimal(uint64_t value) { console_write_number(value, 10, 1); }

void boot_warn(const char* message) {
  console_write("\n\n");
  console_write(message);
  console_write("\n\n");
}

void boot_error(const char* message) {
  boot_warn(message);
  console_write(" -- System halted");
  hw_halt_forever();
}
