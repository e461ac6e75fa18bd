// The one seam between the image's code and the machine. The image links the
// x86 implementation (hw_x86.cpp); host tests link the simulated machine
// (tests/sim/). Nothing else in the image touches ports, MSRs, control
// registers or fixed physical ranges directly.
#pragma once

#include <cstddef>
#include <cstdint>

struct hw_cpuid_regs {
  uint32_t eax, ebx, ecx, edx;
};

// Status and control words stored after FNINIT (0xffff each when no x87 answers).
struct hw_fpu_words {
  uint16_t status, control;
};

// The registers an SVSM call hands over and gets back.
struct hw_svsm_regs {
  uint64_t rax, rcx, rdx, r8, r9;
};

struct hw_table_desc {
  uint16_t limit;
  uint64_t base;
} __attribute__((packed));
static_assert(sizeof(hw_table_desc) == 10);

extern "C" {
uint8_t hw_in8(uint16_t port);
uint16_t hw_in16(uint16_t port);
uint32_t hw_in32(uint16_t port);
void hw_out8(uint16_t port, uint8_t value);
void hw_out16(uint16_t port, uint16_t value);
void hw_out32(uint16_t port, uint32_t value);

hw_cpuid_regs hw_cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t hw_rdmsr(uint32_t msr);
void hw_wrmsr(uint32_t msr, uint64_t value);
uint64_t hw_xgetbv(uint32_t index);

uint64_t hw_read_cr0();
uint64_t hw_read_cr2();
uint64_t hw_read_cr3();
uint64_t hw_read_cr4();
void hw_write_cr0(uint64_t value);
void hw_write_cr3(uint64_t value);
void hw_write_cr4(uint64_t value);

void hw_lgdt(const hw_table_desc* desc);
void hw_lidt(const hw_table_desc* desc);
void hw_sidt(hw_table_desc* desc);
void hw_ltr(uint16_t selector);

uint64_t hw_rdtsc();
// True with a value when the processor delivered one.
bool hw_rdrand64(uint64_t* value);

// SEV guest instructions.
void hw_vmgexit();
// PVALIDATE of the page at `address` (page_size 0: 4 KiB, 1: 2 MiB); the
// result code, and in *unchanged the carry (the page already had that state).
uint32_t hw_pvalidate(uint64_t address, uint32_t page_size, uint32_t validate, bool* unchanged);
// RMPADJUST of the page at `address`; the result code (0 = done).
uint32_t hw_rmpadjust(uint64_t address, uint32_t page_size, uint64_t attributes);
// The core of an SVSM call: loads RAX, RCX, RDX, R8, R9 from `regs`, stores 1
// in *pending, VMGEXIT, exchanges *pending with `exchange` in one XCHG and
// stores the five registers back into `regs`; gives the byte's old value.
uint8_t hw_svsm_vmgexit(hw_svsm_regs* regs, volatile uint8_t* pending, uint8_t exchange);
// Reads the word at `address` with CR3 = `top_table`, then puts the old CR3
// back; nothing touches the stack in between.
uint64_t hw_read_via_cr3(uint64_t top_table, const volatile uint64_t* address);

hw_fpu_words hw_fpu_probe();
void hw_clflush(const volatile void* line);
// Full memory fence (MFENCE).
void hw_mfence();

void hw_pause();
// Stops the processor for good: HLT in an endless loop.
[[noreturn]] void hw_halt_forever();
// As hw_halt_forever, with the stack pointer set to `stack_pointer` first.
[[noreturn]] void hw_halt_with_stack(uint64_t stack_pointer);

// Near call of the paging-mode toggle code copied to `code` (below 4 GiB),
// with RDI = `top_table`: it comes back in 64-bit mode with CR4.LA57
// toggled and CR3 = `top_table`.
void hw_call_paging_toggle(uint64_t code, uint64_t top_table);

// Jumps (never returns) to a kernel's entry with RSI = its boot parameter
// page, under the page tables in use.
[[noreturn]] void hw_jump_to_kernel(uint64_t entry, uint64_t page);

// Fixed physical ranges (VGA text memory, BIOS data area, low memory).
// The image runs identity-mapped, so this is the address itself there.
void* hw_phys(uint64_t address);
}

template <typename T>
inline T* hw_phys_as(uint64_t address) {
  return static_cast<T*>(hw_phys(address));
}
