// The 16-bit setup's machine seam on the host: segment registers and far
// memory of the simulated real mode, ports, processor state, the halt and the
// jump into protected mode.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "setup16/machine16.h"
#include "tests/sim/sim.h"

// The setup's data sections (see SETUP16_ZERO_DATA); absent from programs
// that do not link the setup.
extern "C" {
// A weak symbol without a definition is null instead of a link error, so sim_setup16_load tests
// the start symbols before it computes a length.
extern char __start_setup16_zero[] __attribute__((weak));
extern char __stop_setup16_zero[] __attribute__((weak));
extern char __start_setup16_init[] __attribute__((weak));
extern char __stop_setup16_init[] __attribute__((weak));
}

namespace {

// Offsets from here up are tokens for host objects outside the simulated data segment. A real
// 16-bit offset stays below 0x10000, so the two kinds cannot be confused.
constexpr uint32_t token_unit = 0x10000;
// A copy of the initialised section, taken by the first sim_setup16_load and written back by later
// ones.
std::vector<char> initial_values;

uint8_t* ds_window() { return sim_real_ptr(sim.real.ds, 0); }

template <typename T>
T read_far(uint16_t segment, uint16_t offset) {
  T v;
  // memcpy allows odd offsets, where a direct 32-bit load would be misaligned.
  std::memcpy(&v, sim_real_ptr(segment, offset), sizeof v);
  return v;
}

template <typename T>
void write_far(uint16_t segment, uint16_t offset, T v) {
  std::memcpy(sim_real_ptr(segment, offset), &v, sizeof v);
}

// Plain byte loops: the sections may hold several sanitizer-watched objects.
__attribute__((no_sanitize_address)) void copy_bytes(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = src[i];
}
__attribute__((no_sanitize_address)) void zero_bytes(char* dst, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = 0;
}

}  // namespace

// Puts the setup's static data back to its state at program start, so one test's leftovers do not
// reach the next. The first call must come before setup code changes that data, because what it
// finds there becomes the pattern for later loads.
void sim_setup16_load() {
  if (__start_setup16_zero) zero_bytes(__start_setup16_zero, size_t(__stop_setup16_zero - __start_setup16_zero));
  if (__start_setup16_init) {
    size_t n = size_t(__stop_setup16_init - __start_setup16_init);
    if (initial_values.empty()) {
      initial_values.resize(n);
      copy_bytes(initial_values.data(), __start_setup16_init, n);
    } else {
      copy_bytes(__start_setup16_init, initial_values.data(), n);
    }
  }
  // Offsets handed out as tokens before this point no longer name their objects.
  sim.real.tokens.clear();
}

// Turns an offset back into a host pointer. 0x20010 is token 2, index 1, so it gives byte 0x10 of
// the second registered object. An offset into an object must stay below 0x10000, or it would run
// into the next token.
void* sim_setup16_resolve(uint16_t segment, uint32_t offset) {
  if (offset >= token_unit) {
    size_t index = offset / token_unit - 1;
    if (index >= sim.real.tokens.size()) throw std::out_of_range("offset names no host object");
    return const_cast<char*>(static_cast<const char*>(sim.real.tokens[index])) + (offset % token_unit);
  }
  return sim_real_ptr(segment, offset);
}

extern "C" {

uint16_t setup16_ds() { return sim.real.ds; }
uint16_t setup16_cs() { return sim.real.cs; }
uint16_t setup16_sp() { return sim.real.sp; }

// A pointer inside the 64 KiB window at DS gets its true offset; others get a token. The search
// compares exact addresses, so the same pointer keeps its token, while a pointer into the middle
// of a registered object gets a new one.
uint32_t setup16_offset(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  const uint8_t* w = ds_window();
  if (b >= w && b < w + 0x10000) return uint32_t(b - w);
  auto& t = sim.real.tokens;
  for (size_t i = 0; i < t.size(); i++)
    if (t[i] == p) return uint32_t((i + 1) * token_unit);
  t.push_back(p);
  return uint32_t(t.size() * token_unit);
}

void* setup16_ds_ptr(uint32_t offset) { return sim_setup16_resolve(sim.real.ds, offset); }

uint16_t setup16_fs() { return sim.real.fs; }
uint16_t setup16_gs() { return sim.real.gs; }
void setup16_set_fs(uint16_t segment) { sim.real.fs = segment; }
void setup16_set_gs(uint16_t segment) { sim.real.gs = segment; }
uint8_t setup16_fs_read8(uint16_t offset) { return read_far<uint8_t>(sim.real.fs, offset); }
uint32_t setup16_fs_read32(uint16_t offset) { return read_far<uint32_t>(sim.real.fs, offset); }
void setup16_fs_write8(uint16_t offset, uint8_t value) { write_far(sim.real.fs, offset, value); }
void setup16_fs_write32(uint16_t offset, uint32_t value) { write_far(sim.real.fs, offset, value); }
uint32_t setup16_gs_read32(uint16_t offset) { return read_far<uint32_t>(sim.real.gs, offset); }

uint8_t setup16_in8(uint16_t port) { return hw_in8(port); }
// The setup passes the value first, the hw_ functions the port first.
void setup16_out8(uint8_t value, uint16_t port) { hw_out8(port, value); }
void setup16_out16(uint16_t value, uint16_t port) { hw_out16(port, value); }

void setup16_pause() { sim.pause_count++; }
void setup16_cli() { sim.real.interrupts = false; }
void setup16_far_call(uint32_t far_pointer) {
  // The call is logged even when no handler is set. The segment is in the upper half: 0xC0001234
  // calls 0xC000:0x1234.
  sim.real.far_calls.push_back(far_pointer);
  if (sim.real.far_call) sim.real.far_call(uint16_t(far_pointer >> 16), uint16_t(far_pointer));
}

bool setup16_has_cpuid() { return sim.cpuid_instruction; }
void setup16_cpuid(uint32_t leaf, uint32_t subleaf, setup16_cpuid_regs* out) {
  hw_cpuid_regs r = hw_cpuid(leaf, subleaf);
  *out = {r.eax, r.ebx, r.ecx, r.edx};
}
uint64_t setup16_rdmsr(uint32_t msr) { return hw_rdmsr(msr); }
void setup16_wrmsr(uint32_t msr, uint64_t value) { hw_wrmsr(msr, value); }
uint32_t setup16_read_cr0() { return uint32_t(hw_read_cr0()); }
void setup16_write_cr0(uint32_t value) { hw_write_cr0(value); }
void setup16_fpu_init_words(uint16_t* status, uint16_t* control) {
  hw_fpu_words w = hw_fpu_probe();
  *status = w.status;
  *control = w.control;
}

// Limit and base are copied, so the descriptor need not outlive the call.
void setup16_lidt(const setup16_pseudo_desc* desc) { sim.idtr = {desc->limit, desc->base}; }
void setup16_lgdt(const setup16_pseudo_desc* desc) { sim.gdtr = {desc->limit, desc->base}; }
void setup16_pm_jump(uint32_t target, uint32_t page_linear) {
  // Sets the protected-mode bit before leaving, so a test that catches the handoff sees CR0 as the
  // 32-bit code would. The throw stands for a jump that does not return.
  sim.cr0 |= 1;
  throw sim_pm_handoff{target, page_linear};
}

void setup16_halt() { hw_halt_forever(); }

}  // extern "C"
