// The setup's machine seam in real mode: segment registers, far memory,
// ports and processor state. Routines that must control the whole register
// state (far call, mode switch, halt) are in the .S files.
#include "setup16/machine16.h"

extern "C" {

uint16_t setup16_ds() {
  uint16_t v;
  asm volatile("movw %%ds, %0" : "=rm"(v));
  return v;
}
uint16_t setup16_cs() {
  uint16_t v;
  asm volatile("movw %%cs, %0" : "=rm"(v));
  return v;
}
uint16_t setup16_sp() {
  uint16_t v;
  asm volatile("movw %%sp, %0" : "=rm"(v));
  return v;
}
uint32_t setup16_offset(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
void* setup16_ds_ptr(uint32_t offset) { return reinterpret_cast<void*>(uintptr_t(offset)); }

uint16_t setup16_fs() {
  uint16_t v;
  asm volatile("movw %%fs, %0" : "=rm"(v));
  return v;
}
uint16_t setup16_gs() {
  uint16_t v;
  asm volatile("movw %%gs, %0" : "=rm"(v));
  return v;
}
void setup16_set_fs(uint16_t segment) { asm volatile("movw %0, %%fs" : : "rm"(segment) : "memory"); }
void setup16_set_gs(uint16_t segment) { asm volatile("movw %0, %%gs" : : "rm"(segment) : "memory"); }

uint8_t setup16_fs_read8(uint16_t offset) {
  uint8_t v;
  asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(uint32_t(offset)) : "memory");
  return v;
}
uint32_t setup16_fs_read32(uint16_t offset) {
  uint32_t v;
  asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(uint32_t(offset)) : "memory");
  return v;
}
void setup16_fs_write8(uint16_t offset, uint8_t value) {
  asm volatile("movb %0, %%fs:(%1)" : : "q"(value), "r"(uint32_t(offset)) : "memory");
}
void setup16_fs_write32(uint16_t offset, uint32_t value) {
  asm volatile("movl %0, %%fs:(%1)" : : "r"(value), "r"(uint32_t(offset)) : "memory");
}
uint32_t setup16_gs_read32(uint16_t offset) {
  uint32_t v;
  asm volatile("movl %%gs:(%1), %0" : "=r"(v) : "r"(uint32_t(offset)) : "memory");
  return v;
}

uint8_t setup16_in8(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void setup16_out8(uint8_t value, uint16_t port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void setup16_out16(uint16_t value, uint16_t port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

void setup16_pause() { asm volatile("rep; nop"); }
void setup16_cli() { asm volatile("cli" : : : "memory"); }

bool setup16_has_cpuid() {
  uint32_t before, after;
  asm volatile(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl $0x200000, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "popfl"
      : "=&r"(before), "=&r"(after));
  return ((before ^ after) & 0x200000) != 0;
}
void setup16_cpuid(uint32_t leaf, uint32_t subleaf, setup16_cpuid_regs* out) {
  uint32_t a, b, c, d;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
  out->eax = a;
  out->ebx = b;
  out->ecx = c;
  out->edx = d;
}
uint64_t setup16_rdmsr(uint32_t msr) {
  uint64_t v;
  asm volatile("rdmsr" : "=A"(v) : "c"(msr));
  return v;
}
void setup16_wrmsr(uint32_t msr, uint64_t value) { asm volatile("wrmsr" : : "c"(msr), "A"(value) : "memory"); }
uint32_t setup16_read_cr0() {
  uint32_t v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}
void setup16_write_cr0(uint32_t value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }
void setup16_fpu_init_words(uint16_t* status, uint16_t* control) {
  uint16_t s = 0xFFFF, c = 0xFFFF;
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(s), "+m"(c));
  *status = s;
  *control = c;
}

void setup16_lidt(const setup16_pseudo_desc* desc) { asm volatile("lidtl %0" : : "m"(*desc)); }
void setup16_lgdt(const setup16_pseudo_desc* desc) { asm volatile("lgdtl %0" : : "m"(*desc)); }

}  // extern "C"
