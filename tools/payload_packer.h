// The payload packer's work, apart from its command line: checks a kernel ELF
// (linked with --emit-relocs) against the rules the image's loader relies on,
// appends the relocation lists and compresses the result into the payload
// that the image carries. Host code; links Debian's libzstd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Link addresses the loader assumes.
constexpr uint64_t packer_virtual_base = 0xffffffff81000000ull;
constexpr uint64_t packer_physical_base = 0x1000000;
constexpr uint64_t packer_segment_align = 0x200000;

// The decompressed payload and the values the image is built with.
struct kernel_layout {
  std::vector<uint8_t> decompressed;  // the ELF file, then reloc_lists
  uint64_t elf_size = 0;
  uint64_t entry_offset = 0;      // e_entry - physical base
  uint64_t load_end = 0;          // end offset of the loaded file bytes
  uint64_t mem_span = 0;          // end offset of every loaded byte (memsz), 4 KiB rounded
  uint64_t reloc_bound = 0;       // highest offset a relocation may name
  uint64_t core_code_size = 0;    // main code from offset 0, 4 KiB rounded
  uint64_t init_code_offset = 0;  // start-up code (.init.text), 0 and 0 when absent
  uint64_t init_code_size = 0;
  uint32_t reloc64_count = 0;
  uint32_t reloc32_count = 0;
};

// Fills `layout` from the ELF file's bytes. Returns "" on success, else the
// rule that the file breaks (the caller names the file).
std::string layout_kernel(const std::vector<uint8_t>& elf, kernel_layout& layout);

// One zstd frame (content checksum, no content-size field) followed by the
// u32 little-endian decompressed size. Returns "" or the reason for failure.
std::string compress_payload(const std::vector<uint8_t>& data, int level, std::vector<uint8_t>& payload,
                             uint64_t& frame_size);

// The build-values text (format in pack_payload.cpp).
std::string build_values_text(const std::string& source, const kernel_layout& layout,
                              const std::vector<uint8_t>& payload, uint64_t frame_size);
