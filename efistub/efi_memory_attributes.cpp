#include "efistub/efi_memory_attributes.h"

#include "efistub/efi_printer.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_stub.h"

namespace {
constexpr uint64_t page_bytes = 0x1000;

efi_status memattr_call(uint64_t iface, efi_memory_attribute_member member, uint64_t base, uint64_t length,
                        uint64_t attributes) {
  return efi_protocol_call(iface, member, efi_u64(base), efi_u64(length), efi_u64(attributes));
}

bool gcd_type_is_memory(uint32_t type) {
  return type == efi_gcd_memory_type_system_memory || type == efi_gcd_memory_type_more_reliable;
}
}  // namespace

efi_status efi_make_range_executable(uint64_t start, uint64_t size, bool* changed) {
  uint64_t page_start = start & ~(page_bytes - 1);
  uint64_t page_end = (start + size + page_bytes - 1) & ~(page_bytes - 1);

  if (efi_memattr_ptr) {
    *changed = true;
    efi_status status = memattr_call(efi_memattr_ptr, efi_memattr_set, page_start, page_end - page_start, efi_memory_ro);
    if (status != EFI_SUCCESS) {
      efi_log_printf(EFI_LOG_MARK "4WARNING: Failed to set EFI_MEMORY_RO attribute\n");
      return status;
    }
    status = memattr_call(efi_memattr_ptr, efi_memattr_clear, page_start, page_end - page_start, efi_memory_xp);
    if (status != EFI_SUCCESS) {
      efi_log_printf(EFI_LOG_MARK "4WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
      return status;
    }
    return EFI_SUCCESS;
  }
  if (!efi_dxe_services_ptr) return EFI_SUCCESS;

  uint64_t get_descriptor = efi_services_slot(efi_dxe_services_ptr, efi_dxe_get_memory_space_descriptor);
  uint64_t set_attributes = efi_services_slot(efi_dxe_services_ptr, efi_dxe_set_memory_space_attributes);
  for (uint64_t address = start; address < start + size;) {
    // The 32-bit descriptor is shorter; the fields read here sit at the same
    // offsets in both.
    efi_gcd_memory_space_descriptor64 desc{};
    if (efi_call_fn(get_descriptor, efi_u64(address), efi_ptr(&desc)) != EFI_SUCCESS) break;
    uint64_t next = desc.base_address + desc.length;
    // A descriptor that does not reach past the address would hold the walk.
    if (next <= address) break;
    address = next;
    if (!gcd_type_is_memory(desc.gcd_memory_type) || !(desc.attributes & (efi_memory_ro | efi_memory_xp))) continue;
    uint64_t range_start = desc.base_address > page_start ? desc.base_address : page_start;
    uint64_t range_end = next < page_end ? next : page_end;
    *changed = true;
    efi_status status =
        efi_call_fn(set_attributes, efi_u64(range_start), efi_u64(range_end - range_start), efi_u64(efi_memory_wb));
    if (status != EFI_SUCCESS) {
      efi_log_printf(EFI_LOG_MARK "4WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", range_start,
                     range_end, status);
      break;
    }
  }
  return EFI_SUCCESS;
}

void efi_protect_image_wx(uint64_t base, uint32_t size, uint64_t code_size) {
  // A code part larger than the region would make the data part wrap.
  if (code_size > size) return;
  uint64_t memattr = 0;
  if (efi_bs_call(efi_bs_locate_protocol, efi_ptr(&efi_memory_attribute_protocol_guid), efi_word(0),
                  efi_out(&memattr)) != EFI_SUCCESS)
    return;

  uint64_t attributes = 0;
  efi_status status = efi_protocol_call(memattr, efi_memattr_get, efi_u64(base), efi_u64(size), efi_ptr(&attributes));
  if (status != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "4WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
    return;
  }
  if (memattr_call(memattr, efi_memattr_set, base, code_size, efi_memory_ro) != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "4WARNING: Failed to remap code region read-only\n");
    return;
  }
  if (attributes & efi_memory_xp) {
    if (memattr_call(memattr, efi_memattr_clear, base, code_size, efi_memory_xp) != EFI_SUCCESS)
      efi_log_printf(EFI_LOG_MARK "4WARNING: Failed to remap code region executable\n");
  } else if (memattr_call(memattr, efi_memattr_set, base + code_size, size - code_size, efi_memory_xp) != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "4WARNING: Failed to remap data region non-executable\n");
  }
}
