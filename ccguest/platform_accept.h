// Acceptance of memory the firmware left unaccepted, on the platform at hand.
#pragma once

#include <cstdint>

// Accepts [start, end) on the platform at once.
void platform_accept_memory(uint64_t start, uint64_t end);
