#include "efistub/efi_options.h"

uint8_t efi_opt_nosoftreserve;

bool efi_sp_memory_reserved() { return !efi_opt_nosoftreserve; }
