// The kernel's own page tables, built by its position-independent start.
// 2 MiB pages throughout: the identity map of the first 4 GiB and of whatever
// the checks reach, and the kernel itself at its relocated virtual address.
#include "tk.h"

extern "C" {
extern const char __tk_start[], __tk_end[];
extern const char tk_probe_target_a[];
extern const uint64_t tk_probe64_data;
}

namespace {

constexpr uint64_t page_present = 0x1, page_writable = 0x2, page_large = 0x80;
constexpr uint64_t table_flags = page_present | page_writable;
constexpr uint64_t large_flags = page_present | page_writable | page_large;
constexpr uint64_t addr_mask = 0x000ffffffffff000ull;
constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t la57_bit = 1ull << 12;
constexpr int pool_pages = 24;
constexpr uint64_t phys_limit = 1ull << 46;

// Everything here is written before the switch: stored data.
struct alignas(4096) table_page {
  uint64_t e[512];
};
TK_EARLY table_page pool[pool_pages];
TK_EARLY int pool_used;

uint64_t phys_of(const void* p) { return reinterpret_cast<uint64_t>(p) - tk_st.shift; }
table_page* table_at(uint64_t phys) { return reinterpret_cast<table_page*>(phys + tk_st.shift); }

table_page* new_table() {
  if (pool_used == pool_pages) return nullptr;
  table_page* t = &pool[pool_used++];
  for (uint64_t& e : t->e) e = 0;
  return t;
}

// Maps the 2 MiB page at virt to phys; false when the pool is exhausted.
bool map_large(uint64_t virt, uint64_t phys) {
  table_page* t = &pool[0];
  for (int shift = tk_st.levels == 5 ? 48 : 39; shift > 21; shift -= 9) {
    uint64_t& e = t->e[(virt >> shift) & 511];
    if (!(e & page_present)) {
      table_page* n = new_table();
      if (!n) return false;
      e = phys_of(n) | table_flags;
    }
    t = table_at(e & addr_mask);
  }
  t->e[(virt >> 21) & 511] = (phys & ~(two_mib - 1)) | large_flags;
  return true;
}

bool map_range(uint64_t virt, uint64_t phys, uint64_t length) {
  uint64_t start = virt & ~(two_mib - 1);
  uint64_t end = virt + length;
  for (uint64_t v = start; v < end && v >= start; v += two_mib)
    if (!map_large(v, phys - virt + v)) return false;
  return true;
}

[[noreturn]] void early_fail(const char* why, uint64_t value) {
  tk_print("testkernel: FAIL start: %s %x\r\n", why, value);
  tk_puts("testkernel: FAIL\r\n");
  tk_outb(0xf4, 0x11);
  for (;;) asm volatile("cli; hlt");
}

}  // namespace

TK_EARLY tk_state tk_st;

struct tk_switch {
  uint64_t top_table;
  uint64_t shift;
};

// Runs at the physical address, on the loader's identity map.
extern "C" tk_switch tk_early(uint64_t page) {
  tk_serial_init();
  tk_st.page = page;
  tk_st.shift = 0;
  tk_st.phys = reinterpret_cast<uint64_t>(__tk_start);
  tk_st.size = static_cast<uint64_t>(__tk_end - __tk_start);
  // The probe holds the relocated virtual address of a known symbol.
  uint64_t offset = reinterpret_cast<uint64_t>(tk_probe_target_a) - tk_st.phys;
  tk_st.virt = tk_probe64_data - offset;
  tk_st.levels = (tk_read_cr4() & la57_bit) ? 5 : 4;
  struct __attribute__((packed)) {
    uint16_t limit;
    uint64_t base;
  } gdtr;
  asm volatile("sgdt %0" : "=m"(gdtr));
  asm volatile("mov %%cs, %0" : "=r"(tk_st.entry_cs));
  tk_st.entry_gdt_limit = gdtr.limit;

  if (tk_st.phys & (two_mib - 1)) early_fail("physical address not 2 MiB aligned:", tk_st.phys);
  if (tk_st.virt & (two_mib - 1)) early_fail("virtual address not 2 MiB aligned:", tk_st.virt);
  if (tk_st.virt < 0xffffffff80000000ull) early_fail("virtual address outside the top 2 GiB:", tk_st.virt);

  pool_used = 0;
  new_table();
  if (!map_range(0, 0, 0x100000000ull) || !map_range(tk_st.phys, tk_st.phys, tk_st.size) ||
      !map_range(tk_st.virt, tk_st.phys, tk_st.size) || !map_range(page, page, 4096))
    early_fail("page-table pool exhausted at page", pool_used);
  return {phys_of(&pool[0]), tk_st.virt - tk_st.phys};
}

void* tk_reach(uint64_t address, uint64_t length) {
  if (length == 0) length = 1;
  if (address + length < address || address + length > phys_limit ||
      !map_range(address, address, length))
    return nullptr;
  return reinterpret_cast<void*>(address);
}
