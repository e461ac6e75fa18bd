#include "efistub/efi_pci_dma.h"

#include "efistub/efi_call.h"
#include "efistub/efi_display.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_protocols.h"

namespace {

uint64_t pci_io_of(uint64_t handle) {
  uint64_t pci = 0;
  if (efi_bs_call(efi_bs_handle_protocol, efi_word(handle), efi_ptr(&efi_pci_io_protocol_guid), efi_out(&pci)) !=
      EFI_SUCCESS)
    return 0;
  return pci;
}

efi_status config_read16(uint64_t pci, uint32_t offset, uint16_t* value) {
  return efi_protocol_call(pci, efi_pci_io_pci_read, efi_word(efi_pci_io_width_uint16), efi_word(offset),
                           efi_word(1), efi_ptr(value));
}

// The PCI handle whose device the described screen hangs off: the GOP lives
// on a child handle whose device path extends its controller's path.
uint64_t screen_controller() {
  if (!efi_display_handle) return 0;
  uint64_t path = 0;
  if (efi_bs_call(efi_bs_handle_protocol, efi_word(efi_display_handle), efi_ptr(&efi_device_path_protocol_guid),
                  efi_out(&path)) != EFI_SUCCESS || !path)
    return 0;
  uint64_t controller = 0;
  if (efi_bs_call(efi_bs_locate_device_path, efi_ptr(&efi_pci_io_protocol_guid), efi_ptr(&path),
                  efi_out(&controller)) != EFI_SUCCESS)
    return 0;
  return controller;
}

void disconnect_off_bus0(uint64_t handles, uint64_t count) {
  uint64_t screen = 0;
  bool screen_known = false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t handle = efi_read_word(handles + i * efi_word_bytes());
    uint64_t pci = pci_io_of(handle);
    if (!pci) continue;
    // Cleared each time: 32-bit firmware writes only the low halves.
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    if (efi_protocol_call(pci, efi_pci_io_get_location, efi_out(&segment), efi_out(&bus), efi_out(&device),
                          efi_out(&function)) != EFI_SUCCESS ||
        bus == 0)
      continue;
    uint16_t pci_class = 0;
    if (config_read16(pci, pci_class_offset, &pci_class) != EFI_SUCCESS || pci_class == pci_class_vga) continue;
    // The kernel keeps the frame buffer it was told about.
    if (pci_class >> 8 == pci_base_class_display) {
      if (!screen_known) {
        screen = screen_controller();
        screen_known = true;
      }
      if (screen == handle) continue;
    }
    efi_bs_call(efi_bs_disconnect_controller, efi_word(handle), efi_word(0), efi_word(0));
  }
}

void stop_bridge_bus_masters(uint64_t handles, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t pci = pci_io_of(efi_read_word(handles + i * efi_word_bytes()));
    if (!pci) continue;
    uint16_t pci_class = 0, command = 0;
    if (config_read16(pci, pci_class_offset, &pci_class) != EFI_SUCCESS || pci_class != pci_class_bridge) continue;
    if (config_read16(pci, pci_command_offset, &command) != EFI_SUCCESS || !(command & pci_command_bus_master))
      continue;
    command &= uint16_t(~pci_command_bus_master);
    if (efi_protocol_call(pci, efi_pci_io_pci_write, efi_word(efi_pci_io_width_uint16), efi_word(pci_command_offset),
                          efi_word(1), efi_ptr(&command)) != EFI_SUCCESS)
      efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void efi_quiesce_pci_dma() {
  uint64_t count = 0, handles = 0;
  if (efi_bs_call(efi_bs_locate_handle_buffer, efi_word(efi_locate_by_protocol), efi_ptr(&efi_pci_io_protocol_guid),
                  efi_word(0), efi_out(&count), efi_out(&handles)) != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to locate PCI I/O handles\n");
  } else {
    disconnect_off_bus0(handles, count);
    stop_bridge_bus_masters(handles, count);
  }
  if (handles) efi_bs_call(efi_bs_free_pool, efi_word(handles));
}
