// The table of memory still to be accepted in a confidential guest: one bit
// per unit from base_address, set while the unit is unaccepted. The EFI stub
// builds (or adopts) it before leaving boot services and marks ranges during
// the E820 conversion; the decompressor accepts the units it is about to use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "efistub/efi_call.h"
#include "efistub/efi_types.h"

struct efi_map_snapshot;

struct unaccepted_memory_table {
  uint32_t table_version;
  uint32_t unit_bytes;  // a power of two
  uint64_t base_address;  // a multiple of unit_bytes
  uint64_t bitmap_bytes;
  // The bitmap follows, bitmap_bytes long.
};
static_assert(offsetof(unaccepted_memory_table, unit_bytes) == 4);
static_assert(offsetof(unaccepted_memory_table, base_address) == 8);
static_assert(offsetof(unaccepted_memory_table, bitmap_bytes) == 16);
static_assert(sizeof(unaccepted_memory_table) == 24);

constexpr uint32_t unaccepted_table_version = 1;
constexpr uint32_t unaccepted_unit_bytes = 0x200000;

// The table in use, NULL when there is none.
extern unaccepted_memory_table* unaccepted_table_in_use;

inline uint64_t* unaccepted_bitmap(unaccepted_memory_table* t) { return reinterpret_cast<uint64_t*>(t + 1); }

// A table this code can work with: version 1, a power-of-two unit, an
// aligned base and a window that fits the address space and 32-bit bit
// indices. Tables handed on by an earlier stage are checked with this.
bool unaccepted_table_supported(const unaccepted_memory_table* t);

// Adopts the installed table, or builds and installs an empty one covering
// every unaccepted range of the map.
efi_status efi_alloc_unaccepted_table(efi_map_snapshot* map);
// Marks the whole units of [start, end) and accepts at once what the bitmap
// cannot hold.
void efi_record_unaccepted_range(uint64_t start, uint64_t end);
// Accepts the marked units that [start, start + size) overlaps.
void accept_marked_range(uint64_t start, uint64_t size);
