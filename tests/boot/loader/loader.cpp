// The direct-entry test loader. QEMU's -kernel starts it (multiboot); the
// first module (-initrd) is the boot image, or with "kernel-elf" a test-kernel
// ELF; a second module becomes the initial RAM disk. It fills a boot parameter
// page and enters the image's entry32 or entry64, or the kernel itself.
//
// Command line (-append): loader words, then "--", then the kernel's command
// line as it is:
//   entry=32|64      which entry of the image (default 32)
//   load=ADDR        where the protected-mode image or the kernel goes (default 16 MiB)
//   paging=4|5       paging levels of the identity map for entry64 and kernel-elf (default 4)
//   kernel-elf       the module is a test-kernel ELF: load its segments, relocate
//                    it for virt=, find the RSDP, enter it in 64-bit mode
//   virt=ADDR        virtual load address for kernel-elf (default 0x1000000,
//                    i.e. the kernel's link address 0xffffffff81000000)
//   canary           fill the low-memory canary (tests/boot/low_canary.h)
//   efi-systab=ADDR  claim an EFI boot ("EL64") whose system table lies at ADDR
//   efi-fake         claim an EFI boot ("EL64") described by tables of the
//                    loader's making, each wrong in one way, for the test
//                    kernel's own failure paths (see fake_efi_boot)
// Every step is reported on COM1 as "loader: ...". A failure ends QEMU through
// isa-debug-exit with 0x12 (status 37), so it never passes for a verdict.
#include <cstddef>
#include <cstdint>

#include "image/efi_records.h"
#include "image/boot_param_page.h"
#include "tests/boot/loader/multiboot.h"
#include "tests/boot/low_canary.h"

extern "C" {
extern char __loader_start[], __loader_end[];
[[noreturn]] void loader_enter32(uint32_t entry, uint32_t page);
[[noreturn]] void loader_enter64(uint32_t entry, uint32_t page, uint32_t top_table, uint32_t cr4_bits);
void loader_main(uint32_t magic, const multiboot_info* info);
}

namespace {

constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t debug_exit_port = 0xf4;
constexpr uint8_t exit_loader_error = 0x12;
constexpr uint32_t default_load = 0x1000000;
constexpr uint32_t entry64_offset = 0x200;
constexpr uint32_t sector_bytes = 512;
constexpr uint32_t cr4_la57 = 1u << 12;
constexpr uint64_t kernel_link_virt = 0xffffffff81000000ull;
constexpr uint64_t kernel_link_phys = 0x1000000;
constexpr uint64_t virt_window = 0x40000000;  // the kernel's virtual load addresses lie below 1 GiB

void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void putc(char c) {
  for (int i = 0; i < 100000 && !(inb(com1 + 5) & 0x20); ++i) {
  }
  outb(com1, static_cast<uint8_t>(c));
}
void puts(const char* s) {
  while (*s) {
    if (*s == '\n') putc('\r');
    putc(*s++);
  }
}
void puthex(uint64_t v) {
  puts("0x");
  int shift = 60;
  while (shift > 0 && !((v >> shift) & 0xf)) shift -= 4;
  for (; shift >= 0; shift -= 4) putc("0123456789abcdef"[(v >> shift) & 0xf]);
}
void putdec(uint32_t v) {
  char d[12];
  int n = 0;
  do d[n++] = static_cast<char>('0' + v % 10), v /= 10;
  while (v);
  while (n) putc(d[--n]);
}

void serial_init() {
  outb(com1 + 1, 0x00);
  outb(com1 + 3, 0x80);
  outb(com1 + 0, 0x01);  // 115200 baud
  outb(com1 + 1, 0x00);
  outb(com1 + 3, 0x03);
  outb(com1 + 2, 0x07);
  outb(com1 + 4, 0x03);
}

// Ends QEMU with the loader's own status; the line begun with "loader: error: " is ended here.
[[noreturn]] void stop() {
  puts("\n");
  outb(debug_exit_port, exit_loader_error);
  for (;;) asm volatile("cli; hlt");
}

[[noreturn]] void fail(const char* why, uint64_t value = 0, bool with_value = false) {
  puts("loader: error: ");
  puts(why);
  if (with_value) {
    puts(" ");
    puthex(value);
  }
  stop();
}

void copy(void* d, const void* s, uint32_t n) {
  auto* p = static_cast<uint8_t*>(d);
  auto* q = static_cast<const uint8_t*>(s);
  if (p < q) {
    while (n--) *p++ = *q++;
  } else {
    while (n--) p[n] = q[n];
  }
}
void fill(void* d, uint8_t v, uint32_t n) {
  auto* p = static_cast<uint8_t*>(d);
  while (n--) *p++ = v;
}
bool same(const void* a, const char* b, uint32_t n) {
  auto* p = static_cast<const char*>(a);
  while (n--)
    if (*p++ != *b++) return false;
  return true;
}
template <typename T>
T read_at(const uint8_t* base, uint32_t offset) {
  T v;
  copy(&v, base + offset, sizeof v);
  return v;
}

bool starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}
bool word_is(const char* w, const char* word) {
  while (*word)
    if (*w++ != *word++) return false;
  return *w == 0 || *w == ' ';
}
bool parse_number(const char* s, uint64_t* out) {
  unsigned base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s += 2;
  uint64_t v = 0;
  bool any = false;
  for (; *s && *s != ' '; ++s) {
    unsigned d;
    if (*s >= '0' && *s <= '9') d = static_cast<unsigned>(*s - '0');
    else if (base == 16 && *s >= 'a' && *s <= 'f') d = static_cast<unsigned>(*s - 'a' + 10);
    else if (base == 16 && *s >= 'A' && *s <= 'F') d = static_cast<unsigned>(*s - 'A' + 10);
    else return false;
    v = v * base + d;
    any = true;
  }
  *out = v;
  return any;
}

struct options {
  int entry = 32;
  int paging = 4;
  bool kernel_elf = false;
  bool canary = false;
  bool efi_fake = false;
  uint64_t efi_systab = 0;
  uint64_t initrd_at = 0;   // 0: the initial RAM disk stays where the module is
  uint64_t cmdline_at = 0;  // 0: the command line stays in the loader
  uint64_t load = default_load;
  uint64_t virt = kernel_link_phys;
};

alignas(4096) boot_param_page page;
char kernel_cmdline[cmdline_limit_value + 1];

struct alignas(4096) table {
  uint64_t e[512];
};
table pml5, pml4, pdpt, pd[4];

struct range {
  uint64_t start, end;
};
range busy[8];  // the loader itself and the modules: nothing may be loaded over them
int busy_count;

void check_free(uint64_t start, uint64_t end, const char* what) {
  if (end > 0x100000000ull) fail("destination ends above 4 GiB:", end, true);
  for (int i = 0; i < busy_count; ++i) {
    if (start < busy[i].end && busy[i].start < end) {
      puts("loader: error: ");
      puts(what);
      puts(" [");
      puthex(start);
      puts(", ");
      puthex(end);
      puts(") overlaps the loader or a module at [");
      puthex(busy[i].start);
      puts(", ");
      puthex(busy[i].end);
      puts(")");
      stop();
    }
  }
}

const multiboot_module* initrd;
uint32_t initrd_start, initrd_size;
uint32_t cmdline_where = reinterpret_cast<uint32_t>(kernel_cmdline);

// The loader's own fields of the page, written over the header copy.
void set_loader_fields() {
  page.boot_protocol_header.cmdline_address_low = cmdline_where;
  if (initrd) {
    page.boot_protocol_header.initrd_address_low = initrd_start;
    page.boot_protocol_header.initrd_size_low = initrd_size;
  }
}

// Moves the initial RAM disk and the command line where the options say, so
// that tests can put them in the kernel's way.
void move_loader_data(const options& o) {
  if (o.initrd_at && initrd) {
    check_free(o.initrd_at, o.initrd_at + initrd_size, "the initial RAM disk");
    copy(reinterpret_cast<void*>(uint32_t(o.initrd_at)), reinterpret_cast<const void*>(initrd_start), initrd_size);
    initrd_start = uint32_t(o.initrd_at);
    if (busy_count < 8) busy[busy_count++] = {initrd_start, uint64_t(initrd_start) + initrd_size};
    puts("loader: initial RAM disk moved to ");
    puthex(initrd_start);
    puts("\n");
  }
  if (o.cmdline_at) {
    uint32_t n = 0;
    while (kernel_cmdline[n]) ++n;
    check_free(o.cmdline_at, o.cmdline_at + n + 1, "the command line");
    copy(reinterpret_cast<void*>(uint32_t(o.cmdline_at)), kernel_cmdline, n + 1);
    cmdline_where = uint32_t(o.cmdline_at);
    if (busy_count < 8) busy[busy_count++] = {cmdline_where, uint64_t(cmdline_where) + n + 1};
    puts("loader: kernel command line moved to ");
    puthex(cmdline_where);
    puts("\n");
  }
}

// A made-up EFI boot over the E820 table: a system table with one
// configuration table, the map snapshot (800f683f-...), and a memory map with
// a descriptor for every E820 range. Three faults: the hand-off block names a
// copy of the map, not the snapshot's own descriptors; the first range is
// ACPI-reclaimable in the map but usable in the E820 table; and so the usable
// memory below the kernel differs between the two.
constexpr uint32_t fake_desc_bytes = 48;  // larger than the record, as firmware may report
struct fake_snapshot {
  uint64_t memory_map_size, descriptor_size;
  uint32_t descriptor_version, padding;
  uint64_t firmware_map_key, buffer_size;
  uint8_t descriptors[e820_range_capacity * fake_desc_bytes];
};
efi_system_table64 fake_systab;
efi_config_table64 fake_config;
fake_snapshot fake_snap;
uint8_t fake_map_copy[e820_range_capacity * fake_desc_bytes];

void fake_efi_boot() {
  constexpr efi_guid snapshot_guid = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
  uint32_t n = page.e820_count;
  for (uint32_t i = 0; i < n; ++i) {
    const e820_range& r = page.e820_ranges[i];
    efi_memory_descriptor d{};
    d.type = r.range_type == e820_type_ram ? efi_conventional_memory : efi_reserved_memory_type;
    if (i == 0) d.type = efi_acpi_reclaim_memory;
    d.physical_start = r.range_base;
    d.number_of_pages = r.range_length / efi_page_bytes;
    copy(fake_snap.descriptors + i * fake_desc_bytes, &d, sizeof d);
  }
  uint32_t bytes = n * fake_desc_bytes;
  fake_snap.memory_map_size = fake_snap.buffer_size = bytes;
  fake_snap.descriptor_size = fake_desc_bytes;
  fake_snap.descriptor_version = 1;
  copy(fake_map_copy, fake_snap.descriptors, bytes);
  fake_config.vendor_guid = snapshot_guid;
  fake_config.vendor_table = reinterpret_cast<uint32_t>(&fake_snap);
  fake_systab.hdr.signature = efi_system_table_signature;
  fake_systab.number_of_table_entries = 1;
  fake_systab.configuration_table = reinterpret_cast<uint32_t>(&fake_config);

  efi_handoff_info& e = page.efi_handoff_info;
  copy(e.loader_tag, "EL64", 4);
  e.systab_low = reinterpret_cast<uint32_t>(&fake_systab);
  e.map_desc_bytes = fake_desc_bytes;
  e.map_desc_version = 1;
  e.map_low = reinterpret_cast<uint32_t>(fake_map_copy);
  e.map_bytes = bytes;
  puts("loader: made-up EFI boot: system table ");
  puthex(e.systab_low);
  puts(", map snapshot ");
  puthex(fake_config.vendor_table);
  puts(", map copy ");
  puthex(e.map_low);
  puts("\n");
}

options parse_options(const char* cmdline) {
  options o;
  const char* p = cmdline;
  // QEMU puts the loader's own file name first.
  while (*p && *p != ' ') ++p;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    if (word_is(p, "--")) {
      p += 2;
      if (*p == ' ') ++p;
      uint32_t n = 0;
      while (p[n] && n < cmdline_limit_value) kernel_cmdline[n] = p[n], ++n;
      kernel_cmdline[n] = 0;
      break;
    }
    uint64_t v = 0;
    if (starts_with(p, "entry=") && parse_number(p + 6, &v) && (v == 32 || v == 64)) o.entry = int(v);
    else if (starts_with(p, "paging=") && parse_number(p + 7, &v) && (v == 4 || v == 5)) o.paging = int(v);
    else if (starts_with(p, "load=") && parse_number(p + 5, &v)) o.load = v;
    else if (starts_with(p, "virt=") && parse_number(p + 5, &v)) o.virt = v;
    else if (word_is(p, "kernel-elf")) o.kernel_elf = true;
    else if (word_is(p, "canary")) o.canary = true;
    else if (word_is(p, "efi-fake")) o.efi_fake = true;
    else if (starts_with(p, "efi-systab=") && parse_number(p + 11, &v)) o.efi_systab = v;
    else if (starts_with(p, "initrd-at=") && parse_number(p + 10, &v) && v) o.initrd_at = v;
    else if (starts_with(p, "cmdline-at=") && parse_number(p + 11, &v) && v) o.cmdline_at = v;
    else {
      puts("loader: error: unknown word: ");
      while (*p && *p != ' ') putc(*p++);
      stop();
    }
    while (*p && *p != ' ') ++p;
  }
  return o;
}

void fill_e820(const multiboot_info* info) {
  if (!(info->flags & multiboot_info_memory_map)) fail("no memory map from the boot loader");
  uint32_t at = info->mmap_addr, end = info->mmap_addr + info->mmap_length;
  unsigned n = 0;
  while (at < end && n < e820_range_capacity) {
    auto* m = reinterpret_cast<const multiboot_mmap_entry*>(at);
    e820_range& r = page.e820_ranges[n++];
    r.range_base = m->base_addr;
    r.range_length = m->length;
    r.range_type = m->type;
    at += m->size + 4;
  }
  page.e820_count = static_cast<uint8_t>(n);
  puts("loader: e820: ");
  putdec(n);
  puts(" ranges\n");
}

void cpuid(uint32_t leaf, uint32_t sub, uint32_t r[4]) {
  asm volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}

// Identity map of the first 4 GiB in 2 MiB pages; returns the top table.
uint32_t build_identity_map(int levels) {
  uint32_t r[4];
  cpuid(0x80000000, 0, r);
  uint32_t max_ext = r[0];
  if (max_ext < 0x80000001) fail("this processor has no long mode");
  cpuid(0x80000001, 0, r);
  if (!(r[3] & (1u << 29))) fail("this processor has no long mode");
  if (levels == 5) {
    cpuid(0, 0, r);
    uint32_t max = r[0];
    uint32_t ecx7 = 0;
    if (max >= 7) cpuid(7, 0, r), ecx7 = r[2];
    if (!(ecx7 & (1u << 16))) fail("5-level paging asked for, but the processor has no LA57");
  }
  constexpr uint64_t table_flags = 0x3, large_flags = 0x83;
  for (uint32_t i = 0; i < 2048; ++i)
    pd[i / 512].e[i % 512] = (uint64_t(i) << 21) | large_flags;
  for (uint32_t i = 0; i < 4; ++i) pdpt.e[i] = reinterpret_cast<uint32_t>(&pd[i]) | table_flags;
  pml4.e[0] = reinterpret_cast<uint32_t>(&pdpt) | table_flags;
  pml5.e[0] = reinterpret_cast<uint32_t>(&pml4) | table_flags;
  return reinterpret_cast<uint32_t>(levels == 5 ? &pml5 : &pml4);
}

void plant_canary(const options& o) {
  if (!o.canary) return;
  check_free(low_canary_start, low_canary_end, "the low-memory canary");
  for (uint32_t a = low_canary_start; a < low_canary_end; a += 4)
    *reinterpret_cast<volatile uint32_t*>(a) = low_canary_word(a);
  puts("loader: canary in [");
  puthex(low_canary_start);
  puts(", ");
  puthex(low_canary_end);
  puts(")\n");
}

// The protected-mode image: the part of the file behind the setup sectors.
[[noreturn]] void boot_image(const options& o, const multiboot_module& m) {
  auto* file = reinterpret_cast<const uint8_t*>(m.mod_start);
  uint32_t size = m.mod_end - m.mod_start;
  if (size < boot_protocol_header_end) fail("the module is too small for a boot image:", size, true);
  const auto hdr = read_at<boot_protocol_header>(file, boot_protocol_header_offset);
  if (read_at<uint32_t>(file, 0x202) != header_magic_value) fail("the module has no boot protocol header");
  uint32_t pm_offset = (uint32_t(hdr.setup_sector_count) + 1) * sector_bytes;
  uint32_t pm_size = hdr.protected_image_paras * 16;
  if (pm_offset > size || pm_size > size - pm_offset)
    fail("the protected-mode image lies beyond the end of the file, which has", size, true);

  copy(&page.boot_protocol_header, file + boot_protocol_header_offset, boot_protocol_header_size);
  set_loader_fields();
  if (o.efi_systab) {
    copy(page.efi_handoff_info.loader_tag, "EL64", 4);
    page.efi_handoff_info.systab_low = uint32_t(o.efi_systab);
    page.efi_handoff_info.systab_high = uint32_t(o.efi_systab >> 32);
  }

  uint64_t align = hdr.load_alignment ? hdr.load_alignment : 1;
  uint64_t run_base = (o.load + align - 1) & ~(align - 1);
  if (run_base < default_load) run_base = default_load;
  uint64_t end = o.load + pm_size;
  if (run_base + hdr.working_size > end) end = run_base + hdr.working_size;
  check_free(o.load, end, "the image and its working window");

  puts("loader: boot image of ");
  puthex(size);
  puts(" bytes: ");
  putdec(hdr.setup_sector_count);
  puts(" setup sectors, protected-mode image of ");
  puthex(pm_size);
  puts(" bytes, working_size ");
  puthex(hdr.working_size);
  puts("\n");
  copy(reinterpret_cast<void*>(uint32_t(o.load)), file + pm_offset, pm_size);
  puts("loader: protected-mode image at ");
  puthex(o.load);
  puts("\n");

  plant_canary(o);
  if (o.entry == 32) {
    puts("loader: entering entry32 at ");
    puthex(o.load);
    puts(", page ");
    puthex(reinterpret_cast<uint32_t>(&page));
    puts("\n");
    loader_enter32(uint32_t(o.load), reinterpret_cast<uint32_t>(&page));
  }
  uint32_t top = build_identity_map(o.paging);
  puts("loader: entering entry64 at ");
  puthex(o.load + entry64_offset);
  puts(" with ");
  putdec(uint32_t(o.paging));
  puts("-level paging, page ");
  puthex(reinterpret_cast<uint32_t>(&page));
  puts("\n");
  loader_enter64(uint32_t(o.load + entry64_offset), reinterpret_cast<uint32_t>(&page), top,
                 o.paging == 5 ? cr4_la57 : 0);
}

// The ACPI RSDP, searched where firmware puts it: the first KiB of the EBDA,
// then 0xe0000..0xfffff, on 16-byte boundaries.
uint32_t find_rsdp() {
  auto scan = [](uint32_t from, uint32_t to) -> uint32_t {
    for (uint32_t a = from; a + 20 <= to; a += 16) {
      auto* p = reinterpret_cast<const uint8_t*>(a);
      if (!same(p, "RSD PTR ", 8)) continue;
      uint8_t sum = 0;
      for (int i = 0; i < 20; ++i) sum = uint8_t(sum + p[i]);
      if (!sum) return a;
    }
    return 0;
  };
  uint32_t ebda = uint32_t(*reinterpret_cast<const uint16_t*>(0x40e)) << 4;
  uint32_t found = ebda ? scan(ebda, ebda + 1024) : 0;
  return found ? found : scan(0xe0000, 0x100000);
}

// A test kernel on its own: the loader does what the image would do with it
// (segments to load + p_paddr - 0x1000000, relocation for virt=, RSDP).
[[noreturn]] void boot_kernel_elf(const options& o, const multiboot_module& m) {
  auto* elf = reinterpret_cast<const uint8_t*>(m.mod_start);
  uint32_t size = m.mod_end - m.mod_start;
  if (size < 64 || !same(elf, "\x7f" "ELF", 4) || elf[4] != 2 || read_at<uint16_t>(elf, 18) != 62)
    fail("the module is not an x86-64 ELF file");
  if ((o.load & 0x1fffff) || (o.virt & 0x1fffff) || o.virt < kernel_link_phys || o.virt >= virt_window)
    fail("load= and virt= must be 2 MiB aligned, virt= in [16 MiB, 1 GiB)");
  uint64_t entry = read_at<uint64_t>(elf, 0x18);
  uint32_t phoff = uint32_t(read_at<uint64_t>(elf, 0x20));
  uint32_t shoff = uint32_t(read_at<uint64_t>(elf, 0x28));
  uint16_t phnum = read_at<uint16_t>(elf, 0x38), shnum = read_at<uint16_t>(elf, 0x3c);
  if (phoff + uint32_t(phnum) * 56 > size || shoff + uint32_t(shnum) * 64 > size)
    fail("the ELF headers lie beyond the end of the file");

  uint64_t span = 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = elf + phoff + i * 56u;
    if (read_at<uint32_t>(ph, 0) != 1) continue;
    uint64_t off = read_at<uint64_t>(ph, 8), paddr = read_at<uint64_t>(ph, 0x18);
    uint64_t filesz = read_at<uint64_t>(ph, 0x20), memsz = read_at<uint64_t>(ph, 0x28);
    if (paddr < kernel_link_phys || off + filesz > size || filesz > memsz)
      fail("bad PT_LOAD header", i, true);
    uint64_t dest = o.load + paddr - kernel_link_phys;
    check_free(dest, dest + memsz, "a kernel segment");
    copy(reinterpret_cast<void*>(uint32_t(dest)), elf + off, uint32_t(filesz));
    // The image clears nothing beyond p_filesz: neither does this loader.
    fill(reinterpret_cast<void*>(uint32_t(dest + filesz)), 0xa5, uint32_t(memsz - filesz));
    if (paddr + memsz - kernel_link_phys > span) span = paddr + memsz - kernel_link_phys;
    puts("loader: kernel segment ");
    putdec(i);
    puts(": ");
    puthex(filesz);
    puts(" bytes at ");
    puthex(dest);
    puts("\n");
  }

  // Relocations kept by the link (--emit-relocs), for the loaded sections.
  uint64_t delta = o.virt - kernel_link_phys;
  uint32_t count64 = 0, count32 = 0;
  for (uint16_t i = 0; delta && i < shnum; ++i) {
    const uint8_t* sh = elf + shoff + i * 64u;
    if (read_at<uint32_t>(sh, 4) != 4) continue;  // SHT_RELA
    uint32_t target = read_at<uint32_t>(sh, 0x2c);
    if (target >= shnum || !(read_at<uint64_t>(elf + shoff + target * 64u, 8) & 2)) continue;  // SHF_ALLOC
    uint32_t off = uint32_t(read_at<uint64_t>(sh, 0x18)), bytes = uint32_t(read_at<uint64_t>(sh, 0x20));
    for (uint32_t r = off; r + 24 <= off + bytes && r + 24 <= size; r += 24) {
      uint64_t where = read_at<uint64_t>(elf, r) - kernel_link_virt;
      uint32_t type = uint32_t(read_at<uint64_t>(elf, r + 8));
      if (type == 2 || type == 4 || type == 24) continue;  // PC-relative: moves along
      uint32_t width = type == 1 ? 8 : (type == 10 || type == 11) ? 4 : 0;
      if (!width) fail("relocation of an unsupported type", type, true);
      if (where + width > span) fail("relocation outside the kernel at offset", where, true);
      auto* field = reinterpret_cast<uint8_t*>(uint32_t(o.load + where));
      if (width == 8) {
        uint64_t v = read_at<uint64_t>(field, 0) + delta;
        copy(field, &v, 8);
        ++count64;
      } else {
        uint32_t v = read_at<uint32_t>(field, 0) + uint32_t(delta);
        copy(field, &v, 4);
        ++count32;
      }
    }
  }
  puts("loader: relocated ");
  putdec(count64);
  puts(" 64-bit and ");
  putdec(count32);
  puts(" 32-bit fields for virtual ");
  puthex(kernel_link_virt + delta);
  puts("\n");

  set_loader_fields();
  page.rsdp_address = find_rsdp();
  plant_canary(o);
  uint32_t top = build_identity_map(o.paging);
  uint64_t at = o.load + entry - kernel_link_phys;
  puts("loader: entering the kernel at ");
  puthex(at);
  puts(" with ");
  putdec(uint32_t(o.paging));
  puts("-level paging, page ");
  puthex(reinterpret_cast<uint32_t>(&page));
  puts("\n");
  loader_enter64(uint32_t(at), reinterpret_cast<uint32_t>(&page), top, o.paging == 5 ? cr4_la57 : 0);
}

}  // namespace

// The compiler may call these for copies of records.
extern "C" void* memcpy(void* d, const void* s, size_t n) {
  copy(d, s, uint32_t(n));
  return d;
}
extern "C" void* memmove(void* d, const void* s, size_t n) {
  copy(d, s, uint32_t(n));
  return d;
}
extern "C" void* memset(void* d, int c, size_t n) {
  fill(d, uint8_t(c), uint32_t(n));
  return d;
}

extern "C" void loader_main(uint32_t magic, const multiboot_info* info) {
  serial_init();
  puts("loader: direct-entry test loader\n");
  if (magic != multiboot_loader_magic) fail("not started by a multiboot loader; magic", magic, true);
  const char* cmdline = (info->flags & multiboot_info_cmdline) ? reinterpret_cast<const char*>(info->cmdline) : "";
  options o = parse_options(cmdline);
  if (!(info->flags & multiboot_info_modules) || info->mods_count == 0)
    fail("no module: pass the boot image with -initrd");
  auto* mods = reinterpret_cast<const multiboot_module*>(info->mods_addr);

  busy[busy_count++] = {reinterpret_cast<uint32_t>(__loader_start), reinterpret_cast<uint32_t>(__loader_end)};
  for (uint32_t i = 0; i < info->mods_count && busy_count < 8; ++i) {
    busy[busy_count++] = {mods[i].mod_start, mods[i].mod_end};
    puts("loader: module ");
    putdec(i);
    puts(" at [");
    puthex(mods[i].mod_start);
    puts(", ");
    puthex(mods[i].mod_end);
    puts(")\n");
  }

  fill(&page, 0, sizeof page);
  fill_e820(info);
  if (o.efi_fake) fake_efi_boot();
  puts("loader: kernel command line: ");
  puts(kernel_cmdline);
  puts("\n");
  if (info->mods_count > 1) {
    initrd = &mods[1];
    initrd_start = initrd->mod_start;
    initrd_size = initrd->mod_end - initrd->mod_start;
    puts("loader: initial RAM disk at ");
    puthex(initrd_start);
    puts(", ");
    puthex(initrd_size);
    puts(" bytes\n");
  }
  move_loader_data(o);
  if (o.kernel_elf) boot_kernel_elf(o, mods[0]);
  boot_image(o, mods[0]);
}
