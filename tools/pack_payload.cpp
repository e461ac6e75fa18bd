// pack_payload: turns a kernel ELF into the compressed payload that the
// image carries.
//
//   pack_payload [--level N] KERNEL.elf PAYLOAD.out VALUES.txt
//
// KERNEL.elf must be an x86-64 ET_EXEC linked with --emit-relocs, its LOAD
// segments at virtual 0xffffffff81000000 + x and physical 0x1000000 + x,
// each p_align a multiple of 2 MiB, e_entry a physical address. The packer
// collects the relocation lists from the relocation sections of loaded
// sections (R_X86_64_64 into the 64-bit list, R_X86_64_32 and _32S into the
// 32-bit list, PC-relative types skipped, any other type refused; references
// to absolute or undefined symbols are skipped), checks what the loader
// relies on without checking it at boot (file offsets inside the file, no
// segment move that overwrites the source of a later one or the lists, every
// relocation inside the bound), appends the lists to the ELF file and
// compresses the result: one zstd frame with a content checksum and no
// content-size field (level 19 unless --level says otherwise).
//
// PAYLOAD.out: the frame, then the decompressed size as a u32 little-endian.
//
// VALUES.txt, the build values that the image build reads: one per line,
//
//   name=0xHEX
//
// with lines starting with "#" as comments (each value has one above it).
// Sizes are bytes, offsets count from the kernel's load address (output
// offset 0, physical 0x1000000 at link time). Names:
//   compressed_size       PAYLOAD.out's size: frame + 4 (compressed_payload_size, payload_bytes)
//   frame_size            the zstd frame alone
//   decompressed_size     ELF file + reloc_lists (decompressed_payload_size); never 0
//   kernel_elf_size       the ELF file alone; reloc_lists start at this offset
//   reloc_lists_size      decompressed_size - kernel_elf_size
//   reloc64_count         entries of the 64-bit list
//   reloc32_count         entries of the 32-bit list
//   reloc_bound           the highest offset a relocation may name (kernel_reloc_bound)
//   entry_offset          e_entry - 0x1000000
//   load_end              where the loaded file bytes of the segments end
//   mem_span              where every loaded byte (p_memsz) ends, 4 KiB rounded (image_layout.mem_span)
//   core_code_size        the main code range [0, core_code_size) (image_layout)
//   init_code_offset      the start-up code range (.init.text) [init_code_offset, +init_code_size),
//   init_code_size        both 0 when the kernel has none (image_layout)
//   decompression_margin  for in-place decoding the frame must end at least this far past
//                         output + decompressed_size (zstd's margin for this frame)
//
// A file that breaks a rule gets "pack_payload: FILE: RULE" on stderr, exit
// status 1, and neither output file is written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/payload_packer.h"

namespace {

int fail(const std::string& file, const std::string& why) {
  std::fprintf(stderr, "pack_payload: %s: %s\n", file.c_str(), why.c_str());
  return 1;
}

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Written beside the target, then renamed: no half-written output.
bool write_file(const std::string& path, const void* data, size_t size) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char*>(data), std::streamsize(size));
    if (!out.flush()) {
      std::remove(temp.c_str());
      return false;
    }
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 19;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--level") == 0 && i + 1 < argc) {
      level = std::atoi(argv[++i]);
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.size() != 3) {
    std::fprintf(stderr, "usage: pack_payload [--level N] KERNEL.elf PAYLOAD.out VALUES.txt\n");
    return 2;
  }
  const std::string& elf_path = files[0];
  std::vector<uint8_t> elf;
  if (!read_file(elf_path, elf)) return fail(elf_path, std::string("cannot read: ") + std::strerror(errno));

  kernel_layout layout;
  if (std::string why = layout_kernel(elf, layout); !why.empty()) return fail(elf_path, why);
  std::vector<uint8_t> payload;
  uint64_t frame_size = 0;
  if (std::string why = compress_payload(layout.decompressed, level, payload, frame_size); !why.empty())
    return fail(elf_path, why);
  std::string values = build_values_text(elf_path, layout, payload, frame_size);

  if (!write_file(files[1], payload.data(), payload.size())) return fail(files[1], "cannot write");
  if (!write_file(files[2], values.data(), values.size())) {
    std::remove(files[1].c_str());
    return fail(files[2], "cannot write");
  }
  return 0;
}
