// The simulated PC's disk, video, keyboard and clock BIOS services and the
// VGA registers that the 16-bit setup's disk probe and mode code use.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/sim/sim.h"

namespace {

constexpr uint16_t bda_mode = 0x449, bda_columns = 0x44A, bda_last_row = 0x484, bda_char_height = 0x485;

void set_carry(bios_reg_block& r, bool on) {
  if (on) r.eflags |= bios_flag_carry;
  else r.eflags &= ~bios_flag_carry;
}
// These setters replace one part of a 32-bit register and keep the rest, as 16-bit code would:
// set_ah of 0x4F on 0x12345678 gives 0x12344F78.
void set_ax(bios_reg_block& r, uint16_t v) { r.eax = (r.eax & 0xFFFF0000) | v; }
void set_ah(bios_reg_block& r, uint8_t v) { r.eax = (r.eax & 0xFFFF00FF) | (uint32_t(v) << 8); }
void set_al(bios_reg_block& r, uint8_t v) { r.eax = (r.eax & 0xFFFFFF00) | v; }
void set_bx(bios_reg_block& r, uint16_t v) { r.ebx = (r.ebx & 0xFFFF0000) | v; }
void set_cx(bios_reg_block& r, uint16_t v) { r.ecx = (r.ecx & 0xFFFF0000) | v; }
void set_dx(bios_reg_block& r, uint16_t v) { r.edx = (r.edx & 0xFFFF0000) | v; }

// Takes a linear address, so 0xB8000 needs no segment. This relies on the simulated real-mode
// memory being one contiguous host block that starts at 0:0.
uint8_t* linear_ptr(uint32_t linear) { return sim_real_ptr(0, 0) + linear; }
void poke16(uint32_t linear, uint16_t v) { std::memcpy(linear_ptr(linear), &v, 2); }

// Holds two decimal digits, so v must stay below 100: 59 becomes 0x59.
uint8_t bcd(unsigned v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// --- INT 13h ---

void int13(bios_reg_block& r) {
  uint8_t drive = bios_lo8(r.edx);
  auto it = sim.bios.disks.find(drive);
  sim_disk* d = it == sim.bios.disks.end() ? nullptr : &it->second;
  // The shared error answer: carry set and AH = 1, with the other registers left as the caller
  // passed them.
  auto fail = [&] {
    set_carry(r, true);
    set_ah(r, 0x01);
  };
  switch (bios_hi8(r.eax)) {
    case 0x41:
      // The caller must pass the signature 0x55AA in BX. It comes back with its bytes swapped,
      // which together with a clear carry tells the caller that the extensions exist.
      if (!d || !d->edd || bios_lo16(r.ebx) != 0x55AA) return fail();
      set_bx(r, 0xAA55);
      set_ah(r, d->edd_version);
      set_cx(r, d->edd_interface_bits);
      set_carry(r, false);
      return;
    case 0x48: {
      if (!d || !d->edd) return fail();
      uint8_t* p = static_cast<uint8_t*>(sim_setup16_resolve(r.ds, r.esi));
      uint16_t room;
      std::memcpy(&room, p, 2);
      // The caller puts its buffer size in the first word. Room for 0x1A bytes is the least that
      // still holds the sector size at 0x18; more room is used up to 0x1E, and the first word
      // returns the size written.
      if (room < 0x1A) return fail();
      uint8_t params[0x1E] = {};
      uint16_t size = std::min<uint16_t>(room, sizeof params);
      std::memcpy(params, &size, 2);
      params[2] = 0x02;
      uint64_t sectors = 0x20000;
      std::memcpy(params + 0x10, &sectors, 8);
      std::memcpy(params + 0x18, &d->bytes_per_sector, 2);
      std::memset(params + 0x1A, 0xFF, 4);
      std::memcpy(p, params, size);
      set_ah(r, 0);
      set_carry(r, false);
      return;
    }
    case 0x08:
      // A BIOS that writes a table pointer through ES:DI: only 0:0 is safe.
      if (r.es != 0 || bios_lo16(r.edi) != 0) throw std::logic_error("INT 13h AH=08h with ES:DI other than 0:0");
      if (!d || !d->geometry) return fail();
      set_cx(r, d->geometry_cx);
      set_dx(r, d->geometry_dx);
      set_ah(r, 0);
      set_carry(r, false);
      return;
    case 0x02: {
      // Just the first sector can be read: one sector in AL, cylinder 0 and sector 1 in CX, head 0
      // in DH. Other requests fail and leave no entry in disk_reads.
      if (!d || !d->readable || bios_lo8(r.eax) != 1 || bios_lo16(r.ecx) != 1 || bios_hi8(r.edx) != 0) return fail();
      uint32_t linear = sim_real_linear(r.es, bios_lo16(r.ebx));
      sim.bios.disk_reads.push_back({drive, r.es, bios_lo16(r.ebx), linear});
      std::vector<uint8_t> sector(d->bytes_per_sector, 0);
      // Contents shorter than a sector keep the zeros behind them and longer ones are cut, so the
      // copy to ES:BX is exactly bytes_per_sector long.
      std::copy_n(d->first_sector.begin(), std::min(sector.size(), d->first_sector.size()), sector.begin());
      std::memcpy(sim_real_ptr(r.es, bios_lo16(r.ebx)), sector.data(), sector.size());
      set_ax(r, 0x0001);
      set_carry(r, false);
      return;
    }
    default: fail();
  }
}

// --- INT 10h ---

uint16_t text_segment(uint8_t mode) { return mode == 7 ? 0xB000 : 0xB800; }

void set_text_rows(unsigned font) {
  // The BIOS data area holds the index of the last row, not the row count: 400 scan lines with a
  // 16-line font give 400 / 16 - 1 = 24. The font height must not be 0.
  sim_video& v = sim.bios.video;
  *linear_ptr(bda_char_height) = uint8_t(font);
  *linear_ptr(bda_char_height + 1) = 0;
  *linear_ptr(bda_last_row) = uint8_t(v.scan_lines / font - 1);
}

void set_mode(uint8_t al) {
  sim_video& v = sim.bios.video;
  // AL is logged before the lookup, so a request for an unknown mode shows up in mode_sets
  // although it changes nothing else.
  v.mode_sets.push_back(al);
  // Bit 7 asks to keep the screen contents and is not part of the number: 0x83 sets mode 3 but
  // skips the blanking at the end.
  uint8_t m = al & 0x7F;
  auto it = v.modes.find(m);
  if (it == v.modes.end()) return;
  const sim_bios_mode& bm = it->second;
  v.mode = m;
  v.cursor_col = v.cursor_row = 0;
  *linear_ptr(bda_mode) = m;
  poke16(bda_columns, bm.columns);
  // Picks the font that gives 25 rows for the scan lines in force: 350 / 14, 200 / 8 or 400 / 16.
  set_text_rows(v.scan_lines == 350 ? 14 : v.scan_lines == 200 ? 8 : 16);
  // Mode 7 clears bit 0, which moves the CRT controller to the mono ports; register 0x0F below
  // goes to the matching controller.
  sim.vga.misc = m == 7 ? 0x66 : 0x67;
  // Bit 0 of this register and of graphics register 6 is set for graphics and clear for text, so
  // code that reads the registers sees the same kind of mode as the table says.
  sim.vga.attr[0x10] = bm.graphics ? 0x01 : 0x0C;
  sim.vga.graphics[0x06] = bm.graphics ? 0x05 : 0x0E;
  (m == 7 ? sim.crtc_mono : sim.crtc_color).regs[0x0F] = bm.crtc_0f;
  if (!(al & 0x80) && !bm.graphics) {
    uint32_t base = uint32_t(text_segment(m)) * 16;
    // 0x4000 cells of two bytes fill the 32 KiB text window with spaces in attribute 7.
    for (uint32_t i = 0; i < 0x4000; i++) poke16(base + 2 * i, 0x0720);
  }
}

// The result points into vbe_modes and lasts until that vector changes. A number may stand in
// vbe_list without a description here; asking for it then fails.
const sim_vbe_mode* vbe_mode(uint16_t number) {
  for (const sim_vbe_mode& m : sim.bios.video.vbe_modes)
    if (m.number == number) return &m;
  return nullptr;
}

void vbe(bios_reg_block& r) {
  sim_video& v = sim.bios.video;
  if (!v.vbe) return;
  // AL = 0x4F says that the function is supported, while AH tells success (0) from failure (1).
  auto answer = [&](bool ok) { set_ax(r, ok ? 0x004F : 0x014F); };
  switch (bios_lo8(r.eax)) {
    case 0x00: {
      uint8_t* p = static_cast<uint8_t*>(sim_setup16_resolve(r.es, r.edi));
      uint8_t block[256] = {};
      std::memcpy(block, "VESA", 4);
      std::memcpy(block + 4, &v.vbe_version, 2);
      std::memcpy(block + 0x0A, &v.vbe_caps, 4);
      std::memcpy(block + 0x0E, &v.list_offset, 2);
      std::memcpy(block + 0x10, &v.list_segment, 2);
      std::memcpy(block + 0x12, &v.vbe_memory_64k, 2);
      std::memcpy(p, block, sizeof block);
      // The list goes into real-mode memory, where the caller follows the far pointer from the
      // block: 0xC000:0x0100 is linear 0xC0100. The closing 0xFFFF is what stops the reader.
      uint32_t at = uint32_t(v.list_segment) * 16 + v.list_offset;
      for (uint16_t n : v.vbe_list) poke16(at, n), at += 2;
      poke16(at, 0xFFFF);
      return answer(true);
    }
    case 0x01: {
      // The mask drops flag bits above the mode number, so 0x4118 (linear frame buffer asked for)
      // finds mode 0x118.
      const sim_vbe_mode* m = vbe_mode(bios_lo16(r.ecx) & 0x1FF);
      if (!m) return answer(false);
      std::memcpy(sim_setup16_resolve(r.es, r.edi), m->info.data(), m->info.size());
      return answer(true);
    }
    case 0x02: {
      const sim_vbe_mode* m = vbe_mode(bios_lo16(r.ebx) & 0x1FF);
      if (!m) return answer(false);
      // Logs BX with its flag bits, so a test can tell whether the linear frame buffer was
      // requested.
      v.vbe_sets.push_back(bios_lo16(r.ebx));
      return answer(true);
    }
    case 0x08:
      if (!v.dac_switchable_answers || bios_lo8(r.ebx) != 0) return answer(false);
      // The width asked for in BH is ignored and dac_bits is answered, so a test can grant 6 bits
      // where 8 were wanted.
      r.ebx = (r.ebx & 0xFFFF00FF) | (uint32_t(v.dac_bits) << 8);
      return answer(true);
    case 0x0A:
      if (!v.pm_interface) return answer(false);
      r.es = v.pm_segment;
      r.edi = v.pm_offset;
      set_cx(r, 0x80);
      return answer(true);
    default: answer(false);
  }
}

bool int10(bios_reg_block& r) {
  sim_video& v = sim.bios.video;
  uint8_t ah = bios_hi8(r.eax), al = bios_lo8(r.eax);
  if (ah == 0x0E) return false;  // the teletype of sim_bios.cpp
  // Claims the call without touching a register; returning false would say that it was not
  // answered.
  if (!v.present) return true;
  switch (ah) {
    case 0x00: set_mode(al); break;
    case 0x01: v.cursor_shape = bios_lo16(r.ecx); break;
    case 0x02:
      v.cursor_col = bios_lo8(r.edx);
      v.cursor_row = bios_hi8(r.edx);
      break;
    case 0x03:
      set_dx(r, uint16_t((v.cursor_row << 8) | v.cursor_col));
      set_cx(r, v.cursor_shape);
      break;
    case 0x0F:
      set_al(r, v.mode);
      // The count check comes first because operator[] would add a missing mode to the map.
      set_ah(r, uint8_t(v.modes.count(v.mode) ? v.modes[v.mode].columns : 80));
      r.ebx &= 0xFFFF00FF;
      break;
    case 0x11:
      // A font load changes the row count without a mode set: with 400 scan lines, fonts of 8, 14
      // and 16 lines give 50, 28 and 25 rows.
      if (al == 0x12) set_text_rows(8);
      else if (al == 0x11) set_text_rows(14);
      else if (al == 0x14) set_text_rows(16);
      break;
    case 0x12:
      if (bios_lo8(r.ebx) == 0x10) {
        if (v.adapter_class >= 1) {
          set_bx(r, v.ega_info);
          set_cx(r, 0x0009);
        }
      } else if (bios_lo8(r.ebx) == 0x30 && v.adapter_class == 2) {
        // The new count shows up with the next mode set or font load, since the BIOS data area is
        // not updated here.
        v.scan_lines = al == 0 ? 200 : al == 1 ? 350 : 400;
        set_al(r, 0x12);
      } else if (v.adapter_class == 2) {
        set_al(r, 0x12);
      }
      break;
    case 0x1A:
      if (al == 0 && v.adapter_class == 2) {
        set_al(r, 0x1A);
        set_bx(r, 0x0008);
      }
      break;
    case 0x4F: vbe(r); break;
    default: break;
  }
  return true;
}

// --- INT 16h, INT 1Ah ---

bool int16(bios_reg_block& r) {
  auto& keys = sim.bios.keys;
  switch (bios_hi8(r.eax)) {
    case 0x00:
      // A real BIOS would wait here for a key; the throw ends a test that would otherwise hang.
      // after_rtc_reads is not looked at, so the front key is handed out even if AH=01h does not
      // report it yet.
      if (keys.empty()) throw std::runtime_error("INT 16h AH=00h with no key left in the script");
      set_ax(r, keys.front().code);
      keys.pop_front();
      return true;
    case 0x01:
      // Peeks without removing the key. Just the front one is tested, so a later key with a
      // smaller after_rtc_reads still waits behind it.
      if (!keys.empty() && sim.bios.rtc.reads >= keys.front().after_rtc_reads) {
        r.eflags &= ~bios_flag_zero;
        set_ax(r, keys.front().code);
      } else {
        r.eflags |= bios_flag_zero;
      }
      return true;
    default: return false;
  }
}

bool int1a(bios_reg_block& r) {
  sim_rtc& c = sim.bios.rtc;
  if (bios_hi8(r.eax) != 0x02) return false;
  // A failed read does not count in `reads`, so it neither advances the clock nor brings a
  // scripted key closer.
  if (!c.readable || c.failures_left) {
    if (c.failures_left) c.failures_left--;
    set_carry(r, true);
    return true;
  }
  // Time passes by being read. With first_second 0x10 (BCD for 10) and 4 reads per second, the
  // first four good reads give second 10 and the fifth gives 11; 59 wraps to 0. reads_per_second
  // must not be 0.
  unsigned s = (((c.first_second >> 4) * 10 + (c.first_second & 0xF)) + c.reads / c.reads_per_second) % 60;
  c.reads++;
  // Rearms the failures after a good read: a value of 2 gives good, bad, bad, good.
  c.failures_left = c.failures_between_reads;
  set_dx(r, uint16_t(bcd(s) << 8));
  set_cx(r, 0x1234);
  set_carry(r, false);
  return true;
}

// --- VGA registers ---

uint32_t vga_read(uint16_t port) {
  sim_vga& g = sim.vga;
  switch (port) {
    case 0x3BA:
    case 0x3DA: g.attr_data_next = false; return 0;
    case 0x3C0: return g.attr_index | (g.palette_on ? 0x20 : 0);
    case 0x3C1: return g.attr[g.attr_index];
    case 0x3CC: return g.misc;
    case 0x3CE: return g.graphics_index;
    case 0x3CF: return g.graphics[g.graphics_index & 0xF];
    default: return 0xFF;
  }
}

void vga_write(uint16_t port, uint32_t value) {
  sim_vga& g = sim.vga;
  uint8_t v = uint8_t(value);
  switch (port) {
    case 0x3C0:
      // Index and data writes share this port and alternate. A caller that does not know the
      // toggle's state must read a status port first, or its index may be stored as data. The 0x1F
      // mask keeps the index inside attr.
      if (g.attr_data_next) {
        g.attr[g.attr_index] = v;
      } else {
        g.attr_index = v & 0x1F;
        g.palette_on = v & 0x20;
      }
      g.attr_data_next = !g.attr_data_next;
      break;
    case 0x3C2: g.misc = v; break;
    // The index is stored whole and masked at each use, so it cannot run past the 16 registers.
    case 0x3CE: g.graphics_index = v; break;
    case 0x3CF: g.graphics[g.graphics_index & 0xF] = v; break;
    default: break;
  }
}

void add_vga_device(const char* name, uint16_t first, uint16_t last) {
  sim_add_device({name, first, last, [](uint16_t port, uint8_t) { return vga_read(port); },
                  [](uint16_t port, uint8_t, uint32_t value) { vga_write(port, value); }});
}

}  // namespace

bool sim_pc16_interrupt(uint8_t vector, bios_reg_block& r) {
  switch (vector) {
    case 0x10: return int10(r);
    // INT 13h is answered even for an unknown drive or function, which gets the carry set.
    case 0x13: int13(r); return true;
    case 0x16: return int16(r);
    case 0x1A: return int1a(r);
    default: return false;
  }
}

void sim_video_vga() {
  sim_video& v = sim.bios.video;
  // Drops earlier video settings, VESA ones included, so a test must make its own changes after
  // this call.
  v = sim_video{};
  v.present = true;
  for (uint8_t m : {0, 1}) v.modes[m] = {40, false, 0};
  for (uint8_t m : {2, 3, 7}) v.modes[m] = {80, false, 0};
  for (uint8_t m : {4, 5, 6, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13}) v.modes[m] = {40, true, 0};
  add_vga_device("vga", 0x3C0, 0x3CF);
  add_vga_device("vga-status-mono", 0x3BA, 0x3BA);
  add_vga_device("vga-status-color", 0x3DA, 0x3DA);
  // Must come before set_mode, which writes the mode's values into these registers.
  sim.vga = sim_vga{};
  set_mode(3);
  // Forgets the set made just above, so the log holds just what the tested code asks for.
  v.mode_sets.clear();
}

sim_vbe_mode sim_vbe_text_mode(uint16_t number, uint16_t columns, uint16_t rows) {
  sim_vbe_mode m{number, {}};
  uint16_t attrs = 0x0F;  // supported, TTY output, colour, text
  std::memcpy(&m.info[0], &attrs, 2);
  std::memcpy(&m.info[0x12], &columns, 2);
  std::memcpy(&m.info[0x14], &rows, 2);
  m.info[0x18] = 4;
  m.info[0x1B] = 0;  // text
  return m;
}

sim_vbe_mode sim_vbe_lfb_mode(uint16_t number, uint16_t width, uint16_t height, uint8_t bpp) {
  sim_vbe_mode m{number, {}};
  uint16_t attrs = 0x9B;  // supported, TTY output, colour, graphics, linear frame buffer
  // Bytes per pixel are rounded up: 15 bpp takes 2 bytes, so a width of 800 gives a stride of
  // 1600.
  uint16_t stride = uint16_t(width * ((bpp + 7) / 8));
  uint32_t base = 0xFD000000;
  std::memcpy(&m.info[0], &attrs, 2);
  std::memcpy(&m.info[0x10], &stride, 2);
  std::memcpy(&m.info[0x12], &width, 2);
  std::memcpy(&m.info[0x14], &height, 2);
  m.info[0x18] = 1;
  m.info[0x19] = bpp;
  m.info[0x1B] = bpp <= 8 ? 4 : 6;  // packed pixel, direct colour
  m.info[0x1D] = 3;
  if (bpp > 8) {
    // Pairs of field size and bit position for red, green, blue and the reserved bits; the last
    // pair is non-zero just at 32 bpp, where 8 bits are left over from bit 24 up.
    const uint8_t fields[8] = {8, 16, 8, 8, 8, 0, uint8_t(bpp == 32 ? 8 : 0), uint8_t(bpp == 32 ? 24 : 0)};
    std::memcpy(&m.info[0x1F], fields, 8);
  }
  std::memcpy(&m.info[0x28], &base, 4);
  return m;
}
