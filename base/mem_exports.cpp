// The C names that the compiler and the zstd sources call in the image.
#include <cstddef>

#include "base/mem_helpers.h"

extern "C" {
__attribute__((used)) void* memcpy(void* dest, const void* src, size_t n) { return mem_copy(dest, src, n); }
__attribute__((used)) void* memmove(void* dest, const void* src, size_t n) { return mem_move(dest, src, n); }
__attribute__((used)) void* memset(void* dest, int c, size_t n) { return mem_fill(dest, c, n); }
}
