/* 32-bit encryption-bit support of entry32: a one-gate exception table whose
 * #VC handler answers CPUID through the GHCB MSR protocol, the probe of the
 * encryption-bit position, and the check of that bit once the identity map
 * is built. Paging is off; everything finds its data relative to its own run
 * address. Each routine keeps EBX, ESI, EDI and EBP. */

#define MSR_GHCB              0xc0010130
#define MSR_SEV_STATUS        0xc0010131
#define GHCB_CPUID_REQ        0x004
#define GHCB_CPUID_RESP       0x005
#define GHCB_RESP_DATA_LOW    0x3ffff000      /* response bits 29:12: must be 0 */
#define GHCB_TERMINATE_REQ    0x100           /* reason set 0, code 0 */
#define VECTOR_VC             29
#define EXIT_CPUID            0x72
#define SEL_CODE32            0x08
#define GATE_INTR32_PRESENT   0x8e00
#define LEAF_EXT_MAX          0x80000000
#define LEAF_SEV              0x8000001f
#define SEV_EAX_SEV           0x2
#define ENC_BIT_FIELD         0x3f
#define ENC_BIT_LOWEST        32              /* an address bit above 4 GiB ... */
#define ENC_BIT_HIGHEST       51              /* ... and within the widest physical address */
#define LEAF_FEATURES         1
#define FEATURES_ECX_RDRAND   (1 << 30)
#define RDRAND_ATTEMPTS       10
#define CR0_PE_PG             0x80000001

        /* Initialised data: all zero in the image, and the 31 unused gates
         * must read as not present before anything clears memory. */
        .section .data.decomp_idt32, "aw"
        .balign 8
        .globl decomp_idt32
decomp_idt32:
        .fill 32, 8, 0
        .globl decomp_idt32_desc
decomp_idt32_desc:
        .word 32 * 8 - 1
        .long 0

        .text
        .code32

        .globl idt32_load
        .type idt32_load, @function
idt32_load:
        pushl   %ebx
        call    1f
1:      popl    %ebx
        leal    (vc_handler32 - 1b)(%ebx), %eax
        movl    $VECTOR_VC, %edx
        leal    (decomp_idt32 - 1b)(%ebx), %ecx
        call    idt32_set_gate
        leal    (decomp_idt32_desc - 1b)(%ebx), %eax
        leal    (decomp_idt32 - 1b)(%ebx), %ecx
        movl    %ecx, 2(%eax)
        lidt    (%eax)
        popl    %ebx
        ret
        .size idt32_load, . - idt32_load

/* EAX = handler, EDX = vector, ECX = table. */
        .globl idt32_set_gate
        .type idt32_set_gate, @function
idt32_set_gate:
        pushl   %ebx
        leal    (%ecx, %edx, 8), %ecx
        movl    %eax, %ebx
        andl    $0xffff, %ebx
        orl     $(SEL_CODE32 << 16), %ebx
        movl    %ebx, (%ecx)
        andl    $0xffff0000, %eax
        orl     $GATE_INTR32_PRESENT, %eax
        movl    %eax, 4(%ecx)
        popl    %ebx
        ret
        .size idt32_set_gate, . - idt32_set_gate

/* EAX = register index 0..3, EDX = leaf. Gives EAX = 0 with the value in
 * EDX, or EAX = 0xFFFFFFFF. Stricter than the 64-bit fetch: bits 29:12 of
 * the response must be 0 as well. ECX is used. */
        .globl ghcb_msr_cpuid32
        .type ghcb_msr_cpuid32, @function
ghcb_msr_cpuid32:
        shll    $30, %eax
        orl     $GHCB_CPUID_REQ, %eax
        movl    $MSR_GHCB, %ecx
        wrmsr
        vmgexit
        rdmsr
        testl   $GHCB_RESP_DATA_LOW, %eax
        jnz     1f
        andl    $0xfff, %eax
        cmpl    $GHCB_CPUID_RESP, %eax
        jne     1f
        xorl    %eax, %eax
        ret
1:      movl    $0xffffffff, %eax
        ret
        .size ghcb_msr_cpuid32, . - ghcb_msr_cpuid32

/* Gate 29. On entry the stack holds the exit code, EIP, CS, EFLAGS. Only a
 * CPUID that the hypervisor answers is emulated; the bytes at EIP are not
 * looked at and the sub-leaf is not passed. */
        .globl vc_handler32
        .type vc_handler32, @function
vc_handler32:
        pushl   %eax
        pushl   %ebx
        pushl   %ecx
        pushl   %edx
        /* 0 EDX, 4 ECX, 8 EBX, 12 EAX, 16 exit code, 20 EIP */
        cmpl    $EXIT_CPUID, 16(%esp)
        jne     .Lvc_terminate
        movl    12(%esp), %ebx                  /* leaf */

        xorl    %eax, %eax
        movl    %ebx, %edx
        call    ghcb_msr_cpuid32
        testl   %eax, %eax
        jnz     .Lvc_terminate
        movl    %edx, 12(%esp)

        movl    $1, %eax
        movl    %ebx, %edx
        call    ghcb_msr_cpuid32
        testl   %eax, %eax
        jnz     .Lvc_terminate
        movl    %edx, 8(%esp)

        movl    $2, %eax
        movl    %ebx, %edx
        call    ghcb_msr_cpuid32
        testl   %eax, %eax
        jnz     .Lvc_terminate
        movl    %edx, 4(%esp)

        movl    $3, %eax
        movl    %ebx, %edx
        call    ghcb_msr_cpuid32
        testl   %eax, %eax
        jnz     .Lvc_terminate
        movl    %edx, 0(%esp)

        /* The answers SEV depends on must claim SEV. */
        cmpl    $LEAF_EXT_MAX, %ebx
        jne     1f
        cmpl    $LEAF_SEV, 12(%esp)
        jb      .Lvc_terminate
1:      cmpl    $LEAF_SEV, %ebx
        jne     2f
        testl   $SEV_EAX_SEV, 12(%esp)
        jz      .Lvc_terminate
2:
        popl    %edx
        popl    %ecx
        popl    %ebx
        popl    %eax
        addl    $4, %esp                        /* the exit code */
        addl    $2, (%esp)                      /* past CPUID */
        iretl

        /* Terminate, and ask again after every wake-up. */
.Lvc_terminate:
        movl    $MSR_GHCB, %ecx
        movl    $GHCB_TERMINATE_REQ, %eax
        xorl    %edx, %edx
        wrmsr
        vmgexit
        hlt
        jmp     .Lvc_terminate
        .size vc_handler32, . - vc_handler32

/* EAX = the encryption-bit position, or 0 without SEV. A position that
 * cannot be an address bit above 4 GiB stops here. */
        .globl sev_encryption_bit_probe32
        .type sev_encryption_bit_probe32, @function
sev_encryption_bit_probe32:
        pushl   %ebx
        movl    $LEAF_EXT_MAX, %eax
        xorl    %ecx, %ecx
        cpuid
        cmpl    $LEAF_SEV, %eax
        jb      1f
        movl    $LEAF_SEV, %eax
        xorl    %ecx, %ecx
        cpuid
        testl   $SEV_EAX_SEV, %eax
        jz      1f
        movl    $MSR_SEV_STATUS, %ecx
        rdmsr
        testl   $1, %eax
        jz      1f
        movl    %ebx, %eax
        andl    $ENC_BIT_FIELD, %eax
        cmpl    $ENC_BIT_LOWEST, %eax
        jb      .Lprobe_halt
        cmpl    $ENC_BIT_HIGHEST, %eax
        ja      .Lprobe_halt
        popl    %ebx
        ret
1:      xorl    %eax, %eax
        popl    %ebx
        ret
.Lprobe_halt:
        hlt
        jmp     .Lprobe_halt
        .size sev_encryption_bit_probe32, . - sev_encryption_bit_probe32

/* With the identity map in CR3 and paging still off: a random word written
 * now must read back the same once paging is on. */
        .globl verify_encryption_bit32
        .type verify_encryption_bit32, @function
verify_encryption_bit32:
        pushl   %ebx
        pushl   %edi
        call    1f
1:      popl    %edi
        cmpl    $0, (sev_status_word - 1b)(%edi)
        je      .Lverify_done

        movl    $LEAF_FEATURES, %eax
        xorl    %ecx, %ecx
        cpuid
        testl   $FEATURES_ECX_RDRAND, %ecx
        jz      .Lverify_halt
        movl    $RDRAND_ATTEMPTS, %ecx
2:      rdrand  %eax
        jc      3f
        decl    %ecx
        jnz     2b
        jmp     .Lverify_halt
3:      movl    $RDRAND_ATTEMPTS, %ecx
4:      rdrand  %ebx
        jc      5f
        decl    %ecx
        jnz     4b
        jmp     .Lverify_halt
5:
        movl    %eax, (encryption_test_word - 1b)(%edi)
        movl    %ebx, (encryption_test_word + 4 - 1b)(%edi)
        movl    %cr0, %edx
        movl    $CR0_PE_PG, %ecx
        movl    %ecx, %cr0
        cmpl    %eax, (encryption_test_word - 1b)(%edi)
        jne     .Lverify_halt
        cmpl    %ebx, (encryption_test_word + 4 - 1b)(%edi)
        jne     .Lverify_halt
        movl    %edx, %cr0
.Lverify_done:
        popl    %edi
        popl    %ebx
        ret
        /* The tables' encryption bit does not match how the data was
         * written (paging stays on), or there is no randomness to test with. */
.Lverify_halt:
        hlt
        jmp     .Lverify_halt
        .size verify_encryption_bit32, . - verify_encryption_bit32
        .code64

        .section .note.GNU-stack, "", @progbits
