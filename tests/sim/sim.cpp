/*
 * Backs the hw_* instructions with one global `sim`, so that code written for bare hardware runs
 * in a host process. A port instruction goes to sim.port_hook first, then to port_in or port_out,
 * which log it and hand it to the device claiming the port; sim_port_in and sim_port_out enter
 * behind the hook. Processor state lives in tables and fields of `sim` that tests fill and read
 * back. Device callbacks work on state inside `sim` too, so sim_reset() rebuilds both together and
 * has to come before any set-up a test wants to keep.
 */
#include "tests/sim/sim.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

sim_machine sim;

namespace {

// The highest real-mode address is 0xFFFF0 + 0xFFFF = 0x10FFEF, which this size just covers.
constexpr uint64_t real_memory_size = 0x110000;  // plus the 64 KiB reached through 0xFFFF

// With the top LCR bit (DLAB) set, offsets 0 and 1 reach the divisor instead of data and IER. No
// receiver is modelled, so a data read gives 0.
uint32_t uart_read(sim_uart& u, uint16_t offset) {
  bool dlab = u.lcr & 0x80;
  switch (offset) {
    case 0: return dlab ? u.dll : 0;
    case 1: return dlab ? u.dlm : u.ier;
    case 2: return u.iir;
    case 3: return u.lcr;
    case 4: return u.mcr;
    case 5: {
      u.lsr_reads_total++;
      bool ready;
      // The count is compared before it is raised: with ready_after_reads = 2, two reads after a
      // byte give 0x00 and the third gives 0x60, both transmitter-empty bits.
      if (u.ready_after_reads < 0) ready = false;
      else ready = u.lsr_reads_since_tx >= u.ready_after_reads;
      u.lsr_reads_since_tx++;
      return ready ? 0x60 : 0x00;
    }
    case 6: return u.msr;
    default: return u.scr;
  }
}

void uart_write(sim_uart& u, uint16_t offset, uint8_t v) {
  bool dlab = u.lcr & 0x80;
  switch (offset) {
    case 0:
      // A byte is accepted whether or not the LSR has reported ready; sending it restarts the wait
      // for the next one.
      if (dlab) u.dll = v;
      else { u.transmitted.push_back(char(v)); u.lsr_reads_since_tx = 0; }
      break;
    case 1: if (dlab) u.dlm = v; else u.ier = v; break;
    case 2: u.fcr = v; break;
    case 3: u.lcr = v; break;
    case 4: u.mcr = v; break;
    case 7: u.scr = v; break;
    default: break;
  }
}

void crtc_device(const char* name, uint16_t base, sim_crtc* c) {
  sim_add_device({name, base, uint16_t(base + 1),
                  [c, base](uint16_t port, uint8_t) -> uint32_t {
                    return port == base ? c->index : c->regs[c->index];
                  },
                  [c, base](uint16_t port, uint8_t width, uint32_t value) {
                    if (port == base) {
                      c->index = uint8_t(value);
                      // A 16-bit write to the index port sets index and data at once: 0x120e
                      // selects register 0x0e and stores 0x12 there.
                      if (width == 2) c->regs[c->index] = uint8_t(value >> 8);
                    } else {
                      c->regs[c->index] = uint8_t(value);
                    }
                  }});
}

// Time moves only when a latch finds no script: the default count latches as 0xe8d4, then 0xe701,
// wrapping at 16 bits. Scripted counts leave the free count alone.
void pit_latch_count(sim_pit& t) {
  if (!t.count_script.empty()) {
    t.latched_count = t.count_script.front();
    t.count_script.pop_front();
  } else {
    t.latched_count = t.count;
    t.count = uint16_t(t.count - t.count_step);
  }
  t.count_bytes_left = 2;
}

void pit_latch_status(sim_pit& t) {
  if (!t.status_script.empty()) {
    t.latched_status = t.status_script.front();
    t.status_script.pop_front();
  } else {
    t.latched_status = t.mode_bits;
  }
  t.status_latched = true;
}

// A latched status comes out before a latched count, so a read-back that latches both is read as
// status, low byte, high byte. With nothing latched, reads alternate between the halves of the
// standing count.
uint32_t pit_read(uint16_t port) {
  sim_pit& t = sim.pit;
  if (!t.present || port != 0x40) return 0xff;
  if (t.status_latched) {
    t.status_latched = false;
    return t.latched_status;
  }
  if (t.count_bytes_left > 0) {
    int left = t.count_bytes_left--;
    return left == 2 ? (t.latched_count & 0xff) : (t.latched_count >> 8);
  }
  bool high = t.unlatched_high_next;
  t.unlatched_high_next = !high;
  return high ? (t.count >> 8) : (t.count & 0xff);
}

void pit_write(uint16_t port, uint8_t v) {
  sim_pit& t = sim.pit;
  if (!t.present) return;
  if (port == 0x40) {
    // Data writes alternate low and high byte, each keeping the other half: 0xd4 then 0xe8 gives
    // 0xe8d4.
    t.count = t.write_high_next ? uint16_t((t.count & 0xff) | (v << 8)) : uint16_t((t.count & 0xff00) | v);
    t.write_high_next = !t.write_high_next;
    return;
  }
  if (port != 0x43) return;
  if ((v & 0xc0) == 0xc0) {  // read-back
    t.read_backs++;
    // Bits 5 and 4 are active low: 0xc2 latches both count and status of counter 0, 0xe2 its
    // status alone.
    if (!(v & 0x02)) return;  // counter 0 not selected
    if (!(v & 0x20)) pit_latch_count(t);
    if (!(v & 0x10)) pit_latch_status(t);
  } else if ((v & 0xc0) == 0) {  // counter 0
    // Access bits of zero make this a latch command; any other value programs the mode, after
    // which the next data write is the low byte again.
    if ((v & 0x30) == 0) pit_latch_count(t);
    else {
      t.mode_bits = uint8_t(v & 0x3f);
      t.write_high_next = false;
    }
  }
}

// Searches newest first, so a device added later wins where ranges overlap. The pointer holds only
// until sim.devices changes.
sim_device* device_for(uint16_t port) {
  for (auto it = sim.devices.rbegin(); it != sim.devices.rend(); ++it)
    if (port >= it->first && port <= it->last) return &*it;
  return nullptr;
}

uint32_t port_in(uint16_t port, uint8_t width) {
  // An unclaimed port reads all ones at the access width, like an empty bus.
  uint32_t v = width == 1 ? 0xff : width == 2 ? 0xffff : 0xffffffffu;
  if (sim_device* d = device_for(port)) v = d->read(port, width);
  sim.port_log.push_back({sim_dir::in, width, port, v});
  return v;
}

void port_out(uint16_t port, uint8_t width, uint32_t value) {
  // Logged before the device acts, so port accesses made by its callback appear after this one in
  // the log.
  sim.port_log.push_back({sim_dir::out, width, port, value});
  if (sim_device* d = device_for(port)) d->write(port, width, value);
}

uint32_t instruction_in(uint16_t port, uint8_t width) {
  uint32_t v = 0;
  // An access the hook answers itself bypasses port_in and so leaves no entry in port_log.
  if (sim.port_hook && sim.port_hook(sim_dir::in, port, width, v)) return v;
  return port_in(port, width);
}

void instruction_out(uint16_t port, uint8_t width, uint32_t value) {
  if (sim.port_hook && sim.port_hook(sim_dir::out, port, width, value)) return;
  port_out(port, width, value);
}

}  // namespace

uint32_t sim_port_in(uint16_t port, uint8_t width) { return port_in(port, width); }
void sim_port_out(uint16_t port, uint8_t width, uint32_t value) { port_out(port, width, value); }

void sim_io_delay_tick() {
  sim.io_delays++;
  // A pending change of 3 takes effect on the third delay; -1 afterwards means that none is
  // pending.
  if (sim.a20_change_in > 0 && --sim.a20_change_in == 0) {
    sim.a20 = sim.a20_change_to;
    sim.a20_change_in = -1;
  }
}

void sim_add_device(sim_device device) { sim.devices.push_back(std::move(device)); }

void sim_remove_device(const std::string& name) {
  // Takes off every device of that name: "uart" removes all UARTs from the bus, while their state
  // stays in sim.uarts.
  std::erase_if(sim.devices, [&](const sim_device& d) { return d.name == name; });
}

sim_uart& sim_add_uart(uint16_t base) {
  sim.uarts[base] = sim_uart{};
  sim.uarts[base].base = base;
  // The callbacks look the UART up by base on each access, so they see its current state even
  // after it has been replaced at the same base.
  sim_add_device({"uart", base, uint16_t(base + 7),
                  [base](uint16_t port, uint8_t) -> uint32_t {
                    return uart_read(sim.uarts.at(base), uint16_t(port - base));
                  },
                  [base](uint16_t port, uint8_t, uint32_t value) {
                    uart_write(sim.uarts.at(base), uint16_t(port - base), uint8_t(value));
                  }});
  return sim.uarts[base];
}

sim_uart* sim_uart_at(uint16_t base) {
  auto it = sim.uarts.find(base);
  return it == sim.uarts.end() ? nullptr : &it->second;
}

void sim_reset() {
  // Also drops hooks, logs and added devices, so the standard devices have to be attached after
  // this.
  sim = sim_machine{};
  sim.low_memory.assign(real_memory_size, 0xcc);
  crtc_device("crtc-color", 0x3d4, &sim.crtc_color);
  crtc_device("crtc-mono", 0x3b4, &sim.crtc_mono);
  sim_add_uart(0x3f8);
  // Writes to port 0x80 serve as the I/O delay, and so drive the A20 countdown.
  sim_add_device({"post", 0x80, 0x80, [](uint16_t, uint8_t) -> uint32_t { return 0xff; },
                  [](uint16_t, uint8_t, uint32_t) { sim_io_delay_tick(); }});
  sim_add_device({"pit", 0x40, 0x43, [](uint16_t port, uint8_t) { return pit_read(port); },
                  [](uint16_t port, uint8_t, uint32_t value) { pit_write(port, uint8_t(value)); }});
}

std::vector<sim_port_access> sim_port_log_for(uint16_t first, uint16_t last) {
  std::vector<sim_port_access> out;
  for (auto& a : sim.port_log)
    if (a.port >= first && a.port <= last) out.push_back(a);
  return out;
}

std::vector<sim_port_access> sim_port_writes() {
  std::vector<sim_port_access> out;
  for (auto& a : sim.port_log)
    if (a.dir == sim_dir::out) out.push_back(a);
  return out;
}

void sim_set_cpuid(uint32_t leaf, uint32_t subleaf, hw_cpuid_regs regs) { sim.cpuid[{leaf, subleaf}] = regs; }

sim_cpu_model sim_cpu_qemu64() { return sim_cpu_model{}; }

void sim_set_cpu(const sim_cpu_model& cpu) {
  uint32_t v[3] = {};
  std::memcpy(v, cpu.vendor.data(), std::min<size_t>(cpu.vendor.size(), 12));
  // Leaves set earlier are lost here, so a test's own sim_set_cpuid() calls belong after this
  // function.
  sim.cpuid.clear();
  // The vendor string runs through EBX, EDX, ECX: "Auth", "enti", "cAMD".
  sim_set_cpuid(0, 0, {cpu.max_leaf, v[0], v[2], v[1]});
  uint32_t ext_family = cpu.family > 15 ? cpu.family - 15 : 0;
  // Families above 15 spill into the extended field. The default family 15, model 6, stepping 1
  // gives 0xf61; family 25 would put 15 in the base field and 10 in the extended one.
  uint32_t signature = (ext_family << 20) | ((cpu.model >> 4) << 16) | ((cpu.family > 15 ? 15 : cpu.family) << 8) |
                       ((cpu.model & 0xF) << 4) | cpu.stepping;
  sim_set_cpuid(1, 0, {signature, 0x00000800, cpu.leaf1_ecx, cpu.leaf1_edx});
  sim_set_cpuid(7, 0, {0, 0, cpu.leaf7_ecx, 0});
  sim_set_cpuid(0x80000000, 0, {cpu.max_ext, v[0], v[2], v[1]});
  sim_set_cpuid(0x80000001, 0, {0, 0, cpu.ext1_ecx, cpu.ext1_edx});
  std::string vendor = cpu.vendor;
  // The table keeps the unmasked EDX and the mask is applied per query, so an MSR write shows in
  // the next CPUID. The vendor is captured by copy because the hook outlives `cpu`.
  sim.cpuid_hook = [vendor](uint32_t leaf, uint32_t subleaf, hw_cpuid_regs& out) {
    auto it = sim.cpuid.find({leaf, subleaf});
    if (leaf != 1 || it == sim.cpuid.end()) return false;
    out = it->second;
    auto msr = [](uint32_t n) -> const uint64_t* {
      auto m = sim.msrs.find(n);
      return m == sim.msrs.end() ? nullptr : &m->second;
    };
    if (vendor == "AuthenticAMD") {
      if (const uint64_t* m = msr(0xC0010015); m && (*m & (1u << 15))) out.edx &= ~0x06000000u;
    } else if (vendor == "CentaurHauls") {
      // Here a missing MSR counts as hiding the feature; for the other two vendors it leaves EDX
      // as it is.
      if (const uint64_t* m = msr(0x1107); !m || !(*m & 0x02)) out.edx &= ~0x100u;
    } else if (vendor == "GenuineTMx86") {
      if (const uint64_t* m = msr(0x80860004)) out.edx &= uint32_t(*m);
    }
    return true;
  };
}

std::string sim_vga_row(int row, int columns) {
  std::string s;
  // A cell is a character byte followed by an attribute byte, so row 1 of 80 columns starts at
  // 0xb80a0.
  for (int x = 0; x < columns; x++) s.push_back(char(sim.low_memory[0xb8000 + 2 * (row * columns + x)]));
  return s;
}

extern "C" {
uint8_t hw_in8(uint16_t port) { return uint8_t(instruction_in(port, 1)); }
uint16_t hw_in16(uint16_t port) { return uint16_t(instruction_in(port, 2)); }
uint32_t hw_in32(uint16_t port) { return instruction_in(port, 4); }
void hw_out8(uint16_t port, uint8_t value) { instruction_out(port, 1, value); }
void hw_out16(uint16_t port, uint16_t value) { instruction_out(port, 2, value); }
void hw_out32(uint16_t port, uint32_t value) { instruction_out(port, 4, value); }

hw_cpuid_regs hw_cpuid(uint32_t leaf, uint32_t subleaf) {
  sim.cpuid_log.push_back({leaf, subleaf});
  hw_cpuid_regs r{};
  // The hook comes first, then the exact sub-leaf, then an entry stored under sub-leaf 0xffffffff,
  // and zeros last.
  if (sim.cpuid_hook && sim.cpuid_hook(leaf, subleaf, r)) return r;
  auto it = sim.cpuid.find({leaf, subleaf});
  if (it == sim.cpuid.end()) it = sim.cpuid.find({leaf, 0xffffffffu});  // any sub-leaf
  return it == sim.cpuid.end() ? hw_cpuid_regs{} : it->second;
}

uint64_t hw_rdmsr(uint32_t msr) {
  sim.msr_reads.push_back(msr);
  auto it = sim.msrs.find(msr);
  // Reading an unset MSR does not create it, which matters because the hook from sim_set_cpu()
  // tells a missing MSR from one holding 0.
  return it == sim.msrs.end() ? 0 : it->second;
}
void hw_wrmsr(uint32_t msr, uint64_t value) {
  sim.msr_writes.push_back({msr, value});
  sim.msrs[msr] = value;
}
uint64_t hw_xgetbv(uint32_t index) {
  auto it = sim.xcr.find(index);
  return it == sim.xcr.end() ? 0 : it->second;
}

uint64_t hw_read_cr0() { return sim.cr0; }
uint64_t hw_read_cr2() { return sim.cr2; }
uint64_t hw_read_cr3() { return sim.cr3; }
uint64_t hw_read_cr4() { return sim.cr4; }
void hw_write_cr0(uint64_t v) { sim.cr0 = v; sim.cr_writes.push_back({0, v}); }
void hw_write_cr3(uint64_t v) { sim.cr3 = v; sim.cr_writes.push_back({3, v}); }
void hw_write_cr4(uint64_t v) { sim.cr4 = v; sim.cr_writes.push_back({4, v}); }

void hw_lgdt(const hw_table_desc* d) { std::memcpy(&sim.gdtr, d, sizeof *d); }
void hw_lidt(const hw_table_desc* d) { std::memcpy(&sim.idtr, d, sizeof *d); }
void hw_sidt(hw_table_desc* d) { std::memcpy(d, &sim.idtr, sizeof *d); }
void hw_ltr(uint16_t selector) { sim.tr = selector; }

uint64_t hw_rdtsc() {
  uint64_t hooked;
  if (sim.rdtsc_hook && sim.rdtsc_hook(hooked)) return hooked;
  return sim_tsc_next();
}
}

uint64_t sim_tsc_next() {
  if (!sim.tsc_values.empty()) {
    uint64_t v = sim.tsc_values.front();
    sim.tsc_values.pop_front();
    return v;
  }
  // The counter gives 1000, 2000 and so on, so loops waiting for time to pass can end. Scripted
  // values do not advance it.
  return sim.tsc_counter += 1000;
}

extern "C" {
// A scripted failure still stores its value; an exhausted script fails and stores 0.
bool hw_rdrand64(uint64_t* value) {
  if (!sim.rdrand_values.empty()) {
    auto [ok, v] = sim.rdrand_values.front();
    sim.rdrand_values.pop_front();
    *value = v;
    return ok;
  }
  *value = 0;
  return false;
}

hw_fpu_words hw_fpu_probe() { return sim.fpu; }
void hw_clflush(const volatile void* line) { sim.clflushed.push_back(reinterpret_cast<uint64_t>(line)); }
void hw_mfence() { sim.mfence_marks.push_back(sim.clflushed.size()); }

void hw_call_paging_toggle(uint64_t code, uint64_t top_table) {
  sim.paging_toggle_calls.push_back({code, top_table});
  if (sim.paging_toggle_hook) sim.paging_toggle_hook(code, top_table);
  constexpr uint64_t cr0_pg = 1ull << 31, cr4_la57 = 1ull << 12, efer_lme = 1ull << 8;
  constexpr uint32_t msr_efer = 0xc0000080;
  // Paging goes off first because the processor does not allow CR4.LA57 to change in long mode
  // with paging on.
  hw_write_cr0(sim.cr0 & ~cr0_pg);
  // CR3 takes only the low 32 bits, so the top table has to lie below 4 GiB.
  hw_write_cr3(uint32_t(top_table));
  if (!(sim.msrs[msr_efer] & efer_lme)) hw_wrmsr(msr_efer, sim.msrs[msr_efer] | efer_lme);
  hw_write_cr4(sim.cr4 ^ cr4_la57);
  hw_write_cr0(sim.cr0 | cr0_pg);
}

void hw_pause() { sim.pause_count++; }
void hw_halt_forever() {
  sim.halt_count++;
  // Callers count on this never returning, so the exception carries control back to the test.
  throw sim_halted{sim.halt_count};
}

// The 64 KiB above 1 MiB are ordinary RAM to the image; here they are the
// buffer's tail, so a read that starts below 1 MiB may run on into them.
void* hw_phys(uint64_t address) {
  if (address < real_memory_size) {
    // First use powers the machine on, replacing the whole of `sim`; settings made before that are
    // lost.
    if (sim.low_memory.empty()) sim_reset();
    return sim.low_memory.data() + address;
  }
  // Higher addresses are taken as host pointers, which lets tests pass their own buffers as
  // physical memory.
  return reinterpret_cast<void*>(address);
}
}
