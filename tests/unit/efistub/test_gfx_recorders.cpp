#include "ccguest/platform_accept.h"
#include "tests/unit/efistub/gfx_recorders.h"

std::vector<gfx_range> gfx_accepted;

void platform_accept_memory(uint64_t start, uint64_t end) { gfx_accepted.push_back({start, end}); }
