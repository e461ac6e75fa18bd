// The setup's seam to the machine besides the BIOS call: segment registers,
// memory outside its own segment, processor state and the final mode switch.
// The setup image implements it with real-mode instructions (machine16_x86.cpp
// and the .S files); host tests link the simulated machine (tests/sim/).
//
// Offsets: the setup runs with CS = DS = ES = SS, so a pointer to any of its
// objects is an offset in that segment. Whenever such an address goes into a
// register (BIOS calls, descriptor bases), it passes setup16_offset(); an
// offset that comes back (heap, loaded header, BIOS answers) becomes a pointer
// through setup16_ds_ptr().
#pragma once

#include <cstdint>

struct setup16_pseudo_desc {
  uint16_t limit;
  uint32_t base;
} __attribute__((packed));
static_assert(__builtin_offsetof(setup16_pseudo_desc, base) == 2);
static_assert(sizeof(setup16_pseudo_desc) == 6);

struct setup16_cpuid_regs {
  uint32_t eax, ebx, ecx, edx;
};

extern "C" {
uint16_t setup16_ds();
uint16_t setup16_cs();
// The stack pointer of the caller (SS = DS).
uint16_t setup16_sp();
uint32_t setup16_offset(const void* p);
void* setup16_ds_ptr(uint32_t offset);

uint16_t setup16_fs();
uint16_t setup16_gs();
void setup16_set_fs(uint16_t segment);
void setup16_set_gs(uint16_t segment);
uint8_t setup16_fs_read8(uint16_t offset);
uint32_t setup16_fs_read32(uint16_t offset);
void setup16_fs_write8(uint16_t offset, uint8_t value);
void setup16_fs_write32(uint16_t offset, uint32_t value);
uint32_t setup16_gs_read32(uint16_t offset);

// Plain port instructions, the routines setup16_main puts in the port hooks.
uint8_t setup16_in8(uint16_t port);
void setup16_out8(uint8_t value, uint16_t port);
void setup16_out16(uint16_t value, uint16_t port);

void setup16_pause();
void setup16_cli();
// Far call of a real-mode routine (u16 offset, then u16 segment, as stored).
void setup16_far_call(uint32_t far_pointer);

// Whether EFLAGS.ID can be changed, i.e. the processor has CPUID.
bool setup16_has_cpuid();
void setup16_cpuid(uint32_t leaf, uint32_t subleaf, setup16_cpuid_regs* out);
uint64_t setup16_rdmsr(uint32_t msr);
void setup16_wrmsr(uint32_t msr, uint64_t value);
uint32_t setup16_read_cr0();
void setup16_write_cr0(uint32_t value);
// FNINIT, then the stored status and control words (each preset to 0xFFFF).
void setup16_fpu_init_words(uint16_t* status, uint16_t* control);

void setup16_lidt(const setup16_pseudo_desc* desc);
void setup16_lgdt(const setup16_pseudo_desc* desc);
// Sets PE and jumps to the 32-bit hand-off with EAX = target and
// ESI = page (linear).
[[noreturn]] void setup16_pm_jump(uint32_t target, uint32_t page_linear);

// HLT for ever; the interrupt flag stays as it is.
[[noreturn]] void setup16_halt();
}
