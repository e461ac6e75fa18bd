// A loader's real-mode switch hook that makes the setup's job harder: it
// turns off interrupts and the NMI, closes the A20 gate (port 0x92 and the
// keyboard controller's output port) and leaves a marker at linear 0x4f0.
	.code16
	.text
	.globl hook16
hook16:
	cli
	movb	$0x80, %al
	outb	%al, $0x70
	inb	$0x92, %al
	andb	$~0x03, %al
	outb	%al, $0x92
	call	kbc_wait
	movb	$0xd1, %al
	outb	%al, $0x64
	call	kbc_wait
	movb	$0xdd, %al		// output port with A20 off
	outb	%al, $0x60
	call	kbc_wait
	// The marker says "HOOK" only when the gate is seen closed here: a
	// byte at linear 0x4f4 shows through at 0xffff:0x504 (linear 0x1004f4).
	pushw	%ds
	pushw	%es
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	$0xffff, %ax
	movw	%ax, %es
	movl	$0x6b6f6f68, 0x4f0	// "hook": ran, gate still open
	movb	$0x5a, 0x4f4
	cmpb	$0x5a, %es:0x504
	jne	3f
	movb	$0xa5, 0x4f4
	cmpb	$0xa5, %es:0x504
	jne	3f
	movl	$0x4b4f4f48, 0x4f0	// "HOOK": ran and closed the gate
3:	movb	$0, 0x4f4
	popw	%es
	popw	%ds
	lretw

kbc_wait:				// bounded: a machine may have no controller
	movw	$0xffff, %cx
1:	inb	$0x64, %al
	cmpb	$0xff, %al
	je	2f
	testb	$0x02, %al
	jz	2f
	loop	1b
2:	ret

	.section .note.GNU-stack, "", @progbits
