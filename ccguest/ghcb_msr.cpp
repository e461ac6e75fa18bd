/*
 * Talks to the hypervisor using only the GHCB MSR: a request value is written, VMGEXIT hands over
 * control, and the response is read from the same register. Each response carries a code in its
 * low 12 bits that is compared with the expected one before its payload is used. Version
 * negotiation has to come before the feature query, which reports nothing below version 2. SVSM
 * calls instead pass their arguments in registers, with a pending flag in the calling area showing
 * whether the call was taken.
 */
#include "ccguest/ghcb_msr.h"

#include "hw/hw.h"

extern "C" {
__attribute__((section(".data.boot_state"))) uint16_t ghcb_protocol_version = 0;
}

namespace {

// Leaves 0..0x24 that have sub-leaves.
constexpr uint64_t subleaf_leaves = 0x18E195A890ull;
constexpr uint32_t subleaf_leaves_last = 0x24;
constexpr uint32_t cache_topology_ext_leaf = 0x8000001D;

void load_registers(hw_svsm_regs* regs, const svsm_request* request) {
  regs->rax = request->in_rax;
  regs->rcx = request->in_rcx;
  regs->rdx = request->in_rdx;
  regs->r8 = request->in_r8;
  regs->r9 = request->in_r9;
}

void store_registers(svsm_request* request, const hw_svsm_regs* regs) {
  request->out_rax = regs->rax;
  request->out_rcx = regs->rcx;
  request->out_rdx = regs->rdx;
  request->out_r8 = regs->r8;
  request->out_r9 = regs->r9;
}

}  // namespace

bool cpuid_leaf_has_subleaves(uint32_t fn) {
  if (fn == cache_topology_ext_leaf) return true;
  // The range test also guards the shift, which is undefined for counts of 64 or more. Leaf 0xD
  // finds bit 13 set and gives true; leaf 1 finds bit 1 clear and gives false.
  return fn <= subleaf_leaves_last && ((subleaf_leaves >> fn) & 1);
}

extern "C" {

uint64_t ghcb_msr_exchange(uint64_t request) {
  hw_wrmsr(msr_ghcb, request);
  hw_vmgexit();
  return hw_rdmsr(msr_ghcb);
}

void ghcb_msr_terminate(uint64_t set, uint64_t code) {
  // The reason set goes to bits 15:12 and the code to bits 23:16: set 1 with code 5 makes 0x51100.
  uint64_t request = ghcb_msr_terminate_req | ((set << 12) & 0xf000) | ((code << 16) & 0xff0000);
  hw_wrmsr(msr_ghcb, request);
  hw_vmgexit();
  // The hypervisor should not come back; if it does, stay stopped.
  hw_halt_forever();
}

bool ghcb_msr_negotiate_protocol() {
  uint64_t response = ghcb_msr_exchange(ghcb_msr_sev_info_req);
  if ((response & ghcb_msr_code_mask) != ghcb_msr_sev_info_resp) return false;
  uint16_t max = uint16_t(response >> 48);
  uint16_t min = uint16_t(response >> 32);
  // A range must be non-empty and reach down to a version spoken here.
  if (max < 1 || min > ghcb_protocol_max || min > max) return false;
  // Takes the highest version both sides know: a hypervisor offering 1 to 3 gives 2, one offering
  // only 1 gives 1. A failed negotiation leaves the stored version unchanged.
  ghcb_protocol_version = max < ghcb_protocol_max ? max : ghcb_protocol_max;
  return true;
}

void ghcb_msr_register_gpa(uint64_t address) {
  uint64_t response = ghcb_msr_exchange((address & ~ghcb_msr_code_mask) | ghcb_msr_register_req);
  // The response must echo the same page frame number; a different one means that the requested
  // page was not registered.
  if ((response & ghcb_msr_code_mask) != ghcb_msr_register_resp || (response >> 12) != (address >> 12))
    ghcb_msr_terminate(term_set_boot, term_register);
}

int ghcb_msr_cpuid(cpuid_leaf_query* query) {
  // The MSR protocol cannot pass a sub-leaf.
  if (query->subfn != 0 && cpuid_leaf_has_subleaves(query->fn)) return errno_inval;
  uint32_t* out[4] = {&query->eax, &query->ebx, &query->ecx, &query->edx};
  // Each exchange returns one 32-bit register, selected by bits 31:30. EBX of leaf 0x80000008 is
  // requested with 0x8000000840000004. If a later exchange fails, the registers already fetched
  // remain in the query.
  for (uint64_t reg = 0; reg < 4; reg++) {
    uint64_t response = ghcb_msr_exchange((uint64_t(query->fn) << 32) | (reg << 30) | ghcb_msr_cpuid_req);
    if ((response & ghcb_msr_code_mask) != ghcb_msr_cpuid_resp) return errno_io;
    *out[reg] = uint32_t(response >> 32);
  }
  return 0;
}

int vc_msr_cpuid_or_terminate(void*, cpuid_leaf_query* query) {
  if (ghcb_msr_cpuid(query) != 0) ghcb_msr_terminate(term_set_boot, term_cpuid_fetch);
  return 0;
}

// Zero stands for an old protocol, a wrong response and an empty feature set alike, so callers see
// a failed query as no features.
uint64_t ghcb_msr_query_hv_features() {
  if (ghcb_protocol_version < 2) return 0;
  uint64_t response = ghcb_msr_exchange(ghcb_msr_hv_features_req);
  if ((response & ghcb_msr_code_mask) != ghcb_msr_hv_features_resp) return 0;
  return response >> 12;
}

int svsm_result_to_errno(svsm_request* request) {
  uint64_t result = request->out_rax;
  if (result == 0) return 0;
  if (result == svsm_result_busy || result == svsm_result_incomplete) return errno_again;
  return errno_inval;
}

int svsm_call_via_msr(svsm_request* request) {
  // A registered GHCB's address sits in the MSR between exits: keep it.
  uint64_t saved = hw_rdmsr(msr_ghcb);
  // The target VMPL field of this request is left at zero, so VMPL 0 is asked to run.
  hw_wrmsr(msr_ghcb, ghcb_msr_run_vmpl_req);
  hw_svsm_regs regs;
  load_registers(&regs, request);
  auto* pending = reinterpret_cast<volatile uint8_t*>(hw_phys(request->call_area));
  uint8_t not_taken = hw_svsm_vmgexit(&regs, pending, 0);
  store_registers(request, &regs);
  // The response has to be read before the saved value goes back, because both occupy the same
  // MSR.
  uint64_t response = hw_rdmsr(msr_ghcb);
  hw_wrmsr(msr_ghcb, saved);
  if (not_taken != 0) return errno_inval;
  // Bits 63:32 must be zero as well as the code matching, since they carry the hypervisor's error;
  // bits 31:12 are ignored.
  if ((response & 0xffffffff00000fffull) != ghcb_msr_run_vmpl_resp) return errno_inval;
  return svsm_result_to_errno(request);
}

// Leaves the MSR alone and judges nothing: the caller inspects *pending to see whether the call
// was taken, and out_rax for its result.
void svsm_call_via_caa(svsm_request* request, uint8_t* pending) {
  hw_svsm_regs regs;
  load_registers(&regs, request);
  auto* flag = reinterpret_cast<volatile uint8_t*>(hw_phys(request->call_area));
  *pending = hw_svsm_vmgexit(&regs, flag, *pending);
  store_registers(request, &regs);
}
}
