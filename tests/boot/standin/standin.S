// A stand-in protected-mode image for testing the direct-entry loader's image
// road: entry32 at 0 and entry64 at 0x200 report where they run, the page
// they got and the paging state on COM1, then halt (the test checks where).
// Position-independent: linked at 0, run wherever the loader put it.

#define COM1 0x3f8

        .text
        .code32
        .globl standin_entry32
standin_entry32:
        cli
        call    1f
1:      pop     %ebp
        sub     $(1b - standin_entry32), %ebp   // run address
        lea     (msg_entry32 - standin_entry32)(%ebp), %ebx
        call    puts32
        mov     %ebp, %eax
        call    hex32
        lea     (msg_page - standin_entry32)(%ebp), %ebx
        call    puts32
        mov     %esi, %eax
        call    hex32
        lea     (msg_header - standin_entry32)(%ebp), %ebx
        call    puts32
        mov     0x202(%esi), %eax               // the header copy's magic
        mov     $4, %ecx
2:      call    putc32
        shr     $8, %eax
        loop    2b
        lea     (msg_paging_off - standin_entry32)(%ebp), %ebx
        mov     %cr0, %eax
        test    $0x80000000, %eax
        jz      3f
        lea     (msg_paging_on - standin_entry32)(%ebp), %ebx
3:      call    puts32
        .globl standin_halt32
standin_halt32:
        hlt
        jmp     standin_halt32

// AL out on COM1.
putc32:
        push    %eax
        push    %edx
        mov     %al, %ah
        mov     $COM1 + 5, %dx
4:      in      %dx, %al
        test    $0x20, %al
        jz      4b
        mov     $COM1, %dx
        mov     %ah, %al
        out     %al, %dx
        pop     %edx
        pop     %eax
        ret

// The NUL-terminated text at EBX.
puts32:
        push    %eax
5:      movb    (%ebx), %al
        test    %al, %al
        jz      6f
        call    putc32
        inc     %ebx
        jmp     5b
6:      pop     %eax
        ret

// EAX as 0x and 8 hex digits.
hex32:
        push    %ecx
        push    %edx
        mov     %eax, %edx
        mov     $'0', %al
        call    putc32
        mov     $'x', %al
        call    putc32
        mov     $8, %ecx
7:      rol     $4, %edx
        mov     %dl, %al
        and     $0xf, %al
        add     $'0', %al
        cmp     $'9', %al
        jbe     8f
        add     $('a' - '9' - 1), %al
8:      call    putc32
        loop    7b
        pop     %edx
        pop     %ecx
        ret

        .org    0x200
        .code64
        .globl standin_entry64
standin_entry64:
        cli
        lea     standin_entry64(%rip), %rbp
        lea     msg_entry64(%rip), %rbx
        call    puts64
        mov     %rbp, %rax
        call    hex64
        lea     msg_page(%rip), %rbx
        call    puts64
        mov     %rsi, %rax
        call    hex64
        lea     msg_levels(%rip), %rbx
        call    puts64
        mov     %cr4, %rax
        bt      $12, %rax                       // LA57
        mov     $'4', %al
        adc     $0, %al
        call    putc64
        lea     msg_end(%rip), %rbx
        call    puts64
        .globl standin_halt64
standin_halt64:
        hlt
        jmp     standin_halt64

putc64:
        push    %rax
        push    %rdx
        mov     %al, %ah
        mov     $COM1 + 5, %dx
1:      in      %dx, %al
        test    $0x20, %al
        jz      1b
        mov     $COM1, %dx
        mov     %ah, %al
        out     %al, %dx
        pop     %rdx
        pop     %rax
        ret

puts64:
        push    %rax
1:      movb    (%rbx), %al
        test    %al, %al
        jz      2f
        call    putc64
        inc     %rbx
        jmp     1b
2:      pop     %rax
        ret

// RAX as 0x and 16 hex digits.
hex64:
        push    %rcx
        push    %rdx
        mov     %rax, %rdx
        mov     $'0', %al
        call    putc64
        mov     $'x', %al
        call    putc64
        mov     $16, %ecx
1:      rol     $4, %rdx
        mov     %dl, %al
        and     $0xf, %al
        add     $'0', %al
        cmp     $'9', %al
        jbe     2f
        add     $('a' - '9' - 1), %al
2:      call    putc64
        loop    1b
        pop     %rdx
        pop     %rcx
        ret

msg_entry32:    .asciz "standin: entry32 at "
msg_entry64:    .asciz "standin: entry64 at "
msg_page:       .asciz " page "
msg_header:     .asciz " header "
msg_paging_off: .asciz " paging off\r\n"
msg_paging_on:  .asciz " paging on\r\n"
msg_levels:     .asciz " paging="
msg_end:        .asciz "\r\n"

        .section .note.GNU-stack, "", @progbits
