// The stub driver: every UEFI boot ends in efi_stub_entry, which builds the
// boot parameter page and command line, places and unpacks the kernel, leaves
// boot services and jumps into the kernel.
#pragma once

#include <cstdint>

#include "efistub/efi_call.h"
#include "efistub/efi_protocols.h"
#include "image/efi_records.h"

struct boot_param_page;

// GUIDs and the DXE services signature: efi_protocols.h.

// Fixed values of the driver.
constexpr uint64_t efi_kernel_alignment = 0x200000;
constexpr uint64_t efi_kernel_minimum = 0x1000000;
constexpr uint64_t efi_default_virtual_address = 0x1000000;
constexpr uint64_t efi_virtual_window_top = 0x3f000000;
constexpr uint64_t efi_mixed_mode_maximum = 0xffffffff;
constexpr uint32_t efi_ami_revision_limit = 0x20000;

// Words on the command line that switch physical randomisation off; each
// entry is a NUL-terminated word padded to 14 bytes.
constexpr unsigned efi_kaslr_disable_word_count = 3;
constexpr unsigned efi_kaslr_disable_word_bytes = 14;
extern const char efi_kaslr_disable_words[efi_kaslr_disable_word_count][efi_kaslr_disable_word_bytes];

extern "C" {
// This image's EFI_LOADED_IMAGE_PROTOCOL interface; 0 on the hand-off path.
extern uint64_t efi_loaded_image_ptr;
// The DXE services table when its signature is right, else 0.
extern uint64_t efi_dxe_services_ptr;
// The EFI_MEMORY_ATTRIBUTE_PROTOCOL interface, else 0.
extern uint64_t efi_memattr_ptr;
// The entry of efi_kaslr_disable_words found on the command line, else 0.
extern const char* efi_kaslr_disable_option;

// The one driver of every UEFI boot. Never returns, with one exception: a
// system table whose signature is wrong is never used, so with no page (the
// image entry, a plain call from the firmware) the driver answers
// EFI_INVALID_PARAMETER to its caller; with a page it halts.
efi_status efi_stub_entry(uint64_t image_handle, void* system_table, boot_param_page* page);
}

// Pieces of the driver's steps, on their own so that their rules can be
// checked one by one.

// The first entry of efi_kaslr_disable_words that counts on the command line:
// only the first occurrence of each word is examined, and it counts at the
// start of the line or right after a white-space byte. NULL when none counts.
const char* efi_find_kaslr_disable_word(const char* cmdline);
// The kernel's virtual load address for a seed: a 2 MiB-aligned address from
// 0x1000000 up, whose span stays below 1 GiB.
uint64_t efi_virtual_address_from_seed(uint64_t seed, uint64_t mem_span);
// True when the firmware vendor text at `vendor` (UTF-16, NUL-terminated)
// equals `expected` unit by unit, terminator included; a NULL vendor matches
// nothing.
bool efi_vendor_is(uint64_t vendor, const char16_t* expected);
// The size of the kernel's allocation: the larger of the unpacked payload and
// the kernel's memory span, rounded up to 2 MiB.
uint64_t efi_kernel_allocation_size(uint64_t payload_size, uint64_t mem_span);

