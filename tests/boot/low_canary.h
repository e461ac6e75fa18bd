// The low-memory canary: the direct-entry loader (word "canary") fills
// [low_canary_start, low_canary_end) with a pattern that the test kernel
// checks (tk.expect=canary). Whatever the boot borrows there, such as the
// trampoline area of a paging-level switch, must come back intact.
#pragma once

#include <cstdint>

// Below the EBDA and the 0x9f000 limit that a switch's area stays under,
// above everything the multiboot start-up leaves in low memory.
constexpr uint32_t low_canary_start = 0x80000;
constexpr uint32_t low_canary_end = 0x9f000;

// Each 32-bit word's value, from its address.
constexpr uint32_t low_canary_word(uint32_t address) { return (address * 0x9e3779b1u) ^ 0x5a17c0deu; }
