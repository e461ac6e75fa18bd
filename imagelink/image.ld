/* Link layout of the protected-mode image. It is linked at 0 and runs at any
 * aligned address: code reaches everything relative to where it runs, so the
 * link offset of a symbol is its distance from entry32. The region order is
 * part of the format; the builder reads the symbols below from the link. */

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry32)

SECTIONS
{
  . = 0;
  __image_start = .;
  .head : {
    KEEP(*(.head.text))
  }
  .payload : {
    __payload_start = .;
    KEEP(*(.payload))
    __payload_end = .;
  }
  . = ALIGN(0x100);
  .text : {
    __code_start = .;
    KEEP(*(.text.relocated))
    KEEP(*(.text.halt))
    KEEP(*(.text.cpu_check_long_mode))
    *(.text .text.*)
    . = ALIGN(16);
    KEEP(*(.text.efi_handoff))
  }
  .rodata : {
    /* The size words sit right before the information record, where the
     * image verifier finds them. */
    . = ALIGN(16);
    . += 8;  /* the record itself is 16-byte aligned */
    KEEP(*(.rodata.payload_sizes))
    KEEP(*(.rodata.image_info))
    *(.rodata .rodata.*)
  }
  . = ALIGN(0x1000);
  __data_start = .;
  .data : {
    KEEP(*(.data.decomp_gdt))
    *(.data .data.*)
    . = ALIGN(0x200);
  }
  __file_end = .;
  .got : { *(.got) *(.got.plt) *(.igot.plt) }
  .rela.dyn : { *(.rela.*) }
  . = ALIGN(0x1000);
  .bss (NOLOAD) : {
    __bss_start = .;
    . += 0x4000;
    __boot_stack_top = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(0x1000);
    /* The identity map of the EFI stub's 32-bit entries: the last six pages. */
    *(.mixed_mode_tables)
    . = ALIGN(0x1000);
    __bss_end = .;
  }
  .pgtable (NOLOAD) : {
    page_table_area = .;
    KEEP(*(.pgtable.area))
    . = page_table_area + 0x20000;
    top_level_page = .;
    KEEP(*(.pgtable.top))
    . = top_level_page + 0x1000;
  }
  __image_end = .;

  /DISCARD/ : {
    *(.eh_frame*) *(.note*) *(.comment) *(.interp) *(.dynsym) *(.dynstr) *(.dynamic)
    *(.hash) *(.gnu.hash) *(.gnu.version*)
  }
}

ASSERT(entry32 == __image_start && __image_start == 0, "entry32 must start the protected-mode image")
ASSERT(entry64 == 0x200, "entry64 must lie 0x200 bytes after entry32")
ASSERT(__payload_start > entry64, "the payload follows entry64")
ASSERT(__code_start >= __payload_end, "code follows the payload")
ASSERT(relocated_entry == __code_start, "relocated_entry starts the code")
ASSERT(efi_handoff_entry64_jump == efi32_handoff_entry + 0x200, "the 64-bit hand-off jump lies 0x200 after the 32-bit hand-off entry")
ASSERT(decomp_gdt_desc64 == __data_start, "the initialised data starts with decomp_gdt_desc64")
ASSERT(decomp_gdt == decomp_gdt_desc64 + 0x10, "decomp_gdt lies 0x10 after its descriptor")
ASSERT((__data_start & 0xfff) == 0, "the initialised data starts on a page")
ASSERT((__bss_start & 0xfff) == 0, "the zero-initialised data starts on a page")
ASSERT(SIZEOF(.got) == 0, "the image must not need a GOT")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must not need dynamic relocations")
ASSERT(decomp_heap_area >= __bss_start && decomp_heap_area < __bss_end, "the heap lies in the zero-initialised data")
ASSERT(efi_mixed_mode_tables + 0x6000 == __bss_end, "the mixed-mode identity map ends the zero-initialised data")
ASSERT(page_table_area == __bss_end, "the page-table area follows the zero-initialised data")
ASSERT(__image_end == top_level_page + 0x1000, "the top-level page ends the image")
ASSERT(image_info == decompressed_payload_size + 4 && decompressed_payload_size == compressed_payload_size + 4,
       "the payload size words lie right before the information record")
