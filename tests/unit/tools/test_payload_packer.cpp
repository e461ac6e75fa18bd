#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "extract/elf64.h"
#include "tools/payload_packer.h"

namespace {

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> fixture_elf() { return read_bytes(std::string(MINI_KERNEL_DIR) + "/mini_kernel_a.elf"); }

// Editable view of the fixture's records.
struct elf_edit {
  std::vector<uint8_t> bytes;

  template <typename T>
  T* at(uint64_t offset) { return reinterpret_cast<T*>(bytes.data() + offset); }
  elf64_file_header* header() { return at<elf64_file_header>(0); }
  elf64_program_header* ph(int i) { return at<elf64_program_header>(header()->e_phoff + 56 * i); }
  elf64_section_header* sh(int i) { return at<elf64_section_header>(header()->e_shoff + 64 * i); }
  elf64_section_header* section(const std::string& name) {
    const char* names = reinterpret_cast<const char*>(bytes.data() + sh(header()->e_shstrndx)->sh_offset);
    for (int i = 0; i < header()->e_shnum; i++)
      if (name == names + sh(i)->sh_name) return sh(i);
    return nullptr;
  }
  elf64_rela* rela(const std::string& name, int i) { return at<elf64_rela>(section(name)->sh_offset + 24 * i); }
  // Moves LOAD segment i (virtual and physical together) to load offset `dest`.
  void place(int i, uint64_t dest) {
    ph(i)->p_paddr = packer_physical_base + dest;
    ph(i)->p_vaddr = packer_virtual_base + dest;
  }
};

TEST(payload_packer, lays_out_the_fixture_kernel) {
  std::vector<uint8_t> elf = fixture_elf();
  ASSERT_FALSE(elf.empty());
  kernel_layout l;
  ASSERT_EQ(layout_kernel(elf, l), "");

  EXPECT_EQ(l.elf_size, elf.size());
  EXPECT_TRUE(std::equal(elf.begin(), elf.end(), l.decompressed.begin()));
  // 16 + 3 pointers (jump table, chain; data), 3 sign-extended immediates
  // (the jump table's and chain's addresses) and 2 low halves, as the
  // fixture's source has them; PC-relative references give none.
  EXPECT_EQ(l.reloc64_count, 19u);
  EXPECT_EQ(l.reloc32_count, 5u);
  EXPECT_EQ(l.decompressed.size(), l.elf_size + 4 * (2 + l.reloc64_count + l.reloc32_count));

  // reloc_lists: 0, ascending 64-bit list, 0, ascending 32-bit list.
  auto word = [&](uint64_t i) {
    uint32_t v;
    std::memcpy(&v, l.decompressed.data() + l.elf_size + 4 * i, 4);
    return v;
  };
  EXPECT_EQ(word(0), 0u);
  EXPECT_EQ(word(1 + l.reloc64_count), 0u);
  for (uint32_t i = 2; i <= l.reloc64_count; i++) EXPECT_LT(word(i - 1), word(i));
  for (uint32_t i = l.reloc64_count + 3; i < l.reloc64_count + 2 + l.reloc32_count; i++)
    EXPECT_LT(word(i - 1), word(i));

  // The data segment: 0x200000 + 0x2000 bytes with its bss, file bytes to 0x20104d.
  EXPECT_EQ(l.load_end, 0x20104du);
  EXPECT_EQ(l.reloc_bound, l.load_end - 4);
  EXPECT_EQ(l.mem_span, 0x203000u);
  EXPECT_EQ(l.core_code_size, 0x1000u);
  EXPECT_EQ(l.init_code_offset, 0x201000u);
  EXPECT_EQ(l.init_code_size, 0x1000u);
  EXPECT_EQ(l.entry_offset, 0x201000u);
}

// Start-up code in two sections (here .text renamed, its data made read-only
// so that nothing writable shares the range) is one range over both.
TEST(payload_packer, start_up_code_in_two_sections_is_one_range_over_both) {
  elf_edit e{fixture_elf()};
  e.section(".text")->sh_name = e.section(".init.text")->sh_name;
  for (int i = 0; i < e.header()->e_shnum; i++) e.sh(i)->sh_flags &= ~elf_shf_write;
  kernel_layout l;
  ASSERT_EQ(layout_kernel(e.bytes, l), "");
  EXPECT_EQ(l.core_code_size, 0u);
  EXPECT_EQ(l.init_code_offset, 0u);
  EXPECT_EQ(l.init_code_size, 0x202000u);
}

TEST(payload_packer, frame_has_a_checksum_no_content_size_and_the_size_trailer) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * i >> 7);
  std::vector<uint8_t> payload;
  uint64_t frame = 0;
  ASSERT_EQ(compress_payload(data, 3, payload, frame), "");
  ASSERT_EQ(payload.size(), frame + 4);
  uint32_t trailer;
  std::memcpy(&trailer, payload.data() + frame, 4);
  EXPECT_EQ(trailer, data.size());
  EXPECT_EQ(ZSTD_findFrameCompressedSize(payload.data(), payload.size()), frame);
  ZSTD_frameHeader fh;
  ASSERT_EQ(ZSTD_getFrameHeader(&fh, payload.data(), payload.size()), 0u);
  EXPECT_EQ(fh.checksumFlag, 1u);
  EXPECT_EQ(fh.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  std::vector<uint8_t> back(data.size());
  EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), payload.data(), frame), data.size());
  EXPECT_EQ(back, data);
}

struct bad_case {
  const char* what;
  std::function<void(elf_edit&)> edit;
  const char* message;  // a part of the rule's text
};

TEST(payload_packer, refuses_each_broken_rule_with_its_message) {
  const bad_case cases[] = {
      {"short file", [](elf_edit& e) { e.bytes.resize(40); }, "too short for an ELF header"},
      {"magic", [](elf_edit& e) { e.bytes[1] = 'X'; }, "not an ELF file"},
      {"32-bit class", [](elf_edit& e) { e.bytes[4] = 1; }, "not a little-endian 64-bit x86-64"},
      {"machine", [](elf_edit& e) { e.header()->e_machine = 3; }, "not a little-endian 64-bit x86-64"},
      {"shared object", [](elf_edit& e) { e.header()->e_type = 3; }, "not an executable"},
      {"program headers outside", [](elf_edit& e) { e.header()->e_phoff = e.bytes.size() - 8; },
       "program header table lies outside the file"},
      {"program header size", [](elf_edit& e) { e.header()->e_phentsize = 32; }, "program header size 32"},
      {"LOAD alignment", [](elf_edit& e) { e.ph(1)->p_align = 0x1000; },
       "LOAD segment 1: p_align 0x1000 is not a multiple of 2 MiB"},
      {"LOAD file bytes outside", [](elf_edit& e) { e.ph(0)->p_filesz = e.bytes.size(); },
       "LOAD segment 0: its file bytes lie outside the file"},
      {"LOAD offset outside", [](elf_edit& e) { e.ph(1)->p_offset = ~uint64_t(0) - 4; },
       "LOAD segment 1: its file bytes lie outside the file"},
      {"filesz above memsz", [](elf_edit& e) { e.ph(0)->p_memsz = 4; }, "p_filesz is larger than p_memsz"},
      {"below the physical base", [](elf_edit& e) { e.ph(0)->p_paddr = 0x800000; },
       "LOAD segment 0: physical address 0x800000"},
      {"virtual and physical apart", [](elf_edit& e) { e.ph(1)->p_vaddr += 0x200000; }, "does not match physical"},
      {"no LOAD", [](elf_edit& e) { e.ph(0)->p_type = e.ph(1)->p_type = 6; }, "no LOAD segments"},
      {"sections outside", [](elf_edit& e) { e.header()->e_shoff = e.bytes.size(); },
       "section header table lies outside the file"},
      {"a section outside", [](elf_edit& e) { e.section(".rela.data")->sh_size = 1u << 30; },
       "lies outside the file"},
      {"segment move over a later source", [](elf_edit& e) { e.place(0, e.ph(1)->p_offset); },
       "LOAD segment 0: its move overwrites the file bytes of LOAD segment 1"},
      {"segments overlap in memory", [](elf_edit& e) { e.place(1, 0x100); },
       "LOAD segment 1: it overlaps LOAD segment 0 in memory"},
      {"segment move over the lists", [](elf_edit& e) { e.place(0, e.bytes.size() - 8); },
       "LOAD segment 0: its move overwrites the relocation lists"},
      {"GOT-relative relocation", [](elf_edit& e) { e.rela(".rela.data", 0)->r_info = uint64_t(12) << 32 | 9; },
       "relocation type 9 at 0xffffffff81200010 is not supported"},
      {"16-bit absolute relocation", [](elf_edit& e) { e.rela(".rela.text", 1)->r_info = uint64_t(2) << 32 | 12; },
       "relocation type 12 at"},
      {"relocation beyond the bound",
       [](elf_edit& e) { e.rela(".rela.data", 4)->r_offset = packer_virtual_base + 0x20104a; },
       "relocation at 0xffffffff8120104a lies outside the kernel's loaded bytes (offsets 0..0x201049)"},
      {"relocation below the base", [](elf_edit& e) { e.rela(".rela.data", 0)->r_offset = packer_virtual_base - 8; },
       "relocation at 0xffffffff80fffff8 lies outside"},
      {"relocation in the gap between segments",
       [](elf_edit& e) { e.rela(".rela.data", 0)->r_offset = packer_virtual_base + 0x100000; },
       "relocation at 0xffffffff81100000 lies outside"},
      {"relocation into bss", [](elf_edit& e) { e.rela(".rela.data", 0)->r_offset = packer_virtual_base + 0x202000; },
       "lies outside the kernel's loaded bytes"},
      {"one field relocated twice",
       [](elf_edit& e) { e.rela(".rela.data", 1)->r_offset = e.rela(".rela.data", 0)->r_offset; },
       "relocations at 0xffffffff81200010 and 0xffffffff81200010 adjust overlapping bytes"},
      {"a 32-bit field inside a 64-bit one",
       [](elf_edit& e) { e.rela(".rela.data", 3)->r_offset = e.rela(".rela.data", 0)->r_offset + 4; },
       "relocations at 0xffffffff81200010 and 0xffffffff81200014 adjust overlapping bytes"},
      // Its bytes are never read: with no names, .init.text counts as main
      // code, which .data then follows within a page.
      {"section names in a NOBITS section far outside the file",
       [](elf_edit& e) {
         elf64_section_header* names = e.sh(e.header()->e_shstrndx);
         names->sh_type = elf_sht_nobits;
         names->sh_offset = uint64_t(1) << 44;
       },
       "writable section  shares a page with the kernel's code"},
      {"symbol index", [](elf_edit& e) { e.rela(".rela.data", 0)->r_info = uint64_t(9999) << 32 | 1; },
       "names a symbol that does not exist"},
      {"REL section", [](elf_edit& e) { e.section(".rela.data")->sh_type = elf_sht_rel; }, "holds REL relocations"},
      {"no --emit-relocs",
       [](elf_edit& e) {
         for (int i = 0; i < e.header()->e_shnum; i++)
           if (e.sh(i)->sh_type == elf_sht_rela) e.sh(i)->sh_type = elf_sht_progbits;
       },
       "no relocation sections: link the kernel with --emit-relocs"},
      {"entry outside", [](elf_edit& e) { e.header()->e_entry = 0xffffffff81201000ull; },
       "entry point 0xffffffff81201000 is not a physical address inside a LOAD segment"},
      {"code outside the segments", [](elf_edit& e) { e.section(".text")->sh_addr = packer_virtual_base + 0x400000; },
       "code section .text lies outside the loaded segments"},
      // NOBITS: no file bytes to check the sizes against.
      {"code section whose size wraps past the top",
       [](elf_edit& e) {
         e.section(".init.text")->sh_type = elf_sht_nobits;
         e.section(".init.text")->sh_size = ~uint64_t(0) - 0xfff;
       },
       "code section .init.text lies outside the loaded segments"},
      {"writable section from below the base into the code",
       [](elf_edit& e) {
         e.section(".bss")->sh_addr = packer_virtual_base - 0x1000;
         e.section(".bss")->sh_size = 0x2000;
       },
       "writable section .bss shares a page with the kernel's code"},
      // NOBITS again: its end wraps past the top, below its start.
      {"writable section from below the base whose end wraps",
       [](elf_edit& e) {
         e.section(".bss")->sh_addr = packer_virtual_base - 0x1000;
         e.section(".bss")->sh_size = ~uint64_t(0);
       },
       "writable section .bss shares a page with the kernel's code"},
      {"writable data in a code page", [](elf_edit& e) { e.section(".data")->sh_addr = packer_virtual_base + 0x800; },
       "writable section .data shares a page with the kernel's code"},
  };
  const std::vector<uint8_t> good = fixture_elf();
  for (const bad_case& c : cases) {
    elf_edit e{good};
    c.edit(e);
    kernel_layout l;
    std::string why = layout_kernel(e.bytes, l);
    EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": got \"" << why << "\"";
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct run_result {
  int status;
  std::string err;
};

run_result run_packer(const std::vector<std::string>& args) {
  std::string cmd = PACK_PAYLOAD;
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>" + std::string(testing::TempDir()) + "/packer.err";
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(std::string(testing::TempDir()) + "/packer.err")};
}

TEST(pack_payload, writes_payload_and_build_values) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(testing::TempDir()) / "pack_good";
  fs::create_directories(dir);
  std::string elf = std::string(MINI_KERNEL_DIR) + "/mini_kernel_a.elf";
  run_result r = run_packer({"--level", "3", elf, (dir / "p.bin").string(), (dir / "v.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;

  std::map<std::string, uint64_t> values;
  std::istringstream text(slurp((dir / "v.txt").string()));
  for (std::string line; std::getline(text, line);) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    values[line.substr(0, eq)] = std::stoull(line.substr(eq + 1), nullptr, 16);
  }
  std::vector<uint8_t> payload = read_bytes((dir / "p.bin").string());
  kernel_layout l;
  ASSERT_EQ(layout_kernel(read_bytes(elf), l), "");
  EXPECT_EQ(values.at("compressed_size"), payload.size());
  EXPECT_EQ(values.at("frame_size") + 4, payload.size());
  EXPECT_EQ(values.at("decompressed_size"), l.decompressed.size());
  EXPECT_EQ(values.at("kernel_elf_size"), l.elf_size);
  EXPECT_EQ(values.at("reloc_bound"), l.reloc_bound);
  EXPECT_EQ(values.at("mem_span"), l.mem_span);
  EXPECT_EQ(values.at("entry_offset"), l.entry_offset);
  EXPECT_EQ(values.at("reloc64_count"), l.reloc64_count);
  EXPECT_EQ(values.at("core_code_size"), l.core_code_size);
  EXPECT_EQ(values.at("init_code_offset"), l.init_code_offset);
  EXPECT_EQ(values.at("init_code_size"), l.init_code_size);
  EXPECT_EQ(values.at("decompression_margin"),
            ZSTD_decompressionMargin(payload.data(), values.at("frame_size")));
  EXPECT_EQ(values.size(), 15u);
}

TEST(pack_payload, a_bad_file_gets_its_name_and_rule_and_no_output) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(testing::TempDir()) / "pack_bad";
  fs::create_directories(dir);
  elf_edit e{fixture_elf()};
  e.ph(1)->p_align = 0x1000;
  fs::path bad = dir / "bad.elf";
  {
    std::ofstream out(bad, std::ios::binary);
    out.write(reinterpret_cast<const char*>(e.bytes.data()), std::streamsize(e.bytes.size()));
  }
  fs::remove(dir / "p.bin");
  fs::remove(dir / "v.txt");
  run_result r = run_packer({bad.string(), (dir / "p.bin").string(), (dir / "v.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pack_payload: " + bad.string() + ": LOAD segment 1: p_align 0x1000 is not a multiple of 2 MiB\n");
  EXPECT_FALSE(fs::exists(dir / "p.bin"));
  EXPECT_FALSE(fs::exists(dir / "v.txt"));

  r = run_packer({(dir / "missing.elf").string(), (dir / "p.bin").string(), (dir / "v.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.elf: cannot read"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "p.bin"));
}

}  // namespace
