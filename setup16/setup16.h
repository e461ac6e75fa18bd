// The 16-bit real-mode setup: its memory plan, its state and its routines.
// Offsets are offsets in the setup segment (= file offsets of the image).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "image/boot_param_page.h"
#include "setup16/bios16.h"
#include "setup16/layout16.h"
#include "setup16/machine16.h"

// Host builds gather the setup's data in two sections so that a test can put
// it back to the state the entry leaves (zeroed, initial values).
#if defined(BOOT_HOST_BUILD)
#define SETUP16_ZERO_DATA __attribute__((section("setup16_zero")))
#define SETUP16_INIT_DATA __attribute__((section("setup16_init")))
#define SETUP16_SPARE_DATA
#else
#define SETUP16_ZERO_DATA
#define SETUP16_INIT_DATA
// Read-only tables placed after the version text, where the read-only data
// region has no room left.
#define SETUP16_SPARE_DATA __attribute__((section(".data.spare")))
#endif

// Memory plan of the setup segment.
constexpr uint16_t setup16_entry_offset = 0x26C;
constexpr uint16_t setup16_compat_offset = 0x4000;
constexpr uint16_t setup16_rodata_offset = 0x4020;
constexpr uint16_t setup16_version_offset = 0x4500;
constexpr uint16_t setup16_signature_offset = 0x4678;
constexpr uint32_t setup16_signature_value = SETUP16_SIGNATURE;
constexpr uint16_t setup16_zero_start = SETUP16_ZERO_START;
constexpr uint16_t setup16_heap_start = SETUP16_HEAP_START;
constexpr uint16_t setup16_stack_bytes = 0x400;
constexpr uint32_t setup16_sectors_bytes = 0x5000;

// Legacy command-line block of old loaders, in the boot sector area.
constexpr uint16_t legacy_cmdline_magic_offset = 0x20;
constexpr uint16_t legacy_cmdline_offset_offset = 0x22;
constexpr uint16_t legacy_cmdline_magic = 0xA33F;
constexpr uint16_t legacy_cmdline_high_segment = 0x9000;

constexpr uint16_t setup16_heap_limit_base = 0x200;  // the header counts from the setup start

struct setup16_port_hook_table {
  uint8_t (*read8)(uint16_t port);
  void (*write8)(uint8_t value, uint16_t port);
  void (*write16)(uint16_t value, uint16_t port);
};

extern "C" {
// Zero-initialised data.
extern boot_param_page setup16_param_page;
extern setup16_port_hook_table setup16_port_hooks;
extern uint32_t setup16_serial_base;  // 0: no serial console
extern setup16_pseudo_desc setup16_gdt_desc;
// Initialised data.
extern uint32_t setup16_heap_end;
extern uint32_t setup16_heap_next;
// Read-only data.
extern const uint64_t setup16_gdt[5];
extern const setup16_pseudo_desc setup16_null_idt;

// Entry and main sequence.
void setup16_entry();
[[noreturn]] void setup16_main();
void setup16_fill_port_hooks();
uint32_t setup16_heap_free();

// Output, formatter and string routines.
void setup16_putchar(int c);
void setup16_puts(const char* s);
int setup16_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int setup16_sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int setup16_vsprintf(char* buf, const char* fmt, va_list args);
int setup16_strcmp(const char* a, const char* b);
int setup16_strncmp(const char* a, const char* b, size_t n);
size_t setup16_strnlen(const char* s, size_t maximum);
bool setup16_is_hex_digit(int c);
uint64_t setup16_parse_u64(const char* text, const char** end, unsigned base);
void setup16_copy(void* dst, const void* src, size_t count);
void setup16_copy_from_fs(void* dst, uint16_t src, size_t count);
void setup16_copy_to_fs(uint16_t dst, const void* src, size_t count);
void setup16_io_delay();

// A20 gate and switch to protected mode.
int a20_line_open();
uint32_t a20_wrap_test(uint32_t count);
int kbc_wait_empty();
[[noreturn]] void protected_mode_switch();

// CPU requirements.
int cpu_requirements_report();
// Memory detection; -1 (after its message) when the E820 map lacks the
// protected-mode entry's window.
void memory_size_probe();
int memory_window_report();
// Command-line options and serial console.
void setup16_serial_console();
// Disk probing; video mode.
void edd_disk_probe();
void video_mode_chooser();
}
