#include "tests/unit/paging/page_walk.h"

#include <cstdio>

namespace {

constexpr uint64_t addr_field = 0x000ffffffffff000ull;  // bits 51:12 (MAXPHYADDR 52)
constexpr uint64_t bit_p = 1, bit_rw = 2, bit_ps = 0x80;

}  // namespace

std::string walk_result::describe() const {
  static const char* names[] = {"mapped", "not present", "reserved bit", "non-canonical"};
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s at level %d, phys 0x%llx, entries L5..L1 %llx %llx %llx %llx %llx", names[kind],
                level, (unsigned long long)phys, (unsigned long long)entries[5], (unsigned long long)entries[4],
                (unsigned long long)entries[3], (unsigned long long)entries[2], (unsigned long long)entries[1]);
  return buf;
}

walk_result page_walk(uint64_t cr3, bool five_levels, uint64_t va, uint64_t enc_mask) {
  walk_result r;
  // Linear addresses must be canonical: bits 63..47 (or 63..56) all equal.
  int bits = five_levels ? 57 : 48;
  uint64_t extended = uint64_t(int64_t(va << (64 - bits)) >> (64 - bits));
  if (extended != va) {
    r.kind = walk_result::noncanonical;
    return r;
  }
  uint64_t table = cr3 & addr_field & ~enc_mask;
  for (int level = five_levels ? 5 : 4; level >= 1; level--) {
    int shift = 12 + 9 * (level - 1);
    uint64_t e = reinterpret_cast<const uint64_t*>(table)[(va >> shift) & 511];
    r.entries[level] = e;
    r.level = level;
    if (!(e & bit_p)) {
      r.kind = walk_result::not_present;
      return r;
    }
    if (!(e & bit_rw)) r.writable = false;
    uint64_t address = e & addr_field & ~enc_mask;
    bool ps = e & bit_ps;
    if (ps && level >= 4) {  // PS is reserved in PML5 and PML4 entries
      r.kind = walk_result::reserved_bit;
      return r;
    }
    if (ps || level == 1) {
      uint64_t size = 1ull << shift;
      // Bits 12 (PAT) up to the page size are not address bits of a large
      // page; those above bit 12 are reserved.
      if (level > 1 && (address & (size - 1) & ~0x1fffull)) {
        r.kind = walk_result::reserved_bit;
        return r;
      }
      r.kind = walk_result::mapped;
      r.phys = (address & ~(size - 1)) | (va & (size - 1));
      return r;
    }
    table = address;
  }
  return r;  // not reached
}
