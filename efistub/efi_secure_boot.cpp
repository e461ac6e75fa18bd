#include "efistub/efi_secure_boot.h"

#include "efistub/efi_printer.h"
#include "efistub/efi_protocols.h"
#include "image/boot_param_page.h"

efi_status efi_read_variable(const char16_t* name, const efi_guid* vendor, uint32_t* attributes,
                             uint64_t* data_size, void* data) {
  return efi_rt_call(efi_rt_get_variable, efi_ptr(name), efi_ptr(vendor), efi_ptr(attributes),
                     efi_out(data_size), efi_ptr(data));
}

namespace {

// One byte of a variable; the status of the read.
efi_status read_byte(const char16_t* name, const efi_guid& vendor, uint32_t* attributes, uint8_t* value) {
  efi_guid guid = vendor;  // the firmware takes its address
  uint64_t size = 1;
  return efi_read_variable(name, &guid, attributes, &size, value);
}

}  // namespace

uint8_t efi_secure_boot_mode() {
  uint8_t secure_boot = 0;
  efi_status s = read_byte(u"SecureBoot", efi_global_variable_guid, nullptr, &secure_boot);
  if (s == EFI_NOT_FOUND) return secure_boot_mode_disabled;
  if (s != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_mode_unknown;
  }

  // An unreadable SetupMode counts as user mode.
  uint8_t setup_mode = 0;
  read_byte(u"SetupMode", efi_global_variable_guid, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_mode_disabled;

  // An earlier stage that let the user switch verification off says so in a
  // volatile variable; a non-volatile one of that name could be planted.
  uint32_t attributes = 0;
  uint8_t mok_state = 0;
  s = read_byte(u"MokSBStateRT", efi_shim_lock_guid, &attributes, &mok_state);
  if (s == EFI_SUCCESS && !(attributes & efi_variable_non_volatile) && mok_state == 1)
    return secure_boot_mode_disabled;

  efi_log_printf(EFI_LOG_MARK "6UEFI Secure Boot is enabled.\n");
  return secure_boot_mode_enabled;
}
