// Stand-ins for services being built alongside the driver, so that the image
// links meanwhile; each goes when its own code lands.
#include "efistub/efi_pending.h"

#define PENDING __attribute__((weak))

PENDING int32_t efi_log_printf(const char*, ...) { return 0; }
PENDING efi_status efi_fetch_memory_map(efi_map_snapshot**, bool) { return EFI_LOAD_ERROR; }
PENDING efi_status efi_alloc_pages_below(uint64_t, uint64_t*, uint64_t) { return EFI_OUT_OF_RESOURCES; }
PENDING void efi_release_pages(uint64_t, uint64_t) {}
PENDING efi_status efi_place_at_random_slot(uint64_t, uint64_t, uint64_t*, uint32_t, uint32_t, uint64_t, uint64_t) {
  return EFI_OUT_OF_RESOURCES;
}
PENDING efi_status efi_options_from_cmdline(const char*) { return EFI_SUCCESS; }
PENDING char* efi_load_options_to_cmdline(uint64_t) { return nullptr; }
PENDING uint64_t efi_table_by_guid(efi_guid_halves) { return 0; }
PENDING uint8_t efi_opt_nokaslr;
PENDING int32_t efi_opt_mem_encrypt;
PENDING uint8_t efi_opt_disable_early_pci_dma;
PENDING uint8_t efi_opt_no5lvl;
