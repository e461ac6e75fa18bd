// What the image's code needs from around it, for the benchmark: memory is
// reached directly, warnings and errors go to stderr (an error ends the run),
// and the zstd copy's memory calls (renamed when it is built)
// go to the image's helpers.
#include <cstdio>
#include <cstdlib>

#include "base/console.h"
#include "base/mem_helpers.h"
#include "hw/hw.h"

extern "C" void* hw_phys(uint64_t address) { return reinterpret_cast<void*>(address); }

void boot_warn(const char* message) { std::fprintf(stderr, "warning: %s\n", message); }

void boot_error(const char* message) {
  std::fprintf(stderr, "boot_error: %s\n", message);
  std::exit(1);
}

extern "C" {
void* image_memcpy(void* dest, const void* src, size_t n) { return mem_copy(dest, src, n); }
void* image_memmove(void* dest, const void* src, size_t n) { return mem_move(dest, src, n); }
void* image_memset(void* dest, int c, size_t n) { return mem_fill(dest, c, n); }
}
