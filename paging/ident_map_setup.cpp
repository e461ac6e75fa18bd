// The identity map the decompressor runs on: tables from the image's own pool,
// mapping the image, the boot parameter page, the command line and the boot
// data; everything else is mapped on demand by the page-fault handler.
#include "paging/ident_map_setup.h"

#include "base/active_page.h"
#include "ccguest/sev_startup.h"
#include "ccguest/sev_state.h"
#include "base/mem_helpers.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"
#include "paging/ident_map.h"
#include "paging/paging_geometry.h"

namespace {

constexpr uint64_t cmdline_map_bytes = 2048;

uint64_t table_address(uint64_t value) { return value & phys_addr_mask & ~(page_4k - 1); }

}  // namespace

extern "C" void ident_map_setup(boot_param_page* page) {
  uint64_t mask = mem_encrypt_mask;
  ident_map_info = {};
  ident_map_info.alloc_table_page = page_table_pool_alloc;
  ident_map_info.alloc_context = &table_page_pool;
  ident_map_info.table_entry_flags = mask | ident_table_flags;
  ident_map_info.leaf_entry_flags = mask | ident_leaf_flags;
  phys_addr_mask &= ~mask;
  table_page_pool.pool_used = 0;

  boot_top_table = table_address(hw_read_cr3());
  uint64_t level4 = boot_top_table;
  if (five_level_paging) level4 = table_address(*reinterpret_cast<const uint64_t*>(boot_top_table));

  uint64_t area = reinterpret_cast<uint64_t>(page_table_area);
  if (level4 == area) {
    // The 32-bit entry's tables are in use: keep them, pool behind them.
    table_page_pool.pool_base = area + entry32_table_bytes;
    table_page_pool.pool_size = page_table_area_bytes - entry32_table_bytes;
    mem_fill(reinterpret_cast<void*>(table_page_pool.pool_base), 0, table_page_pool.pool_size);
  } else {
    // A loader's tables: start from an empty top table of our own.
    table_page_pool.pool_base = area;
    table_page_pool.pool_size = page_table_area_bytes;
    mem_fill(page_table_area, 0, page_table_area_bytes);
    boot_top_table = reinterpret_cast<uint64_t>(page_table_pool_alloc(&table_page_pool));
  }

  ident_map_add(reinterpret_cast<uint64_t>(__image_start), reinterpret_cast<uint64_t>(top_level_page) + page_4k);
  uint64_t page_address = reinterpret_cast<uint64_t>(page);
  ident_map_add(page_address, page_address + page_4k);
  active_boot_param_page = page_address;
  uint64_t cmdline = boot_param_cmdline_address(page);  // 0 maps [0, 2 MiB) as well
  ident_map_add(cmdline, cmdline + cmdline_map_bytes);

  // From here on the new tables are live: a fault while the boot data is read
  // below is mapped into the tables it happened under.
  hw_write_cr3(boot_top_table);

  // The walk stops at a node seen before and after boot_data_walk_limit nodes.
  boot_data_walk(
      page,
      [](const boot_data_node* node, void*) {
        uint64_t at = reinterpret_cast<uint64_t>(node);
        ident_map_add(at, at + sizeof(boot_data_node) + node->node_data_bytes);
        return true;
      },
      nullptr);

  sev_map_cc_data_and_verify(boot_top_table);
  hw_write_cr3(boot_top_table);
  snp_enforce_supported_status();
}
