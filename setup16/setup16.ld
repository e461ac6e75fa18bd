/* The setup sectors: file offset = segment offset = link address. The image
   builder writes the MZ and PE headers below 0x1f1, the boot protocol header
   fields at 0x1f1..0x26c and the .compat record at 0x4000..0x4020. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup16_entry)

SECTIONS
{
	. = 0;
	.bootsect : { BYTE(0) . = 0x1f1; }

	.header 0x1f1 : { KEEP(*(.header)) }
	ASSERT(. == 0x26c, "the boot protocol header must end at 0x26c")

	.entrytext 0x26c : { KEEP(*(.entrytext)) }
	ASSERT(setup16_entry == 0x26c, "setup16_entry must be at 0x26c")
	.text : {
		*(.text .text.*)
		*(.text32)
	}
	setup16_code_end = .;
	ASSERT(. <= 0x4000, "setup code runs into the .compat record at 0x4000")

	.compat 0x4000 : { setup16_compat = .; BYTE(0) . = 0x20; }

	.rodata 0x4020 : {
		*(.rodata .rodata.*)
	}
	setup16_rodata_end = .;
	ASSERT(. <= 0x4500, "read-only data runs into the version text at 0x4500")

	.version 0x4500 : { setup16_version_text = .; KEEP(*(.version)) . = 0x80; }
	ASSERT(setup16_version_text - 0x200 == 0x4300, "version_text_offset must be 0x4300")

	.data : { *(.data .data.*) }
	setup16_data_end = .;
	ASSERT(. <= 0x4678, "initialised data runs into the setup signature at 0x4678")

	.signature 0x4678 : { setup16_signature = .; LONG(0x5A5AAA55) }

	.bss 0x4680 (NOLOAD) : {
		setup16_zero_start = .;
		*(.bss .bss.*)
		*(COMMON)
		setup16_zero_end = .;
	}
	ASSERT(setup16_zero_start == 0x4680, "zero-initialised data must start at 0x4680")
	ASSERT(setup16_zero_end <= 0x5a00, "zero-initialised data runs into the heap at 0x5a00")

	/* Everything up to here is loaded; the file is the 40 setup sectors. */
	setup16_sectors_end = 0x5000;

	/DISCARD/ : {
		*(.note*) *(.comment) *(.eh_frame*) *(.gnu*) *(.interp) *(.dynamic)
		*(.dynsym) *(.dynstr) *(.hash) *(.rel.*) *(.rela.*)
	}
	.got : { *(.got) *(.got.plt) *(.plt) *(.plt.*) }
	ASSERT(SIZEOF(.got) == 0, "no GOT or PLT in the setup")
	.init_array : { *(.init_array*) *(.ctors*) *(.fini_array*) *(.dtors*) }
	ASSERT(SIZEOF(.init_array) == 0, "no constructors in the setup")
}
