/* paging_toggle_block: the code that switches between 4-level and 5-level
 * paging, kept as read-only data. CR4.LA57 can only change with paging off,
 * so the code leaves long mode through 32-bit compatibility mode, toggles
 * the bit and comes back. It runs from a copy below 1 MiB, identity-mapped
 * in the old and the new tables; only the far-jump target at
 * paging_toggle_fixup is relocated, by adding the copy's address.
 *
 * Entered by a near call in 64-bit mode with RDI = the new top-level table
 * (below 4 GiB), interrupts off, CR4.PCIDE clear, and a GDT holding a 32-bit
 * code segment at 0x08 and a 64-bit one at 0x10. Returns in 64-bit mode with
 * the other number of levels; RBX, RBP, R12-R15 and the full RSP survive. */

#define SEL_CODE32      0x08
#define SEL_CODE64      0x10
#define MSR_EFER        0xc0000080

        .section .rodata.paging_toggle_block, "a"
        .balign 16
        .globl paging_toggle_block
        .type paging_toggle_block, @object
paging_toggle_block:
        .code64
        pushq   %r15
        pushq   %r14
        pushq   %r13
        pushq   %r12
        pushq   %rbp
        pushq   %rbx
        /* 32-bit code would lose the upper half of the stack pointer. */
        movq    %rsp, %rbx
        shrq    $32, %rbx
        pushq   $SEL_CODE32
        leaq    .Lpaging_off32(%rip), %rax
        pushq   %rax
        lretq

.Lback64:
        shlq    $32, %rbx
        orq     %rbx, %rsp
        popq    %rbx
        popq    %rbp
        popq    %r12
        popq    %r13
        popq    %r14
        popq    %r15
        ret

        .code32
.Lpaging_off32:
        movl    %cr0, %eax
        btrl    $31, %eax                       /* paging off: long mode inactive */
        movl    %eax, %cr0
        movl    %edi, %cr3
        movl    $MSR_EFER, %ecx
        rdmsr
        btsl    $8, %eax                        /* LME */
        /* jc .Llme_set, spelt out: a relaxable jump would keep the offsets
         * below from being checked at assembly time. */
        .byte   0x72, .Llme_set - .Lwrmsr
.Lwrmsr:
        wrmsr
.Llme_set:
        movl    %cr4, %eax
        btcl    $12, %eax                       /* LA57 */
        movl    %eax, %cr4
        movl    %cr0, %eax
        btsl    $31, %eax                       /* paging on: long mode again */
        movl    %eax, %cr0
.Lfar_jump:
        ljmpl   $SEL_CODE64, $(.Lback64 - paging_toggle_block)
.Lcode_end:

        .globl paging_toggle_fixup
paging_toggle_fixup:
        .word   .Lfar_jump + 1 - paging_toggle_block
        .fill   0xa0 - (. - paging_toggle_block), 1, 0
.Lblock_end:
        .size paging_toggle_block, .Lblock_end - paging_toggle_block
        .code64

/* The layout is part of the interface (the EFI stub copies the code part and
 * relocates the same field): fail the assembly when it drifts. */
        .if (.Lback64 - paging_toggle_block) != 0x1d
        .error "paging_toggle_block: return to 64-bit mode must lie at 0x1d"
        .endif
        .if (.Lpaging_off32 - paging_toggle_block) != 0x2f
        .error "paging_toggle_block: 32-bit part must start at 0x2f"
        .endif
        .if (.Lfar_jump - paging_toggle_block) != 0x5f
        .error "paging_toggle_block: far jump must lie at 0x5f"
        .endif
        .if (.Lcode_end - paging_toggle_block) != 0x66
        .error "paging_toggle_block: code must be 0x66 bytes"
        .endif
        .if (paging_toggle_fixup - paging_toggle_block) != 0x66
        .error "paging_toggle_block: fixup word must lie at 0x66"
        .endif
        .if (.Lblock_end - paging_toggle_block) != 0xa0
        .error "paging_toggle_block: block must be 0xa0 bytes"
        .endif

        .section .note.GNU-stack, "", @progbits
