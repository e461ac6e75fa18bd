// Text output of the EFI stub: the firmware console (ConOut) and the levelled
// printer every stub message goes through.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"

// Messages print when their level is below this (5 at start; "quiet" makes
// it 1, the "efi" item "debug" 10). Messages without a level always print.
extern int32_t efi_print_threshold;
// Its value at start; the hand-off entries set it back to this.
extern "C" const int32_t efi_print_threshold_default;

// A message starts with this byte and its level "0".."7" (lower is more
// important: 3 errors, 4 warnings, 6 information, 7 debugging) or "c" (no
// level, no prefix): EFI_LOG_MARK "3ERROR: ...\n".
#define EFI_LOG_MARK "\001"

// ConOut->OutputString(ConOut, text) in the firmware's width; the status is
// returned for completeness, callers ignore it.
efi_status efi_con_out_utf16(const uint16_t* text);

// Writes UTF-8 text to ConOut in chunks of at most 127 UTF-16 units, every
// LF as CR LF. Bytes that do not start a valid shortest-form sequence go out
// as the units U+0000..U+00FF of the same value.
void efi_emit_utf8(const char* text);

// Prints a message ("EFI stub: " first when it has a level) formatted into a
// 256-byte buffer. Returns 0 when the level suppressed it, the formatted
// length (0..255) when it printed whole, -1 when it was cut, in which case
// "[Message truncated]\n" follows the first 255 bytes.
int32_t efi_log_printf(const char* format, ...);
