// The firmware facts of image/efi_records.h, zero off the EFI road.
#include "image/efi_records.h"

void* efi_firmware_systab;
uint8_t efi_opt_nosoftreserve;

bool efi_sp_memory_reserved() { return !efi_opt_nosoftreserve; }
