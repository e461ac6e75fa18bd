// The kernel loader: decompresses the image's payload into the output region,
// moves the kernel's loadable segments into place and applies the relocation
// lists when the kernel runs away from its link address.
#pragma once

#include <cstdint>

// Receives a NUL-terminated message; boot_error never returns, the EFI
// stub's reporter does.
using loader_error_callback = void (*)(const char* message);

// Where the kernel is linked: virtual base, physical base (= output offset 0).
constexpr uint64_t kernel_link_virtual_base = 0xffffffff81000000ull;
constexpr uint64_t kernel_link_physical_base = 0x1000000;
// A relocation entry e names output offset sign_extend(e) + this bias.
constexpr uint64_t kernel_reloc_bias = 0x7f000000;
constexpr uint64_t kernel_segment_align_mask = 0x1fffff;  // PT_LOAD alignment: 2 MiB

// The payload as the running image carries it, with the values the image
// builder fixed for it.
struct kernel_payload_info {
  const uint8_t* compressed;   // one zstd frame, then the u32 size trailer
  uint32_t compressed_size;    // frame + 4 (compressed_payload_size)
  uint32_t decompressed_size;  // ELF file + reloc_lists (decompressed_payload_size)
  uint32_t reloc_bound;        // highest output offset a relocation may name
};

// The image's own payload (its read-only words). In host builds it is
// host_image_payload, which tests fill.
kernel_payload_info image_kernel_payload();
#if BOOT_HOST_BUILD
extern kernel_payload_info host_image_payload;
#endif

// Unpacks the image's payload to `output` (physical address) for a kernel
// that will run at virtual load address `virtual_address` (0x1000000 = its
// link address: no relocation). Returns the entry's offset from `output`
// (e_entry - 0x1000000), or -1 after a zstd failure reported through
// on_error that on_error returned from. A malformed kernel or relocation
// list ends in boot_error on every road.
int64_t unpack_kernel_payload(uint64_t output, uint64_t virtual_address, loader_error_callback on_error);

// The same for a given payload.
int64_t unpack_kernel_payload_from(const kernel_payload_info& payload, uint64_t output,
                                   uint64_t virtual_address, loader_error_callback on_error);

// Calls on_error once with the message for a failed zstd result; returns -1.
int32_t report_zstd_error(uint64_t result, loader_error_callback on_error);

// The stages of unpacking, for measurement on the host (the boot calls
// unpack_kernel_payload only). Each returns as the loader's step does.
int64_t kernel_place_segments(uint64_t output);
void kernel_apply_relocations(uint64_t output, uint32_t decompressed_size, uint32_t reloc_bound,
                              uint64_t delta);
