// The test kernel: checks what the boot handed it and reports on COM1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// State written before the switch to the kernel's own page tables lives in
// stored data: the zero-initialised data is cleared only after the switch.
#define TK_EARLY __attribute__((section(".data.early")))

// Link layout (tk.ld).
constexpr uint64_t tk_link_virt = 0xffffffff81000000ull;
constexpr uint64_t tk_link_phys = 0x1000000;

struct tk_state {
  uint64_t page;   // boot parameter page (physical = identity-mapped)
  uint64_t phys;   // physical address of the first byte
  uint64_t virt;   // virtual address of the first byte
  uint64_t shift;  // virt - phys once running on the own tables, 0 before
  uint64_t size;   // bytes from the first byte to the end of the zero-initialised data
  int levels;      // 4 or 5
  // The code selector and the GDT limit the kernel was entered with.
  uint16_t entry_cs;
  uint16_t entry_gdt_limit;
};
extern "C" tk_state tk_st;

// Serial console and report lines.
void tk_serial_init();
void tk_putc(char c);
void tk_puts(const char* s);

struct tk_arg {
  const char* text;
  uint64_t value;
  tk_arg(const char* t) : text(t), value(0) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  tk_arg(T v) : text(nullptr), value(static_cast<uint64_t>(v)) {}
};
// %s text, %x hex with 0x, %u decimal, %c character; no other directives.
void tk_vprint(const char* fmt, const tk_arg* args, size_t count);
template <typename... A>
void tk_print(const char* fmt, A... a) {
  const tk_arg args[] = {tk_arg(a)..., tk_arg("")};
  tk_vprint(fmt, args, sizeof...(A));
}

// "testkernel: key=value" facts and check verdicts.
template <typename... A>
void tk_fact(const char* key, const char* fmt, A... a) {
  tk_print("testkernel: %s=", key);
  tk_print(fmt, a...);
  tk_puts("\r\n");
}
void tk_ok(const char* check);
extern bool tk_failed;
template <typename... A>
void tk_fail(const char* check, const char* fmt, A... a) {
  tk_failed = true;
  tk_print("testkernel: FAIL %s: ", check);
  tk_print(fmt, a...);
  tk_puts("\r\n");
}
// Last line and the isa-debug-exit code; never returns.
[[noreturn]] void tk_finish();

// Page tables: map [address, address + length) identity and return it as a
// pointer, or nullptr when the page-table pool is exhausted.
void* tk_reach(uint64_t address, uint64_t length);

// Command line.
const char* tk_cmdline();
// Value of the word "key=value" (ended by a space or NUL), or nullptr; a
// bare "key" gives a pointer to its end.
const char* tk_option(const char* key);
bool tk_parse_number(const char* s, uint64_t* out);  // decimal or 0x-hex up to space/NUL/comma
bool tk_word_equals(const char* value, const char* word);  // value ends at space/NUL/comma

// Checks.
void tk_run_checks();
// EFI boots: facts systab= and efimap=, then the hand-off block, the map
// snapshot table and the E820 table against the EFI map. wide: 64-bit
// firmware tables ("EL64").
void tk_run_efi_checks(bool wide);
// The seed table and the measurement log copy (0: not installed).
void tk_report_seed_and_tpm_log(uint64_t seed_table, uint64_t log_table);
// The shape kernel's layout (tk.expect=shape); fails in any other kernel.
void tk_check_shape();
// Facts screen=, text=, vgamode=, fb=, fbformat=, disks=, diskN=, disksig=.
struct boot_param_page;
void tk_report_screen_and_disks(const boot_param_page* p);
// tk.fbbar and tk.busmaster= checks over PCI configuration space.
void tk_run_pci_checks(const boot_param_page* p);
// initrd_size= always, initrd_crc32= when there is one.
void tk_report_initrd(const boot_param_page* p);
// E820 entries in the page and in an overflow node.
unsigned tk_e820_entries();

// Small helpers (no libc here).
extern "C" void* memset(void* d, int c, size_t n);
extern "C" void* memcpy(void* d, const void* s, size_t n);
extern "C" void* memmove(void* d, const void* s, size_t n);
extern "C" int memcmp(const void* a, const void* b, size_t n);
size_t tk_strlen(const char* s);

inline void tk_outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline uint8_t tk_inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline uint64_t tk_read_cr4() {
  uint64_t v;
  asm volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}
