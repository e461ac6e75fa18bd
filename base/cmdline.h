// Command-line lookups (words and option values, read where the line lies,
// at a physical address) and the small parsers that option code shares.
#pragma once

#include <cstdint>

// Latin-1 character classes, one set of bits per byte value.
extern const uint8_t char_class_table[256];
constexpr uint8_t char_upper = 0x01;
constexpr uint8_t char_lower = 0x02;
constexpr uint8_t char_digit = 0x04;
constexpr uint8_t char_control = 0x08;
constexpr uint8_t char_punct = 0x10;
constexpr uint8_t char_space = 0x20;
constexpr uint8_t char_hex_letter = 0x40;
constexpr uint8_t char_hard_space = 0x80;

// Physical address of the command line named by the active boot parameter
// page; 0 = none.
uint64_t cmdline_address();

// The lookups see the line through a window that ends (not inclusive) at the
// line's address with its low 4 bits cleared plus 64 KiB; an unterminated line
// ends there. Words are separated by any byte from 0x01 to 0x20.

// 1 + the offset of the first word equal to `word`; 0 when there is none, when
// `word` is empty or when there is no line.
int32_t cmdline_word_position(const char* word);
int32_t cmdline_word_position_at(uint64_t line, const char* word);

// Length of the value of the last word "option=value"; -1 when there is no
// such word or no line. At most size - 1 bytes are copied; the buffer is
// NUL-terminated unless size is 0, and left alone when there is no line.
int32_t cmdline_option_value(const char* option, char* buffer, int32_t size);
int32_t cmdline_option_value_at(uint64_t line, const char* option, char* buffer, int32_t size);

// White space for the parsers below means class bit char_space (which takes in
// 0xa0 and leaves out most control bytes, unlike the lookups).
const char* first_non_space(const char* text);
char* first_non_space(char* text);

// Splits one word of `text` in place into a parameter and its value (NULL when
// the word has no "="), removing the quotes at the start of the word, at the
// start of the value and at the end of the word. Returns the rest of the text.
char* cmdline_take_param(char* text, char** param, char** value);

// A number with an optional K/M/G/T/P/E suffix (either case); saturates at
// 2^64 - 1 when the suffix shifts bits out.
uint64_t parse_size_suffixed(const char* text, const char** end);

// True when the comma-separated list holds exactly `item`.
bool list_has_item(const char* list, const char* item);

// One integer of a list: 0 (none), 1 (last item), 2 (a "," follows; skipped)
// or 3 (a "-" follows: a range).
int32_t parse_int_item(const char** cursor, int32_t* out);
// Integers and ranges a-b into ints[1..slots-1], their count into ints[0]; with
// slots 0 the values are only counted. Returns the text after the last item.
const char* parse_int_list(const char* text, int32_t slots, int32_t* ints);
