// The stub's view of the firmware's memory: snapshots of the memory map and
// whole-page allocations, through the firmware-call layer in both widths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/mem_helpers.h"
#include "efistub/efi_call.h"
#include "image/efi_records.h"

// One pool buffer holding a memory map. Installed as a configuration table it
// is what the kernel reads after boot services are gone, so the layout binds.
struct efi_map_snapshot {
  // In: bytes available for descriptors. Out: bytes of descriptors returned.
  uint64_t memory_map_size;
  // Bytes per descriptor as the firmware reports (may exceed the standard 40).
  uint64_t descriptor_size;
  uint32_t descriptor_version;
  uint32_t pad;  // never written
  // The key ExitBootServices wants.
  uint64_t firmware_map_key;
  // Bytes available for descriptors, fixed when the buffer is made.
  uint64_t buffer_size;
  // Followed by the descriptors.
};
static_assert(offsetof(efi_map_snapshot, memory_map_size) == 0x00);
static_assert(offsetof(efi_map_snapshot, descriptor_size) == 0x08);
static_assert(offsetof(efi_map_snapshot, descriptor_version) == 0x10);
static_assert(offsetof(efi_map_snapshot, firmware_map_key) == 0x18);
static_assert(offsetof(efi_map_snapshot, buffer_size) == 0x20);
static_assert(sizeof(efi_map_snapshot) == 0x28);

// Room for descriptors added between sizing the buffer and filling it.
constexpr uint64_t efi_map_headroom_descriptors = 32;
// A descriptor size below the standard record would make fields overlap.
constexpr uint64_t efi_min_descriptor_size = sizeof(efi_memory_descriptor);

// 800f683f-d08b-423a-a293-965c3c6fe2b4
inline constexpr efi_guid map_snapshot_table_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// Descriptor i of a snapshot.
inline efi_memory_descriptor* efi_map_descriptor(efi_map_snapshot* map, uint64_t i) {
  return reinterpret_cast<efi_memory_descriptor*>(reinterpret_cast<uint8_t*>(map) +
                                                  sizeof(efi_map_snapshot) +
                                                  i * map->descriptor_size);
}
// Descriptor i of a snapshot, read by copy: a descriptor size that is not a
// multiple of 8 leaves the records unaligned.
inline efi_memory_descriptor efi_map_descriptor_read(const efi_map_snapshot* map, uint64_t i) {
  efi_memory_descriptor d;
  mem_copy(&d, reinterpret_cast<const uint8_t*>(map) + sizeof(efi_map_snapshot) + i * map->descriptor_size,
           sizeof d);
  return d;
}
// Number of whole descriptors a snapshot holds.
inline uint64_t efi_map_descriptor_count(const efi_map_snapshot* map) {
  return map->memory_map_size / map->descriptor_size;
}

// Free memory the stub may claim: conventional, not hot-pluggable, and not
// specific-purpose memory while that is kept apart.
bool efi_map_region_claimable(const efi_memory_descriptor* d);

// Takes a fresh snapshot into *out. With install set the buffer is
// EfiACPIReclaimMemory and installed as the map_snapshot_table_guid table
// (it stays for the kernel); otherwise it is EfiLoaderData and the caller
// frees it with FreePool. Nothing is left allocated or installed on failure.
efi_status efi_fetch_memory_map(efi_map_snapshot** out, bool install);

// Reads the map into the snapshot's own buffer (buffer_size bytes): the
// status of GetMemoryMap, or EFI_LOAD_ERROR for a descriptor size below the
// standard record.
efi_status efi_refill_memory_map(efi_map_snapshot* map);

// Frees a snapshot, first taking its table out when it was installed.
void efi_drop_memory_map(efi_map_snapshot* map, bool installed);

// EfiLoaderData pages for size bytes at or below maximum (and below 4 GiB in
// mixed mode); *out is written only on success.
efi_status efi_alloc_pages_below(uint64_t size, uint64_t* out, uint64_t maximum);

// Returns pages obtained by AllocatePages; no call for size 0.
void efi_release_pages(uint64_t size, uint64_t address);

// The lowest fitting aligned place at or above minimum, in memory-map order.
efi_status efi_alloc_bottom_up(uint64_t size, uint64_t alignment, uint64_t* out, uint64_t minimum);
