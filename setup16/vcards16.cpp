// The video cards of the mode selection: the VGA text modes, the VESA BIOS
// Extension's modes and the BIOS's own mode numbers.
#include "setup16/video16.h"

extern "C" {
SETUP16_ZERO_DATA uint8_t vbe_mode_block[256];
SETUP16_ZERO_DATA uint8_t vbe_controller_block[256];
SETUP16_INIT_DATA video_card video_cards[video_card_count] = {
    {"CGA/MDA/HGC", vga_mode_setter, vga_card_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_mode_setter, vesa_card_probe, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", bios_mode_setter, bios_card_probe, nullptr, 0, 1, 0x100, 0x80},
};
}

namespace {

// By adapter class: the EGA list, whose first entry is the CGA/MDA/HGC list,
// then the VGA list. Kept with the initialised data, where there is room.
SETUP16_SPARE_DATA const video_mode_entry vga_modes[] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0},
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};
const uint8_t vga_list_start[] = {0, 0, 2};
const uint8_t vga_list_length[] = {1, 2, 7};
const char* const vga_names[] = {"CGA/MDA/HGC", "EGA", "VGA"};

// CRT controller values for 480 scan lines, in the order they are written.
const uint8_t crtc_480_lines[][2] = {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA},
                                     {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};

// VBE mode attributes and memory models.
constexpr uint16_t vbe_attr_text = 0x15, vbe_attr_text_want = 0x05;
constexpr uint16_t vbe_attr_lfb_graphics = 0x99;
constexpr uint16_t vbe_lfb_select = 0x4000;
constexpr uint16_t vbe_version_min = 0x0101;  // versions above it have usable lists
constexpr uint8_t vbe_dac_default = 6;
constexpr uint16_t vbe_id_base = 0x200;
constexpr uint16_t bios_id_base = 0x100;

uint32_t get32(const uint8_t* p) { return bios_get16(p) | (uint32_t(bios_get16(p + 2)) << 16); }

screen_block& screen() { return setup16_param_page.screen_block; }

uint8_t port_in(uint16_t port) { return setup16_port_hooks.read8(port); }
void port_out(uint8_t v, uint16_t port) { setup16_port_hooks.write8(v, port); }

void font_8x8() {
  video_bios(0x1112, 0x00, 0, 0, nullptr);
  video_bios(0x1200, 0x20, 0, 0, nullptr);
  video_bios(0x1201, 0x34, 0, 0, nullptr);
  video_bios(0x0100, 0, 0x0607, 0, nullptr);
}

void font_8x14() {
  video_bios(0x1111, 0x00, 0, 0, nullptr);
  video_bios(0x1201, 0x34, 0, 0, nullptr);
  video_bios(0x0100, 0, 0x0B0C, 0, nullptr);
}

void lines_480() {
  for (const auto& r : crtc_480_lines) vga_crtc_write(r[0], r[1]);
  port_out(uint8_t((port_in(vga_misc_read) & 0x0D) | 0xE2), vga_misc_write);
}

void vertical_end(unsigned lines) {
  vga_crtc_write(0x07, 0x3E);
  vga_crtc_write(0x12, uint8_t(lines - 1));
}

// VBE function AX with BX and CX, ES:DI = buffer (or 0 offset); the AX it returns.
uint16_t vbe_call(uint16_t ax, uint16_t bx, uint16_t cx, uint8_t* buffer, bios_reg_block* out) {
  bios_reg_block in;
  bios_regs_init(&in);
  in.eax = ax;
  in.ebx = bx;
  in.ecx = cx;
  if (buffer) in.edi = setup16_offset(buffer);
  bios_interrupt_call(0x10, &in, out);
  return bios_lo16(out->eax);
}

bool vbe_mode_info(uint16_t mode) {
  bios_reg_block out;
  __builtin_memset(vbe_mode_block, 0, sizeof vbe_mode_block);
  return vbe_call(0x4F01, 0, mode, vbe_mode_block, &out) == vbe_ok;
}

bool vbe_text(uint16_t attrs) { return (attrs & vbe_attr_text) == vbe_attr_text_want; }
bool vbe_lfb(uint16_t attrs) { return (attrs & vbe_attr_lfb_graphics) == vbe_attr_lfb_graphics; }

video_mode_entry* heap_list_start() {
  setup16_heap_next = (setup16_heap_next + 1) & ~1u;
  return static_cast<video_mode_entry*>(setup16_ds_ptr(setup16_heap_next));
}

bool heap_add(video_mode_entry* list, int& n, const video_mode_entry& e) {
  if (setup16_heap_free() < sizeof e) return false;
  list[n++] = e;
  setup16_heap_next += sizeof e;
  return true;
}

// Sets BIOS mode m; when it does not take, goes back to the mode before.
int bios_set(uint8_t m) {
  bios_reg_block r;
  video_bios(m, 0, 0, 0, nullptr);
  video_bios(0x0F00, 0, 0, 0, &r);
  setup16_video.restore_after_set = 1;
  uint8_t now = bios_lo8(r.eax) & 0x7F;
  if (now == m) return 0;
  if (now != screen().text_mode) video_bios(screen().text_mode, 0, 0, 0, nullptr);
  return -1;
}

bool listed(uint16_t id) {
  for (const video_card& c : video_cards)
    for (int i = 0; i < c.count; i++)
      if (c.list[i].vmode_id == id) return true;
  return false;
}

// Whether the mode just set draws pixels: the attribute and graphics
// controllers' graphics bits, or a CRT controller that is not set up for text.
bool graphics_mode_set() {
  // The attribute controller's index/data toggle is put in a known state
  // first, and the palette left enabled after, so the probe neither reads a
  // wrong register nor blanks the screen.
  uint16_t status = (port_in(vga_misc_read) & 1) ? vga_status_color : vga_status_mono;
  port_in(status);
  port_out(0x10, vga_attr_index);
  uint8_t mode_control = port_in(vga_attr_read);
  port_in(status);
  port_out(vga_attr_palette_on, vga_attr_index);
  if (mode_control & 1) return true;
  port_out(0x06, vga_graphics_index);
  if (port_in(vga_graphics_index + 1) & 1) return true;
  return vga_crtc_read(0x0F) != 0;
}

}  // namespace

extern "C" {

int vga_card_probe() {
  bios_reg_block r;
  video_bios(0x1200, 0x10, 0, 0, &r);
  screen().ega_info = bios_lo16(r.ebx);
  int32_t cls = video_class_cga;
  if (bios_lo8(r.ebx) != 0x10) {
    video_bios(0x1A00, 0, 0, 0, &r);
    if (bios_lo8(r.eax) == 0x1A) {
      cls = video_class_vga;
      screen().screen_kind = screen_kind_vga_text;
    } else {
      cls = video_class_ega;
    }
  }
  setup16_video.adapter_class = cls;
  video_card& card = video_cards[video_card_vga];
  card.name = vga_names[cls];
  card.list = vga_modes + vga_list_start[cls];
  return vga_list_length[cls];
}

int vga_mode_setter(const video_mode_entry* entry) {
  bios_reg_block r;
  video_bios(0x0F00, 0, 0, 0, &r);
  video_bios(bios_lo8(r.eax) == text_mode_monochrome ? 0x0007 : 0x0003, 0, 0, 0, nullptr);
  setup16_video.restore_after_set = 1;
  setup16_video.forced_columns = entry->vmode_width;
  setup16_video.forced_rows = entry->vmode_height;
  switch (entry->vmode_id) {
    case 0x0F01: font_8x8(); break;
    case 0x0F02:
      video_bios(0x1201, 0x30, 0, 0, nullptr);  // 350 scan lines
      video_bios(0x0003, 0, 0, 0, nullptr);
      font_8x8();
      break;
    case 0x0F03: font_8x14(); break;
    case 0x0F05:
      lines_480();
      vertical_end(480);
      break;
    case 0x0F06:
      lines_480();
      font_8x14();
      vertical_end(476);
      break;
    case 0x0F07:
      lines_480();
      font_8x8();
      vertical_end(480);
      break;
    default: break;
  }
  return 0;
}

int vesa_card_probe() {
  video_mode_entry* list = heap_list_start();
  video_cards[video_card_vesa].list = list;
  bios_reg_block out;
  const uint8_t* ctl = vbe_controller_block;
  if (vbe_call(0x4F00, 0, 0, vbe_controller_block, &out) != vbe_ok || get32(ctl) != text4_value("VESA") ||
      bios_get16(ctl + 4) <= vbe_version_min)
    return 0;
  uint16_t at = bios_get16(ctl + 0x0E), segment = bios_get16(ctl + 0x10);
  int n = 0;
  for (;; at = uint16_t(at + 2)) {
    setup16_set_fs(segment);
    uint16_t mode = uint16_t(setup16_fs_read8(at) | (setup16_fs_read8(uint16_t(at + 1)) << 8));
    if (mode == 0xFFFF) break;
    if (setup16_heap_free() < sizeof(video_mode_entry)) break;
    if (mode > 0x1FF || !vbe_mode_info(mode)) continue;
    const uint8_t* mb = vbe_mode_block;
    uint16_t attrs = bios_get16(mb);
    uint16_t depth = 0;
    if (!vbe_text(attrs)) {
      if (!vbe_lfb(attrs) || (mb[0x1B] & ~2) != 4 || mb[0x18] != 1) continue;
      depth = mb[0x19];
    }
    heap_add(list, n, {uint16_t(mode + vbe_id_base), bios_get16(mb + 0x12), bios_get16(mb + 0x14), depth});
  }
  return n;
}

int vesa_mode_setter(const video_mode_entry* entry) {
  uint16_t n = uint16_t(entry->vmode_id - vbe_id_base);
  if (!vbe_mode_info(n)) return -1;
  const uint8_t* mb = vbe_mode_block;
  const uint8_t* ctl = vbe_controller_block;
  uint16_t attrs = bios_get16(mb);
  int graphics = 0;
  if (!vbe_text(attrs)) {
    if (!vbe_lfb(attrs)) return -1;
    n |= vbe_lfb_select;
    graphics = 1;
  }
  bios_reg_block out;
  if (vbe_call(0x4F02, n, 0, nullptr, &out) != vbe_ok) return -1;
  setup16_video.vesa_graphic_mode = graphics;
  if (!graphics) {
    setup16_video.forced_columns = entry->vmode_width;
    setup16_video.forced_rows = entry->vmode_height;
    setup16_video.restore_after_set = 1;
    return 0;
  }
  screen_block& s = screen();
  s.screen_kind = screen_kind_vesa_lfb;
  s.vbe_mode_attrs = attrs;
  s.fb_stride = bios_get16(mb + 0x10);
  s.fb_width = bios_get16(mb + 0x12);
  s.fb_height = bios_get16(mb + 0x14);
  s.fb_bpp = mb[0x19];
  s.fb_pages = mb[0x1D];
  s.fb_base_low = get32(mb + 0x28);
  setup16_copy(&s.red_bits, mb + 0x1F, 8);  // red .. reserved: size, position
  s.fb_bytes = bios_get16(ctl + 0x12);           // 64 KiB units, as the BIOS counts
  if (s.fb_bpp <= 8) {
    uint8_t dac = vbe_dac_default;
    if ((ctl[0x0A] & 1) && vbe_call(0x4F08, 0x0800, 0, nullptr, &out) == vbe_ok) dac = bios_hi8(out.ebx);
    s.red_bits = s.green_bits = s.blue_bits = s.pad_bits = dac;
    s.red_shift = s.green_shift = s.blue_shift = s.pad_shift = 0;
  }
  if (vbe_call(0x4F0A, 0, 0, nullptr, &out) == vbe_ok) {
    s.vbe_pm_segment = out.es;
    s.vbe_pm_offset = bios_lo16(out.edi);
  }
  return 0;
}

int bios_mode_setter(const video_mode_entry* entry) { return bios_set(uint8_t(entry->vmode_id)); }

int bios_card_probe() {
  if (setup16_video.adapter_class < video_class_ega) return 0;
  uint8_t before = screen().text_mode;
  video_mode_entry* list = heap_list_start();
  video_cards[video_card_bios].list = list;
  int n = 0;
  for (unsigned m = 0x14; m <= 0x7F; m++) {
    if (setup16_heap_free() < sizeof(video_mode_entry)) break;
    if (listed(uint16_t(bios_id_base + m)) || bios_set(uint8_t(m)) || graphics_mode_set()) continue;
    heap_add(list, n, {uint16_t(bios_id_base + m), bda_read16(bda_columns), uint16_t(bda_read8(bda_last_row) + 1), 0});
  }
  bios_set(before);
  return n;
}

}  // extern "C"
