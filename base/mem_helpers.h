// Memory, string and number helpers of the freestanding image (shared by the
// decompressor and the EFI stub). Bytes compare as unsigned values; texts are
// NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>

int32_t bytes_differ(const void* a, const void* b, uint64_t n);
int32_t bytes_differ_alt(const void* a, const void* b, uint64_t n);
int32_t text_compare(const char* a, const char* b);
int32_t text_compare_n(const char* a, const char* b, uint64_t n);
uint64_t text_length(const char* s);
uint64_t text_length_max(const char* s, uint64_t max);
const char* text_find(const char* haystack, const char* needle);
const char* text_find_char(const char* s, int c);

void* mem_fill(void* dest, int byte, uint64_t n);
void* mem_move(void* dest, const void* src, uint64_t n);
void* mem_copy(void* dest, const void* src, uint64_t n);

uint64_t parse_unsigned(const char* text, const char** end, unsigned base);
int64_t parse_signed(const char* text, const char** end, unsigned base);
// Whole-text number: 0, -22 (no digits or trailing junk) or -34 (overflow).
int32_t parse_u64_strict(const char* text, unsigned base, uint64_t* result);

constexpr int32_t err_invalid = -22;
constexpr int32_t err_overflow = -34;
