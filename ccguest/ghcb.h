// The GHCB page: the shared page through which the exception handlers and
// the start-up make exits to the hypervisor.
#pragma once

#include <cstdint>

#include "ccguest/x86_decoder.h"
#include "paging/exception_regs.h"

struct cpuid_leaf_query;

// Fields of the page (offsets); a save-area field's valid bit is offset / 8.
constexpr uint32_t ghcb_xss_offset = 0x140;
constexpr uint32_t ghcb_rax_offset = 0x1f8;
constexpr uint32_t ghcb_rcx_offset = 0x308;
constexpr uint32_t ghcb_rdx_offset = 0x310;
constexpr uint32_t ghcb_rbx_offset = 0x318;
constexpr uint32_t ghcb_sw_exitcode_offset = 0x390;
constexpr uint32_t ghcb_sw_exitinfo1_offset = 0x398;
constexpr uint32_t ghcb_sw_exitinfo2_offset = 0x3a0;
constexpr uint32_t ghcb_sw_scratch_offset = 0x3a8;
constexpr uint32_t ghcb_xcr0_offset = 0x3e8;
constexpr uint32_t ghcb_valid_bitmap_offset = 0x3f0;
constexpr uint32_t ghcb_valid_bitmap_bytes = 16;
constexpr uint32_t ghcb_shared_buffer_offset = 0x800;
constexpr uint32_t ghcb_shared_buffer_bytes = 0x7f0;
constexpr uint32_t ghcb_protocol_version_offset = 0xffa;
constexpr uint32_t ghcb_usage_offset = 0xffc;

// Exit codes.
constexpr uint64_t ghcb_exit_cpuid = 0x72;
constexpr uint64_t ghcb_exit_terminate = 0x8000fffe;

// ghcb_exit_call results.
constexpr int ghcb_result_ok = 0;
constexpr int ghcb_result_hv_error = 2;
constexpr int ghcb_result_exception = 4;

// What the stage-2 #VC handler knows about the exit it is handling.
struct vc_context {
  exception_regs* regs;
  x86dec_record insn;
  uint64_t exception_vector;  // set when the hypervisor answers with an exception
  uint64_t exception_error_code;
};

// Context of vc_ghcb_cpuid as a CPUID-table fetch callback.
struct ghcb_cpuid_pair {
  uint8_t* ghcb;
  vc_context* context;
};

// Valid-bitmap access of a save-area field at `offset`.
void ghcb_mark_valid(uint8_t* ghcb, uint32_t offset);
bool ghcb_is_valid(const uint8_t* ghcb, uint32_t offset);
// The bitmap read once, for an answer whose fields are checked together: the
// hypervisor may rewrite the page between any two loads.
struct ghcb_valid_bits {
  uint64_t words[2];
  bool has(uint32_t offset) const { return (words[offset / 8 / 64] >> (offset / 8 % 64)) & 1; }
};
ghcb_valid_bits ghcb_read_valid(const uint8_t* ghcb);
void ghcb_put(uint8_t* ghcb, uint32_t offset, uint64_t value);
// One read of a field the hypervisor may change at any time.
uint64_t ghcb_get(const uint8_t* ghcb, uint32_t offset);
// Clears SW_EXITCODE and the valid bitmap before the inputs of an exit.
void ghcb_clear_inputs(uint8_t* ghcb);
// Inputs of a CPUID exit: RAX, RCX and XCR0, each with its valid bit.
void ghcb_cpuid_inputs(uint8_t* ghcb, uint64_t rax, uint64_t rcx);
// The four outputs of a CPUID exit, each read once, into the query; false
// when one of them is not valid.
bool ghcb_cpuid_outputs(const uint8_t* ghcb, cpuid_leaf_query* query);

extern "C" {
extern uint8_t ghcb_page[4096];
// Address of ghcb_page while a GHCB is in use, else 0.
extern uint64_t ghcb_page_ptr;
// Puts the page into use; true when it is ready.
bool ghcb_page_setup();
// True when address lies in the GHCB page (whether or not it is in use).
bool is_ghcb_page(uint64_t address);
// Gives the GHCB page back to encrypted use before the kernel starts.
void ghcb_page_teardown();
// One exit: ghcb_result_ok, _hv_error or _exception.
int ghcb_exit_call(uint8_t* ghcb, vc_context* context, uint64_t exit_code, uint64_t info1, uint64_t info2);
int ghcb_check_exception_info(uint8_t* ghcb, vc_context* context);
// CPUID through a GHCB exit; terminates when the hypervisor fails.
int vc_ghcb_cpuid(void* pair, cpuid_leaf_query* query);
bool sev_require_rdrand();
}
