// First-stage #VC handler: only CPUID, before any GHCB page exists. Answers
// come from the SNP CPUID table when firmware handed one over, else from the
// hypervisor through the MSR protocol.
#include "ccguest/ghcb.h"
#include "ccguest/ghcb_msr.h"
#include "ccguest/snp_cpuid.h"
#include "ccguest/vc.h"

extern "C" void vc_handler_stage1(exception_regs* frame, uint64_t exit_code) {
  const auto* ip = reinterpret_cast<const volatile uint8_t*>(frame->rip);
  if (ip[0] != 0x0f || ip[1] != 0xa2 || exit_code != ghcb_exit_cpuid) ghcb_msr_terminate(term_set_ghcb, term_general);

  cpuid_leaf_query q{uint32_t(frame->rax), uint32_t(frame->rcx), 0, 0, 0, 0};
  int result = cpuid_from_snp_table(vc_msr_cpuid_or_terminate, nullptr, &q);
  if (result == errno_opnotsupp) result = ghcb_msr_cpuid(&q);
  if (result != 0) ghcb_msr_terminate(term_set_ghcb, term_general);

  frame->rax = q.eax;
  frame->rbx = q.ebx;
  frame->rcx = q.ecx;
  frame->rdx = q.edx;

  // The hypervisor may lie about the leaves the image relies on for SEV.
  if (q.fn == 0x80000000 && q.eax < 0x8000001f) ghcb_msr_terminate(term_set_ghcb, term_general);
  if (q.fn == 0x8000001f && !(q.eax & 2)) ghcb_msr_terminate(term_set_ghcb, term_general);

  frame->rip += 2;
}
