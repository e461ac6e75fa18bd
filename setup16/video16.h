// Video mode selection of the setup: the mode records, the three video cards
// (VGA, VESA, BIOS modes) and the state they share.
#pragma once

#include <cstdint>

#include "setup16/setup16.h"

struct video_mode_entry {
  uint16_t vmode_id;  // 0: (height << 8) + width serves as the id
  uint16_t vmode_width;
  uint16_t vmode_height;
  uint16_t vmode_depth;  // bits per pixel; 0 for text modes
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_card {
  const char* name;
  int (*set)(const video_mode_entry* entry);
  int (*probe)();
  const video_mode_entry* list;
  int32_t count;
  int32_t unsafe;     // probed only when the menu asks to scan
  uint16_t first_id;  // ids first_id .. first_id + id_count - 1 need no list entry
  uint16_t id_count;
};

constexpr int video_card_count = 3;
enum : int { video_card_vga, video_card_vesa, video_card_bios };

struct video_saved_screen {
  int32_t columns, rows, cursor_col, cursor_row;
  uint32_t heap_offset;  // 0: nothing saved
};

struct setup16_video_state {
  video_saved_screen saved_screen;
  uint16_t text_segment;
  int32_t vesa_graphic_mode;
  int32_t restore_after_set;
  int32_t forced_columns, forced_rows;  // 0: the BIOS values
  int32_t adapter_class;                // video_class_*
  uint8_t probed[2];                    // by the unsafe flag
};

enum : int32_t { video_class_cga = 0, video_class_ega = 1, video_class_vga = 2 };

// Mode requests.
constexpr uint16_t video_request_normal = 0xFFFF;
constexpr uint16_t video_request_extended = 0xFFFE;
constexpr uint16_t video_request_ask = 0xFFFD;
constexpr uint16_t video_request_keep = 0x0F04;
constexpr uint16_t video_request_recalc = 0x8000;
constexpr uint16_t video_id_vga_80x25 = 0x0F00;
constexpr uint16_t video_id_vga_ext = 0x0F01;

// BIOS data area bytes the mode code reads (linear addresses).
constexpr uint16_t bda_columns = 0x44A;
constexpr uint16_t bda_last_row = 0x484;
constexpr uint16_t bda_char_height = 0x485;

// VGA ports.
constexpr uint16_t vga_misc_read = 0x3CC;
constexpr uint16_t vga_misc_write = 0x3C2;
constexpr uint16_t vga_crtc_color = 0x3D4;
constexpr uint16_t vga_crtc_mono = 0x3B4;
constexpr uint16_t vga_attr_index = 0x3C0;
constexpr uint16_t vga_attr_read = 0x3C1;
constexpr uint16_t vga_status_color = 0x3DA;
constexpr uint16_t vga_status_mono = 0x3BA;
constexpr uint16_t vga_graphics_index = 0x3CE;
constexpr uint8_t vga_attr_palette_on = 0x20;

constexpr uint16_t vbe_ok = 0x004F;

extern "C" {
extern video_card video_cards[video_card_count];
extern setup16_video_state setup16_video;
extern uint8_t vbe_mode_block[256];
extern uint8_t vbe_controller_block[256];

void video_probe_cards(int unsafe);
int video_set_mode(uint16_t request);
void store_text_state();
void store_cursor_state();
int key_wait_timeout();
uint16_t video_menu();

int vga_card_probe();
int vga_mode_setter(const video_mode_entry* entry);
int vesa_card_probe();
int vesa_mode_setter(const video_mode_entry* entry);
int bios_card_probe();
int bios_mode_setter(const video_mode_entry* entry);

// INT 10h with AX, BX, CX and DX; what it returns lands in *out when given.
void video_bios(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, bios_reg_block* out);
uint8_t bda_read8(uint16_t linear);
uint16_t bda_read16(uint16_t linear);
uint16_t vga_crtc_port();
uint8_t vga_crtc_read(uint8_t reg);
void vga_crtc_write(uint8_t reg, uint8_t value);
}
