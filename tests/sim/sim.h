// The simulated machine behind hw/hw.h for host tests: one coherent model that
// grows with the project. Every port access is logged in order; devices claim
// port ranges; CPUID, MSRs, control registers and low memory are plain state
// that a test sets up and inspects. sim_reset() returns it to power-on.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hw/hw.h"

// Thrown by hw_halt_forever(): the test catches the halt.
struct sim_halted {
  uint64_t halt_count;
};

enum class sim_dir : uint8_t { in, out };

struct sim_port_access {
  sim_dir dir;
  uint8_t width;  // 1, 2 or 4 bytes
  uint16_t port;
  uint32_t value;
  bool operator==(const sim_port_access&) const = default;
};

struct sim_device {
  std::string name;
  uint16_t first, last;  // inclusive port range
  std::function<uint32_t(uint16_t port, uint8_t width)> read;
  std::function<void(uint16_t port, uint8_t width, uint32_t value)> write;
};

// An 8250-compatible UART.
struct sim_uart {
  uint16_t base = 0x3f8;
  uint8_t ier = 0, iir = 0x01, fcr = 0, lcr = 0, mcr = 0, scr = 0, msr = 0xb0;
  uint8_t dll = 0, dlm = 0;
  // LSR transmitter-ready policy: ready after this many LSR reads per byte
  // (0: always ready; -1: never ready).
  int ready_after_reads = 0;
  int lsr_reads_since_tx = 0;
  uint64_t lsr_reads_total = 0;
  std::string transmitted;
  uint16_t divisor() const { return uint16_t(dll | (dlm << 8)); }
};

// VGA CRT controller (index/data pair at 0x3d4/0x3d5 or 0x3b4/0x3b5).
struct sim_crtc {
  uint8_t index = 0;
  uint8_t regs[256] = {};
  uint16_t cursor() const { return uint16_t((regs[0x0e] << 8) | regs[0x0f]); }
  void set_cursor(uint16_t pos) { regs[0x0e] = uint8_t(pos >> 8); regs[0x0f] = uint8_t(pos); }
};

struct sim_cpuid_key {
  uint32_t leaf, subleaf;
  auto operator<=>(const sim_cpuid_key&) const = default;
};

struct sim_machine {
  std::vector<sim_port_access> port_log;
  std::vector<sim_device> devices;
  std::map<uint16_t, sim_uart> uarts;  // by base port
  sim_crtc crtc_color, crtc_mono;

  // CPUID: leaves not in the table answer zeros; a hook, when set, answers first
  // (returning false defers to the table).
  std::map<sim_cpuid_key, hw_cpuid_regs> cpuid;
  std::function<bool(uint32_t leaf, uint32_t subleaf, hw_cpuid_regs& out)> cpuid_hook;
  std::vector<sim_cpuid_key> cpuid_log;

  std::map<uint32_t, uint64_t> msrs;
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
  std::vector<uint32_t> msr_reads;
  std::map<uint32_t, uint64_t> xcr;

  uint64_t cr0 = 0x60000010, cr2 = 0, cr3 = 0, cr4 = 0;
  std::vector<std::pair<int, uint64_t>> cr_writes;  // (register number, value)

  hw_table_desc gdtr{}, idtr{};
  uint16_t tr = 0;

  std::deque<uint64_t> tsc_values;  // answered in order; then a counter
  uint64_t tsc_counter = 0;
  bool rdrand_present = true;
  std::deque<std::pair<bool, uint64_t>> rdrand_values;  // (carry, value)

  hw_fpu_words fpu{0, 0x037f};  // a present x87 after FNINIT

  uint64_t pause_count = 0;
  uint64_t halt_count = 0;
  std::vector<uint64_t> clflushed;
  // One mark per MFENCE: the number of CLFLUSHes issued before it.
  std::vector<size_t> mfence_marks;

  // Low memory: the first MiB (BIOS data area, EBDA, VGA text window at 0xb8000).
  std::vector<uint8_t> low_memory;
};

extern sim_machine sim;

// Power-on state: empty logs, no devices but the standard ones (UART at 0x3f8,
// the two CRT controllers), low memory filled with 0xcc.
void sim_reset();

// Adds (or replaces) a UART at a base port.
sim_uart& sim_add_uart(uint16_t base);
sim_uart* sim_uart_at(uint16_t base);
void sim_add_device(sim_device device);

// Accesses of one port in log order; port writes only.
std::vector<sim_port_access> sim_port_log_for(uint16_t first, uint16_t last);
std::vector<sim_port_access> sim_port_writes();

void sim_set_cpuid(uint32_t leaf, uint32_t subleaf, hw_cpuid_regs regs);
// Text of row `row` of the 80-column VGA text screen at 0xb8000 (characters only).
std::string sim_vga_row(int row, int columns = 80);
