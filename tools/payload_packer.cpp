#include "tools/payload_packer.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "extract/elf64.h"

namespace {

constexpr uint64_t page_size = 0x1000;
constexpr uint64_t packer_link_room = 0x7f000000;  // base to the top of the address space

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
uint64_t align_down(uint64_t v, uint64_t a) { return v & ~(a - 1); }

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, v);
  return text;
}

// Whether [a, a + a_len) and [b, b + b_len) share a byte, with no sum that
// can wrap: the lengths come from the file.
bool overlap(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
  if (!a_len || !b_len) return false;
  return a <= b ? b - a < a_len : a - b < b_len;
}

// Bounds-checked view of the file.
struct elf_file {
  const std::vector<uint8_t>& bytes;

  bool inside(uint64_t offset, uint64_t length) const {
    return offset <= bytes.size() && length <= bytes.size() - offset;
  }
  template <typename T>
  T read(uint64_t offset) const {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
};

struct load_segment {
  uint32_t index;  // program header number
  elf64_program_header ph;
  uint64_t dest() const { return ph.p_paddr - packer_physical_base; }
};

struct section {
  elf64_section_header sh;
  std::string name;
};

// The segment whose file bytes hold [offset, offset + width) of the loaded image.
const load_segment* holding_segment(const std::vector<load_segment>& loads, uint64_t offset, uint64_t width) {
  for (const load_segment& s : loads)
    if (offset >= s.dest() && offset - s.dest() <= s.ph.p_filesz && width <= s.ph.p_filesz - (offset - s.dest()))
      return &s;
  return nullptr;
}

std::string read_sections(const elf_file& f, const elf64_file_header& eh, std::vector<section>& sections) {
  if (eh.e_shnum == 0) return "";
  if (eh.e_shentsize != sizeof(elf64_section_header))
    return "section header size " + std::to_string(eh.e_shentsize) + " is not 64";
  if (!f.inside(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(elf64_section_header)))
    return "section header table lies outside the file";
  for (uint32_t i = 0; i < eh.e_shnum; i++) {
    section s{f.read<elf64_section_header>(eh.e_shoff + uint64_t(i) * sizeof(elf64_section_header)), ""};
    if (s.sh.sh_type != elf_sht_nobits && !f.inside(s.sh.sh_offset, s.sh.sh_size))
      return "section " + std::to_string(i) + " lies outside the file";
    sections.push_back(s);
  }
  // The names' own section may be NOBITS, whose bytes were not checked above.
  if (eh.e_shstrndx != elf_shn_undef && eh.e_shstrndx < sections.size() &&
      f.inside(sections[eh.e_shstrndx].sh.sh_offset, sections[eh.e_shstrndx].sh.sh_size)) {
    const elf64_section_header& names = sections[eh.e_shstrndx].sh;
    for (section& s : sections) {
      if (s.sh.sh_name >= names.sh_size) continue;
      const char* start = reinterpret_cast<const char*>(f.bytes.data() + names.sh_offset + s.sh.sh_name);
      s.name.assign(start, strnlen(start, names.sh_size - s.sh.sh_name));
    }
  }
  return "";
}

struct reloc_field {
  uint64_t address;  // link-time virtual address
  uint32_t width;    // 8 or 4 bytes
};

// Collects the fields to adjust from the --emit-relocs sections.
std::string collect_relocations(const elf_file& f, const std::vector<section>& sections,
                                std::vector<reloc_field>& fields) {
  bool any = false;
  for (const section& rs : sections) {
    if (rs.sh.sh_type == elf_sht_rel && rs.sh.sh_info < sections.size() &&
        (sections[rs.sh.sh_info].sh.sh_flags & elf_shf_alloc))
      return "section " + rs.name + " holds REL relocations; only RELA is supported";
    if (rs.sh.sh_type != elf_sht_rela) continue;
    any = true;
    if (rs.sh.sh_info >= sections.size() || rs.sh.sh_link >= sections.size())
      return "relocation section " + rs.name + " names a section that does not exist";
    if (!(sections[rs.sh.sh_info].sh.sh_flags & elf_shf_alloc)) continue;  // debug information
    if (rs.sh.sh_entsize != sizeof(elf64_rela)) return "relocation section " + rs.name + " has entries that are not 24 bytes";
    const elf64_section_header& symtab = sections[rs.sh.sh_link].sh;
    if (symtab.sh_type != elf_sht_symtab || symtab.sh_entsize != sizeof(elf64_symbol))
      return "relocation section " + rs.name + " does not link to a symbol table";
    uint64_t symbols = symtab.sh_size / sizeof(elf64_symbol);

    for (uint64_t r = 0; r < rs.sh.sh_size / sizeof(elf64_rela); r++) {
      auto rela = f.read<elf64_rela>(rs.sh.sh_offset + r * sizeof(elf64_rela));
      uint32_t type = elf_rela_type(rela.r_info);
      uint32_t width;
      switch (type) {
        case elf_r_x86_64_64: width = 8; break;
        case elf_r_x86_64_32:
        case elf_r_x86_64_32s: width = 4; break;
        case elf_r_x86_64_none:
        case elf_r_x86_64_pc8:
        case elf_r_x86_64_pc16:
        case elf_r_x86_64_pc32:
        case elf_r_x86_64_plt32:
        case elf_r_x86_64_pc64: continue;  // position-independent: nothing to adjust
        default:
          return "relocation type " + std::to_string(type) + " at " + hex(rela.r_offset) +
                 " is not supported (only 64-bit, 32-bit and 32-bit sign-extended absolute fields are "
                 "relocated; PC-relative ones are skipped)";
      }
      uint32_t sym = elf_rela_symbol(rela.r_info);
      if (sym >= symbols) return "relocation at " + hex(rela.r_offset) + " names a symbol that does not exist";
      auto symbol = f.read<elf64_symbol>(symtab.sh_offset + uint64_t(sym) * sizeof(elf64_symbol));
      // An absolute value or an undefined (weak, zero) symbol does not move with the kernel.
      if (sym == 0 || symbol.st_shndx == elf_shn_abs || symbol.st_shndx == elf_shn_undef) continue;

      fields.push_back({rela.r_offset, width});
    }
  }
  if (!any) return "no relocation sections: link the kernel with --emit-relocs";
  return "";
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::string layout_kernel(const std::vector<uint8_t>& bytes, kernel_layout& layout) {
  layout = kernel_layout{};
  elf_file f{bytes};
  if (!f.inside(0, sizeof(elf64_file_header))) return "too short for an ELF header";
  auto eh = f.read<elf64_file_header>(0);
  if (f.read<uint32_t>(0) != elf_magic) return "not an ELF file (bad magic)";
  if (eh.e_ident[4] != elf_class_64 || eh.e_ident[5] != elf_data_lsb || eh.e_machine != elf_machine_x86_64)
    return "not a little-endian 64-bit x86-64 ELF file";
  if (eh.e_type != elf_type_exec) return "not an executable (ET_EXEC) ELF file";
  if (eh.e_phentsize != sizeof(elf64_program_header))
    return "program header size " + std::to_string(eh.e_phentsize) + " is not 56";
  if (!f.inside(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(elf64_program_header)))
    return "program header table lies outside the file";

  std::vector<load_segment> loads;
  for (uint32_t i = 0; i < eh.e_phnum; i++) {
    auto ph = f.read<elf64_program_header>(eh.e_phoff + uint64_t(i) * sizeof(elf64_program_header));
    if (ph.p_type != elf_pt_load) continue;
    std::string seg = "LOAD segment " + std::to_string(i);
    if (ph.p_align % packer_segment_align != 0)
      return seg + ": p_align " + hex(ph.p_align) + " is not a multiple of 2 MiB";
    if (!f.inside(ph.p_offset, ph.p_filesz)) return seg + ": its file bytes lie outside the file";
    if (ph.p_filesz > ph.p_memsz) return seg + ": p_filesz is larger than p_memsz";
    // The top 2 GiB of virtual addresses, from the link base on.
    if (ph.p_paddr < packer_physical_base || ph.p_paddr - packer_physical_base > packer_link_room ||
        ph.p_memsz > packer_link_room - (ph.p_paddr - packer_physical_base))
      return seg + ": physical address " + hex(ph.p_paddr) + " size " + hex(ph.p_memsz) + " lies outside " +
             hex(packer_physical_base) + ".." + hex(packer_physical_base + packer_link_room);
    if (ph.p_vaddr - packer_virtual_base != ph.p_paddr - packer_physical_base)
      return seg + ": virtual address " + hex(ph.p_vaddr) + " does not match physical address " + hex(ph.p_paddr) +
             " (links at 0xffffffff81000000 + x and 0x1000000 + x)";
    loads.push_back({i, ph});
  }
  if (loads.empty()) return "no LOAD segments";

  std::vector<section> sections;
  if (std::string e = read_sections(f, eh, sections); !e.empty()) return e;

  layout.elf_size = bytes.size();
  for (const load_segment& s : loads) {
    layout.load_end = std::max(layout.load_end, s.dest() + s.ph.p_filesz);
    layout.mem_span = std::max(layout.mem_span, s.dest() + s.ph.p_memsz);
  }
  layout.mem_span = align_up(layout.mem_span, page_size);
  layout.reloc_bound = layout.load_end >= 4 ? layout.load_end - 4 : 0;

  std::vector<reloc_field> fields;
  if (std::string e = collect_relocations(f, sections, fields); !e.empty()) return e;
  uint64_t lists_bytes = 4 * (2 + uint64_t(fields.size()));
  uint64_t total = layout.elf_size + lists_bytes;
  if (total > UINT32_MAX) return "the kernel and its relocation lists exceed 4 GiB";

  // The loader moves the segments in header order, in place: no move may
  // overwrite the source of a later one, a segment placed before it, or the
  // relocation lists behind the ELF file.
  for (size_t i = 0; i < loads.size(); i++) {
    const load_segment& s = loads[i];
    std::string seg = "LOAD segment " + std::to_string(s.index);
    if (overlap(s.dest(), s.ph.p_filesz, layout.elf_size, lists_bytes))
      return seg + ": its move overwrites the relocation lists";
    for (size_t j = 0; j < loads.size(); j++) {
      const load_segment& t = loads[j];
      if (j > i && overlap(s.dest(), s.ph.p_filesz, t.ph.p_offset, t.ph.p_filesz))
        return seg + ": its move overwrites the file bytes of LOAD segment " + std::to_string(t.index);
      if (j < i && overlap(s.dest(), s.ph.p_memsz, t.dest(), t.ph.p_memsz))
        return seg + ": it overlaps LOAD segment " + std::to_string(t.index) + " in memory";
    }
  }

  // Every field lies in the loaded file bytes, at or below the bound that the
  // loader checks.
  std::vector<uint32_t> list64, list32;
  for (const reloc_field& r : fields) {
    uint64_t offset = r.address - packer_virtual_base;
    if (r.address < packer_virtual_base || offset > layout.reloc_bound || !holding_segment(loads, offset, r.width))
      return "relocation at " + hex(r.address) + " lies outside the kernel's loaded bytes (offsets 0.." +
             hex(layout.reloc_bound) + ")";
    (r.width == 8 ? list64 : list32).push_back(uint32_t(r.address));  // never 0: the address is above the base
  }
  // The loader adds the delta once per entry: two records on the same bytes
  // (from two relocation sections, say) would move a field twice.
  std::sort(fields.begin(), fields.end(),
            [](const reloc_field& a, const reloc_field& b) { return a.address < b.address; });
  for (size_t i = 1; i < fields.size(); i++)
    if (fields[i].address - fields[i - 1].address < fields[i - 1].width)
      return "relocations at " + hex(fields[i - 1].address) + " and " + hex(fields[i].address) +
             " adjust overlapping bytes";
  std::sort(list64.begin(), list64.end());
  std::sort(list32.begin(), list32.end());
  layout.reloc64_count = uint32_t(list64.size());
  layout.reloc32_count = uint32_t(list32.size());

  bool entry_loaded = false;
  for (const load_segment& s : loads)
    if (eh.e_entry >= s.ph.p_paddr && eh.e_entry - s.ph.p_paddr < s.ph.p_memsz) entry_loaded = true;
  if (!entry_loaded) return "entry point " + hex(eh.e_entry) + " is not a physical address inside a LOAD segment";
  layout.entry_offset = eh.e_entry - packer_physical_base;

  // Code ranges for the firmware's memory attributes: start-up code is
  // .init.text, the main code is every other executable section from the
  // load address on.
  uint64_t init_start = 0, init_end = 0, core_end = 0;
  for (const section& s : sections) {
    if ((s.sh.sh_flags & (elf_shf_alloc | elf_shf_execinstr)) != (elf_shf_alloc | elf_shf_execinstr) || !s.sh.sh_size)
      continue;
    uint64_t start = s.sh.sh_addr - packer_virtual_base, end = start + s.sh.sh_size;
    if (s.sh.sh_addr < packer_virtual_base || s.sh.sh_size > layout.mem_span || start > layout.mem_span - s.sh.sh_size)
      return "code section " + s.name + " lies outside the loaded segments";
    if (s.name == ".init.text") {
      // More than one such section: one range over them all.
      init_start = init_end ? std::min(init_start, align_down(start, page_size)) : align_down(start, page_size);
      init_end = std::max(init_end, align_up(end, page_size));
    } else {
      core_end = std::max(core_end, align_up(end, page_size));
    }
  }
  layout.core_code_size = core_end;
  layout.init_code_offset = init_end ? init_start : 0;
  layout.init_code_size = init_end - init_start;
  // Both ranges are made read-only at boot: they must not hold writable data.
  for (const section& s : sections) {
    if ((s.sh.sh_flags & (elf_shf_alloc | elf_shf_write)) != (elf_shf_alloc | elf_shf_write) || !s.sh.sh_size)
      continue;
    // In link addresses: a section may start below the base and reach into the code.
    if (overlap(s.sh.sh_addr, s.sh.sh_size, packer_virtual_base, layout.core_code_size) ||
        overlap(s.sh.sh_addr, s.sh.sh_size, packer_virtual_base + layout.init_code_offset, layout.init_code_size))
      return "writable section " + s.name + " shares a page with the kernel's code";
  }

  layout.decompressed = bytes;
  layout.decompressed.reserve(total);
  put_u32(layout.decompressed, 0);
  for (uint32_t e : list64) put_u32(layout.decompressed, e);
  put_u32(layout.decompressed, 0);
  for (uint32_t e : list32) put_u32(layout.decompressed, e);
  return "";
}

std::string compress_payload(const std::vector<uint8_t>& data, int level, std::vector<uint8_t>& payload,
                             uint64_t& frame_size) {
  if (data.empty()) return "nothing to compress";
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return "out of memory";
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  payload.resize(ZSTD_compressBound(data.size()) + 4);
  size_t n = ZSTD_compress2(cctx, payload.data(), payload.size() - 4, data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) return std::string("zstd: ") + ZSTD_getErrorName(n);
  frame_size = n;
  payload.resize(n);
  put_u32(payload, uint32_t(data.size()));
  return "";
}

std::string build_values_text(const std::string& source, const kernel_layout& l, const std::vector<uint8_t>& payload,
                              uint64_t frame_size) {
  size_t margin = ZSTD_decompressionMargin(payload.data(), frame_size);
  struct row { const char* name; uint64_t value; const char* what; };
  const row rows[] = {
      {"compressed_size", payload.size(), "the payload file: zstd frame + u32 size trailer"},
      {"frame_size", frame_size, "the zstd frame alone"},
      {"decompressed_size", l.decompressed.size(), "ELF file + reloc_lists"},
      {"kernel_elf_size", l.elf_size, "the ELF file; reloc_lists start at this offset"},
      {"reloc_lists_size", l.decompressed.size() - l.elf_size, "both lists with their 0 entries"},
      {"reloc64_count", l.reloc64_count, "entries of the 64-bit list"},
      {"reloc32_count", l.reloc32_count, "entries of the 32-bit list"},
      {"reloc_bound", l.reloc_bound, "highest output offset a relocation may name"},
      {"entry_offset", l.entry_offset, "e_entry - 0x1000000"},
      {"load_end", l.load_end, "end offset of the loaded file bytes"},
      {"mem_span", l.mem_span, "end offset of every loaded byte, 4 KiB rounded"},
      {"core_code_size", l.core_code_size, "main code range from offset 0"},
      {"init_code_offset", l.init_code_offset, "start-up code range (.init.text), 0 when absent"},
      {"init_code_size", l.init_code_size, "its size, 0 when absent"},
      {"decompression_margin", margin, "in place, the frame must end this far past the decompressed data"},
  };
  std::string text = "# Build values of the payload packed from " + source + " (generated; do not edit).\n";
  for (const row& r : rows) {
    char line[200];
    std::snprintf(line, sizeof line, "# %s\n%s=0x%" PRIx64 "\n", r.what, r.name, r.value);
    text += line;
  }
  return text;
}
