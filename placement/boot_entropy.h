// 64-bit boot entropy from whatever the machine offers this early.
#pragma once

#include <cstdint>

// Tries of RDRAND before giving up on it.
constexpr int kaslr_rdrand_tries = 10;
// Latched reads of the 8254 before giving up on a count that stays null (a
// machine without the timer reads 0xff for ever).
constexpr int kaslr_pit_read_tries = 1000;

// The label names the purpose; it does not change the result.
uint64_t kaslr_random_u64(const char* label);
