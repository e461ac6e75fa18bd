// Lookups in the firmware's system table and its protocol database.
#pragma once

#include <cstdint>

#include "image/efi_records.h"

// The VendorTable of the first configuration-table entry with this GUID, or 0.
uint64_t efi_table_by_guid(efi_guid_halves guid);

// The interface LocateProtocol finds for this protocol, or 0 when it fails.
uint64_t efi_locate_protocol(const efi_guid& protocol);
