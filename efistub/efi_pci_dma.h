// Stopping DMA of PCI devices behind bridges before the kernel takes memory
// over ("efi=disable_early_pci_dma").
#pragma once

#include <cstdint>

#include "image/efi_records.h"

// 09576e91-6d3f-11d2-8e39-00a0c969723b
constexpr efi_guid efi_device_path_protocol_guid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr uint32_t pci_class_offset = 0x0a;
constexpr uint32_t pci_command_offset = 0x04;
constexpr uint16_t pci_class_vga = 0x0300;
constexpr uint16_t pci_class_bridge = 0x0604;
constexpr uint16_t pci_base_class_display = 0x03;
constexpr uint16_t pci_command_bus_master = 0x0004;

// Disconnects the drivers of devices off bus 0 (VGA excepted) and clears the
// bus-master bit of every PCI-to-PCI bridge. Problems are printed, never
// returned.
void efi_quiesce_pci_dma();
