#include "setup16/layout16.h"

// Entry of the setup: reached through the header's jump at 0x200 with
// DS = the setup segment and any CS:IP that addresses this code.
	.code16
	.section .entrytext, "ax"
	.globl setup16_entry
setup16_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	// Stack top: the loader's SP when SS = DS; else 1 KiB above the heap end.
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$SETUP16_HEAP_START, %dx
	testb	$0x80, 0x211			// load_flag_bits: heap limit valid
	jz	1f
	movw	0x224, %dx			// setup_heap_limit
1:	addw	$0x400, %dx
	jnc	2f
	xorw	%dx, %dx			// carried past 0xFFFF
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	// CS = DS from here on. Until now only DS-relative accesses were safe.
	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$SETUP16_SIGNATURE, setup16_signature
	jne	no_signature

	// Clear the zero-initialised data up to the heap start.
	movw	$SETUP16_ZERO_START, %di
	movw	$(SETUP16_HEAP_START - SETUP16_ZERO_START) / 4, %cx
	xorl	%eax, %eax
	rep stosl

	calll	setup16_main
	jmp	setup16_halt

	// Too few sectors loaded, or not our setup: tell through the BIOS
	// teletype alone, since nothing of the zero-initialised data (serial
	// console, port hooks) can be trusted yet. Text and routine live here,
	// in the first setup sector.
no_signature:
	movw	$no_signature_text, %si
5:	lodsb
	testb	%al, %al
	jz	setup16_halt
	cmpb	$10, %al
	jne	6f
	movb	$13, %al
	call	teletype
	movb	$10, %al
6:	call	teletype
	jmp	5b

teletype:
	pushw	%si
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	popw	%si
	ret

no_signature_text:
	.byte	7
	.asciz	"No setup signature found...\n"

	.globl setup16_halt
setup16_halt:
1:	hlt
	jmp	1b

	.section .note.GNU-stack, "", @progbits
