// Calls of the legacy road into the subsystems that do its later steps
// (paging, memory encryption, ACPI, memory acceptance).
#pragma once

#include <cstdint>

#include "placement/load_address.h"

struct boot_param_page;

extern "C" {
void idt_install_initial();
void idt_install_complete();
void boot_traps_release();
void ident_map_setup(boot_param_page* page);
void sev_boot_setup(boot_param_page* page);
void choose_paging_levels(boot_param_page* page, void* new_top_table);
}
uint64_t acpi_rsdp_locate();
bool unaccepted_table_init();
void accept_marked_range(uint64_t start, uint64_t size);
// Accepts [start, end) on the platform at once.
void platform_accept_memory(uint64_t start, uint64_t end);
