// The stub's bounded printf-like formatter: conversions c d i o p s u x X,
// flags - + space # 0, width and precision (digits or "*"), qualifiers h hh
// l ll. "%ls" and "%lc" read UTF-16 and write UTF-8. Decimal output uses no
// 64-bit division.
#pragma once

#include <cstdint>

// Widths and precisions are clamped to this, whether written in the format
// or passed through "*": no message or command line needs more, and the
// clamp keeps digit overflow and runaway padding out.
constexpr int32_t efi_format_field_limit = 4096;

// Formats into buffer[0..size): stores the first min(length, size - 1) bytes
// and a NUL (nothing at all for size 0) and returns the length of the whole
// text, terminator not counted, so a result >= size means the text was cut.
// A conversion letter outside the set ends the text where it stands. The
// argument list is copied, the caller's is not advanced.
int32_t efi_format_text_va(char* buffer, uint64_t size, const char* format, __builtin_va_list args);
int32_t efi_format_text(char* buffer, uint64_t size, const char* format, ...);

// Pieces of the formatter, open to tests.
// The decimal number at *cursor (0 when there are no digits, clamped to
// efi_format_field_limit), or at "*" the next argument as a signed 32-bit
// value; the cursor moves past what was read.
int32_t format_read_int(const char** cursor, __builtin_va_list* args);
// Writes v (below 10000) as exactly four digits into end[-4..-1].
void digits_put_four(char* end, uint32_t v);
// Writes v mod 10000 as four digits before end and returns v / 10000. The
// multiply-and-shift quotient is exact only up to digits_low_four_exact_max,
// which lies above every sum the decimal conversion forms.
uint32_t digits_put_low_four(char* end, uint32_t v);
constexpr uint32_t digits_low_four_exact_max = 1128869998;
