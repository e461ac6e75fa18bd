// ELF64 records, little-endian x86-64, written from the public ELF format.
// The loader reads the file and program headers; the payload packer reads
// sections, symbols and relocation records too.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t elf_magic = 0x464c457f;  // 7f 'E' 'L' 'F'
constexpr uint8_t elf_class_64 = 2;
constexpr uint8_t elf_data_lsb = 1;
constexpr uint16_t elf_type_exec = 2;
constexpr uint16_t elf_machine_x86_64 = 62;

struct elf64_file_header {
  uint8_t e_ident[16];   // magic, class, data, version, ABI, padding
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_version;
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint32_t e_flags;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_phnum;
  uint16_t e_shentsize;
  uint16_t e_shnum;
  uint16_t e_shstrndx;
} __attribute__((packed));
static_assert(offsetof(elf64_file_header, e_type) == 0x10);
static_assert(offsetof(elf64_file_header, e_machine) == 0x12);
static_assert(offsetof(elf64_file_header, e_version) == 0x14);
static_assert(offsetof(elf64_file_header, e_entry) == 0x18);
static_assert(offsetof(elf64_file_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_file_header, e_shoff) == 0x28);
static_assert(offsetof(elf64_file_header, e_flags) == 0x30);
static_assert(offsetof(elf64_file_header, e_ehsize) == 0x34);
static_assert(offsetof(elf64_file_header, e_phentsize) == 0x36);
static_assert(offsetof(elf64_file_header, e_phnum) == 0x38);
static_assert(offsetof(elf64_file_header, e_shentsize) == 0x3a);
static_assert(offsetof(elf64_file_header, e_shnum) == 0x3c);
static_assert(offsetof(elf64_file_header, e_shstrndx) == 0x3e);
static_assert(sizeof(elf64_file_header) == 64);

constexpr uint32_t elf_pt_load = 1;
constexpr uint32_t elf_pt_note = 4;

struct elf64_program_header {
  uint32_t p_type;
  uint32_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  uint64_t p_align;
} __attribute__((packed));
static_assert(offsetof(elf64_program_header, p_type) == 0x00);
static_assert(offsetof(elf64_program_header, p_flags) == 0x04);
static_assert(offsetof(elf64_program_header, p_offset) == 0x08);
static_assert(offsetof(elf64_program_header, p_vaddr) == 0x10);
static_assert(offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20);
static_assert(offsetof(elf64_program_header, p_memsz) == 0x28);
static_assert(offsetof(elf64_program_header, p_align) == 0x30);
static_assert(sizeof(elf64_program_header) == 56);

constexpr uint32_t elf_pf_x = 1;
constexpr uint32_t elf_pf_w = 2;
constexpr uint32_t elf_pf_r = 4;

struct elf64_section_header {
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
} __attribute__((packed));
static_assert(offsetof(elf64_section_header, sh_type) == 0x04);
static_assert(offsetof(elf64_section_header, sh_flags) == 0x08);
static_assert(offsetof(elf64_section_header, sh_addr) == 0x10);
static_assert(offsetof(elf64_section_header, sh_offset) == 0x18);
static_assert(offsetof(elf64_section_header, sh_size) == 0x20);
static_assert(offsetof(elf64_section_header, sh_link) == 0x28);
static_assert(offsetof(elf64_section_header, sh_info) == 0x2c);
static_assert(offsetof(elf64_section_header, sh_addralign) == 0x30);
static_assert(offsetof(elf64_section_header, sh_entsize) == 0x38);
static_assert(sizeof(elf64_section_header) == 64);

constexpr uint32_t elf_sht_progbits = 1;
constexpr uint32_t elf_sht_symtab = 2;
constexpr uint32_t elf_sht_strtab = 3;
constexpr uint32_t elf_sht_rela = 4;
constexpr uint32_t elf_sht_nobits = 8;
constexpr uint32_t elf_sht_rel = 9;
constexpr uint64_t elf_shf_write = 0x1;
constexpr uint64_t elf_shf_alloc = 0x2;
constexpr uint64_t elf_shf_execinstr = 0x4;
constexpr uint16_t elf_shn_undef = 0;
constexpr uint16_t elf_shn_loreserve = 0xff00;
constexpr uint16_t elf_shn_abs = 0xfff1;
constexpr uint16_t elf_shn_common = 0xfff2;

struct elf64_symbol {
  uint32_t st_name;
  uint8_t st_info;
  uint8_t st_other;
  uint16_t st_shndx;
  uint64_t st_value;
  uint64_t st_size;
} __attribute__((packed));
static_assert(offsetof(elf64_symbol, st_info) == 4);
static_assert(offsetof(elf64_symbol, st_other) == 5);
static_assert(offsetof(elf64_symbol, st_shndx) == 6);
static_assert(offsetof(elf64_symbol, st_value) == 8);
static_assert(offsetof(elf64_symbol, st_size) == 16);
static_assert(sizeof(elf64_symbol) == 24);

struct elf64_rela {
  uint64_t r_offset;
  uint64_t r_info;   // symbol index << 32 | type
  int64_t r_addend;
} __attribute__((packed));
static_assert(offsetof(elf64_rela, r_offset) == 0);
static_assert(offsetof(elf64_rela, r_info) == 8);
static_assert(offsetof(elf64_rela, r_addend) == 16);
static_assert(sizeof(elf64_rela) == 24);

constexpr uint32_t elf_rela_type(uint64_t info) { return uint32_t(info); }
constexpr uint32_t elf_rela_symbol(uint64_t info) { return uint32_t(info >> 32); }

// x86-64 relocation types.
constexpr uint32_t elf_r_x86_64_none = 0;
constexpr uint32_t elf_r_x86_64_64 = 1;
constexpr uint32_t elf_r_x86_64_pc32 = 2;
constexpr uint32_t elf_r_x86_64_got32 = 3;
constexpr uint32_t elf_r_x86_64_plt32 = 4;
constexpr uint32_t elf_r_x86_64_gotpcrel = 9;
constexpr uint32_t elf_r_x86_64_32 = 10;
constexpr uint32_t elf_r_x86_64_32s = 11;
constexpr uint32_t elf_r_x86_64_16 = 12;
constexpr uint32_t elf_r_x86_64_pc16 = 13;
constexpr uint32_t elf_r_x86_64_8 = 14;
constexpr uint32_t elf_r_x86_64_pc8 = 15;
constexpr uint32_t elf_r_x86_64_pc64 = 24;
constexpr uint32_t elf_r_x86_64_gotpcrelx = 41;
constexpr uint32_t elf_r_x86_64_rex_gotpcrelx = 42;
