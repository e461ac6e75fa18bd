#include "paging/ident_map.h"

#include "ccguest/page_state.h"
#include "ccguest/sev_state.h"
#include "base/console.h"
#include "hw/hw.h"
#include "paging/paging_geometry.h"

extern "C" {
struct ident_map_info ident_map_info;
struct table_page_pool table_page_pool;
uint64_t boot_top_table;
__attribute__((section(".data.boot_state"))) uint64_t table_flag_mask = ~0ull;

// Own sections: the image's linker script places the area and the top page,
// in this order, behind the zero-initialised data (which is cleared after the
// move; these are not).
__attribute__((section(".pgtable.area"), aligned(4096))) uint8_t page_table_area[page_table_area_bytes];
__attribute__((section(".pgtable.top"), aligned(4096))) uint8_t top_level_page[page_4k];
}

namespace {

uint64_t* table_of(uint64_t entry) {
  return reinterpret_cast<uint64_t*>(entry & phys_addr_mask & ~(page_4k - 1));
}

uint64_t* new_table(struct ident_map_info* info) {
  return static_cast<uint64_t*>(info->alloc_table_page(info->alloc_context));
}

// End of the step that starts at a: the next boundary of `span`, or end when
// that comes first. A boundary that wraps to 0 lies beyond any end.
uint64_t step_end(uint64_t a, uint64_t span, uint64_t end) {
  uint64_t boundary = (a & ~(span - 1)) + span;
  return boundary - 1 < end - 1 ? boundary : end;
}

}  // namespace

void* page_table_pool_alloc(void* pool) {
  auto* p = static_cast<struct table_page_pool*>(pool);
  if (p->pool_used >= p->pool_size) return nullptr;
  uint64_t page = p->pool_base + p->pool_used;
  p->pool_used += page_4k;
  return reinterpret_cast<void*>(page);
}

int32_t ident_map_2m_level(struct ident_map_info* info, uint64_t* table, uint64_t start, uint64_t end) {
  for (uint64_t a = start & ~(page_2m - 1); a < end; a += page_2m) {
    uint64_t* e = &table[(a >> 21) & 511];
    if (!(*e & (pte_present | pte_large | pte_global))) *e = (a - info->address_offset) | info->leaf_entry_flags;
    if (a + page_2m < a) break;  // last 2 MiB of the address space
  }
  return 0;
}

int32_t ident_map_1g_level(struct ident_map_info* info, uint64_t* table, uint64_t start, uint64_t end) {
  for (uint64_t a = start, next; a < end; a = next) {
    next = step_end(a, page_1g, end);
    uint64_t* e = &table[(a >> 30) & 511];
    if (*e & pte_large) continue;  // an existing 1 GiB leaf stays
    if (!(a & (page_1g - 1)) && !(next & (page_1g - 1)) && info->allow_1g_pages && !(*e & pte_present)) {
      *e = (a - info->address_offset) | info->leaf_entry_flags;
      continue;
    }
    if (*e & pte_present) {
      int32_t r = ident_map_2m_level(info, table_of(*e), a, next);
      if (r) return r;
      continue;
    }
    uint64_t* t = new_table(info);
    if (!t) return ident_map_no_memory;
    int32_t r = ident_map_2m_level(info, t, a, next);
    if (r) return r;
    *e = reinterpret_cast<uint64_t>(t) | info->table_entry_flags;
  }
  return 0;
}

int32_t ident_map_512g_level(struct ident_map_info* info, uint64_t* table, uint64_t start, uint64_t end) {
  for (uint64_t a = start, next; a < end; a = next) {
    next = step_end(a, span_512g, end);
    uint64_t* e = &table[(a >> 39) & (pml4_fanout - 1)];
    if (*e & pte_present) {
      int32_t r = ident_map_1g_level(info, table_of(*e), a, next);
      if (r) return r;
      continue;
    }
    uint64_t* t = new_table(info);
    if (!t) return ident_map_no_memory;
    int32_t r = ident_map_1g_level(info, t, a, next);
    if (r) return r;
    *e = reinterpret_cast<uint64_t>(t) | info->table_entry_flags | pte_upper_mark;
  }
  return 0;
}

int32_t kernel_ident_mapping_init(struct ident_map_info* info, uint64_t* top, uint64_t start, uint64_t end) {
  start += info->address_offset;
  end += info->address_offset;
  if (!info->table_entry_flags) info->table_entry_flags = mem_encrypt_mask | ident_table_flags;
  info->table_entry_flags &= table_flag_mask;
  if (start >= end) return 0;

  uint64_t span = 1ull << top_table_shift;
  for (uint64_t a = start, next; a < end; a = next) {
    next = step_end(a, span, end);
    uint64_t* e = &top[(a >> top_table_shift) & 511];
    int32_t r;
    if (!five_level_paging) {
      // With four levels the top entry itself is the 512 GiB level.
      r = ident_map_512g_level(info, e, a, next);
    } else if (*e & pte_present) {
      r = ident_map_512g_level(info, table_of(*e), a, next);
    } else {
      uint64_t* t = new_table(info);
      if (!t) return ident_map_no_memory;
      r = ident_map_512g_level(info, t, a, next);
      if (!r) *e = reinterpret_cast<uint64_t>(t) | info->table_entry_flags | pte_upper_mark;
    }
    if (r) return r;
  }
  return 0;
}

void ident_map_add(uint64_t start, uint64_t end) {
  start &= ~(page_2m - 1);
  end = (end + page_2m - 1) & ~(page_2m - 1);
  if (start >= end) return;
  if (kernel_ident_mapping_init(&ident_map_info, reinterpret_cast<uint64_t*>(boot_top_table), start, end))
    boot_error("Error: kernel_ident_mapping_init() failed\n");
}

namespace {

// Entry of the 1 GiB level that covers address, or null when an upper level
// is missing.
uint64_t* find_1g_entry(uint64_t top, uint64_t address) {
  if (!top) return nullptr;
  uint64_t* e = &reinterpret_cast<uint64_t*>(top)[(address >> top_table_shift) & 511];
  if (five_level_paging) {
    if (!(*e & pte_present)) return nullptr;
    e = &table_of(*e)[(address >> 39) & 511];
  }
  if (!(*e & pte_present)) return nullptr;
  return &table_of(*e)[(address >> 30) & 511];
}

}  // namespace

bool ident_map_is_present(uint64_t top, uint64_t address) {
  uint64_t* e = find_1g_entry(top, address);
  if (!e || !(*e & pte_present)) return false;
  if (*e & pte_large) return true;
  e = &table_of(*e)[(address >> 21) & 511];
  if (!(*e & pte_present)) return false;
  if (*e & pte_large) return true;
  e = &table_of(*e)[(address >> 12) & 511];
  return (*e & pte_present) != 0;
}

int32_t set_page_attr_bits(uint64_t address, uint64_t set, uint64_t clear) {
  // Every level above the 4 KiB entry must be a present table: editing
  // through a missing table or a 1 GiB leaf would change a wrong entry.
  uint64_t* e = find_1g_entry(boot_top_table, address);
  if (!e || !(*e & pte_present) || (*e & pte_large)) return ident_map_no_memory;
  e = &table_of(*e)[(address >> 21) & 511];
  if (!(*e & pte_present)) return ident_map_no_memory;

  uint64_t* pt;
  if (*e & pte_large) {
    pt = new_table(&ident_map_info);
    if (!pt) return ident_map_no_memory;
    uint64_t base = address & ~(page_2m - 1);
    for (uint64_t i = 0; i < 512; i++) pt[i] = (base + i * page_4k) | (ident_map_info.leaf_entry_flags & ~pte_large);
    *e = reinterpret_cast<uint64_t>(pt) | ident_map_info.table_entry_flags;
    hw_write_cr3(hw_read_cr3());
  } else {
    pt = table_of(*e);
  }
  if (!pt) return ident_map_no_memory;
  uint64_t* pte = &pt[(address >> 12) & 511];

  uint64_t page = address & ~(page_4k - 1);
  if ((set | clear) & mem_encrypt_mask) {
    // No dirty line of the old encryption state may be written back later.
    hw_mfence();
    for (uint64_t line = 0; line < page_4k; line += 64) hw_clflush(reinterpret_cast<const volatile void*>(page + line));
    if (clear) snp_make_page_shared(page);
  }
  *pte = (*pte | set) & ~clear;
  // The new translation must be in force before the page is validated and
  // touched: a stale shared one would reach a page that is now private.
  hw_write_cr3(hw_read_cr3());
  if (set & mem_encrypt_mask) snp_make_page_private(page);
  return 0;
}

int32_t page_clear_enc_bit(uint64_t address) { return set_page_attr_bits(address, 0, mem_encrypt_mask); }
int32_t page_set_enc_bit(uint64_t address) { return set_page_attr_bits(address, mem_encrypt_mask, 0); }
int32_t page_clear_present_bit(uint64_t address) { return set_page_attr_bits(address, 0, pte_present); }

namespace {

void free_page(struct ident_map_info* info, uint64_t* page) { info->free_table_page(page, info->alloc_context); }

void free_1g_table(struct ident_map_info* info, uint64_t* pud) {
  for (int i = 0; i < 512; i++) {
    if (!(pud[i] & pte_present) || (pud[i] & pte_large)) continue;
    uint64_t* pmd = table_of(pud[i]);
    for (int j = 0; j < 512; j++)
      // Only a present, non-leaf entry points to a 4 KiB table.
      if ((pmd[j] & pte_present) && !(pmd[j] & pte_large)) free_page(info, table_of(pmd[j]));
    free_page(info, pmd);
  }
  free_page(info, pud);
}

}  // namespace

void ident_map_free_tables(struct ident_map_info* info, uint64_t* top) {
  for (int i = 0; i < 512; i++) {
    uint64_t* p4d;
    if (five_level_paging) {
      if (!(top[i] & pte_present)) continue;
      p4d = table_of(top[i]);
    } else {
      p4d = &top[i];
    }
    for (uint32_t j = 0; j < pml4_fanout; j++)
      if (p4d[j] & pte_present) free_1g_table(info, table_of(p4d[j]));
    if (five_level_paging) free_page(info, p4d);
  }
  free_page(info, top);
}
