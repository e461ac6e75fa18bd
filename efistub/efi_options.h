// Options of the EFI stub that code outside the stub reads as well.
#pragma once

#include <cstdint>

// "efi" item "nosoftreserve" of the last "efi" argument with a value; set only
// by the stub's option parser, so it reads 0 on the legacy road.
extern uint8_t efi_opt_nosoftreserve;

// True when memory that the firmware marks specific-purpose (EFI_MEMORY_SP)
// is to stay reserved.
bool efi_sp_memory_reserved();
