/*
 * Plays processor and hypervisor for SEV start-up code running as a host process.
 * sev_guest_power_on keeps the configuration and rebuilds the simulated CPUID, MSRs and SEV
 * globals; sev_guest_boot_setup then runs the start-up, whose MSR-protocol requests land in
 * hw_vmgexit. Terminations, boot errors and halts unwind as exceptions and come back as a sev_run.
 * This state is global, so power-on has to come before each run.
 */
#include "tests/fuzz/fuzz_sev_machine.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "ccguest/ghcb.h"
#include "ccguest/ghcb_msr.h"
#include "ccguest/sev_startup.h"
#include "ccguest/sev_state.h"
#include "efistub/efi_call.h"
#include "hw/hw.h"
#include "paging/ident_map.h"
#include "tests/sim/sim.h"

namespace {

constexpr uint32_t leaf_ext_max = 0x80000000;
constexpr uint32_t leaf_sev = 0x8000001f;

struct guest_terminated {
  uint64_t set, code;
};
struct guest_boot_error {
  std::string message;
};

sev_guest_config machine;

}  // namespace

void sev_guest_power_on(const sev_guest_config& config) {
  // Kept because hw_vmgexit and hw_rmpadjust read it later, in the middle of the run.
  machine = config;
  // Only the processor's state is used here: a full reset would cost more
  // than the run.
  sim.cpuid.clear();
  sim.cpuid_log.clear();
  sim.msrs.clear();
  sim.msr_reads.clear();
  sim.msr_writes.clear();
  sim.xcr.clear();
  sim.cr4 = 0;
  sim.msrs[msr_sev_status] = config.status;
  sim_set_cpuid(leaf_ext_max, 0, {leaf_sev, 0, 0, 0});
  sim_set_cpuid(leaf_sev, 0, {config.sev_eax, config.sev_ebx, 0, 0});
  // Globals outlive a run within one process; without these resets an input would see the mask,
  // VMPL or CPUID copy of the one before.
  sev_status_word = 0;
  mem_encrypt_mask = 0;
  validated_page_touch = 0;
  std::memset(&snp_cpuid_page_copy, 0, sizeof snp_cpuid_page_copy);
  snp_cpuid_max_std = snp_cpuid_max_hyp = snp_cpuid_max_ext = 0;
  svsm_vmpl = 0;
  svsm_caa_address = 0;
  snp_active_cache = 0;
  ghcb_protocol_version = 0;
  efi_firmware_systab = nullptr;
}

sev_run sev_guest_boot_setup(boot_param_page* page) {
  sev_run run;
  try {
    sev_boot_setup(page);
  } catch (const guest_terminated& t) {
    run.kind = sev_run::terminated;
    run.set = t.set;
    run.code = t.code;
  } catch (const guest_boot_error& e) {
    run.kind = sev_run::boot_error;
    run.message = e.message;
  } catch (const sim_halted&) {
    run.kind = sev_run::halted;
  }
  return run;
}

uint8_t* low_at_end(uint64_t bytes) {
  static constexpr size_t room = 0x4000;
  static uint8_t* base = [] {
    // MAP_32BIT keeps the address small enough for a uint32_t field; the extra page becomes the
    // guard.
    void* m = mmap(nullptr, room + 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) abort();
    mprotect(static_cast<uint8_t*>(m) + room, 0x1000, PROT_NONE);
    return static_cast<uint8_t*>(m);
  }();
  if (bytes > room) abort();
  // For 0x30 bytes this is base + 0x3fd0: the last byte is base + 0x3fff and the next one faults.
  return base + room - bytes;
}

void boot_error(const char* message) { throw guest_boot_error{message}; }
void boot_warn(const char*) {}

// Start-up's other paths (the encryption-bit check, the mapping of the SNP
// data, the status report through a GHCB, the SVSM calls) are not reached.
void ident_map_add(uint64_t, uint64_t) { std::abort(); }
void ghcb_clear_inputs(uint8_t*) { std::abort(); }

extern "C" {

// The hypervisor's side of the MSR protocol.
void hw_vmgexit() {
  uint64_t request = sim.msrs[msr_ghcb];
  switch (request & ghcb_msr_code_mask) {
    case ghcb_msr_sev_info_req:
      // Offers protocol versions from 1 (bits 32-47) up to 2 (bits 48-63).
      sim.msrs[msr_ghcb] = (uint64_t(2) << 48) | (uint64_t(1) << 32) | ghcb_msr_sev_info_resp;
      return;
    case ghcb_msr_hv_features_req:
      sim.msrs[msr_ghcb] = (machine.hv_features << 12) | ghcb_msr_hv_features_resp;
      return;
    case ghcb_msr_terminate_req:
      // Throwing keeps the guest from running on after its request. With 0x21000 above the code
      // bits, set is 1 and code is 2.
      throw guest_terminated{(request >> 12) & 0xf, (request >> 16) & 0xff};
    default:
      std::abort();
  }
}

uint32_t hw_rmpadjust(uint64_t, uint32_t, uint64_t) { return machine.rmpadjust_rc; }

uint8_t ghcb_page[4096];
uint64_t ghcb_page_ptr;
bool ghcb_page_setup() { std::abort(); }
int ghcb_exit_call(uint8_t*, vc_context*, uint64_t, uint64_t, uint64_t) { std::abort(); }
uint8_t hw_svsm_vmgexit(hw_svsm_regs*, volatile uint8_t*, uint8_t) { std::abort(); }
uint64_t hw_read_via_cr3(uint64_t, const volatile uint64_t*) { std::abort(); }
void hw_halt_with_stack(uint64_t) { std::abort(); }
}
