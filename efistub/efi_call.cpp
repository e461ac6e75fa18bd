#include "efistub/efi_call.h"

#include "image/efi_records.h"

uint8_t efi_firmware_is_64bit = 1;

namespace {

using u64 = uint64_t;
#define EFIAPI __attribute__((ms_abi))
using fn0 = u64 EFIAPI (*)();
using fn1 = u64 EFIAPI (*)(u64);
using fn2 = u64 EFIAPI (*)(u64, u64);
using fn3 = u64 EFIAPI (*)(u64, u64, u64);
using fn4 = u64 EFIAPI (*)(u64, u64, u64, u64);
using fn5 = u64 EFIAPI (*)(u64, u64, u64, u64, u64);
using fn6 = u64 EFIAPI (*)(u64, u64, u64, u64, u64, u64);
using fn7 = u64 EFIAPI (*)(u64, u64, u64, u64, u64, u64, u64);
using fn8 = u64 EFIAPI (*)(u64, u64, u64, u64, u64, u64, u64, u64);
using fn9 = u64 EFIAPI (*)(u64, u64, u64, u64, u64, u64, u64, u64, u64);
using fn10 = u64 EFIAPI (*)(u64, u64, u64, u64, u64, u64, u64, u64, u64, u64);
#undef EFIAPI

constexpr size_t max_native_args = 10;
constexpr size_t max_mixed_positions = 8;

efi_status call_native(u64 f, const efi_arg* args, size_t n) {
  u64 a[max_native_args] = {};
  for (size_t i = 0; i < n; ++i) a[i] = args[i].value;
  switch (n) {
    case 0: return reinterpret_cast<fn0>(f)();
    case 1: return reinterpret_cast<fn1>(f)(a[0]);
    case 2: return reinterpret_cast<fn2>(f)(a[0], a[1]);
    case 3: return reinterpret_cast<fn3>(f)(a[0], a[1], a[2]);
    case 4: return reinterpret_cast<fn4>(f)(a[0], a[1], a[2], a[3]);
    case 5: return reinterpret_cast<fn5>(f)(a[0], a[1], a[2], a[3], a[4]);
    case 6: return reinterpret_cast<fn6>(f)(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 7: return reinterpret_cast<fn7>(f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    case 8: return reinterpret_cast<fn8>(f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    case 9: return reinterpret_cast<fn9>(f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    default:
      return reinterpret_cast<fn10>(f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
  }
}

efi_status call_mixed(u64 f, const efi_arg* args, size_t n) {
  u64 p[max_mixed_positions] = {};
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (k < max_mixed_positions) p[k++] = args[i].value & 0xffffffff;
    if (args[i].wide && k < max_mixed_positions) p[k++] = args[i].value >> 32;
  }
  return efi_status_widen(efi_call_32bit(f, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]));
}

}  // namespace

efi_arg efi_out(uint64_t* var) {
  if (!efi_firmware_is_64bit) *var &= 0xffffffff;
  return efi_ptr(var);
}

efi_arg efi_out(void** var) {
  if (!efi_firmware_is_64bit) *var = reinterpret_cast<void*>(uintptr_t(*var) & 0xffffffff);
  return efi_ptr(var);
}

efi_status efi_call(uint64_t function, const efi_arg* args, size_t count) {
  if (efi_firmware_is_64bit) {
    if (count > max_native_args) return EFI_INVALID_PARAMETER;
    return call_native(function, args, count);
  }
  return call_mixed(function, args, count);
}

uint64_t efi_read_word(uint64_t address) {
  if (efi_firmware_is_64bit) return *reinterpret_cast<const volatile uint64_t*>(uintptr_t(address));
  return *reinterpret_cast<const volatile uint32_t*>(uintptr_t(address));
}

uint64_t efi_field(uint64_t base, size_t off64, size_t off32) {
  return efi_read_word(base + (efi_firmware_is_64bit ? off64 : off32));
}

uint64_t efi_systab_address() { return uint64_t(uintptr_t(efi_firmware_systab)); }

uint32_t efi_systab_revision() {
  return reinterpret_cast<const efi_table_header*>(efi_firmware_systab)->revision;
}

#define SYSTAB_FIELD(name, member)                                                   \
  uint64_t name() {                                                                  \
    return efi_field(efi_systab_address(), offsetof(efi_system_table64, member),     \
                     offsetof(efi_system_table32, member));                          \
  }
SYSTAB_FIELD(efi_firmware_vendor, firmware_vendor)
SYSTAB_FIELD(efi_con_out, con_out)
SYSTAB_FIELD(efi_boot_services, boot_services)
SYSTAB_FIELD(efi_runtime_services, runtime_services)
SYSTAB_FIELD(efi_config_table_count, number_of_table_entries)
SYSTAB_FIELD(efi_config_table_base, configuration_table)
#undef SYSTAB_FIELD

uint64_t efi_services_slot(uint64_t table, unsigned index) {
  return efi_read_word(table + efi_services_slot_offset(index, efi_firmware_is_64bit));
}
