// setup16_pm_jump(EAX = target, EDX = page linear address): sets PE and
// far-jumps to pm32_handoff, which loads flat segments and the task register
// and jumps to the target with ESI = the page.
	.code16
	.text
	.globl setup16_pm_jump
setup16_pm_jump:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	// The far jump's offset becomes the linear address of pm32_handoff.
	addl	%ebx, pm32_target
	jmp	1f
1:
	movw	$0x18, %cx
	movw	$0x20, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea		// ljmpl $0x10, $pm32_handoff
pm32_target:
	.long	pm32_handoff
	.word	0x10

	.code32
	.section .text32, "ax"
	.globl pm32_handoff
pm32_handoff:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp		// the same stack, as a linear address
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmp	*%eax

	.section .note.GNU-stack, "", @progbits
