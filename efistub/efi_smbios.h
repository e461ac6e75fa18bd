// SMBIOS records and their strings: through the firmware's SMBIOS protocol,
// or from the 2.x structure table that the configuration table points at.
#pragma once

#include <cstdint>

// Record header: type, length of the formatted area (header included),
// handle; the string set follows the formatted area.
constexpr unsigned smbios_type_offset = 0;
constexpr unsigned smbios_length_offset = 1;
constexpr uint8_t smbios_type_system_information = 1;
constexpr uint8_t smbios_type_end_of_table = 127;
// The Product Name string number of a system-information record.
constexpr unsigned smbios_system_product_name_offset = 5;
// GetNext from this handle returns the first record.
constexpr uint16_t smbios_first_handle = 0xfffe;

// Damaged tables end the walk: every record's formatted area must be at least
// this long (a system-information record: through its serial-number field).
constexpr uint8_t smbios_min_record_length = 6;
constexpr uint8_t smbios_min_system_record_length = 8;

// 2.x entry point.
constexpr unsigned smbios_ep_length_offset = 0x05;
constexpr unsigned smbios_ep_dmi_anchor_offset = 0x10;
constexpr unsigned smbios_ep_dmi_checksum_bytes = 15;
constexpr unsigned smbios_ep_table_length_offset = 0x16;
constexpr unsigned smbios_ep_table_address_offset = 0x18;
// The lengths 2.x entry points have been written with.
constexpr uint8_t smbios_ep_min_length = 0x1e;
constexpr uint8_t smbios_ep_max_length = 0x1f;

// The first record of that type the firmware's protocol gives, or NULL.
const uint8_t* efi_smbios_record_of_type(uint8_t type);
// The first system-information record of the 2.x structure table, or NULL
// when there is none, the entry point is damaged or the walk leaves the
// table. A record returned has its whole string set inside the table.
const uint8_t* efi_smbios_legacy_system_record();
// The walk itself, over `length` bytes at `table`.
const uint8_t* smbios_find_system_record(const uint8_t* table, uint32_t length);
// String number *number of the record (0 and 1: the first string; the empty
// string for a record without strings), or NULL for a NULL record or a number
// past the last string.
const char* efi_smbios_nth_string(const uint8_t* record, const uint8_t* number);
