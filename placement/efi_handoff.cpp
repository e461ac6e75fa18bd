#include "placement/efi_handoff.h"

#include "image/efi_records.h"
#include "base/mem_helpers.h"
#include "hw/hw.h"

namespace {

template <typename T>
T read_phys(uint64_t address) {
  T value;
  mem_copy(&value, hw_phys(address), sizeof value);
  return value;
}

}  // namespace

int32_t efi_boot_type(const boot_param_page* page) {
  const char* tag = page->efi_handoff_info.loader_tag;
  if (bytes_differ(tag, "EL64", 4) == 0) return efi_boot_64bit;
  if (bytes_differ(tag, "EL32", 4) == 0) return efi_boot_32bit;
  return efi_boot_none;
}

uint64_t efi_boot_systab(const boot_param_page* page) {
  if (efi_boot_type(page) == efi_boot_none) return 0;
  const efi_handoff_info& info = page->efi_handoff_info;
  return uint64_t(info.systab_high) << 32 | info.systab_low;
}

int32_t efi_boot_config_table(const boot_param_page* page, uint64_t* table, uint32_t* count) {
  if (!table || !count) return err_invalid;
  uint64_t systab = efi_boot_systab(page);
  if (systab == 0) return err_invalid;
  if (efi_boot_type(page) == efi_boot_64bit) {
    // The first efi_tables_ref node decides; later ones are never looked at.
    // A node too short for the address holds none.
    uint64_t from_node = 0;
    const boot_data_node* node = boot_data_find_first(page, efi_tables_ref);
    if (node && node->node_data_bytes >= efi_tables_ref_table_offset + sizeof from_node)
      mem_copy(&from_node, boot_data_payload(node) + efi_tables_ref_table_offset, sizeof from_node);
    *table = from_node ? from_node
                       : read_phys<uint64_t>(systab + offsetof(efi_system_table64, configuration_table));
    *count = read_phys<uint32_t>(systab + offsetof(efi_system_table64, number_of_table_entries));
  } else {
    *table = read_phys<uint32_t>(systab + offsetof(efi_system_table32, configuration_table));
    *count = read_phys<uint32_t>(systab + offsetof(efi_system_table32, number_of_table_entries));
  }
  return 0;
}

uint64_t efi_boot_table_by_guid(const boot_param_page* page, uint64_t table, uint32_t count,
                                uint64_t guid_low, uint64_t guid_high) {
  int32_t type = efi_boot_type(page);
  if (type == efi_boot_none) return 0;
  uint64_t guid[2] = {guid_low, guid_high};
  uint64_t stride = type == efi_boot_64bit ? sizeof(efi_config_table64) : sizeof(efi_config_table32);
  if (count > efi_config_table_walk_limit) count = efi_config_table_walk_limit;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t entry = table + i * stride;
    if (bytes_differ(hw_phys(entry), guid, sizeof guid) != 0) continue;
    if (type == efi_boot_64bit) return read_phys<uint64_t>(entry + offsetof(efi_config_table64, vendor_table));
    return read_phys<uint32_t>(entry + offsetof(efi_config_table32, vendor_table));
  }
  return 0;
}
