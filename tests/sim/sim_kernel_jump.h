// The jump into a kernel, caught on the host: hw_jump_to_kernel throws this.
#pragma once

#include <cstdint>

struct sim_kernel_entered {
  uint64_t entry;
  uint64_t page;
};
