// Fixed offsets of the setup segment, shared by the C++ code and the entry
// assembly (the linker script asserts the same numbers).
#pragma once

#define SETUP16_ZERO_START 0x4680
#define SETUP16_HEAP_START 0x5A00
#define SETUP16_SIGNATURE 0x5A5AAA55
