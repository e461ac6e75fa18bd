/* Host test programs keep the image's own order of its static data: the
   stand-in for __image_start (the image's first byte) before every data
   section and the top-level page after the zero-initialised data, so that the
   identity map over [__image_start, top-level page] covers every static object,
   as it does in the image, whatever order the objects link in. */
SECTIONS {
  .image.head : { KEEP(*(.image.head)) }
} INSERT BEFORE .data;

SECTIONS {
  .pgtable.top (NOLOAD) : { KEEP(*(.pgtable.top)) }
} INSERT AFTER .bss;
