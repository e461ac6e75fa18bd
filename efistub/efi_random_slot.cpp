#include "efistub/efi_random_slot.h"

#include <bit>
#include <cstddef>

#include "base/mem_helpers.h"
#include "efistub/efi_memmap.h"

namespace {

// Descriptor i of the snapshot, written by copy: a descriptor size that is not
// a multiple of 8 leaves the records unaligned.
uint8_t* descriptor_at(efi_map_snapshot* map, uint64_t i) {
  return reinterpret_cast<uint8_t*>(map) + sizeof(efi_map_snapshot) + i * map->descriptor_size;
}

uint64_t round_up(uint64_t x, uint64_t a) { return ((x - 1) | (a - 1)) + 1; }
uint64_t round_down(uint64_t x, uint64_t a) { return x & ~(a - 1); }

uint64_t first_slot(const efi_memory_descriptor* d, uint64_t alignment, uint64_t minimum) {
  return round_up(d->physical_start > minimum ? d->physical_start : minimum, alignment);
}

uint64_t slots_in(const efi_memory_descriptor* d, uint64_t rounded_size, uint64_t alignment,
                  uint64_t minimum, uint64_t maximum) {
  if (!efi_map_region_claimable(d)) return 0;
  // Neither an empty descriptor nor one said to run past the top of the
  // address space may wrap its last byte around: the first has none, the
  // second ends at the top.
  if (d->number_of_pages == 0) return 0;
  uint64_t bytes = 0, last = 0;
  if (__builtin_mul_overflow(d->number_of_pages, efi_page_bytes, &bytes) ||
      __builtin_add_overflow(d->physical_start, bytes - 1, &last))
    last = ~uint64_t(0);
  if (last > maximum) last = maximum;
  if (last < rounded_size) return 0;
  // No aligned start at or above the lowest one is left below the top.
  if ((d->physical_start > minimum ? d->physical_start : minimum) > ~(alignment - 1)) return 0;
  const uint64_t first = first_slot(d, alignment, minimum);
  const uint64_t latest = round_down(last - rounded_size + 1, alignment);
  if (latest < first) return 0;
  const int shift = std::bit_width(alignment) - 1;
  return ((latest - first) >> shift) + 1;
}

}  // namespace

efi_status efi_place_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* out, uint32_t seed,
                                    uint32_t memory_type, uint64_t minimum, uint64_t maximum) {
  efi_map_snapshot* map = nullptr;
  efi_status status = efi_fetch_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;

  if (alignment < efi_page_bytes) alignment = efi_page_bytes;
  if (minimum == 0) minimum = alignment;
  const uint64_t rounded_size = round_up(size, efi_page_bytes);
  const uint64_t count = efi_map_descriptor_count(map);

  // The snapshot is ours: each descriptor's VirtualStart keeps its slot count
  // for the second pass.
  uint64_t total = 0;
  uint64_t reliable = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const efi_memory_descriptor d = efi_map_descriptor_read(map, i);
    const uint64_t slots = slots_in(&d, rounded_size, alignment, minimum, maximum);
    mem_copy(descriptor_at(map, i) + offsetof(efi_memory_descriptor, virtual_start), &slots, sizeof slots);
    total += slots;
    if (d.attribute & efi_memory_more_reliable) reliable += slots;
  }
  if (reliable > 0) total = reliable;

  uint64_t pick = (uint64_t(seed) * total) >> 32;
  status = EFI_OUT_OF_RESOURCES;
  for (uint64_t i = 0; i < count; ++i) {
    const efi_memory_descriptor d = efi_map_descriptor_read(map, i);
    if (reliable > 0 && !(d.attribute & efi_memory_more_reliable)) continue;
    const uint64_t n = d.virtual_start;
    if (pick >= n) {
      pick -= n;
      continue;
    }
    uint64_t target = first_slot(&d, alignment, minimum) + pick * alignment;
    status = efi_bs_call(efi_bs_allocate_pages, efi_word(efi_allocate_address),
                         efi_word(memory_type), efi_word(rounded_size / efi_page_bytes),
                         efi_ptr(&target));
    if (status == EFI_SUCCESS) *out = target;
    break;
  }

  efi_bs_call(efi_bs_free_pool, efi_ptr(map));
  return status;
}
