// Leaving boot services: the final memory map recorded in the page's EFI
// hand-off block, ExitBootServices, and the conversion of that map to the
// page's E820 table. Also the stub's exit to the firmware and its
// decompression error reporter.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"
#include "image/efi_records.h"

struct boot_param_page;
struct efi_handoff_info;
struct efi_map_snapshot;

// What efi_leave_boot_services hands to its callback on the stub's road.
struct efi_exit_boot_ctx {
  boot_param_page* page;
  efi_handoff_info* handoff;
};

using efi_exit_boot_callback = efi_status (*)(efi_map_snapshot* snapshot, void* context);

// The E820 overflow node allocated before boot services end (0 = none).
struct efi_e820_overflow {
  uint64_t node;
  uint32_t node_bytes;
};

// Pre-exit maps of up to this many descriptors need no overflow node; above
// it each descriptor gets 20 bytes, a headroom of 32 for the final map.
constexpr uint32_t efi_overflow_free_descriptors = 96;
constexpr uint32_t efi_e801_mem_kib = 0x8000;

// E820 range_type of each EFI memory type 0..15; types above 15 have none.
constexpr unsigned efi_e820_type_count = 16;
extern const uint32_t efi_to_e820_type[efi_e820_type_count];
// The E820 type of a descriptor: specific-purpose memory of the usable types
// stays apart while efi_sp_memory_reserved() holds.
uint32_t efi_e820_type_of(uint32_t efi_type, uint64_t attribute);

// Takes the final map (installed for the kernel), lets the callback record it
// and ends boot services, retrying once when the map changed. Returns a
// status only before ExitBootServices was first called; once it has been
// called, a failure halts, since no service but GetMemoryMap and
// ExitBootServices may follow.
efi_status efi_leave_boot_services(uint64_t image_handle, void* context, efi_exit_boot_callback callback);
// The stub's callback: writes the efi_handoff_info of the context. Returns 0.
efi_status efi_fill_handoff_info(efi_map_snapshot* snapshot, void* context);

// The steps before boot services end: the optional PCI bus-master quiesce,
// the pre-exit map, the overflow node (stored in `overflow` as soon as it
// exists) and the unaccepted-memory table. The pre-exit map is freed here.
efi_status efi_prepare_exit(efi_e820_overflow* overflow);
// Converts the map described in the page's efi_handoff_info into its E820
// table, linking the overflow node when more than 128 entries are needed.
// Calls no firmware service. False when the node is missing or too small.
bool efi_convert_map_to_e820(boot_param_page* page, const efi_e820_overflow& overflow);

// Exit(handle, status) with no exit data; halts when Exit returns.
[[noreturn]] void efi_exit_to_firmware(uint64_t image_handle, efi_status status);
// The error callback handed to unpack_kernel_payload.
void efi_report_decompress_error(const char* message);
