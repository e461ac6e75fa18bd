// Identity-mapping page tables of the decompressor: a bump pool of table
// pages, the range mapper with its level walkers (2 MiB leaves, optionally
// 1 GiB), and the attribute change of one 4 KiB page.
#pragma once

#include <cstdint>

// Mapping context handed to every mapping operation.
struct ident_map_info {
  // Gives one zeroed 4 KiB page for a new table, or null.
  void* (*alloc_table_page)(void* context);
  // Takes a table page back; only ident_map_free_tables calls it.
  void (*free_table_page)(void* page, void* context);
  void* alloc_context;
  uint64_t leaf_entry_flags;   // 2 MiB and 1 GiB leaves
  uint64_t address_offset;     // added to both ends of a range; leaf maps v to v - offset
  uint8_t allow_1g_pages;
  uint64_t table_entry_flags;  // entries that point to a lower table
};

struct table_page_pool {
  uint64_t pool_base;
  uint64_t pool_size;
  uint64_t pool_used;
};

// Page-table entry bits.
constexpr uint64_t pte_present = 1ull << 0;
constexpr uint64_t pte_writable = 1ull << 1;
constexpr uint64_t pte_accessed = 1ull << 5;
constexpr uint64_t pte_dirty = 1ull << 6;
constexpr uint64_t pte_large = 1ull << 7;
constexpr uint64_t pte_global = 1ull << 8;
// Ignored by the processor in the two upper pointer levels; marks entries
// this builder wrote there.
constexpr uint64_t pte_upper_mark = 1ull << 58;

constexpr uint64_t ident_leaf_flags = 0x1e3;   // P, RW, A, D, PS, G
constexpr uint64_t ident_table_flags = 0x63;   // P, RW, A, D

constexpr uint64_t page_4k = 0x1000;
constexpr uint64_t page_2m = 0x200000;
constexpr uint64_t page_1g = 0x40000000;
constexpr uint64_t span_512g = 1ull << 39;

constexpr uint64_t page_table_area_bytes = 0x20000;
// The 32-bit entry's start-up tables occupy the first pages of the area.
constexpr uint64_t entry32_table_bytes = 0x6000;

constexpr int32_t ident_map_no_memory = -12;

extern "C" {
extern struct ident_map_info ident_map_info;
extern struct table_page_pool table_page_pool;
// Physical address of the top-level table in use (PML4 or PML5).
extern uint64_t boot_top_table;
extern uint64_t table_flag_mask;
// Reserved for page tables at the end of the image; the top-level page that
// the 64-bit entry hands to the paging choice lies directly behind it.
extern uint8_t page_table_area[page_table_area_bytes];
extern uint8_t top_level_page[page_4k];
}

void* page_table_pool_alloc(void* pool);

// Maps [start + offset, end + offset) under top: 0 or -12 (no table page).
int32_t kernel_ident_mapping_init(struct ident_map_info* info, uint64_t* top, uint64_t start, uint64_t end);
int32_t ident_map_512g_level(struct ident_map_info* info, uint64_t* table, uint64_t start, uint64_t end);
int32_t ident_map_1g_level(struct ident_map_info* info, uint64_t* table, uint64_t start, uint64_t end);
int32_t ident_map_2m_level(struct ident_map_info* info, uint64_t* table, uint64_t start, uint64_t end);

// Rounds out to 2 MiB and maps into boot_top_table; failure ends the boot.
void ident_map_add(uint64_t start, uint64_t end);

// Changes the 4 KiB entry that maps address: 0, or -12 when no page is left
// for a split or the walk meets a missing table or a 1 GiB leaf.
int32_t set_page_attr_bits(uint64_t address, uint64_t set, uint64_t clear);
int32_t page_clear_enc_bit(uint64_t address);
int32_t page_set_enc_bit(uint64_t address);
int32_t page_clear_present_bit(uint64_t address);

void ident_map_free_tables(struct ident_map_info* info, uint64_t* top);

// True when the tables under top translate address (every level present).
bool ident_map_is_present(uint64_t top, uint64_t address);
