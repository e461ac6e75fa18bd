/* Surroundings of the image's 32-bit UEFI code under the emulator, loaded at
 * 0x5000. At +0: from the emulator's 64-bit start (CR3 and CR4.PAE set by
 * the test) into flat 32-bit protected mode with paging off, as 32-bit
 * firmware runs, with the firmware's selectors (code 0x10, data 0x08); then
 * a jump to EBX with ESP taken from 0x7ff0. At +0x100: a firmware function that records its mode and
 * its arguments at 0x7000, enables interrupts and answers 0x8000000e. */

#define MSR_EFER 0xc0000080
#define RECORD   0x7000
#define ENTRY_ESP 0x7ff0

        .text
        .code64
        movq    %cr0, %rax
        btsq    $31, %rax
        movq    %rax, %cr0
        pushq   $0x10
        leaq    1f(%rip), %rax
        pushq   %rax
        lretq
        .code32
1:      movl    %cr0, %eax
        btrl    $31, %eax
        movl    %eax, %cr0
        movl    $MSR_EFER, %ecx
        rdmsr
        btrl    $8, %eax
        wrmsr
        movl    $0x08, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %fs
        movl    %eax, %gs
        movl    %eax, %ss
        movl    ENTRY_ESP, %esp
        jmp     *%ebx

        .org    0x100
        pushl   %esi
        pushl   %edi
        movl    %cr0, %eax
        movl    %eax, RECORD + 0x00
        movl    $MSR_EFER, %ecx
        rdmsr
        movl    %eax, RECORD + 0x04
        movl    %cs, %eax
        movl    %eax, RECORD + 0x08
        leal    12(%esp), %esi
        movl    $(RECORD + 0x0c), %edi
        movl    $8, %ecx
        rep movsl
        sti
        popl    %edi
        popl    %esi
        movl    $0x8000000e, %eax
        ret

        .section .note.GNU-stack, "", @progbits
