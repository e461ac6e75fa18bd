/* The compressed kernel and the build values that describe it. The build
 * generates payload_values.h from the packer's output. */
#include "payload_values.h"

        .section .payload, "a"
        .globl compressed_payload
compressed_payload:
        .incbin PAYLOAD_FILE
compressed_payload_end:

        .section .rodata.payload_sizes, "a"
        .balign 4
        .globl compressed_payload_size
compressed_payload_size:
        .long   compressed_payload_end - compressed_payload
        .globl decompressed_payload_size
decompressed_payload_size:
        .long   DECOMPRESSED_SIZE

        .section .rodata.kernel_values, "a"
        .balign 4
        .globl kernel_reloc_bound
kernel_reloc_bound:
        .long   RELOC_BOUND

        .section .rodata.image_layout, "a"
        .balign 8
        .globl image_layout
image_layout:
        .quad   MEM_SPAN
        .quad   INIT_CODE_SIZE
        .quad   INIT_CODE_OFFSET
        .quad   CORE_CODE_SIZE

        .section .rodata.build_id, "a"
        .globl build_id_text
build_id_text:
        .ascii  BUILD_ID_TEXT
        .byte   0
        .if (. - build_id_text) != 136
        .error "build_id_text must be 135 characters and a NUL"
        .endif

        .section .note.GNU-stack, "", @progbits
