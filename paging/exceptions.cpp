#include "paging/exceptions.h"

#include "ccguest/ghcb.h"
#include "ccguest/sev_state.h"
#include "ccguest/vc.h"
#include "base/console.h"
#include "base/mem_helpers.h"
#include "paging/ident_map.h"
#include "paging/ident_map_setup.h"

extern "C" {
// Initialised data, all zero in the image: the first stage fills its one gate
// before the image moves.
__attribute__((section(".data.decomp_idt64"), aligned(16))) idt_gate64 decomp_idt64[idt_gate_count];
hw_table_desc decomp_idt64_desc = {idt_gate_count * sizeof(idt_gate64) - 1, 0};
uint32_t ignored_nmi_count;
}

namespace {

// Builds the gate (a zero, not-present gate without a target) and copies it
// into its slot.
void set_gate(int vector, void (*target)()) {
  idt_gate64 gate;
  mem_fill(&gate, 0, sizeof gate);
  if (target) {
    uint64_t address = reinterpret_cast<uint64_t>(target);
    gate.offset_low = uint16_t(address);
    gate.selector = idt_code_selector;
    gate.type_attributes = idt_trap_gate_present;
    gate.offset_mid = uint16_t(address >> 16);
    gate.offset_high = uint32_t(address >> 32);
  }
  mem_copy(&decomp_idt64[vector], &gate, sizeof gate);
}

}  // namespace

extern "C" void idt_install_initial() {
  decomp_idt64_desc.base = reinterpret_cast<uint64_t>(decomp_idt64);
  set_gate(vector_vc, vc_entry_stub_stage1);
  hw_lidt(&decomp_idt64_desc);
}

extern "C" void idt_install_complete() {
  decomp_idt64_desc.base = reinterpret_cast<uint64_t>(decomp_idt64);
  set_gate(vector_page_fault, page_fault_entry_stub);
  set_gate(vector_nmi, nmi_entry_stub);
  // Without SEV-ES the first stage's #VC gate must not survive.
  set_gate(vector_vc, (sev_status_word & sev_status_es) ? vc_entry_stub_stage2 : nullptr);
  hw_lidt(&decomp_idt64_desc);
}

extern "C" void boot_traps_release() {
  ghcb_page_teardown();
  decomp_idt64_desc.limit = 0;
  decomp_idt64_desc.base = 0;
  hw_lidt(&decomp_idt64_desc);
}

extern "C" void report_fault_and_halt(const char* message, uint64_t error_code, uint64_t address, uint64_t rip) {
  console_write(message);
  console_write("\nError Code: ");
  console_write_hex64(error_code);
  console_write("\nCR2: 0x");
  console_write_hex64(address);
  console_write("\nRIP relative to _head: 0x");
  console_write_hex64(rip - reinterpret_cast<uint64_t>(__image_start));
  console_write("\n");
  boot_error("Stopping.\n");
}

extern "C" void page_fault_handler(exception_regs* frame, uint64_t error_code) {
  uint64_t fault = hw_read_cr2();
  uint64_t address = fault & ~(page_2m - 1);
  bool on_ghcb = is_ghcb_page(fault);

  if (error_code & pf_error_unexpected) report_fault_and_halt("Unexpected page-fault:", error_code, address, frame->rip);
  if (on_ghcb) report_fault_and_halt("Page-fault on GHCB page:", error_code, address, frame->rip);
  // Before the identity map is set up there are no tables to extend.
  if (!boot_top_table || !ident_map_info.alloc_table_page)
    report_fault_and_halt("Unexpected page-fault:", error_code, address, frame->rip);

  if (kernel_ident_mapping_init(&ident_map_info, reinterpret_cast<uint64_t*>(boot_top_table), address,
                                address + page_2m))
    boot_error("Error: kernel_ident_mapping_init() failed\n");
  // Returning into an access that still faults would repeat it for ever: the
  // region was mapped already (a missing 4 KiB page inside it) or could not
  // be mapped (the last 2 MiB of the address space).
  if (!ident_map_is_present(boot_top_table, fault))
    report_fault_and_halt("Unexpected page-fault:", error_code, address, frame->rip);
}

extern "C" void nmi_note_spurious(exception_regs*, uint64_t) { ignored_nmi_count++; }
