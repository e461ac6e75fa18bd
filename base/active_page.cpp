#include "base/active_page.h"

// The zero-initialised data is cleared between the store and the read.
__attribute__((section(".data.active_boot_param_page"))) uint64_t active_boot_param_page = 0;
