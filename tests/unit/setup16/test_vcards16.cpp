// The three video cards on simulated adapters: the VGA classes and setter
// sequences, the VESA probe's filters and the frame-buffer fields of its
// setter, the BIOS mode probe.
#include "tests/unit/setup16/video16_fixture.h"

namespace {

// Describes an adapter in sim.bios.video, lets the probes fill video_cards, then sets modes and
// checks the INT 10h calls, port writes and screen block that result. Setters are called directly
// or reached by mode id through video_set_mode. A BIOS mode's id is its number plus 0x100 and a
// VESA mode's its number plus 0x200, so 0x54 becomes 0x154 and 0x109 becomes 0x309. The card
// lists, setup16_video and the setup heap are shared state, which is why table loops call SetUp
// again for each row.
class setup16_cards : public setup16_video_machine {
 protected:
  const video_card& card(int i) const { return video_cards[i]; }
  // Reads no further than the card's count, so entries a probe has written stay invisible until
  // the count is set.
  std::vector<uint16_t> ids(int i) const {
    std::vector<uint16_t> out;
    for (int k = 0; k < card(i).count; k++) out.push_back(card(i).list[k].vmode_id);
    return out;
  }
  // INT 10h calls as (AX, BX, CX) from the n-th on.
  std::vector<std::array<uint16_t, 3>> int10_from(size_t n) const {
    std::vector<std::array<uint16_t, 3>> out;
    auto calls = calls_of(0x10);
    // The call log also holds what the probes did; a caller takes its size just before the action
    // and passes it as n.
    for (size_t i = n; i < calls.size(); i++)
      out.push_back({bios_lo16(calls[i].in.eax), bios_lo16(calls[i].in.ebx), bios_lo16(calls[i].in.ecx)});
    return out;
  }
  sim_video& video() { return sim.bios.video; }
  void vesa(std::vector<sim_vbe_mode> modes, uint16_t version = 0x0300) {
    video().vbe = true;
    video().vbe_version = version;
    // Numbers are copied out before the move empties the vector. The list of numbers and the mode
    // descriptions stay separate, so a test can list a number that has no description, or the
    // reverse.
    for (auto& m : modes) video().vbe_list.push_back(m.number);
    video().vbe_modes = std::move(modes);
  }
};

TEST_F(setup16_cards, vga_classes) {
  struct row {
    int adapter_class;
    const char* name;
    int count;
    uint8_t screen_kind;
    uint16_t ega_info;
  } rows[] = {{0, "CGA/MDA/HGC", 1, 0, 0x0010}, {1, "EGA", 2, 0, 0x0003}, {2, "VGA", 7, 1, 0x0003}};
  for (auto& r : rows) {
    SetUp();
    video().adapter_class = r.adapter_class;
    video_probe_cards(0);
    EXPECT_STREQ(card(video_card_vga).name, r.name);
    EXPECT_EQ(card(video_card_vga).count, r.count);
    EXPECT_EQ(setup16_video.adapter_class, r.adapter_class);
    EXPECT_EQ(page().screen_block.screen_kind, r.screen_kind);
    EXPECT_EQ(page().screen_block.ega_info, r.ega_info);
    // The last entry's height shows that list and count belong together: 25 lines for the single
    // entry, 43 for EGA, 60 for VGA.
    EXPECT_EQ(card(video_card_vga).list[r.count - 1].vmode_height, r.count == 1 ? 25 : r.count == 2 ? 43 : 60);
    // The BIOS modes are probed only for EGA and VGA.
    size_t before = int10_calls(0x00).size();
    if (!r.adapter_class) {
      EXPECT_EQ(bios_card_probe(), 0);
      EXPECT_EQ(int10_calls(0x00).size(), before);
    }
  }
}

TEST_F(setup16_cards, vga_setter_sequences) {
  using call = std::array<uint16_t, 3>;
  const std::vector<call> font8 = {{0x1112, 0, 0}, {0x1200, 0x20, 0}, {0x1201, 0x34, 0}, {0x0100, 0, 0x0607}};
  const std::vector<call> font14 = {{0x1111, 0, 0}, {0x1201, 0x34, 0}, {0x0100, 0, 0x0B0C}};
  // Pairs of CRT controller index and value, in order. Register 11h comes first because its bit 7
  // write-protects registers 0 to 7; 0Ch clears it, so the writes to 06h and 07h take effect.
  const std::vector<std::pair<uint8_t, uint8_t>> lines480 = {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA},
                                                            {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};
  // Takes the first list by value, so the shared sequences stay unchanged for later rows.
  auto join = [](std::vector<call> a, const std::vector<call>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto join_crtc = [](std::vector<std::pair<uint8_t, uint8_t>> a, std::vector<std::pair<uint8_t, uint8_t>> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In row 0x0F02 the scan-line choice 1201h/BL=30h takes effect only at a mode set, hence the
  // mode 3 set right behind it. In the 480-line rows register 12h holds the low byte of the last
  // visible line: DFh is 479 (1DFh), and DBh is 475, since 34 rows of 14 lines need 476.
  struct row {
    uint16_t id;
    std::vector<call> after_mode;
    std::vector<std::pair<uint8_t, uint8_t>> crtc;
    bool misc;
  } rows[] = {
      {0x0F00, {}, {}, false},
      {0x0F01, font8, {}, false},
      {0x0F02, join({{0x1201, 0x30, 0}, {0x0003, 0, 0}}, font8), {}, false},
      {0x0F03, font14, {}, false},
      {0x0F05, {}, join_crtc(lines480, {{0x07, 0x3E}, {0x12, 0xDF}}), true},
      {0x0F06, font14, join_crtc(lines480, {{0x07, 0x3E}, {0x12, 0xDB}}), true},
      {0x0F07, font8, join_crtc(lines480, {{0x07, 0x3E}, {0x12, 0xDF}}), true},
  };
  for (auto& r : rows) {
    // Modes 3 and 7 put the CRT controller at different ports, 3D4h and 3B4h, and the setter has
    // to follow the one in use.
    for (uint8_t mode : {3, 7}) {
      SetUp();
      video().mode = mode;
      video_probe_cards(0);
      const video_mode_entry* e = nullptr;
      for (int i = 0; i < card(video_card_vga).count; i++)
        if (card(video_card_vga).list[i].vmode_id == r.id) e = &card(video_card_vga).list[i];
      // Stops here if the id is not listed, before a null entry reaches the setter.
      ASSERT_NE(e, nullptr);
      size_t first = calls_of(0x10).size();
      sim.port_log.clear();
      EXPECT_EQ(vga_mode_setter(e), 0);
      // The setter asks for the current mode and sets it again first, which gives the later font
      // and timing changes a known start.
      std::vector<call> want = join({{0x0F00, 0, 0}, {mode, 0, 0}}, r.after_mode);
      EXPECT_EQ(int10_from(first), want) << std::hex << r.id;
      std::vector<std::pair<uint8_t, uint8_t>> crtc;
      uint16_t port = mode == 7 ? 0x3B4 : 0x3D4;
      // A 16-bit write carries the index in its low byte and the value in its high byte: 0C11h is
      // register 11h, value 0Ch.
      for (auto& a : sim_port_log_for(port, port))
        if (a.dir == sim_dir::out && a.width == 2) crtc.push_back({uint8_t(a.value), uint8_t(a.value >> 8)});
      EXPECT_EQ(crtc, r.crtc) << std::hex << r.id << " mode " << int(mode);
      std::vector<uint32_t> misc;
      for (auto& a : sim_port_log_for(0x3C2, 0x3C2)) misc.push_back(a.value);
      // The mask 0Dh keeps bit 0, which selects the colour or mono port range: 67h becomes E7h and
      // 66h becomes E6h. Losing it would move the CRT controller away from the port being written.
      uint8_t before = mode == 7 ? 0x66 : 0x67;
      EXPECT_EQ(misc, r.misc ? std::vector<uint32_t>{uint32_t((before & 0x0D) | 0xE2)} : std::vector<uint32_t>{});
      EXPECT_EQ(setup16_video.forced_columns, 80);
      EXPECT_EQ(setup16_video.forced_rows, e->vmode_height);
      EXPECT_EQ(setup16_video.restore_after_set, 1);
    }
  }
}

TEST_F(setup16_cards, vesa_probe_filters) {
  auto planar = sim_vbe_lfb_mode(0x102, 800, 600, 4);
  planar.info[0x18] = 4;  // four planes
  auto banked = sim_vbe_lfb_mode(0x103, 800, 600, 8);
  // Bit 7 of the attributes announces the linear frame buffer; 1Bh is 9Bh without it.
  banked.info[0] = 0x1B;  // no linear frame buffer
  auto model3 = sim_vbe_lfb_mode(0x104, 800, 600, 8);
  model3.info[0x1B] = 3;
  auto unsupported_text = sim_vbe_text_mode(0x105, 132, 60);
  // Bit 0 is clear in 0Eh: the hardware does not support the mode.
  unsupported_text.info[0] = 0x0E;
  vesa({sim_vbe_text_mode(0x109, 132, 25), sim_vbe_lfb_mode(0x101, 640, 480, 8), planar, banked, model3,
        unsupported_text, sim_vbe_lfb_mode(0x118, 1024, 768, 32)});
  video().vbe_list.push_back(0x4118);  // above 0x1FF: skipped, no question asked
  video().vbe_list.push_back(0x1F0);   // not answered by 4F01h
  // Of the seven described modes, 109h, 101h and 118h pass.
  EXPECT_EQ(vesa_card_probe(), 3);
  const video_mode_entry* l = card(video_card_vesa).list;
  EXPECT_EQ(setup16_offset(l), setup16_heap_start);
  EXPECT_EQ(l[0].vmode_id, 0x309);
  EXPECT_EQ(l[0].vmode_width, 132);
  EXPECT_EQ(l[0].vmode_height, 25);
  EXPECT_EQ(l[0].vmode_depth, 0);
  EXPECT_EQ(l[1].vmode_id, 0x301);
  EXPECT_EQ(l[1].vmode_depth, 8);
  EXPECT_EQ(l[2].vmode_id, 0x318);
  EXPECT_EQ(l[2].vmode_width, 1024);
  EXPECT_EQ(l[2].vmode_height, 768);
  EXPECT_EQ(l[2].vmode_depth, 32);
  // Rejected modes use no heap: three entries of 8 bytes.
  EXPECT_EQ(setup16_heap_next, setup16_heap_start + 3 * 8u);
  size_t asked = 0;
  for (auto& c : calls_of(0x10))
    if (bios_lo16(c.in.eax) == 0x4F01) {
      asked++;
      EXPECT_LE(bios_lo16(c.in.ecx), 0x1FF);
    }
  // The seven described modes and 1F0h; 4118h is never asked about.
  EXPECT_EQ(asked, 8u);
}

TEST_F(setup16_cards, vesa_versions_and_answers) {
  struct row {
    uint16_t version;
    bool signature, answers;
    int count;
  } rows[] = {{0x0101, true, true, 0}, {0x0102, true, true, 1}, {0x0200, false, true, 0}, {0x0300, true, false, 0}};
  for (auto& r : rows) {
    SetUp();
    vesa({sim_vbe_text_mode(0x109, 132, 25)}, r.version);
    // Returning false leaves the call to the simulated BIOS; true means the hook has answered.
    sim.bios.hook = [r](uint8_t v, bios_reg_block& b) {
      if (v != 0x10 || bios_lo16(b.eax) != 0x4F00) return false;
      if (!r.answers) return true;  // AX comes back unchanged
      if (!r.signature) {
        // The normal answer is filled in first, so the signature is the one thing wrong with it.
        sim_pc16_interrupt(v, b);
        std::memcpy(vbe_controller_block, "VBE2", 4);
        return true;
      }
      return false;
    };
    EXPECT_EQ(vesa_card_probe(), r.count) << std::hex << r.version;
  }
}

TEST_F(setup16_cards, vesa_probe_stops_when_the_heap_is_full) {
  std::vector<sim_vbe_mode> modes;
  for (uint16_t n = 0x100; n < 0x105; n++) modes.push_back(sim_vbe_text_mode(n, 80, 25));
  vesa(modes);
  setup16_heap_next = setup16_heap_start + 1;  // aligned up to 2 first
  // After alignment 23 bytes are left: two entries take 16, and the remaining 7 are one short of a
  // third.
  setup16_heap_end = setup16_heap_start + 2 + 2 * 8 + 7;
  EXPECT_EQ(vesa_card_probe(), 2);
  EXPECT_EQ(setup16_offset(card(video_card_vesa).list), setup16_heap_start + 2u);
}

TEST_F(setup16_cards, vesa_graphics_mode_fills_the_screen_block) {
  vesa({sim_vbe_lfb_mode(0x118, 1024, 768, 32)});
  video().vbe_memory_64k = 0x100;
  // Goes through the chooser, so probing, lookup by id and setting are tested together.
  request(0x318);
  page().screen_block.text_columns = 0x55;  // left as it is: the graphics mode has no text state
  video_mode_chooser();
  const screen_block& s = page().screen_block;
  // 318h less 200h is 118h, with bit 14 added to ask for the linear frame buffer.
  EXPECT_EQ(video().vbe_sets, std::vector<uint16_t>{0x4118});
  EXPECT_EQ(setup16_video.vesa_graphic_mode, 1);
  EXPECT_EQ(setup16_video.restore_after_set, 0);
  EXPECT_EQ(s.screen_kind, screen_kind_vesa_lfb);
  EXPECT_EQ(s.vbe_mode_attrs, 0x9B);
  // 1024 pixels of 4 bytes.
  EXPECT_EQ(s.fb_stride, 4096);
  EXPECT_EQ(s.fb_width, 1024);
  EXPECT_EQ(s.fb_height, 768);
  EXPECT_EQ(s.fb_bpp, 32);
  EXPECT_EQ(s.fb_pages, 3);
  EXPECT_EQ(s.fb_base_low, 0xFD000000u);
  EXPECT_EQ(s.fb_bytes, 0x100u);  // 64 KiB units
  // Size and position pairs: red at bit 16, green at 8, blue at 0, padding at 24.
  EXPECT_EQ((std::array<uint8_t, 8>{s.red_bits, s.red_shift, s.green_bits, s.green_shift, s.blue_bits, s.blue_shift,
                                    s.pad_bits, s.pad_shift}),
            (std::array<uint8_t, 8>{8, 16, 8, 8, 8, 0, 8, 24}));
  EXPECT_EQ(s.vbe_pm_segment, 0xC000);
  EXPECT_EQ(s.vbe_pm_offset, 0x4321);
  EXPECT_EQ(request_after(), 0x318);
  EXPECT_EQ(s.text_columns, 80);  // from the first look, before the mode change
}

// With 8 bits per pixel the fields hold the palette's DAC width, at position 0 for all four. Width
// 8 needs both the capability bit and an answer to 4F08h; otherwise it stays at 6.
TEST_F(setup16_cards, palette_modes_take_the_dac_width) {
  struct row {
    uint32_t caps;
    bool answers;
    uint8_t dac;
  } rows[] = {{0, true, 6}, {1, true, 8}, {1, false, 6}};
  for (auto& r : rows) {
    SetUp();
    vesa({sim_vbe_lfb_mode(0x105, 1024, 768, 8)});
    video().vbe_caps = r.caps;
    video().dac_switchable_answers = r.answers;
    video().pm_interface = false;
    video_probe_cards(0);
    ASSERT_EQ(video_set_mode(0x305), 0);
    const screen_block& s = page().screen_block;
    EXPECT_EQ((std::array<uint8_t, 8>{s.red_bits, s.red_shift, s.green_bits, s.green_shift, s.blue_bits,
                                      s.blue_shift, s.pad_bits, s.pad_shift}),
              (std::array<uint8_t, 8>{r.dac, 0, r.dac, 0, r.dac, 0, r.dac, 0}))
        << r.caps << r.answers;
    size_t dac_calls = 0;
    for (auto& c : calls_of(0x10)) dac_calls += bios_lo16(c.in.eax) == 0x4F08;
    // Without the capability bit the question is not asked at all; in the last row it is asked
    // once and fails.
    EXPECT_EQ(dac_calls, r.caps ? 1u : 0u);
    EXPECT_EQ(s.vbe_pm_segment, 0);  // no protected-mode interface: left 0
  }
}

TEST_F(setup16_cards, vesa_setter_text_modes_and_failures) {
  auto banked = sim_vbe_lfb_mode(0x103, 800, 600, 8);
  banked.info[0] = 0x1B;
  vesa({sim_vbe_text_mode(0x109, 132, 25), banked});
  video_probe_cards(0);
  ASSERT_EQ(video_set_mode(0x309), 0);
  // A text mode is set by its plain number, without the linear frame buffer bit.
  EXPECT_EQ(video().vbe_sets, std::vector<uint16_t>{0x109});
  EXPECT_EQ(setup16_video.vesa_graphic_mode, 0);
  EXPECT_EQ(setup16_video.forced_columns, 132);
  EXPECT_EQ(setup16_video.forced_rows, 25);
  EXPECT_EQ(setup16_video.restore_after_set, 1);
  // Typed directly, without a list entry: the size is left to the BIOS.
  video().vbe_modes.push_back(sim_vbe_text_mode(0x10A, 132, 43));
  ASSERT_EQ(video_set_mode(0x30A), 0);
  EXPECT_EQ(setup16_video.forced_columns, 0);
  EXPECT_EQ(setup16_video.forced_rows, 0);
  // No linear frame buffer, no mode information: no mode set.
  EXPECT_EQ(video_set_mode(0x303), -1);
  EXPECT_EQ(video_set_mode(0x3FF), -1);
  // Still just the two good modes, so both failures came before the set call.
  EXPECT_EQ(video().vbe_sets, (std::vector<uint16_t>{0x109, 0x10A}));
  EXPECT_EQ(video_set_mode(0x400), -1);  // no card claims it
}

TEST_F(setup16_cards, bios_probe_lists_text_modes_only) {
  // Three candidates, one of which may pass: 54h is text, 55h has the wrong controller state, 6Ah
  // is a graphics mode.
  video().modes[0x54] = {132, false, 0};
  video().modes[0x55] = {132, false, 0x50};  // the CRT controller is not set up for text
  video().modes[0x6A] = {100, true, 0};
  video_probe_cards(0);
  store_text_state();
  // Port 3C0h takes index and data by turns. Starting in the data state, an index written without
  // a reset would land as data.
  sim.vga.attr_data_next = true;  // a toggle left in the data state by someone before
  EXPECT_EQ(bios_card_probe(), 1);
  EXPECT_TRUE(ids(video_card_bios).empty());  // the count is the caller's to set
  // Read past the count, which is still 0; the probe has written the entry already.
  const video_mode_entry& e = card(video_card_bios).list[0];
  EXPECT_EQ(e.vmode_id, 0x154);
  EXPECT_EQ(e.vmode_width, 132);
  EXPECT_EQ(e.vmode_height, 25);
  EXPECT_EQ(e.vmode_depth, 0);
  // The probe tries modes by setting them, so it has to go back at the end.
  EXPECT_EQ(video().mode, 3);  // the mode from before
  // An index write with bit 5 clear, such as 10h, blanks the screen until the bit is set again.
  EXPECT_TRUE(sim.vga.palette_on);
  // The attribute controller is read only after its toggle was reset.
  auto log = sim_port_log_for(0x3C0, 0x3DA);
  // A write of 10h to 3C0h selects the register to read; the read of 3DAh right before it is the
  // toggle reset. The ASSERT keeps i - 1 from wrapping below zero.
  for (size_t i = 0; i < log.size(); i++)
    if (log[i].dir == sim_dir::out && log[i].port == 0x3C0 && log[i].value == 0x10) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(log[i - 1].port, 0x3DA);
      EXPECT_EQ(log[i - 1].dir, sim_dir::in);
    }
}

TEST_F(setup16_cards, bios_probe_skips_listed_ids) {
  video().modes[0x54] = {132, false, 0};
  video_probe_cards(0);
  // Static, because the card keeps a pointer to the list after the test returns. The height
  // differs from what the BIOS would give, so the id alone must make the match.
  static const video_mode_entry fabricated[] = {{0x154, 132, 43, 0}};
  video_cards[video_card_vesa].list = fabricated;
  video_cards[video_card_vesa].count = 1;
  EXPECT_EQ(bios_card_probe(), 0);
  // The listed mode is not even tried, which spares a mode change.
  for (uint16_t ax : int10_calls(0x00)) EXPECT_NE(ax, 0x0054);
}

TEST_F(setup16_cards, bios_setter_undoes_a_mode_that_did_not_take) {
  video_probe_cards(0);
  store_text_state();
  sim.bios.hook = [](uint8_t v, bios_reg_block& r) {
    if (v != 0x10 || bios_lo16(r.eax) != 0x0033) return false;
    // Mode 33h is claimed as handled, yet the current mode becomes 12h; the setter notices by
    // looking at the mode afterwards.
    sim.bios.video.mode = 0x12;  // the BIOS went somewhere else
    return true;
  };
  video_mode_entry e{0x133, 0, 0, 0};
  EXPECT_EQ(bios_mode_setter(&e), -1);
  // The last mode set is the undo, back to mode 3.
  EXPECT_EQ(int10_calls(0x00).back(), 0x0003);
  EXPECT_EQ(video().mode, 3);
  // A mode that does not exist leaves the BIOS where it was: nothing to undo.
  size_t sets = int10_calls(0x00).size();
  e.vmode_id = 0x127;
  EXPECT_EQ(bios_mode_setter(&e), -1);
  // Exactly one more set, the attempt itself, since the mode is still 3 afterwards.
  EXPECT_EQ(int10_calls(0x00).size(), sets + 1);
}

}  // namespace
