#include "efistub/efi_memmap.h"

#include "efistub/efi_options.h"

namespace {

constexpr uint64_t page_mask = efi_page_bytes - 1;

uint64_t pages_for(uint64_t size) { return (((size - 1) | page_mask) + 1) >> 12; }

efi_status free_pool(void* buffer) { return efi_bs_call(efi_bs_free_pool, efi_ptr(buffer)); }

efi_status install_snapshot_table(const void* table) {
  return efi_bs_call(efi_bs_install_configuration_table, efi_ptr(&map_snapshot_table_guid),
                     efi_ptr(table));
}

// Undoes a snapshot that failed after its buffer was made.
efi_status drop_snapshot(efi_map_snapshot* map, bool installed, efi_status status) {
  efi_drop_memory_map(map, installed);
  return status;
}

}  // namespace

efi_status efi_refill_memory_map(efi_map_snapshot* map) {
  map->memory_map_size = map->buffer_size;
  const efi_status status =
      efi_bs_call(efi_bs_get_memory_map, efi_ptr(&map->memory_map_size),
                  efi_ptr(reinterpret_cast<uint8_t*>(map) + sizeof(efi_map_snapshot)),
                  efi_out(&map->firmware_map_key), efi_out(&map->descriptor_size),
                  efi_ptr(&map->descriptor_version));
  if (status != EFI_SUCCESS) return status;
  // Every reader divides by the descriptor size and steps through the map with it.
  if (map->descriptor_size < efi_min_descriptor_size) return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

void efi_drop_memory_map(efi_map_snapshot* map, bool installed) {
  if (installed) install_snapshot_table(nullptr);
  free_pool(map);
}

bool efi_map_region_claimable(const efi_memory_descriptor* d) {
  if (d->type != efi_conventional_memory) return false;
  if (d->attribute & efi_memory_hot_pluggable) return false;
  return !(efi_sp_memory_reserved() && (d->attribute & efi_memory_sp));
}

efi_status efi_fetch_memory_map(efi_map_snapshot** out, bool install) {
  const uint64_t pool_type = install ? efi_acpi_reclaim_memory : efi_loader_data;

  uint64_t size = 0;
  uint64_t key = 0;
  uint64_t descriptor_size = 0;
  uint32_t descriptor_version = 0;
  efi_status status =
      efi_bs_call(efi_bs_get_memory_map, efi_out(&size), efi_ptr(nullptr), efi_out(&key),
                  efi_out(&descriptor_size), efi_ptr(&descriptor_version));
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  // Every later step divides by or steps through the descriptor size.
  if (descriptor_size < efi_min_descriptor_size) return EFI_LOAD_ERROR;

  const uint64_t capacity = size + efi_map_headroom_descriptors * descriptor_size;
  void* buffer = nullptr;
  status = efi_bs_call(efi_bs_allocate_pool, efi_word(pool_type),
                       efi_word(capacity + sizeof(efi_map_snapshot)), efi_out(&buffer));
  if (status != EFI_SUCCESS) return status;
  auto* map = static_cast<efi_map_snapshot*>(buffer);

  if (install) {
    status = install_snapshot_table(map);
    if (status != EFI_SUCCESS) {
      free_pool(map);
      return status;
    }
  }

  map->buffer_size = capacity;
  status = efi_refill_memory_map(map);
  if (status != EFI_SUCCESS) return drop_snapshot(map, install, status);

  *out = map;
  return EFI_SUCCESS;
}

efi_status efi_alloc_pages_below(uint64_t size, uint64_t* out, uint64_t maximum) {
  uint64_t limit = maximum;
  if (!efi_firmware_is_64bit && limit > 0xffffffff) limit = 0xffffffff;
  // Below one page nothing can fit; rounding would wrap to "no limit".
  if (limit != ~uint64_t(0) && limit < page_mask) return EFI_NOT_FOUND;
  uint64_t top = ((limit + 1) & ~page_mask) - 1;
  const efi_status status =
      efi_bs_call(efi_bs_allocate_pages, efi_word(efi_allocate_max_address),
                  efi_word(efi_loader_data), efi_word(pages_for(size)), efi_ptr(&top));
  if (status != EFI_SUCCESS) return status;
  *out = top;
  return EFI_SUCCESS;
}

void efi_release_pages(uint64_t size, uint64_t address) {
  if (size == 0) return;
  // Mixed-mode allocations all lie below 4 GiB.
  const uint64_t where = efi_firmware_is_64bit ? address : (address & 0xffffffff);
  efi_bs_call(efi_bs_free_pages, efi_u64(where), efi_word(pages_for(size)));
}

efi_status efi_alloc_bottom_up(uint64_t size, uint64_t alignment, uint64_t* out, uint64_t minimum) {
  efi_map_snapshot* map = nullptr;
  efi_status status = efi_fetch_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;

  if (alignment < efi_page_bytes) alignment = efi_page_bytes;
  size = ((size - 1) | page_mask) + 1;
  const uint64_t pages = size / efi_page_bytes;

  status = EFI_NOT_FOUND;
  const uint64_t count = efi_map_descriptor_count(map);
  for (uint64_t i = 0; i < count; ++i) {
    const efi_memory_descriptor desc = efi_map_descriptor_read(map, i);
    const efi_memory_descriptor* d = &desc;
    if (!efi_map_region_claimable(d)) continue;
    if (d->number_of_pages < pages) continue;
    const uint64_t from = d->physical_start > minimum ? d->physical_start : minimum;
    uint64_t start = ((from - 1) | (alignment - 1)) + 1;
    if (d->physical_start + d->number_of_pages * efi_page_bytes < start + size) continue;
    if (efi_bs_call(efi_bs_allocate_pages, efi_word(efi_allocate_address),
                    efi_word(efi_loader_data), efi_word(pages), efi_ptr(&start)) == EFI_SUCCESS) {
      *out = start;
      status = EFI_SUCCESS;
      break;
    }
  }
  free_pool(map);
  return status;
}
