/* The 32-bit encryption-bit code alone, as one flat blob from offset 0, with
 * the two words it shares with the 64-bit code placed after it. */
SECTIONS {
  . = 0;
  .text : { *(.text) }
  . = ALIGN(16);
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  sev_status_word = .;
  . += 8;
  encryption_test_word = .;
  . += 8;
  enc_bit32_blob_end = .;
  /DISCARD/ : { *(.note.*) }
}
