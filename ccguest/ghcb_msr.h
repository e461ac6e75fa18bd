// The GHCB MSR protocol: requests through MSR 0xC0010130 alone, before a GHCB
// page exists or where none is needed, and calls into an SVSM.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t msr_ghcb = 0xc0010130;

// Request and response codes (bits 11:0 of the MSR value).
constexpr uint64_t ghcb_msr_code_mask = 0xfff;
constexpr uint64_t ghcb_msr_sev_info_req = 0x002;
constexpr uint64_t ghcb_msr_sev_info_resp = 0x001;
constexpr uint64_t ghcb_msr_cpuid_req = 0x004;
constexpr uint64_t ghcb_msr_cpuid_resp = 0x005;
constexpr uint64_t ghcb_msr_register_req = 0x012;
constexpr uint64_t ghcb_msr_register_resp = 0x013;
constexpr uint64_t ghcb_msr_psc_req = 0x014;
constexpr uint64_t ghcb_msr_psc_resp = 0x015;
constexpr uint64_t ghcb_msr_run_vmpl_req = 0x016;
constexpr uint64_t ghcb_msr_run_vmpl_resp = 0x017;
constexpr uint64_t ghcb_msr_hv_features_req = 0x080;
constexpr uint64_t ghcb_msr_hv_features_resp = 0x081;
constexpr uint64_t ghcb_msr_terminate_req = 0x100;

// Hypervisor feature bits (of the bitmap in response bits 63:12).
constexpr uint64_t hv_feature_snp = 1u << 0;
constexpr uint64_t hv_feature_svsm = 1u << 5;

// The highest GHCB protocol version this image speaks.
constexpr uint16_t ghcb_protocol_max = 2;

// Termination reasons: (set, code).
constexpr uint64_t term_set_ghcb = 0;
constexpr uint64_t term_set_boot = 1;
constexpr uint64_t term_general = 0;          // set 0
constexpr uint64_t term_negotiation = 1;      // set 0
constexpr uint64_t term_snp_unsupported = 2;  // set 0
constexpr uint64_t term_register = 0;         // set 1
constexpr uint64_t term_psc = 1;              // set 1
constexpr uint64_t term_pvalidate = 2;        // set 1
constexpr uint64_t term_svsm_feature = 3;     // set 1
constexpr uint64_t term_cpuid_page = 4;       // set 1
constexpr uint64_t term_cpuid_fetch = 5;      // set 1
constexpr uint64_t term_secrets_page = 6;     // set 1
constexpr uint64_t term_svsm_size = 7;        // set 1
constexpr uint64_t term_guest_vmpl = 8;       // set 1
constexpr uint64_t term_caa_alignment = 9;    // set 1

constexpr int errno_inval = -22;
constexpr int errno_io = -5;
constexpr int errno_again = -11;

// One CPUID question and its answer.
struct cpuid_leaf_query {
  uint32_t fn, subfn, eax, ebx, ecx, edx;
};
static_assert(offsetof(cpuid_leaf_query, fn) == 0);
static_assert(offsetof(cpuid_leaf_query, subfn) == 4);
static_assert(offsetof(cpuid_leaf_query, eax) == 8);
static_assert(offsetof(cpuid_leaf_query, edx) == 20);
static_assert(sizeof(cpuid_leaf_query) == 24);

// True for the leaves whose answer depends on the sub-leaf.
bool cpuid_leaf_has_subleaves(uint32_t fn);

// One SVSM call: RAX holds the protocol and call number, out_rax the result.
struct svsm_request {
  uint64_t call_area;  // byte 0 of the calling area is the call-pending flag
  uint64_t in_rax, in_rcx, in_rdx, in_r8, in_r9;
  uint64_t out_rax, out_rcx, out_rdx, out_r8, out_r9;
};
static_assert(offsetof(svsm_request, call_area) == 0);
static_assert(offsetof(svsm_request, in_rax) == 8);
static_assert(offsetof(svsm_request, in_r9) == 40);
static_assert(offsetof(svsm_request, out_rax) == 48);
static_assert(offsetof(svsm_request, out_r9) == 80);
static_assert(sizeof(svsm_request) == 88);

// SVSM results that ask the caller to try again.
constexpr uint64_t svsm_result_busy = 0x80000000;
constexpr uint64_t svsm_result_incomplete = 0x80000007;

extern "C" {
// Negotiated protocol version, 1 or 2 (0 before negotiation). Written before
// the image moves itself, so it lives in initialised data.
extern uint16_t ghcb_protocol_version;

// One exchange: the request into the MSR, VMGEXIT, the response back.
uint64_t ghcb_msr_exchange(uint64_t request);
[[noreturn]] void ghcb_msr_terminate(uint64_t set, uint64_t code);
bool ghcb_msr_negotiate_protocol();
void ghcb_msr_register_gpa(uint64_t address);
int ghcb_msr_cpuid(cpuid_leaf_query* query);
int vc_msr_cpuid_or_terminate(void* context, cpuid_leaf_query* query);
uint64_t ghcb_msr_query_hv_features();
int svsm_call_via_msr(svsm_request* request);
int svsm_result_to_errno(svsm_request* request);
void svsm_call_via_caa(svsm_request* request, uint8_t* pending);
}
