/*
 * Chooses a serial console from the boot command line and programs its UART. The earlyprintk
 * option is tried first, and console is looked at only if no port is set after that. Each option
 * has its own parser, which works out a port and a rate and hands them to
 * serial_console_configure. Register access goes through port_accessors, so that table must be
 * filled beforehand.
 */
#include "base/serial_setup.h"

#include "base/cmdline.h"
#include "base/console.h"
#include "base/mem_helpers.h"
#include "base/port_accessors.h"

const uint32_t serial_port_bases[2] = {0x3f8, 0x2f8};

namespace {

constexpr int32_t default_baud = 9600;
constexpr int32_t uart_clock = 115200;

// Register offsets from the base (8250 layout).
constexpr uint16_t uart_dll = 0, uart_dlm = 1, uart_ier = 1, uart_fcr = 2, uart_lcr = 3, uart_mcr = 4;
constexpr uint8_t lcr_8n1 = 0x03;
constexpr uint8_t lcr_dlab = 0x80;
constexpr uint8_t mcr_dtr_rts = 0x03;

// The highest base whose registers (+0 to +5) all lie in the 16-bit port
// space. A larger number is no UART: cut to 16 bits, or wrapping past 0xffff,
// it would reach the DMA controller at port 0.
constexpr uint64_t highest_port_base = 0xfffa;

constexpr int earlyprintk_buffer = 32;
constexpr int console_buffer = 64;

bool starts_with(const char* text, const char* prefix) {
  return text_compare_n(text, prefix, text_length(prefix)) == 0;
}

uint8_t read_reg(uint16_t port, uint16_t reg) { return port_accessors.read_byte(static_cast<uint16_t>(port + reg)); }
void write_reg(uint16_t port, uint16_t reg, uint8_t v) { port_accessors.write_byte(v, static_cast<uint16_t>(port + reg)); }

// The value serial,0x3f8,115200 gives port 0x3f8 and rate 115200; ttyS1,9600 gives port 0x2f8 and
// rate 9600. A value that names no port leaves port at 0 and nothing is configured.
void from_earlyprintk(const char* v) {
  uint64_t port = 0;
  const char* rest;
  bool tty_allowed = true;
  if (starts_with(v, "serial")) {
    port = serial_port_bases[0];
    rest = v + 6;
    if (*rest == ',') {
      if (rest[1] == '0' && rest[2] == 'x') {
        const char* end;
        uint64_t n = parse_unsigned(rest + 1, &end, 16);
        port = n == 0 ? serial_port_bases[0] : n;
        rest = end;
        // With an explicit address given, a ttyS name after it must not replace the port.
        tty_allowed = false;
      } else {
        rest++;
      }
    }
  } else {
    rest = *v == ',' ? v + 1 : v;
  }

  if (tty_allowed && starts_with(rest, "ttyS")) {
    port = rest[4] == '1' ? serial_port_bases[1] : serial_port_bases[0];
    rest += 4;
    if (*rest) rest++;  // the value may end right after "ttyS"
  }

  if (*rest == ',') rest++;
  // Missing digits parse as 0, which selects the default rate.
  auto baud = static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned(rest, nullptr, 0)));
  if (baud == 0) baud = default_baud;

  if (port != 0 && port <= highest_port_base) serial_console_configure(static_cast<uint16_t>(port), baud);
}

void from_console(const char* v) {
  const char* rest;
  if (starts_with(v, "uart8250,io,")) rest = v + 12;
  else if (starts_with(v, "uart,io,")) rest = v + 8;
  else return;

  const char* end;
  uint64_t number = parse_unsigned(rest, &end, 0);
  if (static_cast<uint32_t>(number) == 0 || number > highest_port_base) return;
  auto port = static_cast<uint16_t>(number);

  int32_t baud;
  if (*end == ',') {
    baud = static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned(end + 1, nullptr, 0)));
    if (baud == 0) baud = default_baud;
  } else {
    // Keep the rate the firmware or loader programmed.
    uint8_t lcr = read_reg(port, uart_lcr);
    // While the top bit of the line control register is set, offsets 0 and 1 reach the divisor
    // instead of the data and interrupt registers, so the old value is put back right after the
    // two reads. A divisor of 12 means 115200 / 12 = 9600.
    write_reg(port, uart_lcr, lcr | lcr_dlab);
    uint32_t low = read_reg(port, uart_dll);
    uint32_t high = read_reg(port, uart_dlm);
    write_reg(port, uart_lcr, lcr);
    uint32_t divisor = high * 256 + low;
    baud = divisor == 0 ? default_baud : static_cast<int32_t>(uart_clock / divisor);
  }
  serial_console_configure(port, baud);
}

}  // namespace

void serial_console_configure(uint16_t port, int32_t baud) {
  // Goes first because it also clears the divisor latch bit; with that bit set, the next write
  // would land in the divisor's high byte and not in the interrupt register.
  write_reg(port, uart_lcr, lcr_8n1);
  write_reg(port, uart_ier, 0);
  write_reg(port, uart_fcr, 0);
  write_reg(port, uart_mcr, mcr_dtr_rts);
  // A rate above the clock gives divisor 0, written as it is. Callers never
  // pass a rate of 0.
  int32_t divisor = uart_clock / baud;
  uint8_t lcr = read_reg(port, uart_lcr);
  write_reg(port, uart_lcr, lcr | lcr_dlab);
  write_reg(port, uart_dll, static_cast<uint8_t>(divisor & 0xff));
  write_reg(port, uart_dlm, static_cast<uint8_t>((divisor >> 8) & 0xff));
  write_reg(port, uart_lcr, lcr & 0x7f);
  // Stored last, since a non-zero port makes console_write start sending to it.
  console_serial_port = port;
}

void serial_console_from_cmdline() {
  char early[earlyprintk_buffer];
  // A length above 0 rules out both a missing option and an empty value. Values over 31 bytes
  // arrive cut short.
  if (cmdline_option_value("earlyprintk", early, earlyprintk_buffer) > 0) from_earlyprintk(early);
  if (console_serial_port != 0) return;
  char console[console_buffer];
  if (cmdline_option_value("console", console, console_buffer) > 0) from_console(console);
}
