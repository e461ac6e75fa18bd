// Planted: 64-bit division in the 16-bit setup.
#include <cstdint>
extern "C" uint64_t planted_div64(uint64_t a, uint64_t b) { return a / b; }
