// Firmware variables, and whether UEFI Secure Boot is in force.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"
#include "image/efi_records.h"

// GetVariable(name, vendor, attributes or NULL, &size, data) in the
// firmware's width. The caller sets the whole 64-bit size beforehand, so a
// 32-bit firmware writing its low half leaves a valid value.
efi_status efi_read_variable(const char16_t* name, const efi_guid* vendor, uint32_t* attributes,
                             uint64_t* data_size, void* data);

// The page's secure_boot_mode value for this firmware: unknown (1) when the
// "SecureBoot" variable cannot be read, disabled (2) or enabled (3).
uint8_t efi_secure_boot_mode();
