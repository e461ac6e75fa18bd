/* UEFI entry points. The 64-bit ones end in efi_stub_entry; the 32-bit ones
 * still answer EFI_UNSUPPORTED to their caller: the image cannot yet boot
 * from 32-bit firmware. */

#define EFI_UNSUPPORTED_32 0x80000003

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

        .code32
        .globl efi32_image_entry
        .type efi32_image_entry, @function
efi32_image_entry:
        movl    $EFI_UNSUPPORTED_32, %eax
        ret
        .size efi32_image_entry, . - efi32_image_entry

/* The hand-off entries: the 32-bit one at efi_handoff_offset, a jump to the
 * 64-bit one 0x200 bytes further. */
        .section .text.efi_handoff, "ax"
        .code32
        .globl efi32_handoff_entry
        .type efi32_handoff_entry, @function
efi32_handoff_entry:
        movl    $EFI_UNSUPPORTED_32, %eax
        ret
        .size efi32_handoff_entry, . - efi32_handoff_entry
        .org    0x200, 0xcc
        .code64
        .globl efi_handoff_entry64_jump
efi_handoff_entry64_jump:
        jmp     efi_handoff_entry64

        .text
/* The 64-bit hand-off entry: RDI = image handle, RSI = system table, RDX =
 * the loader's boot parameter page. A loader may enter twice, so the
 * zero-initialised data is cleared first, up to the page-table area. */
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
        movq    %r12, %rdi
        movq    %r13, %rsi
        movq    %r14, %rdx
        call    efi_stub_entry
1:      hlt
        jmp     1b
        .size efi_handoff_entry64, . - efi_handoff_entry64

        .section .note.GNU-stack, "", @progbits
