/* The direct-entry test loader: a multiboot ELF32 at 1 MiB, so the boot
   image's load addresses from 16 MiB up stay free. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS {
  . = 0x100000;
  __loader_start = .;
  .text : { KEEP(*(.multiboot)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { __loader_bss_start = .; *(.bss .bss.* COMMON) __loader_bss_end = .; }
  __loader_end = .;
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
ASSERT(__loader_end < 0x1000000, "the loader must stay below 16 MiB")
