// The unaccepted-memory table at work, without firmware: the EFI stub marks
// ranges in it during the E820 conversion, the decompressor takes the table
// the stub handed on and accepts the units it is about to use.
#pragma once

#include <cstdint>

#include "image/efi_records.h"

// The table in use, NULL when there is none.
extern unaccepted_memory_table* unaccepted_table_in_use;

inline uint64_t* unaccepted_bitmap(unaccepted_memory_table* t) { return reinterpret_cast<uint64_t*>(t + 1); }

// Why this code cannot work with a table, as the message that says so, or
// null when it can: version 1, a power-of-two unit, an aligned base and a
// window that fits the address space and 32-bit bit indices. Tables handed on
// by an earlier stage are checked with this on both roads.
const char* unaccepted_table_refusal(const unaccepted_memory_table* t);

// On an EFI boot, takes the firmware's unaccepted-memory table into use;
// false when there is none (or no EFI boot). A table it cannot work with ends
// the boot with the refusal.
bool unaccepted_table_init();

// Marks the whole units of [start, end) and accepts at once what the bitmap
// cannot hold.
void record_unaccepted_range(uint64_t start, uint64_t end);
// Accepts the marked units that [start, start + size) overlaps.
void accept_marked_range(uint64_t start, uint64_t size);
