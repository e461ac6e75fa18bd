// Declarations of services that are being built alongside the driver; this
// file goes once their own headers exist.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"
#include "efistub/efi_load_options.h"
#include "efistub/efi_options.h"
#include "efistub/efi_types.h"

uint64_t efi_table_by_guid(efi_guid_halves guid);
