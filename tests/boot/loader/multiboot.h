// Multiboot version 1, the parts this loader uses: the header a boot loader
// looks for in the first 8 KiB of the file, and the information record it
// hands over (EAX = multiboot_loader_magic, EBX = its address).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t multiboot_header_magic = 0x1badb002;
constexpr uint32_t multiboot_loader_magic = 0x2badb002;

// Header flags.
constexpr uint32_t multiboot_page_align_modules = 1u << 0;
constexpr uint32_t multiboot_want_memory_info = 1u << 1;

// multiboot_info.flags: which fields are valid.
constexpr uint32_t multiboot_info_memory = 1u << 0;
constexpr uint32_t multiboot_info_cmdline = 1u << 2;
constexpr uint32_t multiboot_info_modules = 1u << 3;
constexpr uint32_t multiboot_info_memory_map = 1u << 6;

struct multiboot_info {
  uint32_t flags;
  uint32_t mem_lower_kib;
  uint32_t mem_upper_kib;
  uint32_t boot_device;
  uint32_t cmdline;
  uint32_t mods_count;
  uint32_t mods_addr;
  uint32_t syms[4];
  uint32_t mmap_length;
  uint32_t mmap_addr;
  uint32_t drives_length;
  uint32_t drives_addr;
  uint32_t config_table;
  uint32_t boot_loader_name;
  uint32_t apm_table;
} __attribute__((packed));
static_assert(offsetof(multiboot_info, flags) == 0);
static_assert(offsetof(multiboot_info, cmdline) == 16);
static_assert(offsetof(multiboot_info, mods_count) == 20);
static_assert(offsetof(multiboot_info, mods_addr) == 24);
static_assert(offsetof(multiboot_info, mmap_length) == 44);
static_assert(offsetof(multiboot_info, mmap_addr) == 48);
static_assert(offsetof(multiboot_info, boot_loader_name) == 64);
static_assert(sizeof(multiboot_info) == 72);

struct multiboot_module {
  uint32_t mod_start;
  uint32_t mod_end;  // first byte behind the module
  uint32_t string;   // the module's command line
  uint32_t reserved;
} __attribute__((packed));
static_assert(offsetof(multiboot_module, mod_end) == 4);
static_assert(offsetof(multiboot_module, string) == 8);
static_assert(sizeof(multiboot_module) == 16);

// One memory-map entry; `size` counts the bytes behind itself, so the next
// entry starts size + 4 bytes further.
struct multiboot_mmap_entry {
  uint32_t size;
  uint64_t base_addr;
  uint64_t length;
  uint32_t type;  // 1 = available RAM; the other values are those of E820
} __attribute__((packed));
static_assert(offsetof(multiboot_mmap_entry, base_addr) == 4);
static_assert(offsetof(multiboot_mmap_entry, length) == 12);
static_assert(offsetof(multiboot_mmap_entry, type) == 20);
static_assert(sizeof(multiboot_mmap_entry) == 24);
