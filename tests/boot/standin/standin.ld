/* The stand-in protected-mode image, linked at offset 0. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(standin_entry32)
SECTIONS {
  . = 0;
  .text : { *(.text) }
  /DISCARD/ : { *(.note .note.*) *(.comment) *(.data) *(.bss) }
}
ASSERT(standin_entry64 == 0x200, "entry64 must lie at 0x200")
