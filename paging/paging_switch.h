// Choice of 4-level or 5-level paging before the image moves itself, and the
// switch between the two through a trampoline in low memory.
#pragma once

#include <cstdint>

struct boot_param_page;

// paging_toggle_block (paging_toggle_block.S): the toggle code followed by
// the u16 offset of its far-jump target, which a copy must relocate.
constexpr uint32_t paging_toggle_block_size = 0xa0;
constexpr uint32_t paging_toggle_code_size = 0x66;
constexpr uint32_t paging_toggle_fixup_offset = 0x66;
constexpr uint32_t paging_toggle_jump_target = 0x1d;  // the 64-bit return path, in the image's block

// The low-memory area of a switch: the new top table, then the code copy.
constexpr uint64_t trampoline_area_size = 0x2000;
constexpr uint64_t trampoline_code_offset = 0x1000;

// Highest end of the area on an EFI boot, and the fallback for a base-memory
// size that makes no sense.
constexpr uint64_t trampoline_default_limit = 0x9f000;
constexpr uint64_t trampoline_min_base_memory = 0x20000;

// BIOS data area words.
constexpr uint64_t bda_ebda_segment = 0x40e;
constexpr uint64_t bda_base_memory_kib = 0x413;

// Flags of the one entry of a new 5-level table: present, writable, user,
// accessed, dirty.
constexpr uint64_t new_top_entry_flags = 0x67;

constexpr uint64_t cr4_la57 = 1u << 12;

extern "C" {
// From entry64 before the self-move: keeps or switches the paging levels, with
// new_top_table as the top table of a switch to 5 levels.
void choose_paging_levels(boot_param_page* page, void* new_top_table);

extern const uint8_t paging_toggle_block[paging_toggle_block_size];
// Offset of the u32 far-jump target inside the code (0x60).
extern const uint16_t paging_toggle_fixup;

// Physical address of the 8 KiB area of the last switch.
extern uint64_t la57_trampoline_area;
// What the area held before the switch.
extern uint8_t trampoline_save_area[trampoline_area_size];
}

// True when the command line allows 5 levels and the processor has them.
bool paging_five_levels_wanted();

// The end below which the area must lie: fixed on an EFI boot, else from
// the BIOS data area's base-memory size and extended-data segment.
uint64_t paging_trampoline_limit(const boot_param_page* page);

// Start of the area: the top of the last usable E820 range below the limit
// that holds it, else limit - 0x2000.
uint64_t paging_trampoline_place(const boot_param_page* page, uint64_t limit);
