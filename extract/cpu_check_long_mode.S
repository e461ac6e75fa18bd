// Can this processor run the image? Called by entry32 in flat 32-bit mode with
// paging off, before any page table exists.
// Returns EAX 0 (yes) or 1 (no). Preserves ESI, EBP and ESP; restores EFLAGS;
// EBX, ECX and EDX are not preserved.

#define MSR_MISC_ENABLE        0x1a0
#define MISC_ENABLE_XD_OFF_HI  2            /* bit 34: bit 2 of EDX */
#define REQUIRED_EDX_1         0x07008161   /* FPU MSR PAE CX8 CMOV FXSR SSE SSE2 */
#define EXT_LEAF_FEATURES      0x80000001
#define EXT_EDX_LM             29

        .code32
        .section .text.cpu_check_long_mode, "ax", @progbits
        .globl  cpu_check_long_mode
        .hidden cpu_check_long_mode
        .type   cpu_check_long_mode, @function
cpu_check_long_mode:
        pushfl
        pushl   $0
        popfl

        xorl    %eax, %eax
        cpuid
        cmpl    $1, %eax
        jb      .Lfail

        /* Intel parts that can hide execute-disable: show it again. */
        cmpl    $0x756e6547, %ebx               /* "Genu" */
        jne     .Lfeatures
        cmpl    $0x49656e69, %edx               /* "ineI" */
        jne     .Lfeatures
        cmpl    $0x6c65746e, %ecx               /* "ntel" */
        jne     .Lfeatures
        movl    $1, %eax
        cpuid
        movl    %eax, %ecx
        andl    $0x0ff00f00, %ecx               /* family, extended family */
        shrl    $8, %ecx
        cmpl    $6, %ecx
        ja      .Lmisc_enable
        jb      .Lfeatures
        andl    $0x000f00f0, %eax               /* model, extended model */
        shrl    $4, %eax
        cmpl    $0xd, %eax
        jb      .Lfeatures
.Lmisc_enable:
        movl    $MSR_MISC_ENABLE, %ecx
        rdmsr
        btrl    $MISC_ENABLE_XD_OFF_HI, %edx
        jnc     .Lfeatures
        wrmsr

.Lfeatures:
        movl    $1, %eax
        cpuid
        andl    $REQUIRED_EDX_1, %edx
        cmpl    $REQUIRED_EDX_1, %edx
        jne     .Lfail

        movl    $0x80000000, %eax
        cpuid
        cmpl    $EXT_LEAF_FEATURES, %eax
        jb      .Lfail

        movl    $EXT_LEAF_FEATURES, %eax
        cpuid
        btl     $EXT_EDX_LM, %edx
        jnc     .Lfail

        xorl    %eax, %eax
        popfl
        ret
.Lfail:
        movl    $1, %eax
        popfl
        ret
        .size   cpu_check_long_mode, . - cpu_check_long_mode

        .section .note.GNU-stack, "", @progbits
