// Video mode selection: the mode the loader asked for, or the user's choice
// from a menu of what the cards report; the text on the screen is saved and
// put back across the change, and the text state goes into the page.
#include "setup16/video16.h"

extern "C" {
SETUP16_ZERO_DATA setup16_video_state setup16_video;
}

namespace {

constexpr uint16_t text_segment_color = 0xB800;
constexpr uint16_t text_segment_mono = 0xB000;
constexpr uint32_t screen_save_slack = 512;
constexpr uint16_t blank_cell = 0x0720;
constexpr int timeout_seconds = 30;
// A clock that cannot be read this many polls in a row ends the wait.
constexpr uint32_t rtc_unreadable_polls = 0x10000;
constexpr int typed_max = 4;
constexpr uint32_t typed_scan = 0x1CCB7;  // "scan" read as digits of base 36 in steps of 16
constexpr int wide_menu_entries = 19;

screen_block& screen() { return setup16_param_page.screen_block; }

bool visible(const video_mode_entry& e) { return e.vmode_width || e.vmode_height; }
uint16_t entry_id(const video_mode_entry& e) {
  return e.vmode_id ? e.vmode_id : uint16_t((e.vmode_height << 8) + e.vmode_width);
}

bool key_waiting() {
  bios_reg_block in, out;
  bios_regs_init(&in);
  in.eax = 0x0100;
  bios_interrupt_call(0x16, &in, &out);
  return !(out.eflags & bios_flag_zero);
}

int read_key() {
  bios_reg_block in, out;
  bios_regs_init(&in);
  bios_interrupt_call(0x16, &in, &out);
  return bios_lo8(out.eax);
}

// The clock's seconds byte, or -1 when the clock cannot be read.
int rtc_seconds() {
  bios_reg_block in, out;
  bios_regs_init(&in);
  in.eax = 0x0200;
  bios_interrupt_call(0x1A, &in, &out);
  return bios_carry(out) ? -1 : bios_hi8(out.edx);
}

void print_mode_list() {
  int total = 0;
  for (const video_card& c : video_cards) total += c.count;
  int columns = total > wide_menu_entries ? 3 : 1;
  for (int i = 0; i < columns; i++) setup16_puts("Mode: Resolution:  Type: ");
  setup16_puts("\n");
  char label = '0';
  int column = 0;
  for (const video_card& c : video_cards) {
    for (int i = 0; i < c.count; i++) {
      const video_mode_entry& e = c.list[i];
      // Shown by the rule video_set_mode counts with, so a label selects its entry.
      if (!visible(e)) continue;
      char res[16];
      if (e.vmode_depth) setup16_sprintf(res, "%dx%d", e.vmode_height, e.vmode_depth);
      else setup16_sprintf(res, "%d", e.vmode_height);
      setup16_printf("%c %03X %4dx%-7s %-6s", label, entry_id(e), e.vmode_width, res, c.name);
      if (++column == columns) {
        column = 0;
        setup16_puts("\n");
      }
      if (label == '9') label = 'a';
      else if (label == 'z' || label == ' ') label = ' ';
      else label++;
    }
  }
  if (column) setup16_puts("\n");
}

bool alnum(int c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

void restore_screen() {
  setup16_video_state& v = setup16_video;
  const video_saved_screen& s = v.saved_screen;
  int cols = screen().text_columns, rows = screen().text_rows;
  const uint8_t* saved = static_cast<const uint8_t*>(setup16_ds_ptr(s.heap_offset));
  setup16_set_fs(v.text_segment);
  for (int y = 0; y < rows; y++) {
    uint16_t dst = uint16_t(y * cols * 2);
    int copied = 0;
    if (y < s.rows) {
      copied = s.columns < cols ? s.columns : cols;
      setup16_copy_to_fs(dst, saved + y * s.columns * 2, size_t(copied) * 2);
    }
    for (int x = copied; x < cols; x++) {
      setup16_fs_write8(uint16_t(dst + 2 * x), uint8_t(blank_cell));
      setup16_fs_write8(uint16_t(dst + 2 * x + 1), uint8_t(blank_cell >> 8));
    }
  }
  int col = s.cursor_col < cols - 1 ? s.cursor_col : cols - 1;
  int row = s.cursor_row < rows - 1 ? s.cursor_row : rows - 1;
  video_bios(0x0200, 0, 0, uint16_t((row << 8) | col), nullptr);
  store_cursor_state();
}

void recalc_vertical_end() {
  uint32_t rows = setup16_video.forced_rows ? uint32_t(setup16_video.forced_rows) : bda_read8(bda_last_row) + 1u;
  uint32_t end = bda_read8(bda_char_height) * rows - 1;
  vga_crtc_write(0x11, vga_crtc_read(0x11) & 0x7F);
  vga_crtc_write(0x12, uint8_t(end));
  uint8_t overflow = vga_crtc_read(0x07);
  vga_crtc_write(0x07, uint8_t((overflow & ~0x42) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)));
}

}  // namespace

extern "C" {

void video_bios(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, bios_reg_block* out) {
  bios_reg_block in;
  bios_regs_init(&in);
  in.eax = ax;
  in.ebx = bx;
  in.ecx = cx;
  in.edx = dx;
  bios_interrupt_call(0x10, &in, out);
}

uint8_t bda_read8(uint16_t linear) {
  setup16_set_fs(0);
  return setup16_fs_read8(linear);
}
uint16_t bda_read16(uint16_t linear) { return uint16_t(bda_read8(linear) | (bda_read8(uint16_t(linear + 1)) << 8)); }

uint16_t vga_crtc_port() {
  return (setup16_port_hooks.read8(vga_misc_read) & 1) ? vga_crtc_color : vga_crtc_mono;
}
uint8_t vga_crtc_read(uint8_t reg) {
  uint16_t port = vga_crtc_port();
  setup16_port_hooks.write8(reg, port);
  return setup16_port_hooks.read8(uint16_t(port + 1));
}
void vga_crtc_write(uint8_t reg, uint8_t value) {
  setup16_port_hooks.write16(uint16_t((value << 8) | reg), vga_crtc_port());
}

void store_cursor_state() {
  bios_reg_block r;
  video_bios(0x0300, 0, 0, 0, &r);
  screen_block& s = screen();
  s.cursor_col = bios_lo8(r.edx);
  s.cursor_row = bios_hi8(r.edx);
  uint8_t start = bios_hi8(r.ecx), end = bios_lo8(r.ecx);
  if ((start & 0x20) || (end & 0x1F) < (start & 0x1F)) s.screen_flags |= screen_flags_setup_bit0;
}

void store_text_state() {
  store_cursor_state();
  bios_reg_block r;
  video_bios(0x0F00, 0, 0, 0, &r);
  screen_block& s = screen();
  s.text_mode = bios_lo8(r.eax) & 0x7F;
  s.video_page = bios_hi8(r.ebx);
  setup16_video.text_segment = s.text_mode == text_mode_monochrome ? text_segment_mono : text_segment_color;
  s.font_height = bda_read16(bda_char_height);
  int cols = bda_read16(bda_columns);
  int rows = setup16_video.adapter_class >= video_class_ega ? bda_read8(bda_last_row) + 1 : 25;
  if (setup16_video.forced_columns) cols = setup16_video.forced_columns;
  if (setup16_video.forced_rows) rows = setup16_video.forced_rows;
  s.text_columns = uint8_t(cols);
  s.text_rows = uint8_t(rows);
}

void video_probe_cards(int unsafe) {
  if (setup16_video.probed[unsafe]) return;
  setup16_video.probed[unsafe] = 1;
  for (video_card& c : video_cards)
    if (c.unsafe == unsafe) c.count = c.probe();
}

int key_wait_timeout() {
  int left = timeout_seconds;
  uint32_t unreadable = 0;
  int seconds = rtc_seconds();
  for (;;) {
    if (key_waiting()) return read_key();
    int now = rtc_seconds();
    if (now < 0) {
      if (++unreadable == rtc_unreadable_polls) return 0;
      continue;
    }
    unreadable = 0;
    if (now != seconds) {
      seconds = now;
      if (--left == 0) return 0;
    }
  }
}

uint16_t video_menu() {
  setup16_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  while (key_waiting()) read_key();
  for (;;) {
    int key = key_wait_timeout();
    if (key == 0 || key == ' ') return video_request_keep;
    if (key == '\r') break;
    setup16_putchar(7);
  }
  for (;;) {
    print_mode_list();
    setup16_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
    char typed[typed_max];
    int n = 0;
    for (;;) {
      int c = read_key();
      if (c == '\r') break;
      if (c == '\b') {
        if (n) {
          n--;
          setup16_puts("\b \b");
        }
      } else if (alnum(c) && n < typed_max) {
        typed[n++] = char(c);
        setup16_putchar(c);
      }
    }
    setup16_puts("\n");
    if (!n) return video_request_keep;
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      int c = typed[i];
      v = v * 16 + uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (v != typed_scan) return uint16_t(v);
    video_probe_cards(1);
  }
}

int video_set_mode(uint16_t request) {
  if (request == video_request_keep) return 0;
  if (request == video_request_normal) request = video_id_vga_80x25;
  else if (request == video_request_extended) request = video_id_vga_ext;
  uint16_t id = request & 0x7FFF;

  const video_card* card = nullptr;
  const video_mode_entry* entry = nullptr;
  video_mode_entry direct;
  int k = 0;
  for (const video_card& c : video_cards) {
    for (int i = 0; i < c.count && !card; i++) {
      const video_mode_entry& e = c.list[i];
      bool shown = visible(e);
      if ((id == k && shown) || id == e.vmode_id || id == uint16_t((e.vmode_height << 8) + e.vmode_width)) {
        card = &c;
        entry = &e;
      }
      k += shown;
    }
  }
  if (!card) {
    for (const video_card& c : video_cards) {
      if (!card && id >= c.first_id && id < c.first_id + c.id_count) {
        card = &c;
        direct = {id, 0, 0, 0};
        entry = &direct;
      }
    }
    if (!card) return -1;
  }
  int r = card->set(entry);
  if (r) return r;
  if (request & video_request_recalc) recalc_vertical_end();
  return 0;
}

void video_mode_chooser() {
  setup16_video_state& v = setup16_video;
  boot_protocol_header& hdr = setup16_param_page.boot_protocol_header;
  uint16_t request = hdr.video_mode_request;
  setup16_heap_next = setup16_heap_start;
  store_text_state();

  video_saved_screen& s = v.saved_screen;
  s.columns = screen().text_columns;
  s.rows = screen().text_rows;
  s.cursor_col = screen().cursor_col;
  s.cursor_row = screen().cursor_row;
  uint32_t bytes = uint32_t(s.columns) * uint32_t(s.rows) * 2;
  if (setup16_heap_free() >= bytes + screen_save_slack) {
    s.heap_offset = (setup16_heap_next + 1) & ~1u;
    setup16_heap_next = s.heap_offset + bytes;
    setup16_set_fs(v.text_segment);
    setup16_copy_from_fs(setup16_ds_ptr(s.heap_offset), 0, bytes);
  }

  video_probe_cards(0);
  if (request == video_request_ask) request = video_menu();
  while (video_set_mode(request)) {
    setup16_printf("Undefined video mode number: %x\n", request);
    request = video_menu();
  }
  hdr.video_mode_request = request;
  if (!v.vesa_graphic_mode) {
    store_text_state();
    if (v.restore_after_set && s.heap_offset) restore_screen();
  }
}

}  // extern "C"
