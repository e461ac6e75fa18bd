#include "efistub/efi_boot_data.h"

#include "base/mem_helpers.h"
#include "efistub/efi_call.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_smbios.h"
#include "efistub/efi_stub.h"
#include "efistub/efi_tables.h"

const char apple_set_os_models[apple_set_os_model_count][apple_set_os_model_bytes] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4"};

namespace {

// The device-properties protocol version this code knows.
constexpr uint64_t apple_properties_version = 0x10000;

constexpr size_t pci_rom_rom_size_offset64 = offsetof(efi_pci_io64, rom_size);
constexpr size_t pci_rom_rom_size_offset32 = offsetof(efi_pci_io32, rom_size);
constexpr size_t pci_rom_rom_image_offset64 = offsetof(efi_pci_io64, rom_image);
constexpr size_t pci_rom_rom_image_offset32 = offsetof(efi_pci_io32, rom_image);

boot_data_node* node_at(uint64_t address) { return reinterpret_cast<boot_data_node*>(uintptr_t(address)); }

void free_pool(uint64_t address) { efi_bs_call(efi_bs_free_pool, efi_word(address)); }

// One device's ROM as a node, or 0.
uint64_t pci_rom_node(uint64_t handle) {
  efi_guid guid = efi_pci_io_protocol_guid;
  uint64_t pci = 0;
  if (efi_bs_call(efi_bs_handle_protocol, efi_word(handle), efi_ptr(&guid), efi_out(&pci)) != EFI_SUCCESS ||
      !pci)
    return 0;
  const uint64_t rom_image = efi_field(pci, pci_rom_rom_image_offset64, pci_rom_rom_image_offset32);
  const uint64_t rom_size = *reinterpret_cast<const volatile uint64_t*>(
      uintptr_t(pci + (efi_firmware_is_64bit ? pci_rom_rom_size_offset64 : pci_rom_rom_size_offset32)));
  if (!rom_image || rom_size == 0 || rom_size > pci_rom_size_limit) return 0;

  uint64_t address = 0;
  if (efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(rom_size + sizeof(pci_rom_payload)),
                  efi_out(&address)) != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to allocate memory for 'rom'\n");
    return 0;
  }
  auto* rom = reinterpret_cast<pci_rom_payload*>(uintptr_t(address));
  mem_fill(rom, 0, sizeof *rom);
  rom->node.node_kind = pci_option_rom;
  rom->node.node_data_bytes = uint32_t(rom_size + sizeof(pci_rom_payload) - sizeof(boot_data_node));
  rom->node.next_node = 0;
  rom->rom_length = rom_size;

  if (efi_protocol_call(pci, efi_pci_io_pci_read, efi_word(efi_pci_io_width_uint16), efi_word(0), efi_word(1),
                        efi_ptr(&rom->vendor_id)) != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to read rom->vendor\n");
    free_pool(address);
    return 0;
  }
  if (efi_protocol_call(pci, efi_pci_io_pci_read, efi_word(efi_pci_io_width_uint16), efi_word(2), efi_word(1),
                        efi_ptr(&rom->device_id)) != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to read rom->devid\n");
    free_pool(address);
    return 0;
  }
  if (efi_protocol_call(pci, efi_pci_io_get_location, efi_out(&rom->pci_segment), efi_out(&rom->pci_bus),
                        efi_out(&rom->pci_device), efi_out(&rom->pci_function)) != EFI_SUCCESS) {
    free_pool(address);
    return 0;
  }
  mem_copy(rom + 1, reinterpret_cast<const void*>(uintptr_t(rom_image)), rom_size);
  return address;
}

void collect_pci_roms(boot_param_page* page) {
  efi_guid guid = efi_pci_io_protocol_guid;
  uint64_t count = 0;
  uint64_t handles = 0;
  if (efi_bs_call(efi_bs_locate_handle_buffer, efi_word(efi_locate_by_protocol), efi_ptr(&guid), efi_word(0),
                  efi_out(&count), efi_out(&handles)) != EFI_SUCCESS) {
    if (handles) free_pool(handles);
    return;
  }
  boot_data_appender list(page);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t node = pci_rom_node(efi_read_word(handles + i * efi_word_bytes()));
    if (node && !list.append(node)) free_pool(node);
  }
  free_pool(handles);
}

void collect_apple_properties(boot_param_page* page) {
  const uint64_t props = efi_locate_protocol(efi_apple_properties_protocol_guid);
  if (!props) return;
  if (efi_read_word(props) != apple_properties_version) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Unsupported properties proto version\n");
    return;
  }
  uint32_t size = 0;
  efi_protocol_call(props, efi_apple_properties_get_all, efi_word(0), efi_ptr(&size));
  if (!size) return;

  // Only a blob the firmware delivered whole, and that fits, is handed on.
  for (unsigned round = 0; round < apple_properties_max_rounds; ++round) {
    const uint32_t capacity = size;
    uint64_t address = 0;
    if (efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data),
                    efi_word(uint64_t(capacity) + sizeof(boot_data_node)), efi_out(&address)) != EFI_SUCCESS) {
      efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    efi_status s = efi_protocol_call(props, efi_apple_properties_get_all,
                                     efi_word(address + sizeof(boot_data_node)), efi_ptr(&size));
    if (s == EFI_BUFFER_TOO_SMALL) {
      free_pool(address);
      continue;
    }
    if (s != EFI_SUCCESS || size > capacity) {
      free_pool(address);
      return;
    }
    boot_data_node* node = node_at(address);
    node->next_node = 0;
    node->node_kind = apple_properties;
    node->node_data_bytes = size;
    boot_data_appender list(page);
    if (!list.append(address)) free_pool(address);
    return;
  }
}

void announce_macos() {
  const uint8_t* record = efi_smbios_record_of_type(smbios_type_system_information);
  if (!record) record = efi_smbios_legacy_system_record();
  if (!record) return;
  const char* name = efi_smbios_nth_string(record, record + smbios_system_product_name_offset);
  if (!name) return;
  bool listed = false;
  for (const auto& model : apple_set_os_models)
    if (text_compare(name, model) == 0) listed = true;
  if (!listed) return;

  const uint64_t aso = efi_locate_protocol(efi_apple_set_os_protocol_guid);
  if (!aso) return;
  const uint64_t version = *reinterpret_cast<const volatile uint64_t*>(uintptr_t(aso));
  if (version > 1 &&
      efi_call_fn(efi_member(aso, efi_apple_set_os_vendor), efi_ptr("Apple Inc.")) != EFI_SUCCESS)
    efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to set OS vendor via apple_set_os\n");
  if (version != 0 &&
      efi_call_fn(efi_member(aso, efi_apple_set_os_version), efi_ptr("Mac OS X 10.9")) != EFI_SUCCESS)
    efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to set OS version via apple_set_os\n");
}

void accept_memory() {
  const uint64_t proto = efi_locate_protocol(efi_memory_acceptance_protocol_guid);
  if (!proto) return;
  if (efi_protocol_call(proto, efi_memory_acceptance_accept) != EFI_SUCCESS)
    efi_log_printf(EFI_LOG_MARK "3ERROR: Memory acceptance protocol failed\n");
}

}  // namespace

bool boot_data_appender::append(uint64_t node) {
  if (!walked) {
    walked = true;
    uint64_t at = page->boot_protocol_header.boot_data_list;
    while (at) {
      if (++nodes >= boot_data_append_limit) break;
      last = at;
      at = node_at(at)->next_node;
    }
  }
  if (nodes >= boot_data_append_limit) return false;
  if (last)
    node_at(last)->next_node = node;
  else
    page->boot_protocol_header.boot_data_list = node;
  last = node;
  ++nodes;
  return true;
}

void efi_collect_boot_data(boot_param_page* page) {
  collect_pci_roms(page);
  if (efi_vendor_is(efi_firmware_vendor(), u"Apple")) {
    collect_apple_properties(page);
    if (efi_firmware_is_64bit) announce_macos();
  }
  accept_memory();
}
