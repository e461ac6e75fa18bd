// bios_interrupt_call(AL = n, EDX = in-block, ECX = out-block or NULL).
	.code16
	.text
	.globl bios_interrupt_call
bios_interrupt_call:
	// The caller's flags first: the number test below changes them.
	pushfl
	// The INT instruction below carries its number as an immediate; rewrite
	// it only when it changes, and jump so that the new byte is fetched.
	cmpb	%al, int_number
	je	1f
	movb	%al, int_number
	jmp	1f
1:
	pushw	%fs
	pushw	%gs
	pushal

	// Copy the in-block to the stack and pop it into every register.
	subw	$44, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd			// INT imm8
int_number:
	.byte	0

	// Lay out the results in block order.
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal

	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	movl	68(%esp), %edi		// the caller's ECX, saved by the first PUSHAD
	andl	%edi, %edi
	jz	2f
	movw	%sp, %si
	movw	$11, %cx
	rep movsl
2:	addw	$44, %sp

	popal
	popw	%gs
	popw	%fs
	popfl
	retl

// setup16_far_call(EAX = far pointer, offset in the low half): calls a
// loader's real-mode routine that ends in a 16-bit far return.
	.globl setup16_far_call
setup16_far_call:
	pushal
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushl	%eax
	movw	%sp, %bx
	lcallw	*(%bx)
	cld
	movzwl	%sp, %esp
	addw	$4, %sp
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popal
	retl

	.section .note.GNU-stack, "", @progbits
