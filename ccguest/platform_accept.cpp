#include "ccguest/platform_accept.h"

#include "base/console.h"
#include "ccguest/page_state.h"
#include "ccguest/sev_startup.h"

void platform_accept_memory(uint64_t start, uint64_t end) {
  if (!snp_probe_active()) boot_error("Cannot accept memory: unknown platform\n");
  snp_accept_range(start, end);
}
