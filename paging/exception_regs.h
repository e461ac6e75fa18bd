// The register frame that every exception entry stub leaves on the stack,
// lowest address first. The stub restores the registers from it, so a handler
// that changes a field changes the interrupted code's register.
#pragma once

#include <cstddef>
#include <cstdint>

struct exception_regs {
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
  uint64_t rax, rcx, rdx, rsi, rdi;
  uint64_t error_code;
  // Pushed by the processor.
  uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(offsetof(exception_regs, r15) == 0x00);
static_assert(offsetof(exception_regs, rbp) == 0x20);
static_assert(offsetof(exception_regs, r8) == 0x48);
static_assert(offsetof(exception_regs, rax) == 0x50);
static_assert(offsetof(exception_regs, rdi) == 0x70);
static_assert(offsetof(exception_regs, error_code) == 0x78);
static_assert(offsetof(exception_regs, rip) == 0x80);
static_assert(offsetof(exception_regs, ss) == 0xa0);
static_assert(sizeof(exception_regs) == 21 * 8);
