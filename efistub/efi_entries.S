/* UEFI entry points and the mixed-mode call path. Every entry ends in
 * efi_stub_entry. The 32-bit entries are started by 32-bit firmware on this
 * 64-bit processor: they build a small 64-bit world (a copy of the firmware's
 * GDT with a 64-bit code descriptor added, an identity map of the first
 * 4 GiB, long mode) and every firmware call then drops back to 32-bit
 * protected mode through efi_call_32bit and efi32_call_gate.
 *
 * The 32-bit code finds its run address with a CALL/POP and reaches the rest
 * of the image at link distances from it: the image has no base relocations. */

#define EFI_UNSUPPORTED_32      0x80000003
#define CPUID_EXT_MAX           0x80000000
#define CPUID_EXT_FEATURES      0x80000001
#define CPUID_LONG_MODE_BIT     29
#define MSR_EFER                0xc0000080
#define EFER_LME_BIT            8
#define CR0_PG_BIT              31
#define CR4_PAE                 0x20
#define CODE64_LOW              0x0000ffff      /* 0x00af9b000000ffff: 64-bit code, */
#define CODE64_HIGH             0x00af9b00      /* ring 0, 4 KiB granular */
#define PD_2M_PAGE              0x83            /* present, writable, 2 MiB */
#define PT_LINK                 0x3             /* present, writable */
#define PAGE                    0x1000

        .text
        .code64
/* The PE entry: UEFI x64 convention, RCX = image handle, RDX = system table.
 * efi_stub_entry comes back only to refuse a system table, and its status
 * then goes to the firmware; RDI and RSI are the firmware's to keep. */
        .globl efi_image_entry
        .type efi_image_entry, @function
efi_image_entry:
        pushq   %rbp
        movq    %rsp, %rbp
        pushq   %rdi
        pushq   %rsi
        andq    $-16, %rsp
        movq    %rcx, %rdi
        movq    %rdx, %rsi
        xorl    %edx, %edx
        call    efi_stub_entry
        movq    -16(%rbp), %rsi
        movq    -8(%rbp), %rdi
        leave
        ret
        .size efi_image_entry, . - efi_image_entry

/* The entry named by the .compat record: UEFI IA32 convention, the image
 * handle and the system table on the stack. A processor without long mode
 * gets EFI_UNSUPPORTED back with EBX as it was; otherwise the call is never
 * returned from. The firmware's loader has zero-filled the image's
 * zero-initialised data, so nothing is cleared here. */
        .code32
        .globl efi32_image_entry
        .type efi32_image_entry, @function
efi32_image_entry:
        pushl   %ebx
        movl    $CPUID_EXT_MAX, %eax
        cpuid
        cmpl    $CPUID_EXT_FEATURES, %eax
        jb      1f                              /* no leaf 0x80000001 to ask */
        movl    $CPUID_EXT_FEATURES, %eax
        cpuid
        btl     $CPUID_LONG_MODE_BIT, %edx
        jnc     1f
        addl    $8, %esp                        /* the saved EBX, the return address */
        xorl    %ebx, %ebx                      /* no boot parameter page */
        jmp     efi32_enter_long_mode
1:      popl    %ebx
        movl    $EFI_UNSUPPORTED_32, %eax
        ret
        .size efi32_image_entry, . - efi32_image_entry

/* Jumped to with EBX = boot parameter page or 0 and ESP at {image handle,
 * system table}; far-jumps into 64-bit code that calls efi_stub_entry. The
 * firmware's stack stays the stub's stack and its IDT stays loaded, so
 * interrupts stay off whenever 64-bit code runs. The GDT copy on that stack
 * is still loaded when the kernel starts: the kernel must load its own
 * before it reuses the firmware's boot-services memory. */
        .globl efi32_enter_long_mode
        .type efi32_enter_long_mode, @function
efi32_enter_long_mode:
        cld
        movl    %esp, %ebp                      /* [EBP] handle, [EBP + 4] system table */
        call    1f
1:      popl    %edx                            /* EDX = run address of 1b */

        /* The GDT copy: the firmware's whole descriptors, then ours. */
        subl    $8, %esp
        sgdtl   (%esp)
        movzwl  (%esp), %ecx
        incl    %ecx
        andl    $-8, %ecx                       /* ECX = size of the copied table */
        movl    2(%esp), %esi                   /* ESI = the firmware's table */
        movl    %esp, %edi
        subl    %ecx, %edi
        subl    $8, %edi                        /* room for the added descriptor too */
        andl    $-16, %edi                      /* EDI = the copy */
        movl    %edi, %esp
        pushw   %cx                             /* selector of the added descriptor */
        pushl   %edi
        leal    7(%ecx), %eax
        pushw   %ax                             /* LGDT operand: limit, base */
        movl    $CODE64_LOW, (%edi, %ecx)
        movl    $CODE64_HIGH, 4(%edi, %ecx)
        shrl    $2, %ecx
        rep movsl
        lgdtl   (%esp)

        movb    $0, (efi_firmware_is_64bit - 1b)(%edx)
        /* The far pointer gets the gate's absolute address, so that an entry
         * made a second time finds it right too. */
        leal    (efi32_call_gate - 1b)(%edx), %eax
        movl    %eax, (efi_mixed_call_farptr - 1b)(%edx)
        movw    %cs, (efi_mixed_call_farptr + 4 - 1b)(%edx)

        /* From here on firmware code always runs with paging off. */
        movl    %cr0, %eax
        btrl    $CR0_PG_BIT, %eax
        movl    %eax, %cr0

        /* 4 GiB in 2 MiB pages: four directories, the pointer table, the top
         * level. Only the low halves are written; the high ones are zero. */
        leal    (efi_mixed_mode_tables - 1b)(%edx), %edi
        movl    %edi, %ecx
        movl    $PD_2M_PAGE, %eax
2:      movl    %eax, (%ecx)
        addl    $8, %ecx
        addl    $0x200000, %eax
        jnc     2b                              /* until the address wraps past 4 GiB */
        leal    PT_LINK(%edi), %eax
        movl    %eax, 4 * PAGE(%edi)
        addl    $PAGE, %eax
        movl    %eax, 4 * PAGE + 8(%edi)
        addl    $PAGE, %eax
        movl    %eax, 4 * PAGE + 16(%edi)
        addl    $PAGE, %eax
        movl    %eax, 4 * PAGE + 24(%edi)
        leal    (4 * PAGE + PT_LINK)(%edi), %eax
        movl    %eax, 5 * PAGE(%edi)
        leal    5 * PAGE(%edi), %eax
        movl    %eax, %cr3

        movzwl  6(%esp), %eax
        pushl   %eax                            /* the far jump's selector and offset */
        leal    (efi32_landing64 - 1b)(%edx), %eax
        pushl   %eax
        call    efi32_set_long_mode_bits
        movl    (%ebp), %edi
        movl    4(%ebp), %esi
        movl    %ebx, %edx
        lretl
        .size efi32_enter_long_mode, . - efi32_enter_long_mode

/* Called in 32-bit protected mode without paging; returns in compatibility
 * mode with interrupts off. Changes EAX, ECX and EDX. */
        .globl efi32_set_long_mode_bits
        .type efi32_set_long_mode_bits, @function
efi32_set_long_mode_bits:
        movl    %cr4, %eax
        orl     $CR4_PAE, %eax
        movl    %eax, %cr4
        movl    $MSR_EFER, %ecx
        rdmsr
        btsl    $EFER_LME_BIT, %eax
        wrmsr
        cli
        movl    %cr0, %eax
        btsl    $CR0_PG_BIT, %eax
        movl    %eax, %cr0
        ret
        .size efi32_set_long_mode_bits, . - efi32_set_long_mode_bits

/* Entered by efi_call_32bit's far call: EDI = function, ESI, EDX, ECX, EAX,
 * EBX = arguments 1 to 5, EBP = the caller's stack slots of arguments 6 to 8.
 * Calls the function in 32-bit protected mode without paging and far-returns
 * in compatibility mode with its status in EAX. */
        .globl efi32_call_gate
        .type efi32_call_gate, @function
efi32_call_gate:
        pushl   16(%ebp)
        pushl   8(%ebp)
        pushl   (%ebp)
        pushl   %ebx
        pushl   %eax
        pushl   %ecx
        pushl   %edx
        pushl   %esi                            /* argument 1 lowest */
        movl    %cr0, %eax
        btrl    $CR0_PG_BIT, %eax               /* long mode inactive */
        movl    %eax, %cr0
        movl    $MSR_EFER, %ecx
        rdmsr
        btrl    $EFER_LME_BIT, %eax
        wrmsr
        call    *%edi
        movl    %eax, %ebx                      /* the firmware keeps EBX */
        call    efi32_set_long_mode_bits
        movl    %ebx, %eax
        addl    $32, %esp
        lretl
        .size efi32_call_gate, . - efi32_call_gate

/* Where efi32_enter_long_mode lands in 64-bit mode. The upper halves of the
 * registers are undefined after the mode change: the arguments and the stack
 * pointer are zero-extended (everything lies below 4 GiB) and the stack gets
 * the alignment of a call. efi_stub_entry can only come back on a system
 * table it refused, and there is no firmware left to return to. */
        .code64
        .type efi32_landing64, @function
efi32_landing64:
        movl    %edi, %edi
        movl    %esi, %esi
        movl    %edx, %edx
        movl    %esp, %esp
        andq    $-16, %rsp
        call    efi_stub_entry
1:      hlt
        jmp     1b
        .size efi32_landing64, . - efi32_landing64

/* efi_call_32bit(function, a1..a8) -> u32 status, System V convention.
 * The trip through 32-bit protected mode leaves R8-R15 and the upper halves
 * of every register undefined, so the registers the caller keeps are saved
 * on the stack, and the stack pointer (below 4 GiB in mixed mode) is
 * zero-extended on the way back. */
        .globl efi_call_32bit
        .type efi_call_32bit, @function
efi_call_32bit:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        movl    %edi, %edi                      /* the function's low 32 bits, too */
        leal    56(%rsp), %ebp                  /* arguments 6 to 8 of the caller */
        movl    %r8d, %eax
        movl    %r9d, %ebx
        lcall   *efi_mixed_call_farptr(%rip)
        movl    %esp, %esp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .size efi_call_32bit, . - efi_call_32bit

/* The hand-off entries: the 32-bit one at efi_handoff_offset, a jump to the
 * 64-bit one 0x200 bytes further. A loader may enter twice, so both clear
 * the zero-initialised data first (up to the page-table area) and set the
 * print threshold back to its default. */
        .section .text.efi_handoff, "ax"
        .code32
        .globl efi32_handoff_entry
        .type efi32_handoff_entry, @function
efi32_handoff_entry:
        cld
        call    1f
1:      popl    %edx
        leal    (__bss_start - 1b)(%edx), %edi
        leal    (page_table_area - 1b)(%edx), %ecx
        subl    %edi, %ecx
        shrl    $2, %ecx
        xorl    %eax, %eax
        rep stosl
        movl    (efi_print_threshold_default - 1b)(%edx), %eax
        movl    %eax, (efi_print_threshold - 1b)(%edx)
        movl    12(%esp), %ebx                  /* the page */
        addl    $4, %esp                        /* the return address */
        jmp     efi32_enter_long_mode
        .size efi32_handoff_entry, . - efi32_handoff_entry
        .org    0x200, 0xcc
        .code64
        .globl efi_handoff_entry64_jump
efi_handoff_entry64_jump:
        jmp     efi_handoff_entry64

        .text
/* The 64-bit hand-off entry: RDI = image handle, RSI = system table, RDX =
 * the loader's boot parameter page. */
        .globl efi_handoff_entry64
        .type efi_handoff_entry64, @function
efi_handoff_entry64:
        movq    %rdi, %r12
        movq    %rsi, %r13
        movq    %rdx, %r14
        andq    $-16, %rsp
        leaq    __bss_start(%rip), %rdi
        leaq    page_table_area(%rip), %rdx
        subq    %rdi, %rdx
        xorl    %esi, %esi
        call    memset
        movl    efi_print_threshold_default(%rip), %eax
        movl    %eax, efi_print_threshold(%rip)
        movq    %r12, %rdi
        movq    %r13, %rsi
        movq    %r14, %rdx
        call    efi_stub_entry
1:      hlt
        jmp     1b
        .size efi_handoff_entry64, . - efi_handoff_entry64

/* Offset: in the image the distance to efi32_call_gate; efi32_enter_long_mode
 * stores the gate's run address. Selector: the firmware's code selector. */
        .data
        .balign 8
        .globl efi_mixed_call_farptr
        .type efi_mixed_call_farptr, @object
efi_mixed_call_farptr:
        .long   efi32_call_gate - efi_mixed_call_farptr
        .word   0
        .size efi_mixed_call_farptr, . - efi_mixed_call_farptr

/* The mixed-mode identity map; the link puts it last in the zero-initialised
 * data. */
        .section .mixed_mode_tables, "aw", @nobits
        .balign PAGE
        .globl efi_mixed_mode_tables
efi_mixed_mode_tables:
        .skip   6 * PAGE

        .section .note.GNU-stack, "", @progbits
