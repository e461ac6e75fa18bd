// The entry stub shape, executed: frame layout, error code, stack alignment
// at the handler, and registers restored from the (changed) frame.
#include <gtest/gtest.h>

#include <cstdint>

#include "paging/exception_regs.h"

namespace {

struct probe_regs {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rsp;  // after IRETQ (out only)
};

exception_regs seen;
uint64_t seen_error_code;
uint64_t seen_frame_address;
uint64_t seen_handler_frame;

}  // namespace

extern "C" {
void probe_stub_error_code();
void probe_stub_no_error_code();
void probe_return();
extern uint64_t probe_frame_rsp;
void probe_run(const probe_regs* in, probe_regs* out, void (*stub)(), uint64_t error_code, int pushes_error_code);

void probe_handler(exception_regs* frame, uint64_t error_code) {
  seen = *frame;
  seen_error_code = error_code;
  seen_frame_address = reinterpret_cast<uint64_t>(frame);
  seen_handler_frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  // Changes a handler makes become the interrupted code's registers.
  frame->rax = 0xa0a0;
  frame->rdi = 0xd1d1;
  frame->r15 = 0xf15f15;
  frame->rbp = 0xb0b0;
}
}

namespace {

probe_regs distinct_values() {
  probe_regs r{};
  uint64_t* p = &r.rax;
  for (int i = 0; i < 15; i++) p[i] = 0x1111111111111111ull * uint64_t(i + 1) + 0x100 * uint64_t(i);
  return r;
}

void run_and_check(void (*stub)(), bool processor_pushes, uint64_t error_code) {
  probe_regs in = distinct_values(), out{};
  probe_run(&in, &out, stub, error_code, processor_pushes);

  EXPECT_EQ(seen.rax, in.rax);
  EXPECT_EQ(seen.rbx, in.rbx);
  EXPECT_EQ(seen.rcx, in.rcx);
  EXPECT_EQ(seen.rdx, in.rdx);
  EXPECT_EQ(seen.rsi, in.rsi);
  EXPECT_EQ(seen.rdi, in.rdi);
  EXPECT_EQ(seen.rbp, in.rbp);
  EXPECT_EQ(seen.r8, in.r8);
  EXPECT_EQ(seen.r9, in.r9);
  EXPECT_EQ(seen.r10, in.r10);
  EXPECT_EQ(seen.r11, in.r11);
  EXPECT_EQ(seen.r12, in.r12);
  EXPECT_EQ(seen.r13, in.r13);
  EXPECT_EQ(seen.r14, in.r14);
  EXPECT_EQ(seen.r15, in.r15);
  uint64_t want_code = processor_pushes ? error_code : 0;
  EXPECT_EQ(seen.error_code, want_code);
  EXPECT_EQ(seen_error_code, want_code);
  EXPECT_EQ(seen.rip, reinterpret_cast<uint64_t>(probe_return));
  EXPECT_EQ(seen.rsp, probe_frame_rsp);
  uint16_t cs, ss;
  asm("movw %%cs, %0; movw %%ss, %1" : "=r"(cs), "=r"(ss));
  EXPECT_EQ(seen.cs, cs);
  EXPECT_EQ(seen.ss, ss);
  // The frame is the stack pointer after the fifteen pushes.
  EXPECT_EQ(seen_frame_address, probe_frame_rsp - sizeof(exception_regs));
  // The handler ran on a 16-byte aligned stack (its frame pointer is 0 mod 16
  // after its own push of RBP).
  EXPECT_EQ(seen_handler_frame % 16, 0u);

  // Back in the interrupted code: the frame's registers, error code dropped.
  EXPECT_EQ(out.rax, 0xa0a0u);
  EXPECT_EQ(out.rdi, 0xd1d1u);
  EXPECT_EQ(out.r15, 0xf15f15u);
  EXPECT_EQ(out.rbp, 0xb0b0u);
  EXPECT_EQ(out.rbx, in.rbx);
  EXPECT_EQ(out.rcx, in.rcx);
  EXPECT_EQ(out.rdx, in.rdx);
  EXPECT_EQ(out.rsi, in.rsi);
  EXPECT_EQ(out.r8, in.r8);
  EXPECT_EQ(out.r11, in.r11);
  EXPECT_EQ(out.r14, in.r14);
  EXPECT_EQ(out.rsp, probe_frame_rsp);
}

TEST(entry_stub, frame_of_a_vector_with_an_error_code) { run_and_check(probe_stub_error_code, true, 0x9); }

TEST(entry_stub, frame_of_a_vector_without_one_gets_a_zero_code) { run_and_check(probe_stub_no_error_code, false, 0); }

}  // namespace
