// Declarations of services that are being built alongside the driver; this
// file goes once their own headers exist.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"
#include "efistub/efi_tables.h"
#include "efistub/efi_types.h"

efi_status efi_options_from_cmdline(const char* cmdline);
char* efi_load_options_to_cmdline(uint64_t loaded_image);

extern uint8_t efi_opt_nokaslr;
extern int32_t efi_opt_mem_encrypt;
extern uint8_t efi_opt_disable_early_pci_dma;
extern uint8_t efi_opt_no5lvl;
