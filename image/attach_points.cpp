// Weak bodies of the calls in attach_points.h. The code that implements one
// of them for real replaces its body here by a strong definition (and deletes
// the weak one).
#include "image/attach_points.h"

#include "base/console.h"

#define ATTACH __attribute__((weak))

ATTACH void accept_marked_range(uint64_t, uint64_t) {}

// The unaccepted-memory table in use: none until the EFI stub's table code
// provides the variable.
struct unaccepted_memory_table;
ATTACH unaccepted_memory_table* unaccepted_table_in_use;
