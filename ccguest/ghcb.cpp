/*
 * Runs hypervisor exits through one shared page. An exit stores its register inputs and marks each
 * valid in the bitmap, then ghcb_exit_call adds the exit code and its two info words, writes the
 * page's address to the MSR and executes VMGEXIT. The answer comes back in the same page, where
 * ghcb_check_exception_info sorts it into success, hypervisor error or an exception to raise in
 * the guest. ghcb_page_setup must succeed before ghcb_page is used for exits, and
 * ghcb_page_teardown ends that use. The hypervisor can write the page at any moment, so answers
 * are copied out with single loads and checked on the copy.
 */
#include "ccguest/ghcb.h"

#include "base/console.h"
#include "base/mem_helpers.h"
#include "ccguest/ghcb_msr.h"
#include "ccguest/opcode_attr.h"
#include "ccguest/sev_state.h"
#include "ccguest/snp_cpuid.h"
#include "extract/cpu_probe.h"
#include "hw/hw.h"
#include "paging/ident_map.h"

extern "C" {
// Page alignment matters twice: the encryption bit is changed for a whole page, and the low 12
// bits of the MSR value must be zero to be taken as an address rather than a protocol request.
alignas(4096) uint8_t ghcb_page[4096];
uint64_t ghcb_page_ptr;
}

namespace {

constexpr uint64_t page_offset_mask = 0xfff;
constexpr int32_t cpu_flag_rdrand = 0x9e;

// Event-injection value in SW_EXITINFO2 when SW_EXITINFO1 is 1.
constexpr uint64_t result_exception = 1;
constexpr uint64_t event_valid = 1u << 31;
constexpr uint64_t event_error_code_valid = 1u << 11;
constexpr uint64_t event_type_exception = 3;
constexpr uint64_t vector_ud = 6;
constexpr uint64_t vector_gp = 13;

// The bitmap has one bit per 8-byte field: SW_EXITCODE at 0x390 gives bit 114, which is bit 50 of
// the second word.
uint32_t valid_bit(uint32_t offset) { return offset / 8; }

}  // namespace

void ghcb_put(uint8_t* ghcb, uint32_t offset, uint64_t value) {
  *reinterpret_cast<volatile uint64_t*>(ghcb + offset) = value;
}

// The volatile access keeps the compiler from repeating the load, so a value that was checked is
// the value that gets used.
uint64_t ghcb_get(const uint8_t* ghcb, uint32_t offset) {
  return *reinterpret_cast<const volatile uint64_t*>(ghcb + offset);
}

void ghcb_mark_valid(uint8_t* ghcb, uint32_t offset) {
  uint32_t bit = valid_bit(offset);
  auto* word = reinterpret_cast<volatile uint64_t*>(ghcb + ghcb_valid_bitmap_offset + 8 * (bit / 64));
  *word = *word | (uint64_t(1) << (bit % 64));
}

ghcb_valid_bits ghcb_read_valid(const uint8_t* ghcb) {
  return {{ghcb_get(ghcb, ghcb_valid_bitmap_offset), ghcb_get(ghcb, ghcb_valid_bitmap_offset + 8)}};
}

bool ghcb_is_valid(const uint8_t* ghcb, uint32_t offset) { return ghcb_read_valid(ghcb).has(offset); }

void ghcb_clear_inputs(uint8_t* ghcb) {
  ghcb_put(ghcb, ghcb_sw_exitcode_offset, 0);
  ghcb_put(ghcb, ghcb_valid_bitmap_offset, 0);
  ghcb_put(ghcb, ghcb_valid_bitmap_offset + 8, 0);
}

void ghcb_cpuid_inputs(uint8_t* ghcb, uint64_t rax, uint64_t rcx) {
  ghcb_put(ghcb, ghcb_rax_offset, rax);
  ghcb_mark_valid(ghcb, ghcb_rax_offset);
  ghcb_put(ghcb, ghcb_rcx_offset, rcx);
  ghcb_mark_valid(ghcb, ghcb_rcx_offset);
  // The answer to leaf 0xD depends on the enabled XCR0 features, which the hypervisor cannot read
  // from an encrypted guest's registers.
  ghcb_put(ghcb, ghcb_xcr0_offset, cpuid_xcr0_in_use());
  ghcb_mark_valid(ghcb, ghcb_xcr0_offset);
}

bool ghcb_cpuid_outputs(const uint8_t* ghcb, cpuid_leaf_query* query) {
  ghcb_valid_bits valid = ghcb_read_valid(ghcb);
  const uint32_t outputs[4] = {ghcb_rax_offset, ghcb_rbx_offset, ghcb_rcx_offset, ghcb_rdx_offset};
  // All four bits are tested before anything is stored, so a false return leaves the query
  // untouched.
  for (uint32_t offset : outputs)
    if (!valid.has(offset)) return false;
  // CPUID writes 32-bit registers: upper halves from the hypervisor go nowhere.
  query->eax = uint32_t(ghcb_get(ghcb, ghcb_rax_offset));
  query->ebx = uint32_t(ghcb_get(ghcb, ghcb_rbx_offset));
  query->ecx = uint32_t(ghcb_get(ghcb, ghcb_rcx_offset));
  query->edx = uint32_t(ghcb_get(ghcb, ghcb_rdx_offset));
  return true;
}

extern "C" {

bool is_ghcb_page(uint64_t address) {
  return (address & ~page_offset_mask) == reinterpret_cast<uint64_t>(ghcb_page);
}

bool ghcb_page_setup() {
  uint64_t page = reinterpret_cast<uint64_t>(ghcb_page);
  // Sharing comes first: bytes written under the encrypted mapping would not read back as zeros
  // through the shared one. On failure ghcb_page_ptr stays as it was.
  if (page_clear_enc_bit(page) != 0) return false;
  mem_fill(ghcb_page, 0, sizeof ghcb_page);
  ghcb_page_ptr = page;
  opattr_tables_init();
  // An SNP guest has to register the page's address with the hypervisor before using it as a GHCB;
  // a refusal terminates the guest inside the call.
  if (sev_status_word & sev_status_snp) ghcb_msr_register_gpa(page);
  return true;
}

void ghcb_page_teardown() {
  // Without a page in use there is nothing to undo, and the RDRAND requirement is not checked
  // either.
  if (ghcb_page_ptr == 0) return;
  sev_require_rdrand();
  ghcb_page_ptr = 0;
  uint64_t page = reinterpret_cast<uint64_t>(ghcb_page);
  if (page_set_enc_bit(page) != 0) boot_error("Can't map GHCB page encrypted");
  // Once unmapped, a late access to the page faults instead of quietly reaching memory that is no
  // longer shared.
  if (page_clear_present_bit(page) != 0) boot_error("Can't unmap GHCB page");
}

// Accepts just two injected exceptions, #UD and #GP; another vector or event type counts as a
// hypervisor error. For example, a low half of 0x80000b0d is valid (bit 31), type 3, vector 13,
// with an error code (bit 11) taken from bits 63:32.
int ghcb_check_exception_info(uint8_t* ghcb, vc_context* context) {
  // Each field is read once; the hypervisor may rewrite the page at will.
  ghcb_valid_bits valid = ghcb_read_valid(ghcb);
  if (!valid.has(ghcb_sw_exitinfo1_offset)) return ghcb_result_hv_error;
  uint32_t result = uint32_t(ghcb_get(ghcb, ghcb_sw_exitinfo1_offset));
  if (result == 0) return ghcb_result_ok;
  if (result != result_exception || !valid.has(ghcb_sw_exitinfo2_offset)) return ghcb_result_hv_error;
  uint64_t event = ghcb_get(ghcb, ghcb_sw_exitinfo2_offset);
  uint64_t vector = event & 0xff;
  if (!(event & event_valid) || ((event >> 8) & 7) != event_type_exception) return ghcb_result_hv_error;
  if (vector != vector_ud && vector != vector_gp) return ghcb_result_hv_error;
  // A null context still gets the result code but loses the details. Without bit 11 the context's
  // old error code stays in place.
  if (context) {
    context->exception_vector = vector;
    if (event & event_error_code_valid) context->exception_error_code = event >> 32;
  }
  return ghcb_result_exception;
}

// Register inputs must already be stored and marked valid by the caller, since this adds only the
// exit code and info fields. The same info fields carry the answer, so their input values are gone
// afterwards.
int ghcb_exit_call(uint8_t* ghcb, vc_context* context, uint64_t exit_code, uint64_t info1, uint64_t info2) {
  *reinterpret_cast<volatile uint32_t*>(ghcb + ghcb_usage_offset) = 0;
  *reinterpret_cast<volatile uint16_t*>(ghcb + ghcb_protocol_version_offset) = ghcb_protocol_version;
  ghcb_put(ghcb, ghcb_sw_exitcode_offset, exit_code);
  ghcb_put(ghcb, ghcb_sw_exitinfo1_offset, info1);
  ghcb_put(ghcb, ghcb_sw_exitinfo2_offset, info2);
  ghcb_mark_valid(ghcb, ghcb_sw_exitcode_offset);
  ghcb_mark_valid(ghcb, ghcb_sw_exitinfo1_offset);
  ghcb_mark_valid(ghcb, ghcb_sw_exitinfo2_offset);
  hw_wrmsr(msr_ghcb, reinterpret_cast<uint64_t>(ghcb));
  hw_vmgexit();
  return ghcb_check_exception_info(ghcb, context);
}

int vc_ghcb_cpuid(void* context, cpuid_leaf_query* query) {
  auto* pair = static_cast<ghcb_cpuid_pair*>(context);
  uint8_t* ghcb = pair->ghcb;
  ghcb_cpuid_inputs(ghcb, query->fn, query->subfn);
  // A CPUID exit has no fallback here: even an exception answer ends the guest, so a return from
  // this function means that the query is filled.
  if (ghcb_exit_call(ghcb, pair->context, ghcb_exit_cpuid, 0, 0) != ghcb_result_ok)
    ghcb_msr_terminate(term_set_boot, term_cpuid_fetch);
  if (!ghcb_cpuid_outputs(ghcb, query)) ghcb_msr_terminate(term_set_boot, term_cpuid_fetch);
  return 0;
}

bool sev_require_rdrand() {
  if (!cpu_profile_has_flag(cpu_flag_rdrand))
    boot_error("RDRAND instruction not supported - no trusted source of randomness available\n");
  return true;
}
}
