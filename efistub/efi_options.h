// Options of the EFI stub, read once from the kernel command line before the
// kernel is placed. Only the stub reads them, except efi_opt_nosoftreserve,
// which is with the records (image/efi_records.h).
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"
#include "image/efi_records.h"

// Zero-initialised; every option not given reads 0. On the legacy road the
// parser never runs, so they stay 0 there.
extern uint8_t efi_opt_nokaslr;        // "nokaslr"
extern uint8_t efi_opt_noinitrd;       // "noinitrd"
extern uint8_t efi_opt_no5lvl;         // "no5lvl"
extern int32_t efi_opt_mem_encrypt;    // "mem_encrypt": +1 on, -1 off, 0 not given
extern uint8_t efi_opt_nochunk;        // "efi" item "nochunk" of the last "efi" with a value
// efi_opt_nosoftreserve ("efi" item "nosoftreserve", likewise) is with the
// records of image/efi_records.h: the placement reads it on both roads.
extern uint8_t efi_opt_disable_early_pci_dma;  // "efi" items "[no_]disable_early_pci_dma"

// The command line longer than this is read only up to here.
constexpr uint64_t efi_options_window = 2047;

// Reads the stub's options from the command line (NUL-terminated, or NULL:
// nothing changes). Works on a pool copy of the first 2047 bytes; its only
// failure is that allocation, whose status comes back with no option read.
efi_status efi_options_from_cmdline(const char* cmdline);
