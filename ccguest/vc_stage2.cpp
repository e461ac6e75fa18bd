// Second-stage #VC handler: CPUID, port I/O (also string I/O) and RDTSC(P)
// through the GHCB page, once the image runs from its final place. Every
// instruction is decoded and must be the one the exit code names; anything
// else ends the guest, since returning would run it unemulated.
#include "base/mem_helpers.h"
#include "ccguest/ghcb.h"
#include "ccguest/ghcb_msr.h"
#include "ccguest/sev_state.h"
#include "ccguest/snp_cpuid.h"
#include "ccguest/vc.h"
#include "extract/cpu_probe.h"
#include "hw/hw.h"

namespace {

constexpr uint64_t exit_exception_first = 0x40, exit_exception_last = 0x5f;
constexpr uint64_t exit_rdtsc = 0x6e;
constexpr uint64_t exit_ioio = 0x7b;
constexpr uint64_t exit_rdtscp = 0x87;

constexpr uint32_t opcode_cpuid = 0xa20f;
constexpr uint32_t opcode_rdtsc = 0x310f;
constexpr uint32_t opcode_group7 = 0x010f;
constexpr uint8_t modrm_rdtscp = 0xf9;

constexpr int32_t cpu_flag_shadow_stack = 0x207;
constexpr uint64_t status_secure_tsc = 1u << 11;
constexpr uint64_t rflags_df = 1u << 10;


[[noreturn]] void give_up() { ghcb_msr_terminate(term_set_ghcb, term_general); }

uint32_t low32(uint64_t v) { return uint32_t(v); }

void exit_or_give_up(uint8_t* ghcb, vc_context* ctx, uint64_t code, uint64_t info1, uint64_t info2) {
  if (ghcb_exit_call(ghcb, ctx, code, info1, info2) != ghcb_result_ok) give_up();
}

void emulate_cpuid(uint8_t* ghcb, vc_context* ctx) {
  exception_regs* regs = ctx->regs;
  cpuid_leaf_query q{low32(regs->rax), low32(regs->rcx), 0, 0, 0, 0};
  ghcb_cpuid_pair pair{ghcb, ctx};
  int result = cpuid_from_snp_table(vc_ghcb_cpuid, &pair, &q);
  if (result == 0) {
    regs->rax = q.eax, regs->rbx = q.ebx, regs->rcx = q.ecx, regs->rdx = q.edx;
    return;
  }
  if (result != errno_opnotsupp) give_up();

  // The feature test may itself take a nested #VC through this page, which
  // clears and refills it: decide before any field of this exit is written,
  // then clear what the nested exit left valid, so that its answer cannot
  // stand in for this one.
  bool with_xss = q.fn == 0xd && q.subfn == 1 && cpu_profile_has_flag(cpu_flag_shadow_stack);
  ghcb_clear_inputs(ghcb);
  ghcb_cpuid_inputs(ghcb, regs->rax, regs->rcx);
  if (with_xss) {
    ghcb_put(ghcb, ghcb_xss_offset, hw_rdmsr(msr_xss));
    ghcb_mark_valid(ghcb, ghcb_xss_offset);
  }
  exit_or_give_up(ghcb, ctx, ghcb_exit_cpuid, 0, 0);
  if (!ghcb_cpuid_outputs(ghcb, &q)) give_up();
  regs->rax = q.eax, regs->rbx = q.ebx, regs->rcx = q.ecx, regs->rdx = q.edx;
}

void emulate_rdtsc(uint8_t* ghcb, vc_context* ctx, uint64_t code) {
  if (sev_status_word & status_secure_tsc) give_up();
  exit_or_give_up(ghcb, ctx, code, 0, 0);
  // One read of the bitmap, then one read of each field.
  ghcb_valid_bits a = ghcb_read_valid(ghcb);
  bool with_aux = code == exit_rdtscp;
  if (!a.has(ghcb_rax_offset) || !a.has(ghcb_rdx_offset) || (with_aux && !a.has(ghcb_rcx_offset))) give_up();
  exception_regs* regs = ctx->regs;
  regs->rax = low32(ghcb_get(ghcb, ghcb_rax_offset));
  regs->rdx = low32(ghcb_get(ghcb, ghcb_rdx_offset));
  if (with_aux) regs->rcx = low32(ghcb_get(ghcb, ghcb_rcx_offset));
}

uint32_t data_bits(uint64_t info) { return (info & ioio_data32) ? 32 : (info & ioio_data16) ? 16 : 8; }

void emulate_port_io(uint8_t* ghcb, vc_context* ctx, uint64_t info) {
  exception_regs* regs = ctx->regs;
  uint32_t bits = data_bits(info);
  uint64_t data_mask = (uint64_t(1) << bits) - 1;
  ghcb_put(ghcb, ghcb_rax_offset, (info & ioio_in) ? 0 : regs->rax & data_mask);
  ghcb_mark_valid(ghcb, ghcb_rax_offset);
  exit_or_give_up(ghcb, ctx, exit_ioio, info, 0);
  if (!(info & ioio_in)) return;
  if (!ghcb_read_valid(ghcb).has(ghcb_rax_offset)) give_up();
  regs->rax = vc_in_result(regs->rax, ghcb_get(ghcb, ghcb_rax_offset), bits);
}

// Counter and pointer registers at the instruction's address size: a 32-bit
// one wraps at 4 GiB and its write clears the upper half.
uint64_t address_mask(uint8_t address_size) {
  return address_size == 8 ? ~uint64_t(0) : address_size == 4 ? 0xffffffffu : 0xffffu;
}

uint64_t register_write(uint64_t old, uint64_t value, uint8_t address_size) {
  if (address_size == 2) return (old & ~uint64_t(0xffff)) | (value & 0xffff);
  return value & address_mask(address_size);
}

// Returns true when the instruction is complete.
bool emulate_string_io(uint8_t* ghcb, vc_context* ctx, uint64_t info) {
  exception_regs* regs = ctx->regs;
  uint8_t asize = ctx->insn.address_size;
  uint64_t amask = address_mask(asize);
  uint32_t b = data_bits(info) / 8;
  bool rep = info & ioio_rep;
  bool down = regs->rflags & rflags_df;
  uint64_t step = down ? uint64_t(0) - b : b;
  uint64_t n = vc_string_io_count(regs->rcx & amask, rep, b);
  uint8_t* buffer = ghcb + ghcb_shared_buffer_offset;

  ghcb_put(ghcb, ghcb_sw_scratch_offset, reinterpret_cast<uint64_t>(buffer));
  ghcb_mark_valid(ghcb, ghcb_sw_scratch_offset);
  uint64_t moved = n * b;
  if (info & ioio_in) {
    exit_or_give_up(ghcb, ctx, exit_ioio, info, n);
    for (uint64_t i = 0; i < n; i++)
      mem_copy(reinterpret_cast<void*>((regs->rdi + i * step) & amask), buffer + i * b, b);
    regs->rdi = register_write(regs->rdi, down ? regs->rdi - moved : regs->rdi + moved, asize);
  } else {
    for (uint64_t i = 0; i < n; i++)
      mem_copy(buffer + i * b, reinterpret_cast<const void*>((regs->rsi + i * step) & amask), b);
    exit_or_give_up(ghcb, ctx, exit_ioio, info, n);
    regs->rsi = register_write(regs->rsi, down ? regs->rsi - moved : regs->rsi + moved, asize);
  }
  if (!rep) return true;
  uint64_t left = (regs->rcx & amask) - n;
  regs->rcx = register_write(regs->rcx, left, asize);
  // The instruction runs again for the rest and raises the next #VC.
  return left == 0;
}

bool emulate_ioio(uint8_t* ghcb, vc_context* ctx) {
  uint64_t info;
  if (!vc_ioio_exit_info(&ctx->insn, ctx->regs, &info)) give_up();
  if (info & ioio_string) return emulate_string_io(ghcb, ctx, info);
  emulate_port_io(ghcb, ctx, info);
  return true;
}

}  // namespace

extern "C" int vc_decode_faulting_instruction(vc_context* context) {
  uint8_t bytes[x86dec_max_length];
  mem_copy(bytes, reinterpret_cast<const void*>(context->regs->rip), sizeof bytes);
  return x86dec_decode(&context->insn, bytes, sizeof bytes, 1) == 0 ? 0 : 3;
}

extern "C" void vc_handler_stage2(exception_regs* frame, uint64_t exit_code) {
  if (ghcb_page_ptr == 0 && !ghcb_page_setup()) give_up();
  uint8_t* ghcb = reinterpret_cast<uint8_t*>(ghcb_page_ptr);
  ghcb_clear_inputs(ghcb);
  vc_context ctx;
  mem_fill(&ctx, 0, sizeof ctx);
  ctx.regs = frame;

  if (exit_code >= exit_exception_first && exit_code <= exit_exception_last) give_up();
  if (vc_decode_faulting_instruction(&ctx) != 0) give_up();

  uint32_t opcode = uint32_t(ctx.insn.opcode.value());
  bool complete = true;
  switch (exit_code) {
    case exit_ioio:
      complete = emulate_ioio(ghcb, &ctx);
      break;
    case ghcb_exit_cpuid:
      if (opcode != opcode_cpuid) give_up();
      emulate_cpuid(ghcb, &ctx);
      break;
    case exit_rdtsc:
      if (opcode != opcode_rdtsc) give_up();
      emulate_rdtsc(ghcb, &ctx, exit_code);
      break;
    case exit_rdtscp:
      if (opcode != opcode_group7 || ctx.insn.modrm.bytes[0] != modrm_rdtscp) give_up();
      emulate_rdtsc(ghcb, &ctx, exit_code);
      break;
    default:
      give_up();
  }
  if (complete) frame->rip += ctx.insn.length;
}
