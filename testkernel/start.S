// Entry of the test kernel. Entered in 64-bit mode on an identity map with
// RSI = boot parameter page, at its physical load address plus the entry's
// offset. Until it runs on its own page tables at its relocated virtual
// address, everything here and in tk_early is reached PC-relative.

#define TK_CODE_SEL 0x08
#define TK_DATA_SEL 0x10

        .section .text.head, "ax"
        // Keeps the entry away from the first byte (see tk.ld).
        .ascii "testkernel"
        .balign 64, 0xcc

        .section .text.entry, "ax"
        .code64
        .globl tk_entry
tk_entry:
        cli
        cld
        lea     tk_boot_stack_top(%rip), %rsp
        mov     %rsi, %rdi
        call    tk_early                // rax = new top-level table, rdx = virtual - physical
        mov     %rax, %cr3
        lea     1f(%rip), %rax
        add     %rdx, %rax
        jmp     *%rax
1:      add     %rdx, %rsp              // the same stack at its virtual address

        // Own GDT, so nothing of the loader's memory is needed any more.
        lea     tk_gdt(%rip), %rax
        mov     %rax, tk_gdt_desc+2(%rip)
        lgdt    tk_gdt_desc(%rip)
        mov     $TK_DATA_SEL, %eax
        mov     %eax, %ds
        mov     %eax, %es
        mov     %eax, %ss
        xor     %eax, %eax
        mov     %eax, %fs
        mov     %eax, %gs
        pushq   $TK_CODE_SEL
        lea     2f(%rip), %rax
        push    %rax
        lretq
2:
        // Nobody clears the zero-initialised data for us.
        lea     __tk_bss_start(%rip), %rdi
        lea     __tk_bss_end(%rip), %rcx
        sub     %rdi, %rcx
        xor     %eax, %eax
        rep stosb
        call    tk_main
        jmp     tk_halt_loop

        .globl tk_halt_loop
tk_halt_loop:
        hlt
        jmp     tk_halt_loop

// Exception stubs, 16 bytes apart (tk_idt_install fills the gates): each
// pushes an error code where the processor pushes none, then the vector.
        .balign 16
        .globl tk_vectors
tk_vectors:
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .balign 16
        .if (\n == 8) || ((\n >= 10) && (\n <= 14)) || (\n == 17) || (\n == 21) || (\n == 29) || (\n == 30)
        .else
        pushq   $0
        .endif
        pushq   $\n
        jmp     tk_exception_common
        .endr

tk_exception_common:
        mov     (%rsp), %rdi            // vector
        mov     8(%rsp), %rsi           // error code
        mov     16(%rsp), %rdx          // RIP
        mov     %cr2, %rcx
        and     $-16, %rsp
        call    tk_exception
        jmp     tk_halt_loop

// A sign-extended 32-bit field in code.
        .globl tk_probe32s_code
tk_probe32s_code:
        movq    $tk_probe_target_a, %rax
        ret

        .section .rodata
        .balign 16
        .globl tk_probe_target_a
tk_probe_target_a:
        .asciz "probe target in the first segment"

        // State that the code before the switch reads or writes: stored in
        // the file, so it is there even when the loader clears nothing.
        .section .data.early, "aw"
        .balign 8
        // The 64-bit field from which the start learns its virtual address.
        .globl tk_probe64_data
tk_probe64_data:
        .quad   tk_probe_target_a
        .balign 16
tk_boot_stack:
        .fill   16384, 1, 0
tk_boot_stack_top:

        .section .data
        .balign 16
tk_gdt:
        .quad   0
        .quad   0x00af9a000000ffff      // 0x08: 64-bit code
        .quad   0x00cf92000000ffff      // 0x10: data
tk_gdt_end:
        .balign 16
tk_gdt_desc:
        .word   tk_gdt_end - tk_gdt - 1
        .quad   0

        .globl tk_probe_target_b
tk_probe_target_b:
        .asciz "probe target in the second segment"
        .balign 4
        // A sign-extended 32-bit field in data.
        .globl tk_probe32s_data
tk_probe32s_data:
        .reloc  ., R_X86_64_32S, tk_probe_target_b
        .long   0

        // The last stored field of the kernel points at its first byte.
        .section .tk_probe_last, "aw"
        .balign 8
        .globl tk_probe64_last
tk_probe64_last:
        .quad   __tk_start

        .section .note.GNU-stack, "", @progbits
