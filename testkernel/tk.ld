/* The test kernel: linked where a kernel of this boot protocol is linked,
   virtual 0xffffffff81000000 + x at physical 0x1000000 + x, two loadable
   segments on 2 MiB boundaries. The loader places it elsewhere and relocates
   it, so nothing here is an address the code may rely on before it has read
   its relocated probe (start.S). */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

TK_VIRT = 0xffffffff81000000;
TK_PHYS = 0x1000000;

/* e_entry is the physical address of the entry. */
ENTRY(tk_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS {
  . = TK_VIRT;
  __tk_start = .;
  .text : AT(ADDR(.text) - TK_VIRT + TK_PHYS) {
    KEEP(*(.text.head))
    KEEP(*(.text.entry))
    *(.text .text.*)
  } :text
  .rodata : AT(ADDR(.rodata) - TK_VIRT + TK_PHYS) {
    *(.rodata .rodata.*)
  } :text

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - TK_VIRT + TK_PHYS) {
    *(.data.early)
    *(.data .data.* .data.rel.ro .data.rel.ro.*)
    . = ALIGN(16);
    /* The last relocated probe sits at the end of the stored bytes. */
    KEEP(*(.tk_probe_last))
  } :data
  __tk_stored_end = .;
  .bss (NOLOAD) : AT(ADDR(.bss) - TK_VIRT + TK_PHYS) {
    __tk_bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    __tk_bss_end = .;
  } :data
  __tk_end = .;

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) *(.dynamic) }
}

tk_entry_phys = tk_entry - TK_VIRT + TK_PHYS;

/* The entry is not the first byte, so a loader that ignores e_entry's
   offset is caught. */
ASSERT(tk_entry > TK_VIRT, "the entry must lie behind the head block")
ASSERT(__tk_end - TK_VIRT < 0x40000000, "the kernel must fit its 1 GiB window")
