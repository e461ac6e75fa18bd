#include "base/active_page.h"

// Initialised data: the road stores it before the self-move, the moved image
// reads it after, and the zero-initialised data is cleared in between.
__attribute__((section(".data.active_boot_param_page"))) uint64_t active_boot_param_page = 0;
