// Switching between 4-level and 5-level paging at the very end of a UEFI
// boot. The trampoline is prepared while boot services can still allocate
// memory and change its attributes; the switch itself runs after they are
// gone and calls no firmware service.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"

// The 8 KiB trampoline area: the toggle code (then 0x90 bytes, and a copy of
// the toggle GDT in the last 32 bytes), and one page for a new top table.
constexpr uint64_t efi_trampoline_area_size = 0x2000;
constexpr uint64_t efi_trampoline_code_page_size = 0x1000;
constexpr uint64_t efi_trampoline_table_offset = 0x1000;
constexpr uint8_t efi_trampoline_fill = 0x90;
constexpr uint16_t efi_toggle_gdt_limit = 0x17;
constexpr uint64_t efi_toggle_gdt_bytes = 32;
// The GDT is loaded from the trampoline page, not from the image: the image
// may lie above 4 GiB, and the toggle's far jump back into 64-bit mode reads
// the GDT right after leaving 32-bit paging-off mode, where only a 32-bit
// base is certain to survive.
constexpr uint64_t efi_trampoline_gdt_offset = efi_trampoline_code_page_size - efi_toggle_gdt_bytes;

extern "C" {
// The trampoline area below 4 GiB, 0 when none was prepared.
extern uint64_t efi_la57_trampoline;
// null, 0x08 32-bit code, 0x10 64-bit code, then 8 zero bytes.
extern const uint64_t efi_toggle_gdt[efi_toggle_gdt_bytes / 8];
}

// Prepares the trampoline when the processor has 5-level paging and the
// firmware is 64-bit. 0 also when nothing is prepared; an allocation failure
// is returned.
efi_status efi_setup_5level_paging();

// A failed boot's release of the trampoline: its pages go back to the
// firmware unless the firmware was asked to change their attributes.
void efi_give_back_trampoline();

// Switches the paging mode to what "no5lvl" asks for, when it differs from
// the firmware's and a trampoline exists. The kernel is then entered with
// the toggle GDT loaded and CS = 0x10.
void efi_switch_paging_levels();
