// Stand-ins for services being built alongside the driver, so that the image
// links meanwhile; each goes when its own code lands.
#include "efistub/efi_pending.h"

#define PENDING __attribute__((weak))

PENDING uint64_t efi_table_by_guid(efi_guid_halves) { return 0; }
