// The decompressor's exception table: page faults map missing memory on
// demand, NMIs are counted, #VC goes to the confidential-guest handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/hw.h"
#include "paging/exception_regs.h"

// The processor's 64-bit gate format.
struct idt_gate64 {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t ist;
  uint8_t type_attributes;
  uint16_t offset_mid;
  uint32_t offset_high;
  uint32_t reserved;
} __attribute__((packed));
static_assert(offsetof(idt_gate64, offset_low) == 0);
static_assert(offsetof(idt_gate64, selector) == 2);
static_assert(offsetof(idt_gate64, ist) == 4);
static_assert(offsetof(idt_gate64, type_attributes) == 5);
static_assert(offsetof(idt_gate64, offset_mid) == 6);
static_assert(offsetof(idt_gate64, offset_high) == 8);
static_assert(offsetof(idt_gate64, reserved) == 12);
static_assert(sizeof(idt_gate64) == 16);

constexpr uint16_t idt_code_selector = 0x10;  // 64-bit code segment of decomp_gdt
constexpr uint8_t idt_trap_gate_present = 0x8f;  // present, DPL 0, 64-bit trap gate
constexpr int idt_gate_count = 32;
constexpr int vector_nmi = 2;
constexpr int vector_page_fault = 14;
constexpr int vector_vc = 29;

// Page-fault error code bits that make a fault unexpected: protection
// violation on a present page, user-mode access, reserved bit set.
constexpr uint64_t pf_error_unexpected = 0xd;

extern "C" {
extern idt_gate64 decomp_idt64[idt_gate_count];
extern hw_table_desc decomp_idt64_desc;
// NMIs taken during decompression; reported once the table is gone.
extern uint32_t ignored_nmi_count;

// Stage 1, from the 64-bit entry: only the #VC gate.
void idt_install_initial();
// Stage 2, from the relocated image: page fault, NMI, and #VC with SEV-ES.
void idt_install_complete();
// Before the kernel starts: GHCB page back to encrypted use, empty table.
void boot_traps_release();

// Gate targets (assembly, entry_stubs.S).
void page_fault_entry_stub();
void nmi_entry_stub();

void page_fault_handler(exception_regs* frame, uint64_t error_code);
void nmi_note_spurious(exception_regs* frame, uint64_t error_code);
[[noreturn]] void report_fault_and_halt(const char* message, uint64_t error_code, uint64_t address, uint64_t rip);
}
