// Weak bodies of the calls in attach_points.h. The code that implements one
// of them for real replaces its body here by a strong definition (and deletes
// the weak one).
#include "image/attach_points.h"

#include "base/console.h"

#define ATTACH __attribute__((weak))

// No unaccepted memory.
ATTACH bool unaccepted_table_init() { return false; }
// No platform that can accept memory.
ATTACH void platform_accept_memory(uint64_t, uint64_t) { boot_error("Cannot accept memory: unknown platform\n"); }
