/* UEFI entry points. Until the EFI stub exists each of them answers
 * EFI_UNSUPPORTED to its caller: the image cannot yet boot from firmware. */

#define EFI_UNSUPPORTED_64 0x8000000000000003
#define EFI_UNSUPPORTED_32 0x80000003

        .text
        .code64
        .globl efi_image_entry
        .type efi_image_entry, @function
efi_image_entry:
        movabsq $EFI_UNSUPPORTED_64, %rax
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

        .globl efi_handoff_entry64
        .type efi_handoff_entry64, @function
efi_handoff_entry64:
        movabsq $EFI_UNSUPPORTED_64, %rax
        ret
        .size efi_handoff_entry64, . - efi_handoff_entry64

        .section .note.GNU-stack, "", @progbits
