// The payload packer's reading of a kernel ELF, on any bytes (the input is the
// file, in an exact-size buffer, so a read past it faults under ASan). What
// the packer accepts is checked against what the image's loader will do with
// it: every relocation entry, decoded as the loader decodes it, names a field
// inside the loaded file bytes of one LOAD segment and at or below the bound;
// the lists are ordered and end the decompressed data; the segments' moves in
// header order never overwrite a source still to be moved or the lists; the
// entry and both code ranges lie inside the loaded memory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extract/elf64.h"
#include "extract/kernel_loader.h"
#include "tests/fuzz/fuzz_input.h"
#include "tools/payload_packer.h"

namespace {

using u128 = unsigned __int128;

template <typename T>
T read(const std::vector<uint8_t>& b, uint64_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

bool overlap(u128 a, u128 a_len, u128 b, u128 b_len) { return a_len && b_len && a < b + b_len && b < a + a_len; }

void check_layout(const std::vector<uint8_t>& elf, const kernel_layout& l) {
  const auto eh = read<elf64_file_header>(elf, 0);
  std::vector<elf64_program_header> loads;
  for (uint32_t i = 0; i < eh.e_phnum; i++) {
    auto ph = read<elf64_program_header>(elf, eh.e_phoff + uint64_t(i) * sizeof(elf64_program_header));
    if (ph.p_type == elf_pt_load) loads.push_back(ph);
  }
  fuzz_check(!loads.empty());

  // The decompressed data: the file, then 0, the 64-bit list, 0, the 32-bit list.
  const uint64_t lists = 4 * (2 + uint64_t(l.reloc64_count) + l.reloc32_count);
  fuzz_check(l.elf_size == elf.size() && l.decompressed.size() == l.elf_size + lists);
  fuzz_check(std::memcmp(l.decompressed.data(), elf.data(), elf.size()) == 0);
  fuzz_check(l.reloc_bound + 4 <= l.load_end || l.reloc_bound == 0);

  u128 load_end = 0, mem_end = 0;
  for (const auto& ph : loads) {
    fuzz_check(ph.p_align % (kernel_segment_align_mask + 1) == 0);
    fuzz_check(u128(ph.p_offset) + ph.p_filesz <= elf.size() && ph.p_filesz <= ph.p_memsz);
    fuzz_check(ph.p_paddr >= kernel_link_physical_base && ph.p_vaddr - kernel_link_virtual_base == ph.p_paddr - kernel_link_physical_base);
    const u128 dest = ph.p_paddr - kernel_link_physical_base;
    if (dest + ph.p_filesz > load_end) load_end = dest + ph.p_filesz;
    if (dest + ph.p_memsz > mem_end) mem_end = dest + ph.p_memsz;
  }
  fuzz_check(load_end == l.load_end && mem_end <= l.mem_span && l.mem_span < mem_end + 0x1000);
  // Offsets must survive the loader's 32-bit entries.
  fuzz_check(l.mem_span <= kernel_reloc_bias);

  // The loader moves the segments in header order, in place.
  for (size_t i = 0; i < loads.size(); i++) {
    const u128 dest = loads[i].p_paddr - kernel_link_physical_base;
    fuzz_check(!overlap(dest, loads[i].p_filesz, l.elf_size, lists));
    for (size_t j = 0; j < loads.size(); j++) {
      if (j > i) fuzz_check(!overlap(dest, loads[i].p_filesz, loads[j].p_offset, loads[j].p_filesz));
      if (j != i)
        fuzz_check(!overlap(dest, loads[i].p_memsz, loads[j].p_paddr - kernel_link_physical_base, loads[j].p_memsz));
    }
  }

  // Each entry as the loader reads it; no two name overlapping bytes.
  struct field {
    u128 offset;
    unsigned width;
  };
  std::vector<field> fields;
  auto entry = [&](uint64_t k) { return read<uint32_t>(l.decompressed, l.elf_size + 4 * k); };
  fuzz_check(entry(0) == 0 && entry(1 + l.reloc64_count) == 0);
  for (uint64_t k = 0; k < uint64_t(l.reloc64_count) + l.reloc32_count; k++) {
    const bool wide = k < l.reloc64_count;
    const uint64_t index = wide ? 1 + k : 2 + k;
    const uint32_t e = entry(index);
    fuzz_check(e != 0);
    const uint32_t previous = entry(index - 1);
    if (previous) fuzz_check(previous < e);
    const u128 offset = u128(int64_t(int32_t(e)) + int64_t(kernel_reloc_bias));
    fuzz_check(int64_t(int32_t(e)) + int64_t(kernel_reloc_bias) >= 0 && offset <= l.reloc_bound);
    const unsigned width = wide ? 8 : 4;
    bool held = false;
    for (const auto& ph : loads) {
      const u128 dest = ph.p_paddr - kernel_link_physical_base;
      held |= dest <= offset && offset + width <= dest + ph.p_filesz;
    }
    fuzz_check(held);
    fields.push_back({offset, width});
  }
  std::sort(fields.begin(), fields.end(), [](const field& a, const field& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < fields.size(); i++) fuzz_check(fields[i - 1].offset + fields[i - 1].width <= fields[i].offset);

  bool entry_loaded = false;
  for (const auto& ph : loads)
    entry_loaded |= eh.e_entry >= ph.p_paddr && u128(eh.e_entry) < u128(ph.p_paddr) + ph.p_memsz;
  fuzz_check(entry_loaded && l.entry_offset == eh.e_entry - kernel_link_physical_base);

  // Code ranges, page-rounded, inside the loaded memory.
  fuzz_check(l.core_code_size % 0x1000 == 0 && l.core_code_size <= l.mem_span);
  fuzz_check(l.init_code_offset % 0x1000 == 0 && l.init_code_size % 0x1000 == 0);
  fuzz_check(u128(l.init_code_offset) + l.init_code_size <= l.mem_span);
  // Every code section lies inside them, and no writable one shares their pages.
  if (eh.e_shnum == 0) return;
  for (uint32_t i = 0; i < eh.e_shnum; i++) {
    const auto sh = read<elf64_section_header>(elf, eh.e_shoff + uint64_t(i) * sizeof(elf64_section_header));
    if (!(sh.sh_flags & elf_shf_alloc) || !sh.sh_size) continue;
    const u128 start = u128(sh.sh_addr) - kernel_link_virtual_base;
    if (sh.sh_flags & elf_shf_execinstr) {
      fuzz_check(sh.sh_addr >= kernel_link_virtual_base && start + sh.sh_size <= l.mem_span);
      if (!(l.init_code_size && start >= l.init_code_offset && start + sh.sh_size <= u128(l.init_code_offset) + l.init_code_size))
        fuzz_check(start + sh.sh_size <= l.core_code_size);
    }
    if (sh.sh_flags & elf_shf_write)
      fuzz_check(!overlap(sh.sh_addr, sh.sh_size, kernel_link_virtual_base, l.core_code_size) &&
            !overlap(sh.sh_addr, sh.sh_size, u128(kernel_link_virtual_base) + l.init_code_offset, l.init_code_size));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> elf(data, data + size);
  kernel_layout layout;
  if (layout_kernel(elf, layout).empty()) check_layout(elf, layout);
  return 0;
}
