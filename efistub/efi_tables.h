// Lookups in the firmware's system table.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

// The VendorTable of the first configuration-table entry with this GUID, or 0.
uint64_t efi_table_by_guid(efi_guid_halves guid);
