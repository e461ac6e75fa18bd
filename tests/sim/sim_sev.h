// The SEV side of the simulated machine: the guest's SEV mode, a hypervisor
// that answers the GHCB MSR protocol (with per-test wrong answers), an SVSM,
// an RMP, the encryption seen through a page table, and the delivery of
// CPUID as a #VC through the gate that the image installed. It keeps the
// rules strictly: an instruction that would fault in the guest's mode, or a
// #VC without a gate, ends the test with sim_fault.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "paging/exception_regs.h"
#include "tests/sim/sim.h"

// The hypervisor ended the guest on a termination request.
struct sim_guest_terminated {
  uint64_t set, code;
  bool through_ghcb;  // a GHCB termination exit rather than the MSR request
  uint64_t ghcb_info2;
};

// The guest would have faulted without a handler (the test's stand-in for a
// triple fault or an unhandled #UD).
struct sim_fault {
  std::string why;
};

struct sim_rmp_frame {
  bool assigned = true;
  bool validated = true;
  bool covered_2m = false;  // part of a 2 MiB RMP entry
};

struct sim_svsm {
  // Results handed back in RAX, one per call; then 0.
  std::deque<uint64_t> results;
  bool leave_pending = false;                // the SVSM does not take the call
  std::optional<uint64_t> response;          // MSR value after the call (default 0x017)
  std::vector<hw_svsm_regs> calls;           // registers as the SVSM saw them
  std::vector<uint64_t> msr_at_call;         // the GHCB MSR value at each call
};

// How the hypervisor treats GHCB exits. It always checks usage, version
// and the input valid bits and lists what it found wrong; strict, it then
// refuses the exit (SW_EXITINFO1 = 2). The hostile knobs spoil its answers.
struct sim_ghcb_hv {
  bool strict = false;
  std::vector<std::string> violations;
  std::vector<uint64_t> exit_codes;  // every GHCB exit, in order
  std::vector<std::optional<uint64_t>> cpuid_xss;  // XSS of each CPUID exit, when valid
  // Hostile answers.
  std::vector<uint32_t> drop_valid_bits;  // output valid bits left clear
  size_t drop_from_exit = 0;              // ... on this exit (its index in exit_codes) and later ones
  bool keeps_valid_bits = false;          // the answer adds to the guest's valid bitmap, not replaces it
  uint64_t junk_upper = 0;                // ORed into the upper half of every output register
  std::optional<std::pair<uint64_t, uint64_t>> result;  // SW_EXITINFO1/2 written instead of success
  bool result_without_valid_bits = false;               // SW_EXITINFO1/2 written, valid bits clear
};

// A port I/O exit as the hypervisor took it.
struct sim_ioio_exit {
  uint64_t info1, info2;
  bool operator==(const sim_ioio_exit&) const = default;
};

struct sim_sev_machine {
  // The hypervisor's protocol range and feature bitmap.
  uint16_t hv_min = 1, hv_max = 2;
  uint64_t hv_features = 1u << 0;
  // Every MSR-protocol request value at VMGEXIT, in order.
  std::vector<uint64_t> requests;
  // A wrong answer for a request: return a value to answer with it instead.
  std::function<std::optional<uint64_t>(uint64_t request)> answer;
  bool return_from_termination = false;
  std::vector<std::pair<uint64_t, uint64_t>> terminations;

  uint32_t vmpl = 0;  // the guest's VMPL
  std::map<uint64_t, sim_rmp_frame> rmp;  // by frame number; absent: assigned, validated, 4 KiB
  std::vector<uint64_t> rmpadjust_pages;
  sim_svsm svsm;

  // What a read under other page tables sees (default: the word itself).
  std::function<uint64_t(uint64_t top_table, const volatile uint64_t* address)> read_via_cr3;
  std::vector<uint64_t> read_via_cr3_tables;
  std::optional<uint64_t> halt_stack;

  sim_ghcb_hv ghcb;
  std::vector<uint64_t> registered_ghcbs;  // frame addresses registered through the MSR protocol

  // Page-state changes as the hypervisor saw them: (page address, op).
  std::vector<std::pair<uint64_t, uint32_t>> page_state_changes;
  std::vector<uint64_t> pvalidates;  // pages, in order, direct or through the SVSM
  bool interrupts_enabled = true;
  std::vector<bool> svsm_interrupts;  // the interrupt flag at each SVSM call
  std::vector<uint64_t> touches;      // bytes read by hw_touch

  // Stale translations: a page's encryption state is taken from `translation`
  // when the page is first used and kept until CR3 is reloaded or the page is
  // flushed. A touch through a shared translation of a private page (or
  // through a private one of a shared page) is an RMP fault.
  bool stale_translations = false;
  std::function<bool(uint64_t address)> translation_encrypted;
  std::map<uint64_t, std::pair<bool, size_t>> tlb;  // page -> (encrypted, CR3 writes when filled)
  std::vector<uint64_t> invlpgs;

  // Port I/O and RDTSC(P) exits, and what the time-stamp exits answer.
  std::vector<sim_ioio_exit> ioio_exits;
  uint32_t tsc_aux = 0;
  // In an SEV-ES guest the image's port instructions and RDTSC raise #VC
  // (clear them to let a test's accesses go straight to the devices).
  bool port_io_vc = true;
  bool rdtsc_vc = true;

  // #VC handlers behind the two gate stubs (default: the image's own).
  void (*vc_stage1)(exception_regs*, uint64_t) = nullptr;
  void (*vc_stage2)(exception_regs*, uint64_t) = nullptr;
  uint64_t vc_count = 0;
};

extern sim_sev_machine sim_sev;

// Power-on of an SEV guest: sim_reset(), the SEV state cleared, the status
// MSR = `status`, CPUID leaf 0x8000001F = {sev_eax, enc_bit | sev_ebx_high}
// with leaf 0x80000000 reaching it (no SEV leaf when sev_eax is 0), leaf 1
// with RDRAND. CPUID becomes a #VC while status has SEV-ES or SNP.
void sim_sev_reset(uint64_t status, uint32_t sev_eax = 0x0000000f, uint32_t sev_ebx = 51);

// sim_sev_reset without the #VC delivery: the machine and hypervisor side,
// which sit below the image's host build (sim_sev_reset adds the delivery
// into the image's handlers from the library above it).
void sim_sev_reset_machine(uint64_t status, uint32_t sev_eax, uint32_t sev_ebx);

// The guest's SEV status MSR.
uint64_t sim_sev_status();

// The hypervisor's own answer for a CPUID leaf (what the guest cannot fake).
hw_cpuid_regs sim_cpuid_truth(uint32_t leaf, uint32_t subleaf);

// Memory below 4 GiB for records whose addresses go into 32-bit fields,
// filled with 0xA5 so that a read at a wrong offset shows. Freed at reset.
uint8_t* sim_low_alloc(uint64_t bytes, uint64_t align = 4096);

// Raises #VC for the instruction `bytes` (at most 16) with `frame` as the
// interrupted state, through gate 29 of the loaded table, and returns the
// frame as the handler left it. Fails the test unless RIP moved past the
// instruction (`rip_advance`: the bytes it must move by, 0 for none).
exception_regs sim_raise_vc(uint64_t exit_code, const uint8_t* bytes, size_t length, exception_regs frame,
                            size_t rip_advance);

// The guest used the page at `address` now: its translation enters the TLB.
void sim_tlb_fill(uint64_t address);
