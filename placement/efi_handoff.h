// Readers of the EFI hand-off block of the boot parameter page and of the
// firmware's configuration table, for 64-bit and 32-bit firmware, usable after
// boot services have ended.
#pragma once

#include <cstdint>

#include "image/boot_param_page.h"

constexpr int32_t efi_boot_64bit = 0;
constexpr int32_t efi_boot_32bit = 1;
constexpr int32_t efi_boot_none = 2;

// A configuration table longer than this is read only this far.
constexpr uint32_t efi_config_table_walk_limit = 1024;

int32_t efi_boot_type(const boot_param_page* page);
// 0 when the boot is not an EFI boot.
uint64_t efi_boot_systab(const boot_param_page* page);
// 0, or -22 for a NULL output, a system table address of 0 or no EFI boot.
int32_t efi_boot_config_table(const boot_param_page* page, uint64_t* table, uint32_t* count);
// VendorTable of the first entry with the GUID (halves as efi_guid_halves), or 0.
uint64_t efi_boot_table_by_guid(const boot_param_page* page, uint64_t table, uint32_t count,
                                uint64_t guid_low, uint64_t guid_high);
