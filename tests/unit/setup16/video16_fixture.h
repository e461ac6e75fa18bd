// The video tests' machine: the setup's fixture after the main sequence's
// earlier steps (port hooks, page header, heap end), with a key script.
#pragma once

#include "setup16/video16.h"
#include "tests/unit/setup16/setup16_fixture.h"

constexpr uint16_t key_enter = 0x1C0D;
constexpr uint16_t key_space = 0x3920;
constexpr uint16_t key_backspace = 0x0E08;
constexpr uint16_t key_up = 0x4800;  // character code 0

class setup16_video_machine : public setup16_machine {
 protected:
  void SetUp() override {
    setup16_machine::SetUp();
    setup16_fill_port_hooks();
    std::memcpy(&page().boot_protocol_header, &loaded_header(), sizeof(boot_protocol_header));
    setup16_heap_end = 0xFBF0;
  }
  void request(uint16_t v) { page().boot_protocol_header.video_mode_request = v; }
  uint16_t request_after() { return page().boot_protocol_header.video_mode_request; }
  // Keys arrive once the clock has been read, so the menu's drain leaves them.
  void keys(std::initializer_list<uint16_t> codes, uint32_t after_rtc_reads = 1) {
    for (uint16_t c : codes) sim.bios.keys.push_back({c, after_rtc_reads});
  }
  void type(const std::string& text) {
    for (char c : text) sim.bios.keys.push_back({uint16_t(0x1000 | uint8_t(c)), 1});
  }
  std::vector<uint16_t> int10_calls(uint8_t ah) const {
    std::vector<uint16_t> out;
    for (auto& c : calls_of(0x10))
      if (bios_hi8(c.in.eax) == ah) out.push_back(bios_lo16(c.in.eax));
    return out;
  }
  void fill_screen(int columns, int rows) {
    for (int y = 0; y < rows; y++)
      for (int x = 0; x < columns; x++) {
        uint8_t* cell = sim.low_memory.data() + 0xB8000 + 2 * (y * columns + x);
        cell[0] = uint8_t('A' + (y + x) % 26);
        cell[1] = uint8_t(0x10 + y);
      }
  }
  uint16_t cell(int columns, int x, int y) const {
    const uint8_t* c = sim.low_memory.data() + 0xB8000 + 2 * (y * columns + x);
    return uint16_t(c[0] | (c[1] << 8));
  }
  static uint16_t pattern(int x, int y) { return uint16_t(('A' + (y + x) % 26) | ((0x10 + y) << 8)); }
};
