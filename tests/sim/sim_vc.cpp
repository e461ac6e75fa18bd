// The simulated CPU's #VC: CPUID, port I/O and RDTSC in an SEV-ES guest enter
// the handler behind gate 29, by default the image's own. It calls into the
// image, so it is a library above the image's host build, which itself sits
// on the rest of the simulated machine.
#include <gtest/gtest.h>

#include <cstring>

#include "ccguest/vc.h"
#include "tests/sim/sim_sev.h"

namespace {

constexpr uint64_t status_es_or_snp = 0x6;
constexpr int vector_vc = 29;
constexpr uint64_t exit_cpuid = 0x72;
constexpr uint64_t exit_ioio = 0x7b;
constexpr uint64_t exit_rdtsc = 0x6e;

const uint8_t cpuid_bytes[2] = {0x0f, 0xa2};

using vc_handler_fn = void (*)(exception_regs*, uint64_t);

vc_handler_fn gate_29_handler() {
  if (sim.idtr.base == 0 || sim.idtr.limit < vector_vc * 16 + 15) throw sim_fault{"#VC without an exception table"};
  uint8_t gate[16];
  std::memcpy(gate, reinterpret_cast<const void*>(sim.idtr.base + vector_vc * 16), 16);
  if (!(gate[5] & 0x80)) throw sim_fault{"#VC through a gate that is not present"};
  uint64_t target = uint64_t(gate[0] | gate[1] << 8) | uint64_t(gate[6] | gate[7] << 8) << 16 |
                    uint64_t(gate[8] | gate[9] << 8 | gate[10] << 16 | uint32_t(gate[11]) << 24) << 32;
  if (target == reinterpret_cast<uint64_t>(&vc_entry_stub_stage1))
    return sim_sev.vc_stage1 ? sim_sev.vc_stage1 : vc_handler_stage1;
  if (target == reinterpret_cast<uint64_t>(&vc_entry_stub_stage2))
    return sim_sev.vc_stage2 ? sim_sev.vc_stage2 : vc_handler_stage2;
  throw sim_fault{"#VC gate to an unknown target"};
}

// CPUID in an SEV-ES guest: a #VC through gate 29 of the loaded table.
bool deliver_cpuid_vc(uint32_t leaf, uint32_t subleaf, hw_cpuid_regs& out) {
  exception_regs frame{};
  frame.rax = leaf;
  frame.rcx = subleaf;
  frame = sim_raise_vc(exit_cpuid, cpuid_bytes, 2, frame, 2);
  out = {uint32_t(frame.rax), uint32_t(frame.rbx), uint32_t(frame.rcx), uint32_t(frame.rdx)};
  return true;
}

// IN and OUT with the port in DX, as the image's accessors encode them.
bool deliver_port_vc(sim_dir dir, uint16_t port, uint8_t width, uint32_t& value) {
  if (!sim_sev.port_io_vc || !(sim_sev_status() & status_es_or_snp)) return false;
  uint8_t bytes[2];
  size_t length = 0;
  if (width == 2) bytes[length++] = 0x66;
  bytes[length++] = uint8_t((dir == sim_dir::in ? 0xec : 0xee) | (width == 1 ? 0 : 1));
  exception_regs frame{};
  // Whatever RAX held before an IN: only the destination part may change.
  frame.rax = dir == sim_dir::in ? 0x5a5a5a5a5a5a5a5aull : value;
  frame.rdx = port;
  frame = sim_raise_vc(exit_ioio, bytes, length, frame, length);
  if (dir == sim_dir::in) {
    uint64_t keep = width == 4 ? 0 : width == 2 ? ~0xffffull : ~0xffull;
    uint64_t kept = width == 4 ? 0 : 0x5a5a5a5a5a5a5a5aull & keep;
    if ((frame.rax & keep) != kept) ADD_FAILURE() << "IN changed RAX beyond its destination: 0x" << std::hex << frame.rax;
    value = uint32_t(frame.rax & (width == 4 ? 0xffffffffu : width == 2 ? 0xffffu : 0xffu));
  }
  return true;
}

bool deliver_rdtsc_vc(uint64_t& value) {
  if (!sim_sev.rdtsc_vc || !(sim_sev_status() & status_es_or_snp)) return false;
  static const uint8_t rdtsc_bytes[2] = {0x0f, 0x31};
  exception_regs frame{};
  frame.rax = frame.rdx = 0x5a5a5a5a5a5a5a5aull;
  frame = sim_raise_vc(exit_rdtsc, rdtsc_bytes, 2, frame, 2);
  if ((frame.rax >> 32) || (frame.rdx >> 32)) ADD_FAILURE() << "RDTSC left an upper half set";
  value = (frame.rdx << 32) | uint32_t(frame.rax);
  return true;
}

}  // namespace

exception_regs sim_raise_vc(uint64_t exit_code, const uint8_t* bytes, size_t length, exception_regs frame,
                            size_t rip_advance) {
  // One code buffer per nesting level: a nested #VC must not change the
  // bytes of the instruction it interrupted.
  static uint8_t code[8][32];
  static int depth = 0;
  if (depth == 8) throw sim_fault{"#VC nested too deeply"};
  vc_handler_fn handler = gate_29_handler();
  uint8_t* at = code[depth];
  std::memset(at, 0x90, sizeof code[0]);
  std::memcpy(at, bytes, length);
  frame.rip = reinterpret_cast<uint64_t>(at);
  frame.error_code = exit_code;
  sim_sev.vc_count++;
  depth++;
  try {
    handler(&frame, exit_code);
  } catch (...) {
    depth--;
    throw;
  }
  depth--;
  if (frame.rip != reinterpret_cast<uint64_t>(at) + rip_advance)
    ADD_FAILURE() << "#VC handler left RIP at +" << (frame.rip - reinterpret_cast<uint64_t>(at)) << ", not +"
                  << rip_advance;
  return frame;
}

void sim_sev_reset(uint64_t status, uint32_t sev_eax, uint32_t sev_ebx) {
  sim_sev_reset_machine(status, sev_eax, sev_ebx);
  sim.port_hook = deliver_port_vc;
  sim.rdtsc_hook = deliver_rdtsc_vc;
  sim.cpuid_hook = [](uint32_t leaf, uint32_t subleaf, hw_cpuid_regs& out) {
    if (sim_sev_status() & status_es_or_snp) return deliver_cpuid_vc(leaf, subleaf, out);
    out = sim_cpuid_truth(leaf, subleaf);
    return true;
  };
}
