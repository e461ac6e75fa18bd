// What the display, PCI and unaccepted-memory tests record from the
// platform (defined once in test_gfx_recorders.cpp).
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

struct gfx_range {
  uint64_t start, end;
  bool operator==(const gfx_range&) const = default;
};
inline void PrintTo(const gfx_range& r, std::ostream* os) {
  *os << std::hex << "[0x" << r.start << ", 0x" << r.end << ")";
}

// Every platform_accept_memory(start, end), in order.
extern std::vector<gfx_range> gfx_accepted;
