// Services of the stub that are still to come. Each has its final signature;
// until its own code lands, a weak body in efi_attach_points.cpp behaves as
// that code does on firmware that offers nothing.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"
#include "efistub/efi_initrd.h"

struct boot_param_page;
struct screen_block;
struct efi_map_snapshot;

efi_status efi_get_rng_bytes(uint64_t size, void* buffer);
efi_status efi_install_random_seed();
void efi_install_tpm_event_log();
efi_status efi_configure_display(screen_block* screen, uint8_t* edid);
efi_status efi_alloc_unaccepted_table(uint32_t descriptor_count, efi_map_snapshot* map);
void efi_record_unaccepted_range(uint64_t start, uint64_t end);
void efi_quiesce_pci_dma();
