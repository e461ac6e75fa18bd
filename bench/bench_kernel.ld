/* The benchmark's kernel: linked where the loader expects a kernel (virtual
 * 0xffffffff81000000 + x at physical 0x1000000 + x), two 2 MiB aligned
 * segments. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(bench_entry_physical)
PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}
SECTIONS {
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - 0xffffffff81000000 + 0x1000000) { *(.text) } :text
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff81000000 + 0x1000000) { *(.data) } :data
  .bss : AT(ADDR(.bss) - 0xffffffff81000000 + 0x1000000) { *(.bss) } :data
  /DISCARD/ : { *(.note.GNU-stack) }
}
bench_entry_physical = bench_entry - 0xffffffff81000000 + 0x1000000;
