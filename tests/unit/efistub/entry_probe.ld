SECTIONS
{
  . = 0x10000;
  .text : { KEEP(*(.text.probe)) *(.text) *(.text.efi_handoff) *(.data) }
  /DISCARD/ : { *(.note*) *(.comment) }
  . = 0x20000;
  .bss (NOLOAD) : { __bss_start = .; . += 0x3000; page_table_area = .; }
  . = 0x50000;
  .mixed (NOLOAD) : { *(.mixed_mode_tables) }
}
