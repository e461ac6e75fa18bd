// The parts of the simulated PC that the 16-bit setup's disk and video code
// meets: BIOS hard disks (INT 13h), the video BIOS with its VESA extension
// (INT 10h), keys (INT 16h), the real-time clock (INT 1Ah) and the VGA
// registers. Included by sim.h; the state lives in `sim`.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

// A BIOS hard disk.
struct sim_disk {
  bool edd = true;  // answers AH=41h
  uint8_t edd_version = 0x30;
  uint16_t edd_interface_bits = 0x0007;
  uint16_t bytes_per_sector = 512;
  bool geometry = true;  // answers AH=08h
  uint16_t geometry_cx = 0x803F, geometry_dx = 0x0F02;
  bool readable = true;               // AX=0201h of sector 1 succeeds
  std::vector<uint8_t> first_sector;  // zero-extended to the sector size
};

struct sim_disk_read {
  uint8_t drive;
  uint16_t es, bx;
  uint32_t linear;
};

// A mode the video BIOS sets with AH=00h.
struct sim_bios_mode {
  uint16_t columns = 80;
  bool graphics = false;
  uint8_t crtc_0f = 0;  // CRT controller register 0x0F after the set
};

struct sim_vbe_mode {
  uint16_t number;
  std::array<uint8_t, 256> info{};  // what AX=4F01h copies out
};

struct sim_video {
  bool present = false;  // false: INT 10h leaves every register as it came (no video BIOS)
  int adapter_class = 2;  // 0: AH=12h leaves BL = 10h; 1: no AX=1A00h; 2: VGA
  uint16_t ega_info = 0x0003;
  uint8_t mode = 3;
  uint8_t cursor_col = 0, cursor_row = 0;
  uint16_t cursor_shape = 0x0607;
  unsigned scan_lines = 400;  // of text modes set from now on
  std::map<uint8_t, sim_bios_mode> modes;
  std::vector<uint8_t> mode_sets;  // AL of every AH=00h, in order

  // VESA BIOS Extension; absent: AX=4Fxxh comes back unchanged.
  bool vbe = false;
  uint16_t vbe_version = 0x0300;
  uint32_t vbe_caps = 0;
  uint16_t vbe_memory_64k = 0x100;
  uint16_t list_segment = 0xC000, list_offset = 0x0100;  // where the mode list lies
  std::vector<uint16_t> vbe_list;                       // without the 0xFFFF end
  std::vector<sim_vbe_mode> vbe_modes;
  std::vector<uint16_t> vbe_sets;  // BX of every AX=4F02h that took
  bool dac_switchable_answers = true;
  uint8_t dac_bits = 8;
  bool pm_interface = true;
  uint16_t pm_segment = 0xC000, pm_offset = 0x4321;
};

struct sim_key {
  uint16_t code;                 // scan code << 8 | character
  uint32_t after_rtc_reads = 0;  // waiting only once the clock was read this often
};

struct sim_rtc {
  bool readable = true;  // false: AH=02h sets the carry
  // This many reads in a row fail after each one that succeeds.
  uint32_t failures_between_reads = 0;
  uint32_t failures_left = 0;
  uint32_t reads = 0;
  uint32_t reads_per_second = 4;
  uint8_t first_second = 0x10;
};

// The VGA registers besides the CRT controllers: miscellaneous output,
// attribute controller (index/data toggle reset by reading the input status
// register), graphics controller.
struct sim_vga {
  uint8_t misc = 0x67;  // bit 0: CRT controller at 0x3D4
  uint8_t attr[32] = {};
  uint8_t attr_index = 0;
  bool attr_data_next = false;
  bool palette_on = true;  // bit 5 of the last index written: off blanks the screen
  uint8_t graphics[16] = {};
  uint8_t graphics_index = 0;
};

// A VGA card with its BIOS in text mode 3: 80x25, the BIOS data area set,
// the text screen blank, no VESA extension.
void sim_video_vga();
// A VESA mode of the simulated BIOS, as a stdvga-like card describes it.
sim_vbe_mode sim_vbe_text_mode(uint16_t number, uint16_t columns, uint16_t rows);
sim_vbe_mode sim_vbe_lfb_mode(uint16_t number, uint16_t width, uint16_t height, uint8_t bpp);
// The BIOS services of this file, by vector; true when the call was answered.
struct bios_reg_block;
bool sim_pc16_interrupt(uint8_t vector, bios_reg_block& r);
