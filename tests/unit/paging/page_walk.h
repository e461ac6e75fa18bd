// A page-table walker for the tests, written from the processor manual's
// rules for 4-level and 5-level paging (not from the code under test). Table
// addresses are host addresses: the tables under test live in host memory.
#pragma once

#include <cstdint>
#include <string>

struct walk_result {
  enum kind_t { mapped, not_present, reserved_bit, noncanonical } kind = not_present;
  int level = 0;          // leaf level (1: 4 KiB, 2: 2 MiB, 3: 1 GiB), or where the walk stopped
  uint64_t phys = 0;      // translated address when mapped
  uint64_t entries[6]{};  // entries[n]: the entry read at level n (5 = PML5 ... 1 = PT)
  bool writable = true;   // AND of the R/W bits on the way
  std::string describe() const;
};

// enc_mask: the memory-encryption bit, which is an attribute, not an address bit.
walk_result page_walk(uint64_t cr3, bool five_levels, uint64_t va, uint64_t enc_mask = 0);
