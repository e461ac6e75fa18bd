// The display set-up over simulated graphics devices: device choice, mode
// requests, the mode listing and its key wait, the screen description and
// the EDID copy.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "efistub/efi_display.h"
#include "efistub/efi_video_option.h"
#include "image/boot_param_page.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

// A ppsl of 0 stands for lines without padding: mode(640, 480, bgr) gets 640 pixels per line,
// while the padded row below passes 832 for a width of 800.
efi_gop_mode_info mode(uint32_t w, uint32_t h, uint32_t format, efi_pixel_bitmask masks = {}, uint32_t ppsl = 0) {
  return {0, w, h, format, masks, ppsl ? ppsl : w};
}
constexpr uint32_t rgb = efi_pixel_rgb_reserved_8bit, bgr = efi_pixel_bgr_reserved_8bit,
                   mask = efi_pixel_bit_mask, blt = efi_pixel_blt_only;
constexpr efi_pixel_bitmask m565 = {0xf800, 0x07e0, 0x001f, 0};
constexpr efi_pixel_bitmask m888 = {0xff0000, 0x00ff00, 0x0000ff, 0};
constexpr efi_pixel_bitmask gap = {0xff0000, 0x0000ff, 0, 0};  // span 24, sizes summing to 16

// --- Pure helpers ---

TEST(efi_display_bits, masks_give_position_and_size_and_modes_their_bit_count) {
  struct row {
    uint32_t mask;
    uint8_t position, size;
  };
  // The size runs from the lowest to the highest set bit, so holes inside a mask count: 0x80000001
  // gives position 0 and size 32, and 0x00f0f000 reaches from bit 12 to bit 23, size 12. An empty
  // mask gives 0 and 0.
  for (const row& r : {row{0, 0, 0}, row{1, 0, 1}, row{0xf800, 11, 5}, row{0x07e0, 5, 6}, row{0xff000000, 24, 8},
                       row{0x80000001, 0, 32}, row{0x00f0f000, 12, 12}}) {
    // Filled with 0xee so that the zeros expected for an empty mask have to be written.
    uint8_t position = 0xee, size = 0xee;
    efi_mask_to_pos_size(r.mask, &position, &size);
    EXPECT_EQ(position, r.position) << std::hex << r.mask;
    EXPECT_EQ(size, r.size) << std::hex << r.mask;
  }
  struct bits_row {
    uint32_t format;
    efi_pixel_bitmask masks;
    uint8_t bits;
  };
  // The masks matter for the bit-mask format alone; the other formats here, even the unknown 7,
  // count as 32 bits. For gap the lowest bit is 0 and the highest 23, giving 24, although just 16
  // bits are set.
  for (const bits_row& r : {bits_row{rgb, m565, 32}, bits_row{bgr, {}, 32}, bits_row{blt, {}, 32},
                            bits_row{7, {}, 32}, bits_row{mask, m565, 16}, bits_row{mask, m888, 24},
                            bits_row{mask, gap, 24}, bits_row{mask, {0, 0, 0, 0xff000000}, 8},
                            bits_row{mask, {}, 0}})
    EXPECT_EQ(efi_pixel_bits(r.format, r.masks), r.bits) << r.format << " " << std::hex << r.masks.red_mask;
  EXPECT_TRUE(efi_text_starts_with("efifb:mode=1", "efifb:"));
  EXPECT_TRUE(efi_text_starts_with("efifb", ""));
  EXPECT_FALSE(efi_text_starts_with("efif", "efifb:"));
}

// --- A simulated graphics device ---

struct gop_fake {
  std::vector<efi_gop_mode_info> modes;
  uint32_t current = 0;
  uint64_t frame_buffer = 0x80000000;
  std::set<uint32_t> query_fails;
  bool set_fails = false;
  bool set_drops_info = false;  // a switch leaves the mode record without its Info
  // Failed switches are listed too, since SetMode records the number before it decides the result.
  std::vector<uint32_t> set_calls;
  unsigned query_calls = 0;
  // Simulated addresses: the handle, the protocol interface on it, the mode record that the
  // interface points to and the mode information that the record points to.
  uint64_t handle = 0, iface = 0, record = 0, info = 0;
};

// Fixture that puts simulated graphics devices and a console keyboard into the firmware and runs
// efi_configure_display on them. A test adds devices with add_gop, may set an option with video,
// calls configure, then checks sb, edid, the device's recorded calls or the console text. Table
// tests repeat reset, attach and SetUp for each row, so nothing carries over from the row before.
struct display : efi_fw_test {
  // A deque, because the handlers made in add_gop hold references to its elements and adding at
  // the end must not move them.
  std::deque<gop_fake> gops;
  screen_block* sb = nullptr;
  uint8_t* edid = nullptr;
  // The console's key wait on a virtual clock (100 ns units).
  uint64_t clock = 0, timer_period = 0;
  unsigned events_made = 0, events_closed = 0;
  // Keys waiting to be read; an empty queue means that nobody presses one and the wait times out.
  std::deque<efi_input_key> keys;
  static constexpr uint64_t key_event = 0x4b45;

  void SetUp() override {
    efi_fw_test::SetUp();
    // These globals outlive a test, so the option and the chosen handle must be cleared before the
    // next run.
    efi_video_option = {};
    efi_display_handle = 0;
    gops.clear();
    keys.clear();
    clock = timer_period = 0;
    events_made = events_closed = 0;
    sb = static_cast<screen_block*>(fw.low(sizeof(screen_block)));
    edid = static_cast<uint8_t*>(fw.low(128));
    install_console_input();
  }
  void TearDown() override {
    efi_video_option = {};
    efi_display_handle = 0;
    efi_fw_test::TearDown();
  }

  // Writes a firmware word at its own width; 8 bytes in mixed mode would run over the field that
  // follows.
  void write_word(uint64_t at, uint64_t v) {
    if (mixed()) *reinterpret_cast<uint32_t*>(at) = uint32_t(v);
    else *reinterpret_cast<uint64_t*>(at) = v;
  }
  uint64_t read_word(uint64_t at) const {
    return mixed() ? *reinterpret_cast<uint32_t*>(at) : *reinterpret_cast<uint64_t*>(at);
  }

  void install_console_input() {
    // The key event is the third word of the console input interface, so it lies at offset 8 in
    // mixed mode and 16 natively.
    write_word(fw.con_in + 2 * fw.word_bytes(), key_event);
    fw.fill(fw.bs(efi_bs_create_event), [this](sim_efi_call& c) {
      EXPECT_EQ(c[0], 0x80000000u);
      EXPECT_EQ(c[2], 0u);
      // Events are numbered from 0x7101 on, so the wait and close handlers can check that they get
      // the newest one.
      c.put_word(4, 0x7100 + ++events_made);
      return EFI_SUCCESS;
    });
    fw.fill(fw.bs(efi_bs_set_timer), [this](sim_efi_call& c) {
      EXPECT_EQ(c[1], 2u);  // relative
      timer_period = c[2];
      return EFI_SUCCESS;
    });
    // Checks the order of the event array, key first and timer second, since the index written
    // back relies on it: 0 for a key, 1 for the timer. With no key queued, the virtual clock jumps
    // ahead by the timer's whole period.
    fw.fill(fw.bs(efi_bs_wait_for_event), [this](sim_efi_call& c) {
      EXPECT_EQ(c[0], 2u);
      EXPECT_EQ(read_word(c[1]), key_event);
      EXPECT_EQ(read_word(c[1] + fw.word_bytes()), 0x7100u + events_made);
      if (keys.empty()) {
        clock += timer_period;
        c.put_word(2, 1);
      } else {
        c.put_word(2, 0);
      }
      return EFI_SUCCESS;
    });
    fw.fill(fw.bs(efi_bs_close_event), [this](sim_efi_call& c) {
      EXPECT_EQ(c[0], 0x7100u + events_made);
      ++events_closed;
      return EFI_SUCCESS;
    });
    fw.fill(fw.bs(efi_bs_stall), [this](sim_efi_call& c) {
      // Stall takes microseconds and the clock counts 100 ns units: 10 seconds are 10000000
      // microseconds and 100000000 units.
      clock += c[0] * 10;
      return EFI_SUCCESS;
    });
    fw.fill(fw.fn("ConIn.ReadKeyStroke"), [this](sim_efi_call& c) {
      if (keys.empty()) return EFI_NOT_READY;
      std::memcpy(c.ptr(1), &keys.front(), sizeof(efi_input_key));
      keys.pop_front();
      return EFI_SUCCESS;
    });
  }

  // Writes the mode record of a device from its current mode.
  void sync(gop_fake& g) {
    // The information keeps its address and is overwritten in place, so a pointer held across a
    // mode switch shows the new mode.
    auto* info = reinterpret_cast<efi_gop_mode_info*>(g.info);
    *info = g.modes[g.current];
    if (mixed()) {
      auto* m = reinterpret_cast<efi_gop_mode32*>(g.record);
      *m = {uint32_t(g.modes.size()), g.current, uint32_t(g.info), sizeof(efi_gop_mode_info), g.frame_buffer, 0, 0};
    } else {
      auto* m = reinterpret_cast<efi_gop_mode64*>(g.record);
      *m = {uint32_t(g.modes.size()), g.current, g.info, sizeof(efi_gop_mode_info), g.frame_buffer, 0};
    }
  }
  void drop_mode_record(gop_fake& g) { write_word(g.iface + 3 * fw.word_bytes(), 0); }
  void drop_info(gop_fake& g) {
    if (mixed()) reinterpret_cast<efi_gop_mode32*>(g.record)->info = 0;
    else reinterpret_cast<efi_gop_mode64*>(g.record)->info = 0;
  }

  gop_fake& add_gop(std::vector<efi_gop_mode_info> modes, uint32_t current, bool console = false,
                    uint64_t frame_buffer = 0x80000000) {
    gop_fake& g = gops.emplace_back();
    g.modes = std::move(modes);
    g.current = current;
    g.frame_buffer = frame_buffer;
    g.record = uint64_t(uintptr_t(fw.low(sizeof(efi_gop_mode64), 8)));
    g.info = uint64_t(uintptr_t(fw.low(sizeof(efi_gop_mode_info), 8)));
    sync(g);
    std::string name = "GOP" + std::to_string(gops.size());
    sim_efi_record r;
    r.fn(name + ".QueryMode", "wwoo",
         [this, &g](sim_efi_call& c) {
           ++g.query_calls;
           // Fails before allocating, so a failed query leaves the caller nothing to free.
           if (c[1] >= g.modes.size() || g.query_fails.count(uint32_t(c[1]))) return EFI_DEVICE_ERROR;
           uint64_t at = 0;
           // Every successful query hands out a new pool allocation that the caller owns; the
           // tests detect a forgotten free through fw.live_allocations().
           EXPECT_EQ(fw.allocate_pool(efi_boot_services_data, sizeof(efi_gop_mode_info), at), EFI_SUCCESS);
           *reinterpret_cast<efi_gop_mode_info*>(at) = g.modes[c[1]];
           c.put_word(2, sizeof(efi_gop_mode_info));
           c.put_word(3, at);
           return EFI_SUCCESS;
         })
        .fn(name + ".SetMode", "ww",
            [this, &g](sim_efi_call& c) {
              g.set_calls.push_back(uint32_t(c[1]));
              if (g.set_fails || c[1] >= g.modes.size()) return EFI_DEVICE_ERROR;
              g.current = uint32_t(c[1]);
              // The record is brought up to date first; clearing the info pointer before that
              // would be undone by sync.
              sync(g);
              if (g.set_drops_info) drop_info(g);
              return EFI_SUCCESS;
            })
        .fn(name + ".Blt", "wpwwwwwww")
        .word(g.record);
    g.iface = fw.build(r);
    g.handle = fw.install_protocol(efi_gop_protocol_guid, g.iface);
    if (console) fw.install_protocol(efi_console_out_device_guid, 0x1234, g.handle);
    return g;
  }

  efi_status configure(bool with_screen = true, bool with_edid = true) {
    efi_status status = 0;
    run([&] { status = efi_configure_display(with_screen ? sb : nullptr, with_edid ? edid : nullptr); });
    return status;
  }
  void video(const char* option) {
    // Parsing starts from an empty option so that a request from an earlier call cannot remain.
    efi_video_option = {};
    efi_parse_video_option(option);
  }
  std::vector<uint8_t> block() const {
    const auto* p = reinterpret_cast<const uint8_t*>(sb);
    return {p, p + sizeof(screen_block)};
  }
};

// The exact 64 bytes written for each pixel layout.
TEST_P(display, describes_the_current_mode_in_the_screen_block) {
  struct row {
    const char* what;
    efi_gop_mode_info info;
    uint64_t base;
    uint16_t bpp, stride;
    uint8_t colours[8];  // red, green, blue, pad: bits then shift
  };
  // The stride is pixels per line times bytes per pixel: 832 * 4 = 3328 for the padded row and 640
  // * 2 = 1280 for 5-6-5. It follows the line length, not the visible width.
  const row rows[] = {
      {"red-green-blue", mode(1024, 768, rgb, {}, 1024), 0x80000000, 32, 4096, {8, 0, 8, 8, 8, 16, 8, 24}},
      {"blue-green-red, padded lines", mode(800, 600, bgr, {}, 832), 0xc0000000, 32, 3328, {8, 16, 8, 8, 8, 0, 8, 24}},
      {"5-6-5 bit masks", mode(640, 480, mask, m565, 640), 0xfd000000, 16, 1280, {5, 11, 6, 5, 5, 0, 0, 0}},
      // Sizes summed (16), not the span the mode filters use (24).
      {"masks with a gap", mode(320, 200, mask, gap, 320), 0xfd000000, 16, 640, {8, 16, 8, 0, 0, 0, 0, 0}},
      {"frame buffer above 4 GiB", mode(1280, 1024, bgr, {}, 1280), 0x1234560000ull, 32, 5120,
       {8, 16, 8, 8, 8, 0, 8, 24}},
      // 16384 pixels per line: the stride wraps with its 16-bit field.
      {"very wide lines", mode(16384, 2, rgb, {}, 16384), 0x80000000, 32, 0, {8, 0, 8, 8, 8, 16, 8, 24}},
  };
  for (const row& r : rows) {
    // The firmware is reset and attached before SetUp, because SetUp takes memory from it and
    // fills its handlers.
    fw.reset(GetParam());
    sim_efi_attach();
    SetUp();
    add_gop({r.info}, 0, true, r.base);
    ASSERT_EQ(configure(), EFI_SUCCESS) << r.what;
    screen_block want{};
    want.screen_kind = 0x70;
    want.fb_width = uint16_t(r.info.horizontal_resolution);
    want.fb_height = uint16_t(r.info.vertical_resolution);
    want.fb_bpp = r.bpp;
    want.fb_base_low = uint32_t(r.base);
    want.fb_base_high = uint32_t(r.base >> 32);
    // A base such as 0x1234560000 has a non-zero upper half, 0x12, which adds the second
    // capability bit.
    want.fb_caps = r.base >> 32 ? 3 : 1;
    want.fb_pages = 1;
    want.fb_stride = r.stride;
    // Uses the stride as stored, after its wrap to 16 bits: 16384 * 4 is 65536, stored as 0, so
    // the very wide row also expects a size of 0.
    want.fb_bytes = uint32_t(want.fb_height) * r.stride;
    std::memcpy(&want.red_bits, r.colours, 8);
    const auto* w = reinterpret_cast<const uint8_t*>(&want);
    // Comparing the whole 64 bytes also catches writes to fields that should stay zero.
    EXPECT_EQ(block(), std::vector<uint8_t>(w, w + 64)) << r.what;
    EXPECT_EQ(efi_display_handle, gops[0].handle);
    EXPECT_TRUE(fw.live_allocations().empty()) << r.what;
  }
}

TEST_P(display, chooses_the_first_usable_console_device_else_the_first_usable) {
  struct row {
    const char* what;
    std::vector<std::pair<uint32_t, bool>> devices;  // current pixel format, console tag
    int chosen;                                      // -1: none
  };
  const row rows[] = {
      {"the second is the console", {{bgr, false}, {rgb, true}}, 1},
      {"no console: the first usable", {{blt, false}, {bgr, false}, {rgb, false}}, 1},
      {"a blt-only console is never chosen", {{blt, true}, {bgr, false}}, 1},
      {"the first of two consoles", {{bgr, false}, {rgb, true}, {bgr, true}}, 1},
      {"no frame buffer anywhere", {{blt, true}, {blt, false}}, -1},
  };
  for (const row& r : rows) {
    fw.reset(GetParam());
    sim_efi_attach();
    SetUp();
    // Frame buffers lie 0x1000000 apart, so fb_base_low identifies the device: index 1 gives
    // 0x81000000.
    for (size_t i = 0; i < r.devices.size(); ++i)
      add_gop({mode(640, 480, r.devices[i].first)}, 0, r.devices[i].second, 0x80000000 + i * 0x1000000);
    efi_status status = configure();
    if (r.chosen < 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND) << r.what;
      EXPECT_EQ(block(), std::vector<uint8_t>(64, 0)) << r.what;
      EXPECT_EQ(std::vector<uint8_t>(edid, edid + 128), std::vector<uint8_t>(128, 0)) << r.what;
    } else {
      EXPECT_EQ(status, EFI_SUCCESS) << r.what;
      EXPECT_EQ(sb->fb_base_low, 0x80000000u + r.chosen * 0x1000000) << r.what;
    }
    EXPECT_TRUE(fw.live_allocations().empty()) << r.what << ": the handle buffer is freed";
  }
  // No device at all: LocateHandleBuffer's own status.
  fw.reset(GetParam());
  sim_efi_attach();
  SetUp();
  EXPECT_EQ(configure(), EFI_NOT_FOUND);
  EXPECT_EQ(sb->screen_kind, 0);
}

// A mode record or mode information the firmware left NULL: the device has
// no usable graphics output, as if it were not there.
TEST_P(display, a_device_without_mode_record_or_information_is_passed_over) {
  struct row {
    const char* what;
    // Damages the first device once it is installed, when add_gop and sync have already written
    // valid pointers.
    std::function<void(display&, gop_fake&)> spoil;
    bool usable_second;
    const char* option;
  };
  // The last row is different: its device is usable when chosen and loses its information while
  // switching to mode 1, which must still end in EFI_NOT_FOUND with nothing described.
  const row rows[] = {
      {"no mode record", [](display& t, gop_fake& g) { t.drop_mode_record(g); }, false, ""},
      {"no mode information", [](display& t, gop_fake& g) { t.drop_info(g); }, false, ""},
      {"no mode record, a usable device after it", [](display& t, gop_fake& g) { t.drop_mode_record(g); }, true,
       ""},
      {"no mode information, a usable device after it", [](display& t, gop_fake& g) { t.drop_info(g); }, true,
       ""},
      {"the switch leaves no mode information", [](display&, gop_fake& g) { g.set_drops_info = true; }, false,
       "mode=1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    SetUp();
    gop_fake& first = add_gop({mode(640, 480, bgr), mode(800, 600, bgr)}, 0, true, 0x80000000);
    if (r.usable_second) add_gop({mode(1024, 768, rgb)}, 0, false, 0x90000000);
    r.spoil(*this, first);
    video(r.option);
    std::memset(edid, 0, 128);
    efi_status status = configure();
    if (r.usable_second) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(efi_display_handle, gops[1].handle);
      EXPECT_EQ(sb->fb_base_low, 0x90000000u);
      EXPECT_EQ(sb->fb_width, 1024);
    } else {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(block(), std::vector<uint8_t>(64, 0));
      EXPECT_EQ(std::vector<uint8_t>(edid, edid + 128), std::vector<uint8_t>(128, 0));
      EXPECT_EQ(efi_display_handle, 0u);
    }
    EXPECT_TRUE(fw.live_allocations().empty()) << "the handle buffer is freed";
  }
}

// Modes of one device; mode 0 is current.
std::vector<efi_gop_mode_info> mode_set() {
  // Four modes share 1024x768 (2, 3, 4 and 6) so that the format and depth filters have something
  // to tell apart. Mode 5 is the largest but blt-only, and mode 7 has masks that span 24 bits
  // while only 16 are set.
  return {mode(640, 480, bgr),   mode(800, 600, bgr),   mode(1024, 768, rgb),   mode(1024, 768, bgr),
          mode(1024, 768, mask, m888), mode(1280, 1024, blt), mode(1024, 768, bgr), mode(1152, 600, mask, gap)};
}

TEST_P(display, a_request_switches_to_its_mode_or_keeps_the_current_one) {
  struct row {
    const char* option;
    uint32_t final_mode;
    // The mode numbers expected in SetMode calls; empty when the current mode is kept without
    // trying to switch.
    std::vector<uint32_t> set_calls;
    const char* message;
    std::set<uint32_t> query_fails = {};
    bool set_fails = false;
  };
  // Some results to trace: 280 is 256 + 24, so its low 8 bits ask for depth 24 and find mode 4;
  // valid numbers are 0 to 7, so mode=8 is refused; in "list,auto" the later word wins and no
  // listing is printed.
  const row rows[] = {
      {"", 0, {}, ""},
      {"mode=3", 3, {3}, ""},
      {"mode=0x1", 1, {1}, ""},
      {"mode=0", 0, {}, ""},
      {"mode=8", 0, {}, "EFI stub: ERROR: Requested mode is invalid\r\n"},
      {"mode=5", 0, {}, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"mode=2", 0, {}, "EFI stub: ERROR: Couldn't get mode information\r\n", {2}},
      {"1024x768", 2, {2}, ""},
      {"1024x768-bgr", 3, {3}, ""},
      {"1024x768-rgb", 2, {2}, ""},
      {"1024x768-24", 4, {4}, ""},
      {"1024x768-32", 2, {2}, ""},
      {"1024x768-280", 4, {4}, ""},  // the depth keeps its low 8 bits
      {"1024x768", 3, {3}, "", {2}},  // a mode that cannot be queried is passed over
      {"1152x600-24", 7, {7}, ""},     // the filters count the span of the masks
      {"1280x1024", 0, {}, ""},        // only a blt-only mode of that size
      {"999x1", 0, {}, ""},
      {"auto", 2, {2}, ""},  // the largest usable, 32 bits before 24, the earliest
      {"mode=3", 0, {3}, "EFI stub: ERROR: Failed to set requested mode\r\n", {}, true},
      {"list,auto", 2, {2}, ""},
      {"auto,bogus", 2, {2}, ""},
  };
  for (const row& r : rows) {
    fw.reset(GetParam());
    sim_efi_attach();
    SetUp();
    gop_fake& g = add_gop(mode_set(), 0, true);
    g.query_fails = r.query_fails;
    g.set_fails = r.set_fails;
    video(r.option);
    // A request that cannot be met is not an error for the caller: the current mode is kept and
    // still described.
    ASSERT_EQ(configure(), EFI_SUCCESS) << r.option;
    EXPECT_EQ(g.current, r.final_mode) << r.option;
    EXPECT_EQ(g.set_calls, r.set_calls) << r.option;
    EXPECT_EQ(fw.conout_text, r.message) << r.option;
    EXPECT_EQ(sb->fb_width, uint16_t(g.modes[g.current].horizontal_resolution)) << r.option;
    EXPECT_TRUE(fw.live_allocations().empty()) << r.option << ": every mode record is freed";
  }
}

TEST_P(display, a_resolution_the_current_mode_has_needs_no_search) {
  // Mode 3 is current although mode 2 has the same resolution and comes earlier, so a needless
  // search could show up as a switch to 2.
  gop_fake& g = add_gop(mode_set(), 3, true);
  video("1024x768");
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(g.query_calls, 0u);
  EXPECT_TRUE(g.set_calls.empty());
}

TEST_P(display, auto_prefers_area_then_bits_then_the_earlier_mode_and_never_leaves_a_usable_mode) {
  struct row {
    const char* what;
    std::vector<efi_gop_mode_info> modes;
    uint32_t current;
    std::set<uint32_t> query_fails;
    uint32_t final_mode;
  };
  // In the first row both 32-bit modes beat the 16-bit one at the same area, and mode 1 beats mode
  // 2 by coming first. In the second, 1024x768 covers 786432 pixels against 480000, so area
  // outweighs depth.
  const row rows[] = {
      {"more bits win at equal area",
       {mode(800, 600, mask, m565), mode(800, 600, bgr), mode(800, 600, rgb), mode(640, 480, bgr)}, 3, {}, 1},
      {"a larger area wins over more bits", {mode(800, 600, bgr), mode(1024, 768, mask, m565)}, 0, {}, 1},
      {"a blt-only mode is never taken", {mode(640, 480, bgr), mode(1920, 1080, blt)}, 0, {}, 0},
      {"no mode can be queried", {mode(1920, 1080, blt), mode(640, 480, bgr)}, 1, {0, 1}, 1},
      {"the only other mode is blt-only", {mode(1920, 1080, blt), mode(640, 480, bgr)}, 1, {1}, 1},
  };
  for (const row& r : rows) {
    fw.reset(GetParam());
    sim_efi_attach();
    SetUp();
    gop_fake& g = add_gop(r.modes, r.current, true);
    g.query_fails = r.query_fails;
    video("auto");
    ASSERT_EQ(configure(), EFI_SUCCESS) << r.what;
    EXPECT_EQ(g.current, r.final_mode) << r.what;
    if (r.final_mode == r.current) EXPECT_TRUE(g.set_calls.empty()) << r.what;
  }
}

// In the mode lines a bit-mask format shows its depth in place of a pixel order, hence
// 1024x768-16.
const char* const listing =
    "Available graphics modes are 0-3\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0   : Resolution 640x480-rgb\r\n"
    "Mode   1 * : Resolution 800x600-bgr\r\n"
    "Mode   2   : Resolution 1024x768-16\r\n"
    "Mode   3  -: Resolution 1280x1024-blt\r\n"
    "\r\n"
    "Press any key to continue (or wait 10 seconds)\r\n";

TEST_P(display, the_listing_waits_for_a_key_or_ten_seconds_and_keeps_the_mode) {
  struct row {
    const char* what;
    bool key;
    efi_boot_service failing;  // efi_bs_slot_count: none
    efi_status read_status;
    const char* tail;
    uint64_t clock;
    unsigned closed;
  };
  const char* const read_error = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
  // The 10 seconds come from different sources: the timer when no key arrives, a stall when the
  // key wait fails. A failed read adds nothing from the timer, because the pending key ended the
  // wait at once. With no event created there is none to close.
  const row rows[] = {
      {"a key", true, efi_bs_slot_count, EFI_SUCCESS, "", 0, 1},
      {"the timeout", false, efi_bs_slot_count, EFI_SUCCESS, "", 100000000, 1},
      {"the key cannot be read", true, efi_bs_slot_count, EFI_DEVICE_ERROR, read_error, 100000000, 1},
      {"no timer", false, efi_bs_create_event, EFI_SUCCESS, read_error, 100000000, 0},
      {"the timer cannot be armed", false, efi_bs_set_timer, EFI_SUCCESS, read_error, 100000000, 1},
      {"the wait fails", false, efi_bs_wait_for_event, EFI_SUCCESS, read_error, 100000000, 1},
  };
  for (const row& r : rows) {
    fw.reset(GetParam());
    sim_efi_attach();
    SetUp();
    gop_fake& g =
        add_gop({mode(640, 480, rgb), mode(800, 600, bgr), mode(1024, 768, mask, m565), mode(1280, 1024, blt)}, 1,
                true);
    if (r.key) keys.push_back({0, u'y'});
    if (r.failing != efi_bs_slot_count) fw.bs(r.failing).fail_call(1, EFI_OUT_OF_RESOURCES);
    if (r.read_status != EFI_SUCCESS) fw.fn("ConIn.ReadKeyStroke").fail_call(1, r.read_status);
    video("list");
    ASSERT_EQ(configure(), EFI_SUCCESS) << r.what;
    EXPECT_EQ(fw.conout_text, std::string(listing) + r.tail) << r.what;
    EXPECT_EQ(clock, r.clock) << r.what;
    EXPECT_EQ(events_closed, r.closed) << r.what;
    EXPECT_EQ(events_closed, events_made) << r.what << ": every timer made is closed";
    // When creating or arming the timer fails, the handler that stores the period is not reached,
    // so the value is checked in the other rows only.
    if (r.failing != efi_bs_create_event && r.failing != efi_bs_set_timer) EXPECT_EQ(timer_period, 100000000u) << r.what;
    EXPECT_TRUE(g.set_calls.empty()) << r.what;
    EXPECT_EQ(g.current, 1u) << r.what;
  }
}

TEST_P(display, a_device_without_modes_lists_no_range_and_a_missing_console_input_stalls) {
  gop_fake& g = add_gop({mode(640, 480, bgr)}, 0, true);
  auto* record = reinterpret_cast<uint32_t*>(g.record);
  record[0] = 0;  // MaxMode
  // With no console input interface there is no key event to wait for, so the error is printed and
  // the full time is spent in a stall, without creating a timer.
  write_word(fw.systab + (mixed() ? offsetof(efi_system_table32, con_in) : offsetof(efi_system_table64, con_in)), 0);
  video("list");
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(fw.conout_text,
            "  * = current mode\r\n  - = unusable mode\r\n\r\nPress any key to continue (or wait 10 seconds)\r\n"
            "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n");
  EXPECT_EQ(events_made, 0u);
  EXPECT_EQ(clock, 100000000u);
}

TEST_P(display, copies_the_first_128_bytes_of_the_active_else_the_discovered_edid) {
  struct row {
    const char* what;
    int active_size;  // -1: no protocol; -2: protocol with a NULL EDID
    int discovered_size;
    uint8_t expect_from;  // 0: all zero, else the first byte of the copy
  };
  const row rows[] = {
      {"active, exactly 128", 128, -1, 0xa0},
      {"active, longer", 256, 128, 0xa0},
      {"active too short: zero, no fallback", 100, 128, 0},
      {"active without data: zero", -2, 128, 0},
      {"discovered only", -1, 128, 0xd0},
      {"discovered too short", -1, 127, 0},
      {"neither", -1, -1, 0},
  };
  for (const row& r : rows) {
    fw.reset(GetParam());
    sim_efi_attach();
    SetUp();
    // Filled with 0xcc so that rows expecting zeros prove the block was cleared, not merely left
    // alone.
    std::memset(edid, 0xcc, 128);
    gop_fake& g = add_gop({mode(640, 480, bgr)}, 0, true);
    auto install = [&](const efi_guid& guid, int size, uint8_t first) {
      if (size == -1) return;
      uint64_t data = 0;
      if (size >= 0) {
        auto* p = static_cast<uint8_t*>(fw.low(size + 1));
        // Bytes count up from first and wrap at 256, so a copy shows both its source, 0xa0 or
        // 0xd0, and its offset.
        for (int i = 0; i <= size; ++i) p[i] = uint8_t(first + i);
        data = uint64_t(uintptr_t(p));
      }
      sim_efi_record e;
      // A size of -2 gives a record that claims 128 bytes but has a null data pointer.
      e.u32(size < 0 ? 128 : uint32_t(size)).word(data);
      fw.install_protocol(guid, fw.build(e), g.handle);
    };
    // Both protocols sit on the device's handle. An active protocol decides the result by being
    // present, so a 100-byte active EDID gives zeros even though the discovered one has 128 bytes.
    install(efi_edid_active_protocol_guid, r.active_size, 0xa0);
    install(efi_edid_discovered_protocol_guid, r.discovered_size, 0xd0);
    ASSERT_EQ(configure(), EFI_SUCCESS) << r.what;
    std::vector<uint8_t> want(128, 0);
    if (r.expect_from)
      for (int i = 0; i < 128; ++i) want[i] = uint8_t(r.expect_from + i);
    EXPECT_EQ(std::vector<uint8_t>(edid, edid + 128), want) << r.what;
  }
}

TEST_P(display, a_null_block_skips_its_part) {
  add_gop({mode(640, 480, bgr), mode(800, 600, bgr)}, 0, true);
  std::memset(edid, 0xcc, 128);
  video("mode=1");
  // With both blocks null the requested mode is still set, while the display handle stays 0 and
  // the two buffers are untouched.
  ASSERT_EQ(configure(false, false), EFI_SUCCESS);
  EXPECT_EQ(gops[0].current, 1u);
  EXPECT_EQ(sb->screen_kind, 0);
  EXPECT_EQ(edid[0], 0xcc);
  EXPECT_EQ(efi_display_handle, 0u);
}

EFI_BOTH_WIDTHS(display);

}  // namespace
