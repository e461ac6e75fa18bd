/*
 * Throws the jump's arguments to the catcher, so control never returns.
 */
#include "hw/hw.h"
#include "tests/sim/sim_kernel_jump.h"

void hw_jump_to_kernel(uint64_t entry, uint64_t page) { throw sim_kernel_entered{entry, page}; }
