// Console output and error reporting of the decompressor: a serial port (when
// one was set up) and the VGA text screen (when the boot parameter page
// describes one). On the EFI road nothing here is set up: text goes nowhere,
// boot_error still halts.
#pragma once

#include <cstdint>

// I/O base of the serial console; 0 = no serial output.
extern int32_t console_serial_port;
// Text screen size; either 0 = no screen output.
extern int32_t screen_columns;
extern int32_t screen_rows;
// VGA text memory (0xb8000, or 0xb0000 on a monochrome adapter, reached
// through hw_phys).
extern uint8_t* screen_memory;
// CRT controller index port (0x3d4 or 0x3b4); the data port follows it.
extern int32_t screen_crtc_port;

// Serial first (CR before every LF), then the screen at the page's cursor,
// which is read before and written back after the text.
void console_write(const char* text);
// Waits at most 65,535 status reads for the transmitter, then sends anyway.
void serial_write_byte(uint8_t byte);
void screen_scroll_up();
// Digits 0-9 then lowercase letters, zero-padded to `minimum_digits`.
void console_write_number(uint64_t value, uint32_t base, int32_t minimum_digits);
void console_write_hex64(uint64_t value);
void console_write_decimal(uint64_t value);

// "\n\n", the message, "\n\n".
void boot_warn(const char* message);
// As boot_warn, then " -- System halted", then the processor halts for ever.
[[noreturn]] void boot_error(const char* message);
