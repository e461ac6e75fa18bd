// PCI configuration space as the kernel finds it after a UEFI boot: the VGA
// frame buffer's BAR against the page's screen block (tk.fbbar), a test
// pattern drawn from that block (tk.draw), and the
// bus-master bit of chosen functions (tk.busmaster=BB:DD.F=0|1,...).
#include "image/boot_param_page.h"
#include "tk.h"

namespace {

constexpr uint16_t config_address_port = 0xcf8;
constexpr uint16_t config_data_port = 0xcfc;
constexpr uint16_t command_bus_master = 0x4;

uint32_t config_read32(unsigned bus, unsigned dev, unsigned fn, unsigned offset) {
  uint32_t address = 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (offset & 0xfc);
  asm volatile("outl %0, %1" ::"a"(address), "Nd"(config_address_port));
  uint32_t v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(config_data_port));
  return v;
}

// The frame buffer BAR of the first VGA-class function on bus 0, 0 if none.
uint64_t vga_bar() {
  for (unsigned dev = 0; dev < 32; ++dev) {
    if ((config_read32(0, dev, 0, 0) & 0xffff) == 0xffff) continue;
    if (config_read32(0, dev, 0, 8) >> 16 != 0x0300) continue;
    uint32_t bar0 = config_read32(0, dev, 0, 0x10);
    uint64_t base = bar0 & ~0xfu;
    if ((bar0 & 0x6) == 0x4) base |= uint64_t(config_read32(0, dev, 0, 0x14)) << 32;
    tk_fact("vgabar", "%x", base);
    return base;
  }
  return 0;
}

void check_fb_bar(const boot_param_page* p) {
  const screen_block& s = p->screen_block;
  uint64_t base = uint64_t(s.fb_base_high) << 32 | s.fb_base_low;
  uint64_t bar = vga_bar();
  if (!bar || base != bar) return tk_fail("fbbar", "frame buffer %x, VGA BAR %x", base, bar);
  tk_ok("fbbar");
}

unsigned hex_digit(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  return 16;
}

// "BB:DD.F=V": hexadecimal bus and device, function and value 0 or 1.
bool parse_location(const char*& p, unsigned* bus, unsigned* dev, unsigned* fn, unsigned* want) {
  unsigned v[5];
  const char seps[5] = {':', '.', '=', 0, 0};
  for (int field = 0; field < 4; ++field) {
    unsigned n = 0, digits = 0;
    for (unsigned d; (d = hex_digit(*p)) < 16; ++p, ++digits) n = n * 16 + d;
    if (!digits) return false;
    v[field] = n;
    if (field < 3) {
      if (*p != seps[field]) return false;
      ++p;
    }
  }
  *bus = v[0], *dev = v[1], *fn = v[2], *want = v[3];
  return *dev < 32 && *fn < 8 && *want < 2;
}

void check_bus_master(const char* list) {
  for (const char* p = list;;) {
    unsigned bus, dev, fn, want;
    if (!parse_location(p, &bus, &dev, &fn, &want)) return tk_fail("busmaster", "bad tk.busmaster= item");
    uint32_t id = config_read32(bus, dev, fn, 0);
    if ((id & 0xffff) == 0xffff) return tk_fail("busmaster", "no function at %x:%x.%x", bus, dev, fn);
    unsigned bit = (config_read32(bus, dev, fn, 4) & command_bus_master) ? 1 : 0;
    tk_fact("busmaster", "%u:%u.%u=%u", bus, dev, fn, bit);
    if (bit != want) return tk_fail("busmaster", "%x:%x.%x has bus master %u", bus, dev, fn, bit);
    if (*p != ',') break;
    ++p;
  }
  tk_ok("busmaster");
}

// tk.draw: four 32x32 squares (red at 16,16, green at 64,16, blue at 16,64,
// white at 64,64) placed through the screen block alone, so a picture of
// the screen shows whether base, stride and channel layout are right. Then
// "testkernel: drawn" and a wait for a key (bounded), for the host to look.
uint32_t channel(uint8_t bits, uint8_t shift, bool on) {
  return on && bits ? ((bits >= 32 ? 0xffffffffu : (1u << bits) - 1) << shift) : 0;
}

void draw_pattern(const boot_param_page* p) {
  const screen_block& s = p->screen_block;
  uint64_t base = uint64_t(s.fb_base_high) << 32 | s.fb_base_low;
  unsigned bytes = s.fb_bpp / 8;
  if (!base || !s.fb_stride || bytes == 0 || bytes > 4 || s.fb_width < 96 || s.fb_height < 96)
    return tk_fail("draw", "no usable frame buffer");
  auto* fb = static_cast<uint8_t*>(tk_reach(base, uint64_t(s.fb_stride) * 96));
  if (!fb) return tk_fail("draw", "frame buffer %x not reachable", base);
  struct square { unsigned x, y; bool r, g, b; };
  const square squares[] = {{16, 16, true, false, false}, {64, 16, false, true, false},
                            {16, 64, false, false, true}, {64, 64, true, true, true}};
  for (const square& q : squares) {
    uint32_t v = channel(s.red_bits, s.red_shift, q.r) | channel(s.green_bits, s.green_shift, q.g) |
                 channel(s.blue_bits, s.blue_shift, q.b);
    for (unsigned y = q.y; y < q.y + 32; ++y)
      for (unsigned x = q.x; x < q.x + 32; ++x) {
        volatile uint8_t* px = fb + uint64_t(y) * s.fb_stride + uint64_t(x) * bytes;
        for (unsigned i = 0; i < bytes; ++i) px[i] = uint8_t(v >> (8 * i));
      }
  }
  tk_puts("testkernel: drawn\r\n");
  constexpr uint16_t kbd_status = 0x64, kbd_data = 0x60;
  for (uint32_t i = 0; i < 20000000; ++i) {
    if (tk_inb(kbd_status) & 1) {
      tk_inb(kbd_data);
      break;
    }
    asm volatile("pause");
  }
}

}  // namespace

void tk_run_pci_checks(const boot_param_page* p) {
  if (tk_option("tk.fbbar")) check_fb_bar(p);
  if (tk_option("tk.draw")) draw_pattern(p);
  if (const char* v = tk_option("tk.busmaster")) check_bus_master(v);
}
