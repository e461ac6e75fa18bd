// Multiboot header, start and the two hand-overs of the direct-entry loader.

#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003             // page-aligned modules, memory information
#define CODE32_SEL 0x08
#define DATA_SEL 0x10
#define CODE64_SEL 0x18
#define EFER_MSR 0xc0000080
#define EFER_LME 0x100
#define CR4_PAE 0x20
#define CR0_PG_PE 0x80000001

        .section .multiboot, "a"
        .balign 4
        .long   MB_MAGIC
        .long   MB_FLAGS
        .long   -(MB_MAGIC + MB_FLAGS)

        .text
        .code32
        .globl loader_start
loader_start:
        cli
        cld
        mov     $loader_stack_top, %esp
        // The zero-initialised data holds the page, the command line and
        // the page tables: clear it before anything is written there.
        mov     %eax, %edx
        mov     $__loader_bss_start, %edi
        mov     $__loader_bss_end, %ecx
        sub     %edi, %ecx
        xor     %eax, %eax
        rep stosb
        push    %ebx                    // multiboot information
        push    %edx                    // loader magic
        call    loader_main
1:      hlt
        jmp     1b

// Flat segments of our own: the multiboot state promises none we may reload.
load_flat_segments:
        lgdt    loader_gdt_desc
        ljmp    $CODE32_SEL, $1f
1:      mov     $DATA_SEL, %cx
        mov     %cx, %ds
        mov     %cx, %es
        mov     %cx, %fs
        mov     %cx, %gs
        mov     %cx, %ss
        ret

// loader_enter32(entry, page): 32-bit flat protected mode, paging off,
// interrupts off, ESI = page.
        .globl loader_enter32
loader_enter32:
        mov     4(%esp), %edi
        mov     8(%esp), %esi
        call    load_flat_segments
        xor     %ebp, %ebp
        jmp     *%edi

// loader_enter64(entry, page, top_table, cr4_bits): long mode through the
// given identity map (cr4_bits adds LA57 for 5-level paging), RSI = page.
        .globl loader_enter64
loader_enter64:
        mov     4(%esp), %edi
        mov     8(%esp), %esi
        mov     12(%esp), %edx
        mov     16(%esp), %ebx
        call    load_flat_segments
        mov     %cr4, %eax
        or      $CR4_PAE, %eax
        or      %ebx, %eax
        mov     %eax, %cr4
        mov     %edx, %cr3
        mov     $EFER_MSR, %ecx
        rdmsr
        or      $EFER_LME, %eax
        wrmsr
        mov     %cr0, %eax
        or      $CR0_PG_PE, %eax
        mov     %eax, %cr0
        ljmp    $CODE64_SEL, $1f
        .code64
1:      movl    %edi, %edi              // zero-extend what the 32-bit code left
        movl    %esi, %esi
        movl    %esp, %esp
        xor     %ebp, %ebp
        jmp     *%rdi
        .code32

        .section .rodata
        .balign 8
loader_gdt:
        .quad   0
        .quad   0x00cf9a000000ffff      // 0x08: 32-bit code
        .quad   0x00cf92000000ffff      // 0x10: data
        .quad   0x00af9a000000ffff      // 0x18: 64-bit code
loader_gdt_end:
loader_gdt_desc:
        .word   loader_gdt_end - loader_gdt - 1
        .long   loader_gdt

        .bss
        .balign 16
loader_stack:
        .skip   16384
loader_stack_top:

        .section .note.GNU-stack, "", @progbits
