/* The protected-mode entries and the self-move.
 *
 * entry32: 32-bit protected mode, paging off, flat segments, ESI = boot
 * parameter page. entry64: long mode, identity-mapped, RSI = page. Both find
 * their own run address and reach everything else by link-offset distance
 * (the image carries no base relocations). */

#define PAGE_ENTRY_STACK_TOP  0x1e8   /* entry_stack_scratch + 4 */
#define PAGE_LOAD_ALIGNMENT   0x230
#define PAGE_WORKING_SIZE     0x260
#define MIN_RUN_BASE          0x1000000
#define CR4_PAE               0x20
#define CR4_KEEP_MASK         0x1060  /* PAE, MCE, LA57 */
#define CR0_LONG_MODE         0x80050033
#define MSR_EFER              0xc0000080
#define EFER_LME              0x100
#define PT_LINK               0x007   /* present, writable, user */
#define PD_2M_PAGE            0x183   /* present, writable, 2 MiB, global */
#define SEL_CODE32            0x08
#define SEL_CODE64            0x10
#define SEL_DATA              0x18
#define SEL_TSS               0x20

/* Link offset of a symbol: its distance from entry32. */
#define OFF(sym) ((sym) - entry32)

        .section .head.text, "ax"
        .code32
        .globl entry32
        .type entry32, @function
entry32:
        cld
        cli
        leal    PAGE_ENTRY_STACK_TOP(%esi), %esp
        call    1f
1:      popl    %ebp
        subl    $(1b - entry32), %ebp           /* EBP = run address of entry32 */

        leal    OFF(decomp_gdt)(%ebp), %eax
        movl    %eax, 2(%eax)                   /* slot 0 holds the table's own descriptor */
        lgdt    (%eax)
        movl    $SEL_DATA, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %fs
        movl    %eax, %gs
        movl    %eax, %ss
        leal    OFF(__boot_stack_top)(%ebp), %esp
        pushl   $SEL_CODE32
        leal    OFF(2f)(%ebp), %eax
        pushl   %eax
        lretl
2:
        pushl   %esi
        pushl   %ebp
        call    idt32_load
        call    cpu_check_long_mode
        popl    %ebp
        popl    %esi
        testl   %eax, %eax
        jnz     boot_halt_loop

        /* Run base: own address rounded up to the alignment, at least 16 MiB. */
        movl    PAGE_LOAD_ALIGNMENT(%esi), %eax
        decl    %eax
        movl    %ebp, %ebx
        addl    %eax, %ebx
        notl    %eax
        andl    %eax, %ebx
        cmpl    $MIN_RUN_BASE, %ebx
        jae     3f
        movl    $MIN_RUN_BASE, %ebx
3:      addl    PAGE_WORKING_SIZE(%esi), %ebx
        subl    $OFF(__image_end), %ebx         /* EBX = copy base */

        movl    %cr4, %eax
        orl     $CR4_PAE, %eax
        movl    %eax, %cr4

        pushl   %esi
        pushl   %ebp
        pushl   %ebx
        call    sev_encryption_bit_probe32
        popl    %ebx
        popl    %ebp
        popl    %esi
        xorl    %edx, %edx                      /* EDX = high-dword encryption mask */
        testl   %eax, %eax
        jz      4f
        leal    -32(%eax), %ecx
        movl    $1, %edx
        shll    %cl, %edx
        movl    $1, OFF(sev_status_word)(%ebp)
4:
        /* The 4 GiB identity map, in the copy's page-table area. */
        leal    OFF(page_table_area)(%ebx), %edi
        pushl   %edi
        xorl    %eax, %eax
        movl    $(0x6000 / 4), %ecx
        rep stosl
        popl    %edi
        leal    (0x1000 + PT_LINK)(%edi), %eax  /* top level: entry 0 */
        movl    %eax, 0(%edi)
        movl    %edx, 4(%edi)
        leal    (0x2000 + PT_LINK)(%edi), %eax  /* pointer table: entries 0..3 */
        movl    %eax, 0x1000(%edi)
        movl    %edx, 0x1004(%edi)
        addl    $0x1000, %eax
        movl    %eax, 0x1008(%edi)
        movl    %edx, 0x100c(%edi)
        addl    $0x1000, %eax
        movl    %eax, 0x1010(%edi)
        movl    %edx, 0x1014(%edi)
        addl    $0x1000, %eax
        movl    %eax, 0x1018(%edi)
        movl    %edx, 0x101c(%edi)
        leal    0x2000(%edi), %ecx              /* directories: 2048 x 2 MiB, up to 4 GiB */
        movl    $PD_2M_PAGE, %eax
5:      movl    %eax, 0(%ecx)
        movl    %edx, 4(%ecx)
        addl    $8, %ecx
        addl    $0x200000, %eax
        cmpl    $PD_2M_PAGE, %eax               /* wrapped past 4 GiB */
        jne     5b
        movl    %edi, %cr3

        movl    $MSR_EFER, %ecx
        rdmsr
        orl     $EFER_LME, %eax
        wrmsr

        xorl    %eax, %eax
        lldt    %ax
        movl    $SEL_TSS, %eax
        ltr     %ax

        pushl   %esi
        pushl   %ebp
        call    verify_encryption_bit32
        popl    %ebp
        popl    %esi

        pushl   $SEL_CODE64
        leal    OFF(entry64)(%ebp), %eax
        pushl   %eax
        movl    $CR0_LONG_MODE, %eax
        movl    %eax, %cr0
        lretl
        .size entry32, . - entry32

        .org    0x200, 0
        .code64
        .globl entry64
        .type entry64, @function
entry64:
        cld
        cli
        xorl    %eax, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs

        movq    %rsi, %r12                      /* R12 = page */
        leaq    entry32(%rip), %rbp             /* RBP = run address of entry32 */
        movl    PAGE_LOAD_ALIGNMENT(%r12), %eax
        decq    %rax
        leaq    (%rbp, %rax), %r13
        notq    %rax
        andq    %rax, %r13
        movl    $MIN_RUN_BASE, %eax
        cmpq    %rax, %r13
        cmovbq  %rax, %r13                      /* R13 = run base */
        movl    PAGE_WORKING_SIZE(%r12), %eax
        leaq    __image_end(%rip), %rcx
        subq    %rbp, %rcx
        subl    %ecx, %eax                      /* working_size - image size, in 32 bits */
        leaq    (%r13, %rax), %r14              /* R14 = copy base */

        leaq    __boot_stack_top(%rip), %rsp
        subq    %rbp, %rsp
        addq    %r14, %rsp

        leaq    decomp_gdt_desc64(%rip), %rax
        addq    %rax, 2(%rax)                   /* relative base made absolute */
        lgdt    (%rax)
        pushq   $SEL_CODE64
        leaq    1f(%rip), %rax
        pushq   %rax
        lretq
1:
        call    idt_install_initial
        movq    %r12, %rdi
        call    sev_boot_setup

        movq    %cr4, %rax
        andq    $CR4_KEEP_MASK, %rax
        movq    %rax, %cr4

        movq    %r12, %rdi
        leaq    top_level_page(%rip), %rsi
        subq    %rbp, %rsi
        addq    %r14, %rsi
        call    choose_paging_levels

        pushq   $0
        popfq

        /* Copy everything up to the zero-initialised data to the copy base,
         * last word first: the copy never lies below the source. */
        leaq    __bss_start(%rip), %rcx
        subq    %rbp, %rcx
        leaq    -8(%rbp, %rcx), %rsi
        leaq    -8(%r14, %rcx), %rdi
        shrq    $3, %rcx
        std
        rep movsq
        cld

        leaq    decomp_gdt(%rip), %rax
        subq    %rbp, %rax
        addq    %r14, %rax
        leaq    decomp_gdt_desc64(%rip), %rdx
        subq    %rbp, %rdx
        addq    %r14, %rdx
        movq    %rax, 2(%rdx)
        lgdt    (%rdx)

        leaq    relocated_entry(%rip), %rax
        subq    %rbp, %rax
        addq    %r14, %rax
        jmp     *%rax                           /* R12 = page, R13 = run base */
        .size entry64, . - entry64

        .section .text.relocated, "ax"
        .globl relocated_entry
        .type relocated_entry, @function
relocated_entry:
        leaq    __bss_start(%rip), %rdi
        leaq    page_table_area(%rip), %rcx
        subq    %rdi, %rcx
        shrq    $3, %rcx
        xorl    %eax, %eax
        rep stosq
        leaq    __boot_stack_top(%rip), %rsp

        call    idt_install_complete
        movq    %r12, %rdi
        call    ident_map_setup
        movq    %r12, %rdi
        movq    %r13, %rsi
        call    decompressor_main
        movq    %r12, %rsi
        jmp     *%rax
        .size relocated_entry, . - relocated_entry

        .section .text.halt, "ax"
        .globl boot_halt_loop
        .type boot_halt_loop, @function
boot_halt_loop:
        hlt
        jmp     boot_halt_loop
        .size boot_halt_loop, . - boot_halt_loop

/* The descriptor table, first in the initialised data. */
        .section .data.decomp_gdt, "aw"
        .balign 16
        .globl decomp_gdt_desc64
decomp_gdt_desc64:
        .word   0x2f
        .quad   decomp_gdt - decomp_gdt_desc64  /* made absolute at run time */
        .balign 16
        .globl decomp_gdt
decomp_gdt:
        .word   0x2f                            /* slot 0: the table's own 32-bit descriptor */
        .long   0
        .word   0
        .quad   0x00cf9a000000ffff              /* 0x08: 32-bit code */
        .quad   0x00af9a000000ffff              /* 0x10: 64-bit code */
        .quad   0x00cf92000000ffff              /* 0x18: data */
        .quad   0x0080890000000000              /* 0x20: TSS, base 0, limit 0 */
        .quad   0

        .section .note.GNU-stack, "", @progbits
