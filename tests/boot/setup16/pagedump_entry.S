// A 32-bit payload that stands where entry32 would: it records the state the
// 16-bit setup hands over, reports it on COM1 and ends QEMU.
	.code32
	.section .text.entry, "ax"
	.globl _start
_start:
	jmp	1f
	.balign	8
	.globl pagedump_page_offset
pagedump_page_offset:		// +8: offset of the page in the setup segment (set by the image tool)
	.long	0
1:
	movl	%eax, pagedump_regs + 0
	movl	%ebx, pagedump_regs + 4
	movl	%ecx, pagedump_regs + 8
	movl	%edx, pagedump_regs + 12
	movl	%esi, pagedump_regs + 16
	movl	%edi, pagedump_regs + 20
	movl	%ebp, pagedump_regs + 24
	movl	%esp, pagedump_regs + 28
	pushfl
	popl	pagedump_regs + 32
	movl	%cr0, %eax
	movl	%eax, pagedump_regs + 36
	movw	%cs, pagedump_regs + 40
	movw	%ds, pagedump_regs + 42
	movw	%es, pagedump_regs + 44
	movw	%fs, pagedump_regs + 46
	movw	%gs, pagedump_regs + 48
	movw	%ss, pagedump_regs + 50
	str	pagedump_regs + 52
	sgdt	pagedump_regs + 54
	sidt	pagedump_regs + 60
	movl	$pagedump_stack_top, %esp
	call	pagedump_main
2:	hlt
	jmp	2b

	.bss
	.balign	16
	.space	8192
pagedump_stack_top:

	.section .note.GNU-stack, "", @progbits
