// What the test kernel checks, chosen by its command line:
//   always            relocs: its relocated 64-bit and sign-extended 32-bit fields
//   tk.expect=a,b,..  header, e820, cmdline, initrd, rsdp, canary, shape (the shape kernel's layout)
//   tk.phys=N tk.virt=N tk.paging=4|5 tk.efi=EL64|EL32|none tk.loadflags=N
//   EFI boots (a tag in the hand-off block), always: efi handoff, efi map
//   snapshot table, efi e820, efi usable below kernel
//   tk.mem=MiB tk.screen=KIND
//   tk.fbbar tk.draw tk.busmaster=BB:DD.F=0|1,... (PCI configuration space and screen, pci_facts.cpp)
//   tk.halt           halt after the report instead of ending QEMU
#include "image/boot_param_page.h"
#include "tests/boot/low_canary.h"
#include "tk.h"

extern "C" {
extern const char __tk_start[];
extern const char tk_probe_target_a[], tk_probe_target_b[];
extern const uint64_t tk_probe64_data, tk_probe64_last;
extern const int32_t tk_probe32s_data;
uint64_t tk_probe32s_code();
extern const char tk_vectors[];
}

namespace {

constexpr uint32_t initrd_magic = text4_value("TKRD");
constexpr uint64_t mib = 1 << 20;
constexpr uint64_t mem_tolerance_mib = 32;  // firmware keeps some RAM for itself

const boot_param_page* page() { return reinterpret_cast<const boot_param_page*>(tk_st.page); }
const boot_protocol_header& hdr() { return page()->boot_protocol_header; }

const char* cmdline_text;        // the page's command line, or null
char cmdline_copy[cmdline_limit_value + 1];  // NUL-terminated copy that the options are read from

uint64_t compose(uint32_t high, uint32_t low) { return uint64_t(high) << 32 | low; }

const char* efi_tag_text() {
  const auto& e = page()->efi_handoff_info;
  uint32_t tag;
  memcpy(&tag, e.loader_tag, 4);
  if (tag == efi_loader_tag_64) return "EL64";
  if (tag == efi_loader_tag_32) return "EL32";
  return "none";
}

uint64_t usable_bytes() {
  uint64_t sum = 0;
  for (unsigned i = 0; i < page()->e820_count && i < e820_range_capacity; ++i)
    if (page()->e820_ranges[i].range_type == e820_type_ram) sum += page()->e820_ranges[i].range_length;
  return sum;
}

// True when [base, base + len) lies inside one usable range.
bool in_usable_ram(uint64_t base, uint64_t len) {
  for (unsigned i = 0; i < page()->e820_count && i < e820_range_capacity; ++i) {
    const e820_range& r = page()->e820_ranges[i];
    if (r.range_type == e820_type_ram && base >= r.range_base &&
        base + len <= r.range_base + r.range_length)
      return true;
  }
  return false;
}

void check_relocs() {
  struct probe {
    const char* what;
    uint64_t found, wanted;
  };
  const probe probes[] = {
      {"64-bit field in data", tk_probe64_data, reinterpret_cast<uint64_t>(tk_probe_target_a)},
      {"64-bit field at the end", tk_probe64_last, reinterpret_cast<uint64_t>(__tk_start)},
      {"32-bit sign-extended field in data", static_cast<uint64_t>(int64_t(tk_probe32s_data)),
       reinterpret_cast<uint64_t>(tk_probe_target_b)},
      {"32-bit sign-extended field in code", tk_probe32s_code(),
       reinterpret_cast<uint64_t>(tk_probe_target_a)},
  };
  bool good = true;
  for (const probe& p : probes) {
    if (p.found != p.wanted) {
      tk_fail("relocs", "%s holds %x, runs at %x", p.what, p.found, p.wanted);
      good = false;
    }
  }
  if (good) tk_ok("relocs");
}

void check_header() {
  const boot_protocol_header& h = hdr();
  uint32_t magic;
  memcpy(&magic, h.header_magic, 4);
  struct field {
    const char* name;
    uint64_t found, wanted;
  };
  const field fields[] = {
      {"header_magic", magic, header_magic_value},
      {"protocol_version", h.protocol_version, protocol_version_value},
      {"boot_sector_signature", h.boot_sector_signature, boot_sector_signature_value},
      {"load_alignment", h.load_alignment, load_alignment_value},
      {"relocatable_image", h.relocatable_image, relocatable_image_value},
      {"alignment_floor_log2", h.alignment_floor_log2, alignment_floor_log2_value},
      {"cmdline_limit", h.cmdline_limit, cmdline_limit_value},
      {"preferred_load_address", h.preferred_load_address, preferred_load_address_value},
  };
  bool good = true;
  for (const field& f : fields) {
    if (f.found != f.wanted) {
      tk_fail("header", "%s is %x, not %x", f.name, f.found, f.wanted);
      good = false;
    }
  }
  if (h.setup_sector_count == 0 || h.working_size == 0 || h.protected_image_paras == 0) {
    tk_fail("header", "image sizes missing: setup_sector_count %u protected_image_paras %x working_size %x",
            h.setup_sector_count, h.protected_image_paras, h.working_size);
    good = false;
  }
  if (good) tk_ok("header");
}

void check_e820() {
  unsigned n = page()->e820_count;
  if (n == 0 || n > e820_range_capacity) return tk_fail("e820", "e820_count is %u", n);
  for (unsigned i = 0; i < n; ++i) {
    const e820_range& a = page()->e820_ranges[i];
    if (a.range_length == 0 || a.range_base + a.range_length < a.range_base)
      return tk_fail("e820", "entry %u: base %x length %x", i, a.range_base, a.range_length);
    for (unsigned j = i + 1; j < n; ++j) {
      const e820_range& b = page()->e820_ranges[j];
      if (a.range_base < b.range_base + b.range_length && b.range_base < a.range_base + a.range_length)
        return tk_fail("e820", "entries %u and %u overlap", i, j);
    }
  }
  if (!in_usable_ram(tk_st.phys, tk_st.size))
    return tk_fail("e820", "kernel [%x, +%x) is not in usable RAM", tk_st.phys, tk_st.size);
  if (!in_usable_ram(tk_st.page, boot_param_page_size))
    return tk_fail("e820", "boot parameter page %x is not in usable RAM", tk_st.page);
  tk_ok("e820");
}

void check_cmdline() {
  uint64_t a = compose(page()->cmdline_address_high, hdr().cmdline_address_low);
  if (!a) return tk_fail("cmdline", "no command line");
  if (!cmdline_text) return tk_fail("cmdline", "command line at %x cannot be mapped", a);
  for (uint32_t i = 0; i <= cmdline_limit_value; ++i) {
    char c = cmdline_text[i];
    if (!c) return tk_ok("cmdline");
    if (c < 0x20 || c > 0x7e) return tk_fail("cmdline", "byte %u is %x", i, uint8_t(c));
  }
  tk_fail("cmdline", "no NUL within %u bytes", cmdline_limit_value + 1);
}

uint32_t fnv1a(const uint8_t* p, uint64_t n) {
  uint32_t h = 2166136261u;
  while (n--) h = (h ^ *p++) * 16777619u;
  return h;
}

// The initial RAM disk describes itself: "TKRD", u32 size, u32 FNV-1a of the
// bytes behind these 12 (tests/boot/make_initrd.py writes it).
void check_initrd() {
  uint64_t a = compose(page()->initrd_address_high, hdr().initrd_address_low);
  uint64_t n = compose(page()->initrd_size_high, hdr().initrd_size_low);
  if (!a || !n) return tk_fail("initrd", "no initial RAM disk (address %x size %x)", a, n);
  if (n < 12) return tk_fail("initrd", "size %x too small", n);
  auto* p = static_cast<const uint8_t*>(tk_reach(a, n));
  if (!p) return tk_fail("initrd", "[%x, +%x) cannot be mapped", a, n);
  uint32_t head[3];
  memcpy(head, p, 12);
  if (head[0] != initrd_magic) return tk_fail("initrd", "no magic at %x", a);
  if (head[1] != n) return tk_fail("initrd", "size %x in the page, %x in the file", n, head[1]);
  uint32_t sum = fnv1a(p + 12, n - 12);
  if (sum != head[2]) return tk_fail("initrd", "checksum %x, file says %x", sum, head[2]);
  tk_ok("initrd");
}

void check_rsdp() {
  uint64_t a = page()->rsdp_address;
  if (!a) return tk_fail("rsdp", "rsdp_address is 0");
  auto* p = static_cast<const uint8_t*>(tk_reach(a, 36));
  if (!p) return tk_fail("rsdp", "%x cannot be mapped", a);
  if (memcmp(p, "RSD PTR ", 8) != 0) return tk_fail("rsdp", "no signature at %x", a);
  uint8_t sum = 0;
  for (int i = 0; i < 20; ++i) sum = uint8_t(sum + p[i]);
  if (sum) return tk_fail("rsdp", "checksum of the first 20 bytes is %x", sum);
  if (p[15] >= 2) {
    uint32_t len;
    memcpy(&len, p + 20, 4);
    if (len < 36 || len > 4096) return tk_fail("rsdp", "length %u", len);
    for (uint32_t i = 20; i < len; ++i) sum = uint8_t(sum + p[i]);
    for (int i = 0; i < 20; ++i) sum = uint8_t(sum + p[i]);
    if (sum) return tk_fail("rsdp", "extended checksum is %x", sum);
  }
  tk_ok("rsdp");
}

// The tag alone; an EFI boot's block is checked whatever the command line says.
void check_efi(const char* want) {
  const char* tag = efi_tag_text();
  if (!tk_word_equals(want, tag)) return tk_fail("efi", "hand-off block says %s", tag);
  tk_ok("efi");
}

void check_screen(uint64_t want) {
  const screen_block& s = page()->screen_block;
  if (s.screen_kind != want) return tk_fail("screen", "screen_kind is %x", s.screen_kind);
  if (want == 0) {
    auto* b = reinterpret_cast<const uint8_t*>(&s);
    for (unsigned i = 0; i < sizeof s; ++i)
      if (b[i]) return tk_fail("screen", "byte %x of the block is %x", i, b[i]);
  } else if (want == screen_kind_vga_text) {
    if (!s.text_columns || !s.text_rows)
      return tk_fail("screen", "text screen of %u x %u", s.text_columns, s.text_rows);
  } else {
    uint64_t base = compose(s.fb_base_high, s.fb_base_low);
    if (!base || !s.fb_width || !s.fb_height || !s.fb_bpp ||
        uint64_t(s.fb_stride) * 8 < uint64_t(s.fb_width) * s.fb_bpp)
      return tk_fail("screen", "frame buffer %x: %u x %u, %u bits, stride %u", base, s.fb_width,
                     s.fb_height, s.fb_bpp, s.fb_stride);
  }
  tk_ok("screen");
}

// A fact compared with the number a tk.<key>= word gives.
void check_number(const char* check, const char* value, uint64_t found) {
  uint64_t want;
  if (!tk_parse_number(value, &want)) return tk_fail(check, "bad number in tk.%s=", check);
  if (found != want) return tk_fail(check, "is %x, expected %x", found, want);
  tk_ok(check);
}

void check_mem(const char* value) {
  uint64_t want;
  if (!tk_parse_number(value, &want)) return tk_fail("mem", "bad number in tk.mem=");
  uint64_t have = usable_bytes() / mib;
  if (have > want || have + mem_tolerance_mib < want)
    return tk_fail("mem", "%u MiB usable, expected up to %u MiB", have, want);
  tk_ok("mem");
}

// The loader's low-memory pattern, word by word.
void check_canary() {
  auto* p = static_cast<const uint32_t*>(tk_reach(low_canary_start, low_canary_end - low_canary_start));
  if (!p) return tk_fail("canary", "[%x, %x) cannot be mapped", low_canary_start, low_canary_end);
  for (uint32_t a = low_canary_start; a < low_canary_end; a += 4, ++p) {
    if (*p != low_canary_word(a)) return tk_fail("canary", "word at %x is %x, not %x", a, *p, low_canary_word(a));
  }
  tk_ok("canary");
}

void run_expect_list(const char* list) {
  struct named {
    const char* name;
    void (*run)();
  };
  const named checks[] = {{"header", check_header}, {"e820", check_e820},   {"cmdline", check_cmdline},
                          {"initrd", check_initrd}, {"rsdp", check_rsdp},   {"canary", check_canary},
                          {"shape", tk_check_shape}};
  const char* p = list;
  while (*p && *p != ' ') {
    bool known = false;
    for (const named& c : checks) {
      if (tk_word_equals(p, c.name)) {
        c.run();
        known = true;
      }
    }
    if (!known) {
      char word[32];
      unsigned n = 0;
      while (n + 1 < sizeof word && p[n] && p[n] != ' ' && p[n] != ',') word[n] = p[n], ++n;
      word[n] = 0;
      tk_fail("expect", "unknown check %s", static_cast<const char*>(word));
    }
    while (*p && *p != ' ' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
}

struct idt_gate {
  uint16_t offset_low, selector;
  uint8_t ist, type;
  uint16_t offset_mid;
  uint32_t offset_high, reserved;
} __attribute__((packed));
static_assert(sizeof(idt_gate) == 16);
idt_gate idt[32];

void idt_install() {
  for (unsigned v = 0; v < 32; ++v) {
    uint64_t h = reinterpret_cast<uint64_t>(tk_vectors) + 16 * v;
    idt[v] = {uint16_t(h), 0x08, 0, 0x8e, uint16_t(h >> 16), uint32_t(h >> 32), 0};
  }
  struct __attribute__((packed)) {
    uint16_t limit;
    uint64_t base;
  } desc = {sizeof idt - 1, reinterpret_cast<uint64_t>(idt)};
  asm volatile("lidt %0" ::"m"(desc));
}

}  // namespace

// The shape kernel brings its own (testkernel/shape/).
__attribute__((weak)) void tk_check_shape() { tk_fail("shape", "this kernel carries no shape tables"); }

const char* tk_cmdline() { return cmdline_copy; }

extern "C" [[noreturn]] void tk_exception(uint64_t vector, uint64_t error, uint64_t rip, uint64_t cr2) {
  tk_print("testkernel: FAIL exception: vector %u error %x rip %x cr2 %x\r\n", vector, error, rip, cr2);
  tk_failed = true;
  tk_finish();
}

extern "C" [[noreturn]] void tk_main() {
  tk_st.shift = tk_st.virt - tk_st.phys;
  idt_install();
  uint64_t cmd = compose(page()->cmdline_address_high, hdr().cmdline_address_low);
  cmdline_text = cmd ? static_cast<const char*>(tk_reach(cmd, cmdline_limit_value + 1)) : nullptr;
  for (uint32_t i = 0; cmdline_text && i < cmdline_limit_value && cmdline_text[i]; ++i) {
    char c = cmdline_text[i];
    cmdline_copy[i] = c >= 0x20 && c <= 0x7e ? c : '?';  // one report line, whatever it holds
  }

  tk_fact("efi", "%s", efi_tag_text());
  tk_fact("phys", "%x", tk_st.phys);
  tk_fact("virt", "%x", tk_st.virt);
  tk_fact("paging", "%u", tk_st.levels);
  tk_fact("entry_cs", "%x", tk_st.entry_cs);
  tk_fact("entry_gdt_limit", "%x", tk_st.entry_gdt_limit);
  tk_fact("page", "%x", tk_st.page);
  tk_fact("loader", "%x", hdr().loader_id);
  tk_fact("secureboot", "%u", page()->secure_boot_mode);
  if (page()->e820_count <= e820_range_capacity) tk_fact("ram", "%u", usable_bytes() / mib);
  tk_fact("e820", "%u", tk_e820_entries());
  tk_fact("cmdline", "%s", static_cast<const char*>(cmdline_copy));
  tk_report_screen_and_disks(page());
  tk_report_initrd(page());

  check_relocs();
  if (const char* v = tk_option("tk.phys")) check_number("phys", v, tk_st.phys);
  if (const char* v = tk_option("tk.virt")) check_number("virt", v, tk_st.virt);
  if (const char* v = tk_option("tk.paging")) check_number("paging", v, tk_st.levels);
  if (const char* v = tk_option("tk.loadflags")) check_number("loadflags", v, hdr().load_flag_bits);
  if (const char* v = tk_option("tk.efi")) check_efi(v);
  const char* tag = efi_tag_text();
  if (!tk_word_equals(tag, "none")) tk_run_efi_checks(tk_word_equals(tag, "EL64"));
  if (const char* v = tk_option("tk.mem")) check_mem(v);
  if (const char* v = tk_option("tk.screen")) {
    uint64_t kind;
    if (tk_parse_number(v, &kind)) check_screen(kind);
    else tk_fail("screen", "bad number in tk.screen=");
  }
  tk_run_pci_checks(page());
  if (const char* v = tk_option("tk.expect")) run_expect_list(v);
  tk_finish();
}
