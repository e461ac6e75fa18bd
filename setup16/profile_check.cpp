// Proves the 16-bit profile: i386 code for real mode, with no helper calls
// for 64-bit arithmetic.
#include <cstdint>

extern "C" uint32_t setup16_scale_kib(uint32_t bytes, uint16_t unit) {
  return unit ? bytes / unit : 0;
}
