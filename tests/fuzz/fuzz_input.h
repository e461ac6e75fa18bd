// What the fuzz targets share: a reader of little-endian fields off the
// input's front (zeros once it runs out), and a property check that names
// its line before the abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct fuzz_input {
  const uint8_t* p;
  size_t left;
  uint64_t take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) {
      v |= uint64_t(left ? *p : 0) << (8 * i);
      if (left) p++, left--;
    }
    return v;
  }
  void copy(void* to, size_t n) {
    size_t k = n < left ? n : left;
    if (k) std::memcpy(to, p, k);
    std::memset(static_cast<uint8_t*>(to) + k, 0, n - k);
    p += k;
    left -= k;
  }
};

inline void fuzz_check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "property on line %d failed\n", line);
  std::abort();
}
