#include "tests/sim/sim_sev.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "ccguest/vc.h"

sim_sev_machine sim_sev;

namespace {

constexpr uint32_t msr_ghcb = 0xc0010130;
constexpr uint32_t msr_status = 0xc0010131;
constexpr uint64_t status_es_or_snp = 0x6;
constexpr uint64_t status_snp = 0x4;
constexpr int vector_vc = 29;
constexpr uint64_t exit_cpuid = 0x72;

const uint8_t cpuid_bytes[2] = {0x0f, 0xa2};

std::function<bool(uint32_t, uint32_t, hw_cpuid_regs&)> plain_cpuid_hook;

struct low_arena {
  uint8_t* base = nullptr;
  uint64_t size = 16 << 20, used = 0;
} arena;

uint64_t guest_status() {
  auto it = sim.msrs.find(msr_status);
  return it == sim.msrs.end() ? 0 : it->second;
}

uint64_t& ghcb_msr() { return sim.msrs[msr_ghcb]; }

void require_es(const char* what) {
  if (!(guest_status() & status_es_or_snp)) throw sim_fault{std::string(what) + " outside an SEV-ES guest"};
}

uint64_t read_u64(uint64_t address) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
  return v;
}

// A GHCB exit: only the termination exit is answered here.
void ghcb_exit(uint64_t page) {
  uint64_t code = read_u64(page + 0x390), info1 = read_u64(page + 0x398), info2 = read_u64(page + 0x3a0);
  uint64_t valid = read_u64(page + 0x3f0 + 8);
  if (code != 0x8000fffe) throw sim_fault{"unmodelled GHCB exit"};
  if ((valid & (7ull << (0x72 - 64))) != (7ull << (0x72 - 64))) throw sim_fault{"GHCB exit without its valid bits"};
  sim_sev.terminations.push_back({info1 & 0xf, (info1 >> 4) & 0xff});
  throw sim_guest_terminated{info1 & 0xf, (info1 >> 4) & 0xff, true, info2};
}

uint64_t msr_protocol(uint64_t request) {
  switch (request & 0xfff) {
    case 0x002: return (uint64_t(sim_sev.hv_max) << 48) | (uint64_t(sim_sev.hv_min) << 32) | 0x001;
    case 0x004: {
      hw_cpuid_regs r = sim_cpuid_truth(uint32_t(request >> 32), 0);
      uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
      return (uint64_t(regs[(request >> 30) & 3]) << 32) | 0x005;
    }
    case 0x012: return (request & ~0xfffull) | 0x013;
    case 0x014: return 0x015;
    case 0x080: return (sim_sev.hv_features << 12) | 0x081;
    default: return 0;
  }
}

// CPUID in an SEV-ES guest: a #VC through gate 29 of the loaded table.
bool deliver_cpuid_vc(uint32_t leaf, uint32_t subleaf, hw_cpuid_regs& out) {
  if (sim.idtr.base == 0 || sim.idtr.limit < vector_vc * 16 + 15) throw sim_fault{"#VC without an exception table"};
  uint8_t gate[16];
  std::memcpy(gate, reinterpret_cast<const void*>(sim.idtr.base + vector_vc * 16), 16);
  if (!(gate[5] & 0x80)) throw sim_fault{"#VC through a gate that is not present"};
  uint64_t target = uint64_t(gate[0] | gate[1] << 8) | uint64_t(gate[6] | gate[7] << 8) << 16 |
                    uint64_t(gate[8] | gate[9] << 8 | gate[10] << 16 | uint32_t(gate[11]) << 24) << 32;
  void (*handler)(exception_regs*, uint64_t) = nullptr;
  if (target == reinterpret_cast<uint64_t>(&vc_entry_stub_stage1))
    handler = sim_sev.vc_stage1 ? sim_sev.vc_stage1 : vc_handler_stage1;
  else if (target == reinterpret_cast<uint64_t>(&vc_entry_stub_stage2))
    handler = sim_sev.vc_stage2 ? sim_sev.vc_stage2 : vc_handler_stage2;
  else
    throw sim_fault{"#VC gate to an unknown target"};
  exception_regs frame{};
  frame.rax = leaf;
  frame.rcx = subleaf;
  frame.rip = reinterpret_cast<uint64_t>(cpuid_bytes);
  frame.error_code = exit_cpuid;
  sim_sev.vc_count++;
  handler(&frame, exit_cpuid);
  if (frame.rip != reinterpret_cast<uint64_t>(cpuid_bytes) + 2) ADD_FAILURE() << "#VC handler did not step over CPUID";
  out = {uint32_t(frame.rax), uint32_t(frame.rbx), uint32_t(frame.rcx), uint32_t(frame.rdx)};
  return true;
}

}  // namespace

hw_cpuid_regs sim_cpuid_truth(uint32_t leaf, uint32_t subleaf) {
  hw_cpuid_regs r{};
  if (plain_cpuid_hook && plain_cpuid_hook(leaf, subleaf, r)) return r;
  auto it = sim.cpuid.find({leaf, subleaf});
  if (it == sim.cpuid.end()) it = sim.cpuid.find({leaf, 0xffffffffu});
  return it == sim.cpuid.end() ? hw_cpuid_regs{} : it->second;
}

uint8_t* sim_low_alloc(uint64_t bytes, uint64_t align) {
  if (!arena.base) {
    void* p = mmap(nullptr, arena.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("MAP_32BIT mapping failed");
    arena.base = static_cast<uint8_t*>(p);
    std::memset(arena.base, 0xa5, arena.size);
  }
  arena.used = (arena.used + align - 1) & ~(align - 1);
  if (arena.used + bytes > arena.size) throw std::runtime_error("low arena exhausted");
  uint8_t* p = arena.base + arena.used;
  arena.used += bytes;
  return p;
}

void sim_sev_reset(uint64_t status, uint32_t sev_eax, uint32_t sev_ebx) {
  sim_reset();
  sim_sev = sim_sev_machine{};
  if (arena.base) std::memset(arena.base, 0xa5, arena.used);
  arena.used = 0;
  sim_set_cpu(sim_cpu_qemu64());
  sim_set_cpuid(1, 0, {0x00a20f12, 0x00000800, 0x80002001u | (1u << 30), 0x078bfbff});
  if (sev_eax) {
    sim_set_cpuid(0x80000000, 0, {0x80000021, 0x68747541, 0x444d4163, 0x69746e65});
    sim_set_cpuid(0x8000001f, 0, {sev_eax, sev_ebx, 0x1fd, 0});
  }
  sim.msrs[msr_status] = status;
  plain_cpuid_hook = sim.cpuid_hook;
  sim.cpuid_hook = [](uint32_t leaf, uint32_t subleaf, hw_cpuid_regs& out) {
    if (guest_status() & status_es_or_snp) return deliver_cpuid_vc(leaf, subleaf, out);
    return plain_cpuid_hook && plain_cpuid_hook(leaf, subleaf, out);
  };
}

extern "C" {

void hw_vmgexit() {
  require_es("VMGEXIT");
  uint64_t request = ghcb_msr();
  if ((request & 0xfff) == 0 && request != 0) return ghcb_exit(request);
  sim_sev.requests.push_back(request);
  if ((request & 0xfff) == 0x100) {
    uint64_t set = (request >> 12) & 0xf, code = (request >> 16) & 0xff;
    sim_sev.terminations.push_back({set, code});
    if (!sim_sev.return_from_termination) throw sim_guest_terminated{set, code, false, 0};
    return;
  }
  if (sim_sev.answer)
    if (auto a = sim_sev.answer(request)) {
      ghcb_msr() = *a;
      return;
    }
  ghcb_msr() = msr_protocol(request);
}

uint32_t hw_pvalidate(uint64_t address, uint32_t page_size, uint32_t validate, bool* unchanged) {
  if (!(guest_status() & status_snp)) throw sim_fault{"PVALIDATE outside an SNP guest"};
  sim_rmp_frame& f = sim_sev.rmp[address >> 12];
  *unchanged = false;
  if (!f.assigned) return 1;
  if (f.covered_2m && page_size == 0) return 6;
  if (f.validated == (validate != 0)) {
    *unchanged = true;
    return 0;
  }
  f.validated = validate != 0;
  return 0;
}

uint32_t hw_rmpadjust(uint64_t address, uint32_t page_size, uint64_t) {
  if (!(guest_status() & status_snp)) throw sim_fault{"RMPADJUST outside an SNP guest"};
  sim_sev.rmpadjust_pages.push_back(address);
  if (sim_sev.vmpl != 0) return 2;
  auto it = sim_sev.rmp.find(address >> 12);
  if (it == sim_sev.rmp.end()) return 0;
  if (!it->second.assigned) return 1;
  if (it->second.covered_2m && page_size == 0) return 6;
  return 0;
}

uint8_t hw_svsm_vmgexit(hw_svsm_regs* regs, volatile uint8_t* pending, uint8_t exchange) {
  require_es("VMGEXIT");
  *pending = 1;
  sim_sev.svsm.calls.push_back(*regs);
  sim_sev.svsm.msr_at_call.push_back(ghcb_msr());
  if (ghcb_msr() != 0x16) throw sim_fault{"SVSM call without the run-at-VMPL request"};
  uint64_t result = 0;
  if (!sim_sev.svsm.results.empty()) {
    result = sim_sev.svsm.results.front();
    sim_sev.svsm.results.pop_front();
  }
  regs->rax = result;
  if (!sim_sev.svsm.leave_pending) *pending = 0;
  ghcb_msr() = sim_sev.svsm.response.value_or(0x017);
  uint8_t old = *pending;
  *pending = exchange;
  return old;
}

uint64_t hw_read_via_cr3(uint64_t top_table, const volatile uint64_t* address) {
  sim_sev.read_via_cr3_tables.push_back(top_table);
  if (sim_sev.read_via_cr3) return sim_sev.read_via_cr3(top_table, address);
  return *address;
}

void hw_halt_with_stack(uint64_t stack_pointer) {
  sim_sev.halt_stack = stack_pointer;
  sim.halt_count++;
  throw sim_halted{sim.halt_count};
}
}
