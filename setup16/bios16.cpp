#include "setup16/bios16.h"

#include "setup16/machine16.h"

extern "C" void bios_regs_init(bios_reg_block* block) {
  __builtin_memset(block, 0, sizeof *block);
  block->eflags = bios_flag_carry;
  block->ds = block->es = setup16_ds();
  block->fs = setup16_fs();
  block->gs = setup16_gs();
}
