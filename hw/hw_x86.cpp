// The image's implementation of the machine seam.
#include "hw/hw.h"

extern "C" {
// The volatile asm keeps each port read in program order with the other volatile accesses and
// stops it being dropped or merged, which matters because reading a device register can change its
// state.
uint8_t hw_in8(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
uint16_t hw_in16(uint16_t port) {
  uint16_t v;
  asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
uint32_t hw_in32(uint16_t port) {
  uint32_t v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
// No memory clobber here, so the compiler may move ordinary stores across a port write; only
// volatile accesses keep their order with it.
void hw_out8(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void hw_out16(uint16_t port, uint16_t value) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
void hw_out32(uint16_t port, uint32_t value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

hw_cpuid_regs hw_cpuid(uint32_t leaf, uint32_t subleaf) {
  hw_cpuid_regs r;
  // ECX is loaded for each leaf, since leaves with subleaves would otherwise answer for whatever
  // the register held.
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}
uint64_t hw_rdmsr(uint32_t msr) {
  uint32_t lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  // RDMSR splits its result over EDX:EAX, so EDX = 1 and EAX = 2 give 0x100000002.
  return (uint64_t(hi) << 32) | lo;
}
void hw_wrmsr(uint32_t msr, uint64_t value) {
  // The clobber makes the compiler finish earlier stores and reload later values, as an MSR write
  // can change how memory behaves.
  asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}
uint64_t hw_xgetbv(uint32_t index) {
  uint32_t lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return (uint64_t(hi) << 32) | lo;
}

uint64_t hw_read_cr0() { uint64_t v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
uint64_t hw_read_cr2() { uint64_t v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
uint64_t hw_read_cr3() { uint64_t v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
uint64_t hw_read_cr4() { uint64_t v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
void hw_write_cr0(uint64_t value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }
// The running code and the stack must be mapped at the same addresses under the new table, or the
// next fetch or push faults.
void hw_write_cr3(uint64_t value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }
void hw_write_cr4(uint64_t value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

// Loading the table leaves the segment registers with their cached descriptors until they are
// reloaded.
void hw_lgdt(const hw_table_desc* desc) { asm volatile("lgdt %0" : : "m"(*desc) : "memory"); }
void hw_lidt(const hw_table_desc* desc) { asm volatile("lidt %0" : : "m"(*desc) : "memory"); }
void hw_sidt(hw_table_desc* desc) { asm volatile("sidt %0" : "=m"(*desc)); }
void hw_ltr(uint16_t selector) { asm volatile("ltr %0" : : "rm"(selector)); }

uint64_t hw_rdtsc() {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (uint64_t(hi) << 32) | lo;
}
bool hw_rdrand64(uint64_t* value) {
  unsigned char ok;
  uint64_t v;
  // SETC sits in the same asm as RDRAND because flags don't survive between separate asm
  // statements.
  asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
  *value = v;
  return ok != 0;
}

void hw_vmgexit() { asm volatile("vmgexit" : : : "memory"); }

uint32_t hw_pvalidate(uint64_t address, uint32_t page_size, uint32_t validate, bool* unchanged) {
  uint64_t rax = address;
  unsigned char carry;
  // RAX carries the address in and the result code out, hence the read-write operand and the
  // truncation on return.
  asm volatile("pvalidate\n\tsetc %1"
               : "+a"(rax), "=qm"(carry)
               : "c"(uint64_t(page_size)), "d"(uint64_t(validate))
               : "memory", "cc");
  *unchanged = carry != 0;
  return uint32_t(rax);
}

uint32_t hw_rmpadjust(uint64_t address, uint32_t page_size, uint64_t attributes) {
  uint64_t rax = address;
  asm volatile("rmpadjust"
               : "+a"(rax)
               : "c"(uint64_t(page_size)), "d"(attributes)
               : "memory", "cc");
  return uint32_t(rax);
}

uint8_t hw_svsm_vmgexit(hw_svsm_regs* regs, volatile uint8_t* pending, uint8_t exchange) {
  register uint64_t r8 asm("r8") = regs->r8;
  register uint64_t r9 asm("r9") = regs->r9;
  uint64_t rax = regs->rax, rcx = regs->rcx, rdx = regs->rdx;
  // XCHG swaps this register with the pending byte, so it goes in as the new value and comes out
  // as the old one: 1 if nothing cleared the byte during the exit.
  uint8_t old = exchange;
  asm volatile("movb $1, (%[p])\n\t"
               "vmgexit\n\t"
               "xchgb %[x], (%[p])"
               : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), [x] "+q"(old)
               : [p] "r"(pending)
               : "memory");
  regs->rax = rax;
  regs->rcx = rcx;
  regs->rdx = rdx;
  regs->r8 = r8;
  regs->r9 = r9;
  return old;
}

uint64_t hw_read_via_cr3(uint64_t top_table, const volatile uint64_t* address) {
  uint64_t saved, value;
  // Early-clobber outputs keep both results out of the input registers, which are still needed
  // after `saved` is written.
  asm volatile("mov %%cr3, %[s]\n\t"
               "mov %[t], %%cr3\n\t"
               "mov (%[a]), %[v]\n\t"
               "mov %[s], %%cr3"
               : [s] "=&r"(saved), [v] "=&r"(value)
               : [t] "r"(top_table), [a] "r"(address)
               : "memory");
  return value;
}

hw_fpu_words hw_fpu_probe() {
  // The read-write operands below keep this prefill alive; a responding x87 overwrites it with
  // status 0 and control 0x37f.
  uint16_t status = 0xffff, control = 0xffff;
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(status), "+m"(control));
  return {status, control};
}
void hw_clflush(const volatile void* line) { asm volatile("clflush (%0)" : : "r"(line) : "memory"); }
void hw_mfence() { asm volatile("mfence" : : : "memory"); }

void hw_pause() { asm volatile("pause"); }
void hw_halt_forever() {
  // An NMI or enabled interrupt ends a HLT, so the loop halts again.
  for (;;) asm volatile("hlt");
}

void hw_halt_with_stack(uint64_t stack_pointer) {
  // The loop stays inside the asm because the compiler's frame is unusable once RSP changes.
  asm volatile("mov %0, %%rsp\n1:\thlt\n\tjmp 1b" : : "r"(stack_pointer) : "memory");
  __builtin_unreachable();
}

void hw_jump_to_kernel(uint64_t entry, uint64_t page) {
  // A jump pushes no return address, and the clobber forces pending stores to the parameter page
  // out first.
  asm volatile("jmp *%0" : : "r"(entry), "S"(page) : "memory");
  __builtin_unreachable();
}

// The toggle code keeps the callee-saved registers and the full stack
// pointer, so an ordinary call with the argument in RDI fits it.
void hw_call_paging_toggle(uint64_t code, uint64_t top_table) {
  reinterpret_cast<void (*)(uint64_t)>(code)(top_table);
}

// Nothing is checked here; an unmapped address faults only when it is accessed.
void* hw_phys(uint64_t address) { return reinterpret_cast<void*>(address); }
}
