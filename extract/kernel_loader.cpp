// The kernel loader.
#include "extract/kernel_loader.h"

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"
#include "zstd_errors.h"

#include "base/console.h"
#include "extract/decomp_heap.h"
#include "extract/elf64.h"
#include "base/mem_helpers.h"
#include "extract/zstd_adapter_api.h"
#include "hw/hw.h"
#include "image/image_format.h"

#if BOOT_HOST_BUILD
kernel_payload_info host_image_payload;

kernel_payload_info image_kernel_payload() { return host_image_payload; }
#else
// The read-only words of the image's payload object (image_format.h).
kernel_payload_info image_kernel_payload() {
  return {compressed_payload, compressed_payload_size, decompressed_payload_size, kernel_reloc_bound};
}
#endif

namespace {

constexpr uint64_t zstd_workspace_bytes = zstd_dctx_bytes;  // 0x176d8

// Relocated fields need not be aligned.
struct __attribute__((packed, may_alias)) unaligned_u32 { uint32_t value; };
struct __attribute__((packed, may_alias)) unaligned_u64 { uint64_t value; };

uint8_t* at(uint64_t address) { return static_cast<uint8_t*>(hw_phys(address)); }

// Walks one list backwards from `entry` (its last u32) to its 0 entry, which
// it returns the address of. `base` is where `output` is reached.
template <typename Field>
const unaligned_u32* relocate_list(const unaligned_u32* entry, uint8_t* base, uint64_t output,
                                   uint64_t limit, uint64_t delta, const char* outside) {
  for (; entry->value != 0; entry--) {
    uint64_t target = output + uint64_t(int64_t(int32_t(entry->value))) + kernel_reloc_bias;
    if (target < output || target > limit) boot_error(outside);
    auto* field = reinterpret_cast<Field*>(base + (target - output));
    field->value += static_cast<decltype(field->value)>(delta);
  }
  return entry;
}

}  // namespace

int32_t report_zstd_error(uint64_t result, loader_error_callback on_error) {
  switch (zstd_result_error_number(result)) {
    case ZSTD_error_memory_allocation:
      on_error("ZSTD decompressor ran out of memory");
      break;
    case ZSTD_error_prefix_unknown:
      on_error("Input is not in the ZSTD format (wrong magic bytes)");
      break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
      on_error("ZSTD-compressed data is corrupt");
      break;
    default:
      on_error("ZSTD-compressed data is probably corrupt");
      break;
  }
  return -1;
}

int64_t kernel_place_segments(uint64_t output) {
  uint8_t* base = at(output);
  elf64_file_header header;
  mem_copy(&header, base, sizeof header);
  uint32_t magic;
  mem_copy(&magic, header.e_ident, sizeof magic);
  if (magic != elf_magic) boot_error("Kernel is not a valid ELF file");

  // The headers are copied aside: the moves may overwrite where they lie.
  uint32_t table_bytes = uint32_t(header.e_phnum) * sizeof(elf64_program_header);
  auto* headers = static_cast<elf64_program_header*>(decomp_heap_alloc(int32_t(table_bytes)));
  if (!headers) boot_error("Failed to allocate space for phdrs");
  mem_copy(headers, base + header.e_phoff, table_bytes);

  for (uint32_t i = 0; i < header.e_phnum; i++) {
    const elf64_program_header& ph = headers[i];
    if (ph.p_type != elf_pt_load) continue;
    if (ph.p_align & kernel_segment_align_mask) boot_error("Alignment of LOAD segment isn't multiple of 2MB");
    mem_move(base + (ph.p_paddr - kernel_link_physical_base), base + ph.p_offset, ph.p_filesz);
  }
  decomp_heap_free(headers);
  return int64_t(header.e_entry - kernel_link_physical_base);
}

void kernel_apply_relocations(uint64_t output, uint32_t decompressed_size, uint32_t reloc_bound,
                              uint64_t delta) {
  uint8_t* base = at(output);
  uint64_t limit = output + reloc_bound;
  auto* last = reinterpret_cast<const unaligned_u32*>(base + decompressed_size - 4);
  const unaligned_u32* end32 = relocate_list<unaligned_u32>(last, base, output, limit, delta,
                                                            "32-bit relocation outside of kernel!\n");
  relocate_list<unaligned_u64>(end32 - 1, base, output, limit, delta, "64-bit relocation outside of kernel!\n");
}

int64_t unpack_kernel_payload_from(const kernel_payload_info& payload, uint64_t output,
                                   uint64_t virtual_address, loader_error_callback on_error) {
  if (decomp_heap_start == 0) decomp_heap_init();

  uint64_t capacity = payload.decompressed_size ? payload.decompressed_size : ~uint64_t(0) - output;

  void* workspace = decomp_heap_alloc(int32_t(zstd_workspace_bytes));
  if (!workspace) {
    on_error("Out of memory while allocating zstd_dctx");
    return -1;
  }
  ZSTD_DCtx* context = ZSTD_initStaticDCtx(workspace, zstd_workspace_bytes);
  if (!context) {
    on_error("Out of memory while allocating zstd_dctx");
    decomp_heap_free(workspace);
    return -1;
  }
  // Only the first frame: the size trailer is never fed to the decoder.
  uint64_t frame = ZSTD_findFrameCompressedSize(payload.compressed, payload.compressed_size);
  if (zstd_result_failed(frame)) {
    report_zstd_error(frame, on_error);
    decomp_heap_free(workspace);
    return -1;
  }
  uint64_t written = ZSTD_decompressDCtx(context, at(output), capacity, payload.compressed, frame);
  if (zstd_result_failed(written)) {
    report_zstd_error(written, on_error);
    decomp_heap_free(workspace);
    return -1;
  }
  decomp_heap_free(workspace);
  // A frame that ends early would leave stale bytes where the kernel and its
  // relocation lists should be.
  if (written < payload.decompressed_size) {
    on_error("ZSTD-compressed data is corrupt");
    return -1;
  }

  int64_t entry = kernel_place_segments(output);

  uint64_t delta = virtual_address - kernel_link_physical_base;
  if (delta == 0) return entry;
  kernel_apply_relocations(output, payload.decompressed_size, payload.reloc_bound, delta);
  return entry;
}

int64_t unpack_kernel_payload(uint64_t output, uint64_t virtual_address, loader_error_callback on_error) {
  return unpack_kernel_payload_from(image_kernel_payload(), output, virtual_address, on_error);
}
