// Runs the exception entry stub shape natively: probe_run loads every general
// register from a record, builds the frame the processor would push and jumps
// to a stub; the stub's IRETQ returns to probe_return, which stores every
// register into a second record. IRETQ to the same privilege level works in
// user mode, so the stub body is exactly the image's.
#include "paging/entry_stub.inc"

	.text
EXCEPTION_ENTRY_STUB probe_stub_error_code, probe_handler, 0
EXCEPTION_ENTRY_STUB probe_stub_no_error_code, probe_handler, 1

// void probe_run(const probe_regs* in, probe_regs* out, void (*stub)(),
//                uint64_t error_code, int processor_pushes_error_code)
	.globl probe_run
	.type probe_run, @function
probe_run:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsi, probe_out(%rip)
	movq %rdx, probe_target(%rip)
	movq %rsp, probe_saved_rsp(%rip)
	// The processor aligns the stack to 16 bytes before it pushes the frame.
	andq $-16, %rsp
	movq %rsp, probe_frame_rsp(%rip)
	movq %rsp, %rax
	xorl %r11d, %r11d
	movw %ss, %r11w
	pushq %r11
	pushq %rax
	pushfq
	movw %cs, %r11w
	pushq %r11
	leaq probe_return(%rip), %r11
	pushq %r11
	testl %r8d, %r8d
	jz 1f
	pushq %rcx
1:
	movq 0x00(%rdi), %rax
	movq 0x08(%rdi), %rbx
	movq 0x10(%rdi), %rcx
	movq 0x18(%rdi), %rdx
	movq 0x20(%rdi), %rsi
	movq 0x30(%rdi), %rbp
	movq 0x38(%rdi), %r8
	movq 0x40(%rdi), %r9
	movq 0x48(%rdi), %r10
	movq 0x50(%rdi), %r11
	movq 0x58(%rdi), %r12
	movq 0x60(%rdi), %r13
	movq 0x68(%rdi), %r14
	movq 0x70(%rdi), %r15
	movq 0x28(%rdi), %rdi
	jmp *probe_target(%rip)

	.globl probe_return
probe_return:
	pushq %rax
	movq probe_out(%rip), %rax
	movq %rbx, 0x08(%rax)
	movq %rcx, 0x10(%rax)
	movq %rdx, 0x18(%rax)
	movq %rsi, 0x20(%rax)
	movq %rdi, 0x28(%rax)
	movq %rbp, 0x30(%rax)
	movq %r8, 0x38(%rax)
	movq %r9, 0x40(%rax)
	movq %r10, 0x48(%rax)
	movq %r11, 0x50(%rax)
	movq %r12, 0x58(%rax)
	movq %r13, 0x60(%rax)
	movq %r14, 0x68(%rax)
	movq %r15, 0x70(%rax)
	popq %rbx
	movq %rbx, 0x00(%rax)
	movq %rsp, 0x78(%rax)
	movq probe_saved_rsp(%rip), %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size probe_run, . - probe_run

	.data
	.balign 8
	.globl probe_frame_rsp
probe_frame_rsp: .quad 0
probe_out: .quad 0
probe_target: .quad 0
probe_saved_rsp: .quad 0

	.section .note.GNU-stack,"",@progbits
