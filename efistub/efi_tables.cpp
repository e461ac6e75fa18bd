#include "efistub/efi_tables.h"

#include "efistub/efi_call.h"

uint64_t efi_table_by_guid(efi_guid_halves guid) {
  const uint64_t base = efi_config_table_base();
  // The entry count is a UINTN; only its low 32 bits are taken.
  const uint32_t count = uint32_t(efi_config_table_count());
  const uint64_t entry = efi_firmware_is_64bit ? sizeof(efi_config_table64) : sizeof(efi_config_table32);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = base + i * entry;
    // 32-bit entries are 20 bytes: only 4-byte alignment holds.
    const auto* w = reinterpret_cast<const volatile uint32_t*>(uintptr_t(at));
    const uint64_t low = w[0] | uint64_t(w[1]) << 32;
    const uint64_t high = w[2] | uint64_t(w[3]) << 32;
    if (low == guid.low && high == guid.high)
      return efi_read_word(at + offsetof(efi_config_table64, vendor_table));
  }
  return 0;
}

uint64_t efi_locate_protocol(const efi_guid& protocol) {
  uint64_t iface = 0;
  if (efi_bs_call(efi_bs_locate_protocol, efi_ptr(&protocol), efi_word(0), efi_out(&iface)) != EFI_SUCCESS)
    return 0;
  return iface;
}
