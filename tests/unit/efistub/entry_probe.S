/* Surroundings of the UEFI entries for their run under the emulator: a
 * jump table at the start, a driver that records what it was handed and
 * answers the status the test left in the log, and a byte-wise memset. */

#define LOG 0x30000

        .section .text.probe, "ax"
        .code64
        jmp     efi_image_entry          /* +0 */
        .org    8
        jmp     efi_handoff_entry64      /* +8 */

        .text
        .globl efi_stub_entry
efi_stub_entry:
        movq    %rdi, LOG + 0x00
        movq    %rsi, LOG + 0x08
        movq    %rdx, LOG + 0x10
        movq    %rsp, LOG + 0x18
        movq    $0x1111, %rdi            /* the program's convention may clobber these */
        movq    $0x2222, %rsi
        movq    LOG + 0x20, %rax
        ret

        .globl memset
memset:
        movq    %rdi, LOG + 0x28
        movq    %rdx, LOG + 0x30
        movq    %rdi, %r8
        movl    %esi, %eax
        movq    %rdx, %rcx
        rep stosb
        movq    %r8, %rax
        ret

/* What the mixed-mode half of the entries file reaches. */
        .data
        .globl efi_firmware_is_64bit, efi_print_threshold, efi_print_threshold_default
efi_firmware_is_64bit:
        .byte   1
        .balign 4
efi_print_threshold:
        .long   5
efi_print_threshold_default:
        .long   5

        .section .note.GNU-stack, "", @progbits
