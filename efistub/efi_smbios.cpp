/*
 * Finds SMBIOS records either by asking the firmware's protocol for one of a given type, or by
 * checking the legacy entry point and walking the raw table for the system information record.
 * Both ways return a pointer to the record itself, not a copy, or null. efi_smbios_nth_string
 * takes such a pointer and reads the strings stored behind the record.
 */
#include "efistub/efi_smbios.h"

#include "base/mem_helpers.h"
#include "efistub/efi_call.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_tables.h"

namespace {

// The sum is kept modulo 256; a valid checksummed area adds up to 0, so the caller rejects any
// other result.
uint8_t byte_sum(const uint8_t* p, unsigned n) {
  uint8_t sum = 0;
  for (unsigned i = 0; i < n; ++i) sum = uint8_t(sum + p[i]);
  return sum;
}

}  // namespace

const uint8_t* efi_smbios_record_of_type(uint8_t type) {
  const uint64_t protocol = efi_locate_protocol(efi_smbios_protocol_guid);
  if (!protocol) return nullptr;
  uint16_t handle = smbios_first_handle;
  uint8_t wanted = type;
  uint64_t record = 0;
  efi_status s = efi_protocol_call(protocol, efi_smbios_get_next, efi_ptr(&handle), efi_ptr(&wanted),
                                   efi_out(&record), efi_word(0));
  if (s != EFI_SUCCESS) return nullptr;
  return reinterpret_cast<const uint8_t*>(uintptr_t(record));
}

const uint8_t* smbios_find_system_record(const uint8_t* table, uint32_t length) {
  const uint8_t* end = table + length;
  const uint8_t* at = table;
  while (end - at > 4) {
    const uint8_t type = at[smbios_type_offset];
    const uint8_t record_length = at[smbios_length_offset];
    if (type == smbios_type_end_of_table) return nullptr;
    // The length must leave at least one byte behind the record, so the string scan starts inside
    // the table.
    if (record_length < smbios_min_record_length || record_length >= end - at) return nullptr;
    // The string set ends behind the first two consecutive NUL bytes.
    const uint8_t* s = at + record_length;
    while (end - s >= 2 && (s[0] || s[1])) ++s;
    if (end - s < 2) return nullptr;
    // The first system information record decides: if it is too short the search ends with null.
    if (type == smbios_type_system_information)
      return record_length >= smbios_min_system_record_length ? at : nullptr;
    // s rests on the first of the two NULs. A 27-byte record with strings "A" and "B" stops at
    // offset 30, so the next record starts at 32.
    at = s + 2;
  }
  return nullptr;
}

const uint8_t* efi_smbios_legacy_system_record() {
  const uint64_t entry = efi_table_by_guid(efi_smbios_table_guid);
  if (!entry) return nullptr;
  const auto* ep = reinterpret_cast<const uint8_t*>(uintptr_t(entry));
  if (bytes_differ(ep, "_SM_", 4) || bytes_differ(ep + smbios_ep_dmi_anchor_offset, "_DMI_", 5)) return nullptr;
  const uint8_t ep_length = ep[smbios_ep_length_offset];
  if (ep_length < smbios_ep_min_length || ep_length > smbios_ep_max_length) return nullptr;
  if (byte_sum(ep, ep_length) || byte_sum(ep + smbios_ep_dmi_anchor_offset, smbios_ep_dmi_checksum_bytes))
    return nullptr;
  uint16_t length;
  uint32_t address;
  // Copied bytewise because the entry point's fields need not be aligned.
  mem_copy(&length, ep + smbios_ep_table_length_offset, sizeof length);
  mem_copy(&address, ep + smbios_ep_table_address_offset, sizeof address);
  return smbios_find_system_record(reinterpret_cast<const uint8_t*>(uintptr_t(address)), length);
}

const char* efi_smbios_nth_string(const uint8_t* record, const uint8_t* number) {
  if (!record) return nullptr;
  const uint8_t n = *number;
  const char* s = reinterpret_cast<const char*>(record + record[smbios_length_offset]);
  // Each pass skips one string and its NUL: for number 2 of "A", "B" a single pass moves s by 2,
  // onto "B".
  for (uint8_t i = 1; n > i; ++i) {
    if (!*s) return nullptr;
    s += text_length(s) + 1;
  }
  // Past the last string s is the set's final NUL, which is no string.
  if (n > 1 && !*s) return nullptr;
  return s;
}
