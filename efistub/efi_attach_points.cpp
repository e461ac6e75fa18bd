// Weak bodies of the calls in efi_attach_points.h. The code that implements
// one of them for real replaces its body here by a strong definition (and
// deletes the weak one).
#include "efistub/efi_attach_points.h"

#include "image/attach_points.h"
#include "image/boot_param_page.h"

#define ATTACH __attribute__((weak))


// No graphics output: nothing written.
ATTACH efi_status efi_configure_display(screen_block*, uint8_t*) { return EFI_NOT_FOUND; }

// No unaccepted memory: no table.
ATTACH efi_status efi_alloc_unaccepted_table(uint32_t, efi_map_snapshot*) { return EFI_SUCCESS; }
// Without a table in use a range is accepted at once.
ATTACH void efi_record_unaccepted_range(uint64_t start, uint64_t end) { platform_accept_memory(start, end); }

ATTACH void efi_quiesce_pci_dma() {}
