// The simulated BIOS, A20 gate and real-mode memory that the 16-bit setup's
// host tests run against.
#include <cstring>
#include <stdexcept>

#include "tests/sim/sim.h"

namespace {

constexpr uint32_t smap = 0x534D4150;
constexpr uint32_t unsupported = 0x86;

// Carry is the BIOS success flag: clear means the call worked, set means it failed.
void set_carry(bios_reg_block& r, bool on) {
  if (on) r.eflags |= bios_flag_carry;
  else r.eflags &= ~bios_flag_carry;
}

// Failure is carry set plus 0x86 in AH; AL and the upper half of EAX survive, so EAX 0xE801 comes
// back as 0x8601.
void fail(bios_reg_block& r) {
  set_carry(r, true);
  r.eax = (r.eax & 0xFFFF00FF) | (unsupported << 8);
}

// The 16-bit setters keep the upper half of the register, as a real-mode service that writes only
// AX would.
void set_ax(bios_reg_block& r, uint16_t v) { r.eax = (r.eax & 0xFFFF0000) | v; }
void set_bx(bios_reg_block& r, uint16_t v) { r.ebx = (r.ebx & 0xFFFF0000) | v; }
void set_cx(bios_reg_block& r, uint16_t v) { r.ecx = (r.ecx & 0xFFFF0000) | v; }
void set_dx(bios_reg_block& r, uint16_t v) { r.edx = (r.edx & 0xFFFF0000) | v; }

void e820(bios_reg_block& r) {
  sim_bios& b = sim.bios;
  // Calls count from 0 and failing ones count too, so the at_call settings compare against the
  // position in the whole sequence of E820 calls.
  int call = b.e820_calls++;
  // EBX carries the continuation index. Endless mode skips the bound on it, so the separate
  // empty() test is what keeps the modulo below from dividing by zero.
  if (!b.e820_present || call == b.e820_carry_at_call || r.edx != smap || r.ecx < 20 ||
      (!b.e820_endless && r.ebx >= b.e820.size()) || b.e820.empty()) {
    fail(r);
    return;
  }
  uint32_t index = r.ebx % uint32_t(b.e820.size());
  const sim_e820_entry& e = b.e820[index];
  uint8_t* dst = static_cast<uint8_t*>(sim_setup16_resolve(r.es, r.edi));
  std::memcpy(dst, &e.base, 8);
  std::memcpy(dst + 8, &e.length, 8);
  std::memcpy(dst + 16, &e.type, 4);
  uint32_t next = index + 1;
  // A zero EBX ends the list. Endless mode returns a growing nonzero value instead: with 3
  // entries, call 2 yields 0x300, which the modulo maps back to entry 0.
  if (next == b.e820.size()) next = b.e820_endless ? 0x100 * (call + 1) : 0;
  r.ebx = next;
  // The bad signature comes with carry clear and the entry already written, so only a check of EAX
  // can notice it.
  r.eax = call == b.e820_bad_signature_at_call ? 0 : smap;
  r.ecx = 20;
  set_carry(r, false);
  // Runs last so that it overwrites real results. The low half of ECX still reads 20, while EDX no
  // longer holds the signature the next call needs.
  if (b.e820_clobbers) {
    r.ecx = 0xDEAD0014;
    r.edx = 0x0BADF00D;
    r.esi = 0x5A5A5A5A;
  }
}

void int15(bios_reg_block& r) {
  sim_bios& b = sim.bios;
  uint16_t ax = bios_lo16(r.eax);
  // Compares all of EAX: with stray upper bits, as in 0x1234E820, the call misses this line,
  // matches no case and fails.
  if (r.eax == 0xE820) return e820(r);
  switch (ax) {
    case 0xE801:
      if (!b.e801_present) return fail(r);
      set_ax(r, b.e801_ax);
      set_bx(r, b.e801_bx);
      set_cx(r, b.e801_cx);
      set_dx(r, b.e801_dx);
      set_carry(r, false);
      return;
    case 0x2401:
      if (!b.a20_service) return fail(r);
      // With a delay set, the service reports success while the gate has not moved yet.
      sim_a20_request(true, b.a20_service_delay);
      set_ax(r, 0);
      set_carry(r, false);
      return;
    case 0xEC00:
      set_ax(r, 0);
      set_carry(r, false);
      return;
    case 0xE980:
      if (!b.e980_present) return fail(r);
      r.eax = b.e980[0];
      r.ebx = b.e980[1];
      r.ecx = b.e980[2];
      r.edx = b.e980[3];
      set_carry(r, false);
      return;
    default: break;
  }
  // Decided by AH alone, so AL may hold anything.
  if (bios_hi8(r.eax) == 0x88) {
    set_ax(r, b.mem88_kib);
    set_carry(r, false);
    return;
  }
  fail(r);
}

void int10(bios_reg_block& r) {
  // Other video functions are ignored without an error and leave the registers as they were.
  if (bios_hi8(r.eax) == 0x0E) sim.bios.teletype.push_back(char(bios_lo8(r.eax)));
}

void int16(bios_reg_block& r) {
  switch (bios_hi8(r.eax)) {
    case 0x02: r.eax = (r.eax & 0xFFFFFF00) | sim.bios.kbd_shift; return;
    case 0x03: return;
    default: fail(r);
  }
}

// Each write to the controller rearms the count that reads of port 0x64 run down.
void kbc_busy() { sim.kbc.busy_left = sim.kbc.busy_reads; }

}  // namespace

// With the gate closed, bit 20 is dropped: FFFF:0010 is 0x100000 when open and wraps to 0 when
// closed.
uint32_t sim_real_linear(uint16_t segment, uint32_t offset) {
  uint32_t linear = uint32_t(segment) * 16 + offset;
  if (!sim.a20) linear &= ~0x100000u;
  return linear;
}

uint8_t* sim_real_ptr(uint16_t segment, uint32_t offset) {
  uint32_t linear = sim_real_linear(segment, offset);
  if (sim.low_memory.empty()) sim_reset();
  if (linear >= sim.low_memory.size()) throw std::out_of_range("real-mode address beyond 0x10FFEF");
  return sim.low_memory.data() + linear;
}

// Zero delays switch the gate at once and cancel a pending change, with -1 meaning none is
// pending. Otherwise the new request replaces whatever was pending.
void sim_a20_request(bool open, uint32_t after_delays) {
  if (after_delays == 0) {
    sim.a20 = open;
    sim.a20_change_in = -1;
  } else {
    sim.a20_change_to = open;
    sim.a20_change_in = after_delays;
  }
}

void sim_add_kbc() {
  sim_add_device({"i8042", 0x60, 0x64,
                  [](uint16_t port, uint8_t) -> uint32_t {
                    sim_kbc& k = sim.kbc;
                    if (port == 0x64) {
                      uint8_t status = 0x1C;  // system flag, command/data, unlocked
                      if (!k.output.empty()) status |= 0x01;
                      // With busy_reads at 3, three polls after a write show the input buffer full
                      // and the fourth shows it empty.
                      if (k.busy_left > 0) {
                        status |= 0x02;
                        k.busy_left--;
                      }
                      return status;
                    }
                    if (port == 0x60 && !k.output.empty()) {
                      uint8_t v = k.output.front();
                      k.output.pop_front();
                      return v;
                    }
                    return 0;
                  },
                  [](uint16_t port, uint8_t, uint32_t value) {
                    sim_kbc& k = sim.kbc;
                    if (port == 0x64) {
                      k.commands.push_back(uint8_t(value));
                      // Only 0xD1 routes the next data byte to the output port; another command in
                      // between cancels that.
                      k.expect_output_port = value == 0xD1;
                      kbc_busy();
                    } else if (port == 0x60) {
                      k.data.push_back(uint8_t(value));
                      // Bit 1 of the output port is the A20 line, so 0xDF opens the gate and 0xDD
                      // closes it.
                      if (k.expect_output_port && k.output_port_drives_a20)
                        sim_a20_request(value & 0x02, k.a20_delay);
                      k.expect_output_port = false;
                      kbc_busy();
                    }
                  }});
}

void sim_add_port92() {
  sim_add_device({"port92", 0x92, 0x92,
                  [](uint16_t, uint8_t) -> uint32_t { return (sim.port92 & ~0x02) | (sim.a20 ? 0x02 : 0); },
                  [](uint16_t, uint8_t, uint32_t value) {
                    sim.port92 = uint8_t(value);
                    // Bit 0 would reset the machine; it is counted so that a test can assert it
                    // stayed clear.
                    if (value & 0x01) sim.port92_resets++;
                    sim_a20_request(value & 0x02, 0);
                  }});
}

extern "C" void bios_interrupt_call(uint8_t n, const bios_reg_block* in, bios_reg_block* out) {
  bios_reg_block r = *in;
  // The test's hook gets the first say, then sim_pc16_interrupt; the built-in handlers run only if
  // both decline.
  if (!(sim.bios.hook && sim.bios.hook(n, r)) && !sim_pc16_interrupt(n, r)) {
    switch (n) {
      case 0x10: int10(r); break;
      case 0x15: int15(r); break;
      case 0x16: int16(r); break;
      default: fail(r); break;
    }
  }
  // Logged before *out is written, so the record holds the original input even when in and out are
  // the same block.
  sim.bios.calls.push_back({n, *in, r});
  if (out) *out = r;
}
