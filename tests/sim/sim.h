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
#include "setup16/bios16.h"
#include "tests/sim/sim_pc16.h"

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

// An 8254 programmable interval timer at 0x40-0x43. Only counter 0 is
// modelled: it counts down by count_step at every latch, unless a script gives
// the count. The read-back command latches count and status.
struct sim_pit {
  bool present = true;  // absent: the ports read 0xff like an empty bus
  uint16_t count = 0xe8d4;
  uint16_t count_step = 0x1d3;
  uint8_t mode_bits = 0x36;  // status without output and null count: lo/hi access, mode 3
  std::deque<uint8_t> status_script;  // statuses of successive latches; then mode_bits
  std::deque<uint16_t> count_script;  // counts of successive latches; then the free count
  // Latch state.
  bool status_latched = false;
  uint8_t latched_status = 0;
  int count_bytes_left = 0;  // latched count bytes still to read, low first
  uint16_t latched_count = 0;
  bool unlatched_high_next = false;
  bool write_high_next = false;
  uint64_t read_backs = 0;
};

struct sim_cpuid_key {
  uint32_t leaf, subleaf;
  auto operator<=>(const sim_cpuid_key&) const = default;
};

// --- The 16-bit setup's view: BIOS services, real-mode segments, A20 ---

struct sim_e820_entry {
  uint64_t base, length;
  uint32_t type;
};

struct sim_bios_call {
  uint8_t vector;
  bios_reg_block in, out;
};

// BIOS services answered from tables. A service the tables do not cover sets
// the carry with AH = 0x86 (function not supported).
struct sim_bios {
  std::vector<sim_bios_call> calls;
  // Answers a vector first when set; false falls through to the tables.
  std::function<bool(uint8_t vector, bios_reg_block& regs)> hook;
  std::string teletype;  // INT 10h AH=0Eh characters in order

  // INT 15h AX=E820h: one entry per call, EBX = index of the next one.
  bool e820_present = true;
  std::vector<sim_e820_entry> e820;
  int e820_carry_at_call = -1;          // 0-based call that fails with the carry
  int e820_bad_signature_at_call = -1;  // call that answers EAX != "SMAP"
  bool e820_endless = false;            // the continuation never returns to 0
  // Like many BIOSes: trashes ECX, EDX, ESI and the high halves on return;
  // every call must still come with EAX=E820h, EDX="SMAP", ECX >= 20.
  bool e820_clobbers = false;
  int e820_calls = 0;
  // INT 15h AX=E801h (absent: carry).
  bool e801_present = false;
  uint16_t e801_ax = 0, e801_bx = 0, e801_cx = 0, e801_dx = 0;
  // INT 15h AH=88h: AX, carry clear.
  uint16_t mem88_kib = 0;
  // INT 15h AX=2401h: opens the A20 gate after this many I/O delays.
  bool a20_service = true;
  uint32_t a20_service_delay = 0;
  // INT 15h AX=E980h.
  bool e980_present = false;
  uint32_t e980[4] = {};
  // INT 16h AH=02h: shift flags in AL.
  uint8_t kbd_shift = 0;
  // INT 16h AH=00h/01h, INT 13h, INT 10h beyond the teletype, INT 1Ah (sim_pc16.h).
  std::deque<sim_key> keys;
  std::map<uint8_t, sim_disk> disks;  // by drive number
  std::vector<sim_disk_read> disk_reads;
  sim_video video;
  sim_rtc rtc;
};

// The 8042 keyboard controller: status 0x64 (bit 0 output full, bit 1 input
// full), data 0x60; command 0xD1 writes the output port (bit 1 = A20).
struct sim_kbc {
  int busy_reads = 0;  // after every write, input-full for this many status reads
  int busy_left = 0;
  std::deque<uint8_t> output;  // bytes waiting for the processor
  bool output_port_drives_a20 = true;
  uint32_t a20_delay = 0;
  bool expect_output_port = false;
  std::vector<uint8_t> commands, data;
};

struct sim_real_mode {
  uint16_t cs = 0x1000, ds = 0x1000, es = 0x1000, ss = 0x1000, fs = 0, gs = 0;
  uint16_t sp = 0xFFF0;
  bool interrupts = true;
  // Host objects whose address went into a register: offset 0x10000 x (i + 1).
  std::vector<const void*> tokens;
  // What answers a far call (the loader's real-mode hook).
  std::function<void(uint16_t segment, uint16_t offset)> far_call;
  std::vector<uint32_t> far_calls;
};

// The setup's jump into 32-bit protected mode, thrown on the host.
struct sim_pm_handoff {
  uint32_t target, esi;
};

struct sim_machine {
  std::vector<sim_port_access> port_log;
  std::vector<sim_device> devices;
  // Port instructions of the image (hw_in*/hw_out*) go here first when set;
  // returning false lets the device answer. The hypervisor side reaches the
  // devices through sim_port_in/sim_port_out.
  std::function<bool(sim_dir dir, uint16_t port, uint8_t width, uint32_t& value)> port_hook;
  std::map<uint16_t, sim_uart> uarts;  // by base port
  sim_crtc crtc_color, crtc_mono;
  sim_pit pit;

  // CPUID: leaves not in the table answer zeros; a hook, when set, answers first
  // (returning false defers to the table).
  std::map<sim_cpuid_key, hw_cpuid_regs> cpuid;
  std::function<bool(uint32_t leaf, uint32_t subleaf, hw_cpuid_regs& out)> cpuid_hook;
  std::vector<sim_cpuid_key> cpuid_log;
  bool cpuid_instruction = true;  // false: an early processor whose EFLAGS.ID is fixed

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
  // RDTSC of the image goes here first when set (false: the counter answers).
  std::function<bool(uint64_t& value)> rdtsc_hook;
  bool rdrand_present = true;
  std::deque<std::pair<bool, uint64_t>> rdrand_values;  // (carry, value)

  hw_fpu_words fpu{0, 0x037f};  // a present x87 after FNINIT

  uint64_t pause_count = 0;
  uint64_t halt_count = 0;
  std::vector<uint64_t> clflushed;
  // One mark per MFENCE: the number of CLFLUSHes issued before it.
  std::vector<size_t> mfence_marks;

  // Calls of the paging-mode toggle code, (code, top table) in order. The
  // hook runs first (and sees memory as the code would); then the call has
  // the code's effect: CR0.PG off, CR3 = top table, EFER.LME set, CR4.LA57
  // toggled, CR0.PG on.
  std::vector<std::pair<uint64_t, uint64_t>> paging_toggle_calls;
  std::function<void(uint64_t code, uint64_t top_table)> paging_toggle_hook;

  // Low memory: the first MiB (BIOS data area, EBDA, VGA text window at 0xb8000)
  // and the 64 KiB above it that real mode reaches through segment 0xFFFF.
  std::vector<uint8_t> low_memory;

  // A20 gate: while closed, bit 20 of every real-mode address is cleared.
  bool a20 = true;
  int64_t a20_change_in = -1;  // I/O delays (port 0x80 writes) until the change
  bool a20_change_to = true;
  uint64_t io_delays = 0;
  sim_kbc kbc;
  uint8_t port92 = 0;
  int port92_resets = 0;

  sim_bios bios;
  sim_vga vga;
  sim_real_mode real;
};

extern sim_machine sim;

// Power-on state: empty logs, no devices but the standard ones (UART at 0x3f8,
// the two CRT controllers, the 8254), low memory filled with 0xcc.
void sim_reset();

// Adds (or replaces) a UART at a base port.
sim_uart& sim_add_uart(uint16_t base);
sim_uart* sim_uart_at(uint16_t base);
void sim_add_device(sim_device device);
// A port access as the device sees it, past sim.port_hook (the hypervisor's side).
uint32_t sim_port_in(uint16_t port, uint8_t width);
void sim_port_out(uint16_t port, uint8_t width, uint32_t value);
// The next time-stamp counter value, past sim.rdtsc_hook.
uint64_t sim_tsc_next();
// Takes a device off the bus (its ports then read all ones).
void sim_remove_device(const std::string& name);

// Accesses of one port in log order; port writes only.
std::vector<sim_port_access> sim_port_log_for(uint16_t first, uint16_t last);
std::vector<sim_port_access> sim_port_writes();

// Real mode: linear address of segment:offset through the A20 gate, and the
// byte there (the first MiB and the 64 KiB above it).
uint32_t sim_real_linear(uint16_t segment, uint32_t offset);
uint8_t* sim_real_ptr(uint16_t segment, uint32_t offset);
// Changes the A20 gate after `after_delays` further I/O delays (0: now).
void sim_a20_request(bool open, uint32_t after_delays);
// Devices that gate A20: the 8042 at 0x60/0x64 and port 0x92.
void sim_add_kbc();
void sim_add_port92();
// The setup as the entry leaves it: zero-initialised data cleared, initial
// values back, no tokens. The segment and stack stay as sim.real holds them.
void sim_setup16_load();
// A host pointer handed to the BIOS as an offset, back to the pointer.
void* sim_setup16_resolve(uint16_t segment, uint32_t offset);

// A processor as CPUID describes it. sim_set_cpu() fills the CPUID table
// (leaves 0, 1, 7, 0x80000000, 0x80000001) and models the vendors' ways of
// hiding leaf 1 EDX bits behind an MSR: AuthenticAMD hides SSE and SSE2 while
// bit 15 of 0xC0010015 is set, CentaurHauls hides CX8 until bit 1 of 0x1107
// is set, GenuineTMx86 ANDs leaf 1 EDX with the low half of 0x80860004
// (when that MSR has a value).
struct sim_cpu_model {
  std::string vendor = "AuthenticAMD";
  uint32_t max_leaf = 0xd;
  uint32_t family = 15, model = 6, stepping = 1;  // leaf 1 EAX: base family <= 15, model < 256
  uint32_t leaf1_edx = 0x078bfbff, leaf1_ecx = 0x80002001;
  uint32_t leaf7_ecx = 0;
  uint32_t max_ext = 0x8000000a;
  uint32_t ext1_edx = 0x20100800, ext1_ecx = 0x00000001;
};
// QEMU's qemu64 processor: long mode and every feature the setup requires.
sim_cpu_model sim_cpu_qemu64();
void sim_set_cpu(const sim_cpu_model& cpu);

void sim_set_cpuid(uint32_t leaf, uint32_t subleaf, hw_cpuid_regs regs);
// Text of row `row` of the 80-column VGA text screen at 0xb8000 (characters only).
std::string sim_vga_row(int row, int columns = 80);
