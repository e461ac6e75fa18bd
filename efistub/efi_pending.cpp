// Stand-ins for services being built alongside the driver, so that the image
// links meanwhile; each goes when its own code lands.
#include "efistub/efi_pending.h"

#define PENDING __attribute__((weak))

PENDING efi_status efi_options_from_cmdline(const char*) { return EFI_SUCCESS; }
PENDING char* efi_load_options_to_cmdline(uint64_t) { return nullptr; }
PENDING uint8_t efi_opt_nokaslr;
PENDING int32_t efi_opt_mem_encrypt;
PENDING uint8_t efi_opt_disable_early_pci_dma;
PENDING uint8_t efi_opt_no5lvl;
