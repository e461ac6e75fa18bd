// Declarations of services that are being built alongside the driver; this
// file goes once their own headers exist.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"
#include "efistub/efi_types.h"

struct efi_map_snapshot {
  uint64_t memory_map_size;
  uint64_t descriptor_size;
  uint32_t descriptor_version;
  uint32_t unused_14;
  uint64_t firmware_map_key;
  uint64_t buffer_size;
};
static_assert(sizeof(efi_map_snapshot) == 0x28);

// 800f683f-d08b-423a-a293-965c3c6fe2b4
constexpr efi_guid map_snapshot_table_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

#define EFI_LOG_MARK "\001"
int32_t efi_log_printf(const char* format, ...);
efi_status efi_fetch_memory_map(efi_map_snapshot** out, bool install);
efi_status efi_alloc_pages_below(uint64_t size, uint64_t* out, uint64_t maximum);
void efi_release_pages(uint64_t size, uint64_t address);
efi_status efi_place_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* out, uint32_t seed,
                                    uint32_t memory_type, uint64_t minimum, uint64_t maximum);
efi_status efi_options_from_cmdline(const char* cmdline);
char* efi_load_options_to_cmdline(uint64_t loaded_image);
uint64_t efi_table_by_guid(efi_guid_halves guid);

extern uint8_t efi_opt_nokaslr;
extern int32_t efi_opt_mem_encrypt;
extern uint8_t efi_opt_disable_early_pci_dma;
extern uint8_t efi_opt_no5lvl;
