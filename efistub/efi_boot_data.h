// What only the firmware can give the kernel while boot services exist:
// boot data nodes (PCI option ROM images, Apple device properties), the
// operating-system announcement some Apple models need, and one call of the
// memory-acceptance protocol.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/boot_param_page.h"

// A pci_option_rom node: the header, then the device's ROM image.
struct pci_rom_payload {
  boot_data_node node;
  uint16_t vendor_id;
  uint16_t device_id;
  uint8_t reserved[4];
  uint64_t rom_length;
  uint64_t pci_segment;
  uint64_t pci_bus;
  uint64_t pci_device;
  uint64_t pci_function;
  // the ROM image follows
};
static_assert(offsetof(pci_rom_payload, vendor_id) == 0x10);
static_assert(offsetof(pci_rom_payload, device_id) == 0x12);
static_assert(offsetof(pci_rom_payload, rom_length) == 0x18);
static_assert(offsetof(pci_rom_payload, pci_segment) == 0x20);
static_assert(offsetof(pci_rom_payload, pci_function) == 0x38);
static_assert(sizeof(pci_rom_payload) == 0x40);

// ROM images above this size are not handed over.
constexpr uint64_t pci_rom_size_limit = 0x1000000;

// Models whose firmware configures the machine differently unless it is told
// that macOS boots.
constexpr unsigned apple_set_os_model_count = 8;
constexpr unsigned apple_set_os_model_bytes = 15;
extern const char apple_set_os_models[apple_set_os_model_count][apple_set_os_model_bytes];

// The get-all function asks for a larger buffer at most this many times.
constexpr unsigned apple_properties_max_rounds = 8;

// A list holding this many nodes takes no more (a loader's list may be
// endless or a cycle).
constexpr uint32_t boot_data_append_limit = 4096;

// Appends nodes to the page's boot_data_list: the tail is found once, on the
// first append, and kept.
struct boot_data_appender {
  boot_param_page* page;
  uint64_t last = 0;
  uint32_t nodes = 0;
  bool walked = false;

  explicit boot_data_appender(boot_param_page* p) : page(p) {}
  // Links `node` (its next_node already 0) at the end; false, linking
  // nothing, when the list is full.
  bool append(uint64_t node);
};

// Step 18 of the driver: nothing here ends the boot.
void efi_collect_boot_data(boot_param_page* page);
