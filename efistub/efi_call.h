// The one way the stub reaches the firmware. With 64-bit firmware a service
// is called directly through its table slot (UEFI x64 convention). In mixed
// mode (32-bit firmware on this 64-bit processor) the same structures are read
// in their 32-bit layout and the call goes through efi_call_32bit: pointers,
// UINTN and handles pass as their low 32 bits, a UINT64 passed by value takes
// two positions (low half first), out-parameters that the firmware fills 4
// bytes wide are cleared first, and the 32-bit status is widened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/efi_records.h"

using efi_status = uint64_t;

constexpr efi_status efi_error_bit = 1ull << 63;
constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = efi_error_bit | 1;
constexpr efi_status EFI_INVALID_PARAMETER = efi_error_bit | 2;
constexpr efi_status EFI_UNSUPPORTED = efi_error_bit | 3;
constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error_bit | 4;
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error_bit | 5;
constexpr efi_status EFI_NOT_READY = efi_error_bit | 6;
constexpr efi_status EFI_DEVICE_ERROR = efi_error_bit | 7;
constexpr efi_status EFI_WRITE_PROTECTED = efi_error_bit | 8;
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
constexpr efi_status EFI_NOT_FOUND = efi_error_bit | 14;
constexpr efi_status EFI_ACCESS_DENIED = efi_error_bit | 15;
constexpr efi_status EFI_TIMEOUT = efi_error_bit | 18;
constexpr efi_status EFI_ABORTED = efi_error_bit | 21;
constexpr efi_status EFI_SECURITY_VIOLATION = efi_error_bit | 26;

constexpr uint32_t efi_buffer_too_small_32 = 0x80000005;
constexpr uint32_t efi_unsupported_32 = 0x80000003;

// Bit 31 of a 32-bit firmware status moves to bit 63.
constexpr efi_status efi_status_widen(uint32_t s) {
  return (uint64_t(s) & 0x7fffffff) | ((uint64_t(s) & 0x80000000) << 32);
}
// A status handed to 32-bit firmware (Exit's exit status).
constexpr uint32_t efi_status_narrow(efi_status s) { return uint32_t((s >> 32) | (s & 0xffffffff)); }

// Boot-services slots: function i lies after the 24-byte table header.
enum efi_boot_service : unsigned {
  efi_bs_raise_tpl = 0,
  efi_bs_restore_tpl = 1,
  efi_bs_allocate_pages = 2,
  efi_bs_free_pages = 3,
  efi_bs_get_memory_map = 4,
  efi_bs_allocate_pool = 5,
  efi_bs_free_pool = 6,
  efi_bs_create_event = 7,
  efi_bs_set_timer = 8,
  efi_bs_wait_for_event = 9,
  efi_bs_signal_event = 10,
  efi_bs_close_event = 11,
  efi_bs_check_event = 12,
  efi_bs_install_protocol_interface = 13,
  efi_bs_reinstall_protocol_interface = 14,
  efi_bs_uninstall_protocol_interface = 15,
  efi_bs_handle_protocol = 16,
  efi_bs_register_protocol_notify = 18,
  efi_bs_locate_handle = 19,
  efi_bs_locate_device_path = 20,
  efi_bs_install_configuration_table = 21,
  efi_bs_load_image = 22,
  efi_bs_start_image = 23,
  efi_bs_exit = 24,
  efi_bs_unload_image = 25,
  efi_bs_exit_boot_services = 26,
  efi_bs_get_next_monotonic_count = 27,
  efi_bs_stall = 28,
  efi_bs_set_watchdog_timer = 29,
  efi_bs_connect_controller = 30,
  efi_bs_disconnect_controller = 31,
  efi_bs_open_protocol = 32,
  efi_bs_close_protocol = 33,
  efi_bs_open_protocol_information = 34,
  efi_bs_protocols_per_handle = 35,
  efi_bs_locate_handle_buffer = 36,
  efi_bs_locate_protocol = 37,
  efi_bs_slot_count = 44,
};

// Runtime-services slots, laid out the same way.
enum efi_runtime_service : unsigned {
  efi_rt_get_time = 0,
  efi_rt_set_time = 1,
  efi_rt_get_wakeup_time = 2,
  efi_rt_set_wakeup_time = 3,
  efi_rt_set_virtual_address_map = 4,
  efi_rt_convert_pointer = 5,
  efi_rt_get_variable = 6,
  efi_rt_get_next_variable_name = 7,
  efi_rt_set_variable = 8,
  efi_rt_get_next_high_monotonic_count = 9,
  efi_rt_reset_system = 10,
  efi_rt_slot_count = 14,
};

// Where function `index` of a services table lies: after the table header,
// one pointer per slot.
constexpr size_t efi_services_slot_offset(unsigned index, bool wide) {
  return sizeof(efi_table_header) + index * (wide ? 8 : 4);
}
static_assert(efi_services_slot_offset(efi_bs_allocate_pages, true) == 40);
static_assert(efi_services_slot_offset(efi_bs_allocate_pages, false) == 32);
static_assert(efi_services_slot_offset(efi_bs_handle_protocol, true) == 152);
static_assert(efi_services_slot_offset(efi_bs_handle_protocol, false) == 88);
static_assert(efi_services_slot_offset(efi_bs_install_configuration_table, true) == 192);
static_assert(efi_services_slot_offset(efi_bs_exit_boot_services, true) == 232);
static_assert(efi_services_slot_offset(efi_bs_exit_boot_services, false) == 128);
static_assert(efi_services_slot_offset(efi_bs_locate_handle_buffer, true) == 312);
static_assert(efi_services_slot_offset(efi_bs_locate_handle_buffer, false) == 168);
static_assert(efi_services_slot_offset(efi_bs_locate_protocol, true) == 320);
static_assert(efi_services_slot_offset(efi_bs_locate_protocol, false) == 172);
static_assert(efi_services_slot_offset(efi_rt_get_variable, true) == 72);
static_assert(efi_services_slot_offset(efi_rt_get_variable, false) == 48);
static_assert(efi_services_slot_offset(efi_rt_set_variable, true) == 88);
static_assert(efi_services_slot_offset(efi_rt_set_variable, false) == 56);

// Allocation types used with AllocatePages.
constexpr uint64_t efi_allocate_any_pages = 0;
constexpr uint64_t efi_allocate_max_address = 1;
constexpr uint64_t efi_allocate_address = 2;

extern "C" {
// 1 with native 64-bit firmware, 0 in mixed mode.
extern uint8_t efi_firmware_is_64bit;

// Calls a 32-bit firmware function with the low 32 bits of each argument,
// through the 32-bit call gate. Unused positions are passed as 0.
uint32_t efi_call_32bit(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                        uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
}

// One argument of a firmware call.
struct efi_arg {
  uint64_t value;
  bool wide;  // a UINT64 by value: two positions in mixed mode
};

// A pointer, UINTN, handle, enum or 32-bit value: one position in both widths.
constexpr efi_arg efi_word(uint64_t v) { return {v, false}; }
inline efi_arg efi_ptr(const volatile void* p) { return {uint64_t(uintptr_t(p)), false}; }
// A UINT64 passed by value (a physical address, a length, an attribute mask, a
// timer period): two positions in mixed mode, low half first.
constexpr efi_arg efi_u64(uint64_t v) { return {v, true}; }
// A variable that the firmware fills as a pointer, handle or UINTN: in mixed
// mode its upper half is cleared first, because the firmware writes 4 bytes.
efi_arg efi_out(uint64_t* var);
efi_arg efi_out(void** var);

// Calls `function` (an address read from a firmware table in the current
// width) with the arguments, at most 8 positions in mixed mode and 10 natively.
efi_status efi_call(uint64_t function, const efi_arg* args, size_t count);

template <typename... A>
efi_status efi_call_fn(uint64_t function, A... args) {
  if constexpr (sizeof...(A) == 0) {
    return efi_call(function, nullptr, 0);
  } else {
    const efi_arg list[] = {args...};
    return efi_call(function, list, sizeof...(A));
  }
}

// Width of a pointer/UINTN in the firmware's structures: 8 or 4.
inline unsigned efi_word_bytes() { return efi_firmware_is_64bit ? 8 : 4; }
// Reads a pointer/UINTN-wide field of a firmware structure.
uint64_t efi_read_word(uint64_t address);
// Reads the field at off64 (64-bit layout) or off32 (32-bit layout).
uint64_t efi_field(uint64_t base, size_t off64, size_t off32);
// The i-th pointer-wide member of an interface made of pointers only.
inline uint64_t efi_member(uint64_t iface, unsigned index) {
  return efi_read_word(iface + uint64_t(index) * efi_word_bytes());
}

// System-table fields in the current width.
uint64_t efi_systab_address();
uint32_t efi_systab_revision();
uint64_t efi_firmware_vendor();
uint64_t efi_con_out();
uint64_t efi_boot_services();
uint64_t efi_runtime_services();
uint64_t efi_config_table_count();
uint64_t efi_config_table_base();

// The function in slot i of a services table, in the current width.
uint64_t efi_services_slot(uint64_t table, unsigned index);

template <typename... A>
efi_status efi_bs_call(efi_boot_service slot, A... args) {
  return efi_call_fn(efi_services_slot(efi_boot_services(), slot), args...);
}
template <typename... A>
efi_status efi_rt_call(efi_runtime_service slot, A... args) {
  return efi_call_fn(efi_services_slot(efi_runtime_services(), slot), args...);
}
// Calls the member at index `index` of a pointers-only protocol interface; the
// interface pointer is the call's first argument, as UEFI protocols want.
template <typename... A>
efi_status efi_protocol_call(uint64_t iface, unsigned index, A... args) {
  return efi_call_fn(efi_member(iface, index), efi_word(iface), args...);
}
