/* The shape kernel: the test kernel's code in a layout it does not have
   itself. Four loadable segments on 2 MiB boundaries (code, read-only data,
   data with 6 MiB of zero-initialised data behind it, and one more segment
   past that), each ending in a block of known bytes; thousands of 64-bit and
   32-bit fields to relocate, the last one in the last loaded bytes. The
   last segment's file bytes lie below where it runs, the others' above. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

TK_VIRT = 0xffffffff81000000;
TK_PHYS = 0x1000000;

ENTRY(tk_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
  tail PT_LOAD FLAGS(6);
}

SECTIONS {
  . = TK_VIRT;
  __tk_start = .;
  .text : AT(ADDR(.text) - TK_VIRT + TK_PHYS) {
    KEEP(*(.text.head))
    KEEP(*(.text.entry))
    *(.text .text.*)
    KEEP(*(.shape.text))
  } :text

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - TK_VIRT + TK_PHYS) {
    *(.rodata .rodata.*)
    KEEP(*(.shape.rodata))
  } :rodata

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - TK_VIRT + TK_PHYS) {
    *(.data.early)
    *(.data .data.* .data.rel.ro .data.rel.ro.*)
    . = ALIGN(16);
    KEEP(*(.tk_probe_last))
    KEEP(*(.shape.data))
  } :data
  .bss (NOLOAD) : AT(ADDR(.bss) - TK_VIRT + TK_PHYS) {
    __tk_bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    __tk_bss_end = .;
  } :data

  . = ALIGN(0x200000);
  .shape.tail : AT(ADDR(.shape.tail) - TK_VIRT + TK_PHYS) {
    KEEP(*(.shape.tail))
  } :tail
  __tk_end = .;

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) *(.dynamic) }
}

tk_entry_phys = tk_entry - TK_VIRT + TK_PHYS;

ASSERT(tk_entry > TK_VIRT, "the entry must lie behind the head block")
ASSERT(__tk_end - TK_VIRT < 0x40000000, "the kernel must fit its 1 GiB window")
ASSERT(__tk_bss_end - __tk_bss_start >= 0x600000, "the zero-initialised data must be several MiB")
