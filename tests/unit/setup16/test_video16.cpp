// Video mode selection on a simulated VGA: the requests, the menu and its
// time-out, the vertical display end, and the text saved across the change.
#include "tests/unit/setup16/video16_fixture.h"

namespace {

using setup16_video_select = setup16_video_machine;

const char* const menu_prompt =
    "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
const char* const vga_list =
    "Mode: Resolution:  Type: \r\n"
    "0 F00   80x25      VGA   \r\n"
    "1 F01   80x50      VGA   \r\n"
    "2 F02   80x43      VGA   \r\n"
    "3 F03   80x28      VGA   \r\n"
    "4 F05   80x30      VGA   \r\n"
    "5 F06   80x34      VGA   \r\n"
    "6 F07   80x60      VGA   \r\n";
const char* const entry_prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";

TEST_F(setup16_video_select, requests_and_what_they_set) {
  struct row {
    uint16_t request;
    int rows;             // text rows afterwards
    size_t mode_sets;     // AH=00h calls
    uint16_t written;     // video_mode_request afterwards
  } rows[] = {
      {0xFFFF, 25, 1, 0xFFFF},  // normal: 0x0F00, the request stays as asked
      {0xFFFE, 50, 1, 0xFFFE},  // extended: 0x0F01
      {0x0F04, 25, 0, 0x0F04},  // keep: nothing is set
      {0x0F02, 43, 2, 0x0F02},  // 350 lines: the mode is set twice
      {0x0F07, 60, 1, 0x0F07},
      {0x0001, 50, 1, 0x0001},  // a list position
      {0x3250, 50, 1, 0x3250},  // (rows << 8) + columns
      {0x0103, 25, 1, 0x0103},  // a BIOS mode number without a list entry
  };
  for (auto& r : rows) {
    SetUp();
    request(r.request);
    video_mode_chooser();
    EXPECT_EQ(page().screen_block.text_rows, r.rows) << std::hex << r.request;
    EXPECT_EQ(page().screen_block.text_columns, 80) << std::hex << r.request;
    EXPECT_EQ(int10_calls(0x00).size(), r.mode_sets) << std::hex << r.request;
    EXPECT_EQ(request_after(), r.written) << std::hex << r.request;
    EXPECT_EQ(sim.bios.teletype, "") << std::hex << r.request;
  }
}

TEST_F(setup16_video_select, text_state_from_the_bios) {
  sim.bios.video.cursor_col = 7;
  sim.bios.video.cursor_row = 9;
  struct row {
    uint16_t shape;
    bool flag;
  } rows[] = {{0x0607, false}, {0x2607, true}, {0x0706, true}, {0x0707, false}};
  for (auto& r : rows) {
    page().screen_block.screen_flags = 0;
    sim.bios.video.cursor_shape = r.shape;
    store_cursor_state();
    EXPECT_EQ(page().screen_block.screen_flags & 1, r.flag ? 1 : 0) << std::hex << r.shape;
  }
  EXPECT_EQ(page().screen_block.cursor_col, 7);
  EXPECT_EQ(page().screen_block.cursor_row, 9);
  // The bit stays once set.
  sim.bios.video.cursor_shape = 0x0607;
  page().screen_block.screen_flags = 1;
  store_cursor_state();
  EXPECT_EQ(page().screen_block.screen_flags, 1);

  sim.bios.hook = [](uint8_t v, bios_reg_block& r) {
    if (v != 0x10 || bios_hi8(r.eax) != 0x0F) return false;
    r.eax = 0x5087;  // mode 7 with the no-clear bit
    r.ebx = 0x0200;
    return true;
  };
  sim.low_memory[0x484] = 42;
  store_text_state();
  EXPECT_EQ(page().screen_block.text_mode, 7);
  EXPECT_EQ(page().screen_block.video_page, 2);
  EXPECT_EQ(setup16_video.text_segment, 0xB000);
  EXPECT_EQ(page().screen_block.text_rows, 25);  // class CGA: rows are not asked for
  setup16_video.adapter_class = video_class_vga;
  store_text_state();
  EXPECT_EQ(page().screen_block.text_rows, 43);
  setup16_video.forced_columns = 132;
  setup16_video.forced_rows = 60;
  store_text_state();
  EXPECT_EQ(page().screen_block.text_columns, 132);
  EXPECT_EQ(page().screen_block.text_rows, 60);
}

// 0x8F01: 80x50, then the vertical display end of 8 x 50 - 1 = 399 on the
// CRT controller that the miscellaneous output register names.
TEST_F(setup16_video_select, recalculated_vertical_end) {
  for (uint8_t misc : {0x67, 0x66}) {
    SetUp();
    sim_crtc& crtc = misc & 1 ? sim.crtc_color : sim.crtc_mono;
    uint16_t port = misc & 1 ? 0x3D4 : 0x3B4;
    crtc.regs[0x11] = 0x8E;
    crtc.regs[0x07] = 0x50;
    sim.bios.hook = [misc](uint8_t v, bios_reg_block& r) {
      if (v == 0x10 && bios_hi8(r.eax) == 0x11) sim.vga.misc = misc;  // after the mode set
      return false;
    };
    request(0x8F01);
    video_mode_chooser();
    EXPECT_EQ(crtc.regs[0x12], 0x8F) << int(misc);
    EXPECT_EQ(crtc.regs[0x07], 0x12) << int(misc);  // bit 8 of 399 in bit 1, bit 9 (0) in bit 6
    EXPECT_EQ(crtc.regs[0x11], 0x0E) << int(misc);
    EXPECT_EQ(request_after(), 0x8F01);
    std::vector<uint32_t> words;
    for (auto& a : sim_port_log_for(port, port))
      if (a.dir == sim_dir::out && a.width == 2) words.push_back(a.value);
    EXPECT_EQ(words, (std::vector<uint32_t>{0x0E11, 0x8F12, 0x1207})) << int(misc);
  }
}

// Kept as specified: 0x8F04 is no "keep" request, so no card takes it.
TEST_F(setup16_video_select, undefined_requests_lead_to_the_menu) {
  for (uint16_t req : {0x01FF, 0x8F04}) {
    SetUp();
    sim.bios.video.scan_lines = 400;
    request(req);
    keys({key_space});
    video_mode_chooser();
    char want[64];
    std::snprintf(want, sizeof want, "Undefined video mode number: %x\r\n", req);
    EXPECT_EQ(sim.bios.teletype, std::string(want) + menu_prompt);
    EXPECT_EQ(request_after(), 0x0F04);
  }
}

TEST_F(setup16_video_select, menu_transcripts) {
  struct row {
    const char* what;
    std::vector<uint16_t> keys;
    std::string transcript;  // after the first prompt
    uint16_t answer;
    int rows;
  } rows[] = {
      {"SPACE continues", {key_space}, "", 0x0F04, 25},
      {"a key without a character code continues", {key_up}, "", 0x0F04, 25},
      {"ENTER, 1, ENTER: the second entry; the typed value is what the page keeps",
       {key_enter, 0x1031, key_enter},
       std::string(vga_list) + entry_prompt + "1\r\n",
       0x0001,
       50},
      {"ENTER, ENTER: nothing typed keeps the mode",
       {key_enter, key_enter},
       std::string(vga_list) + entry_prompt + "\r\n",
       0x0F04,
       25},
      {"at most four characters; BACKSPACE takes one back",
       {key_enter, 0x1030, 0x1030, 0x1030, 0x1030, 0x1035, key_backspace, 0x102D, 0x1032, key_enter},
       std::string(vga_list) + entry_prompt + "0000\b \b2\r\n",
       0x0002,
       43},
      {"BACKSPACE with nothing typed prints nothing",
       {key_enter, key_backspace, 0x1033, key_enter},
       std::string(vga_list) + entry_prompt + "3\r\n",
       0x0003,
       28},
  };
  for (auto& r : rows) {
    SetUp();
    request(0xFFFD);
    for (uint16_t k : r.keys) keys({k});
    video_mode_chooser();
    EXPECT_EQ(sim.bios.teletype, std::string(menu_prompt) + r.transcript) << r.what;
    EXPECT_EQ(request_after(), r.answer) << r.what;
    EXPECT_EQ(page().screen_block.text_rows, r.rows) << r.what;
    EXPECT_TRUE(sim.bios.keys.empty()) << r.what;
  }
}

TEST_F(setup16_video_select, menu_drains_keys_typed_before_it) {
  request(0xFFFD);
  keys({0x1031, key_enter}, 0);  // waiting already: drained
  keys({key_space});
  video_mode_chooser();
  EXPECT_EQ(sim.bios.teletype, menu_prompt);
  EXPECT_EQ(request_after(), 0x0F04);
}

TEST_F(setup16_video_select, menu_times_out_after_thirty_clock_seconds) {
  request(0xFFFD);
  sim.bios.rtc.reads_per_second = 5;
  video_mode_chooser();
  EXPECT_EQ(request_after(), 0x0F04);
  EXPECT_EQ(sim.bios.teletype, menu_prompt);
  // The clock changes every 5 reads: the 30th change is read 150.
  EXPECT_EQ(sim.bios.rtc.reads, 30 * 5 + 1u);
}

TEST_F(setup16_video_select, another_key_rings_and_restarts_the_count) {
  request(0xFFFD);
  sim.bios.rtc.reads_per_second = 5;
  keys({0x1078}, 50);  // "x" after about ten seconds
  video_mode_chooser();
  EXPECT_EQ(sim.bios.teletype, std::string(menu_prompt) + "\a");
  EXPECT_EQ(request_after(), 0x0F04);
  EXPECT_GE(sim.bios.rtc.reads, 50u + 30 * 5 - 4);
}

// Without a readable clock the wait still ends.
TEST_F(setup16_video_select, menu_time_out_without_a_clock) {
  request(0xFFFD);
  sim.bios.rtc.readable = false;
  video_mode_chooser();
  EXPECT_EQ(request_after(), 0x0F04);
  EXPECT_EQ(sim.bios.teletype, menu_prompt);
}

// Failed reads between good ones, however many in all, leave the count of
// clock seconds to run its 30.
TEST_F(setup16_video_select, a_clock_unreadable_now_and_then_still_counts_thirty_seconds) {
  request(0xFFFD);
  sim.bios.rtc.reads_per_second = 1;
  sim.bios.rtc.failures_between_reads = 0xFFFF;
  video_mode_chooser();
  EXPECT_EQ(request_after(), 0x0F04);
  EXPECT_EQ(sim.bios.teletype, menu_prompt);
  EXPECT_EQ(sim.bios.rtc.reads, 30 + 1u);
}

TEST_F(setup16_video_select, scan_probes_the_bios_modes_once) {
  sim.bios.video.modes[0x54] = {132, false, 0};
  request(0xFFFD);
  keys({key_enter});
  type("scan\r");
  type("SCAN\r");
  type("7\r");
  video_mode_chooser();
  std::string list_with_bios = std::string(vga_list) + "7 154  132x25      BIOS  \r\n";
  std::string want = std::string(menu_prompt) + vga_list + entry_prompt + "scan\r\n" + list_with_bios +
                     entry_prompt + "SCAN\r\n" + list_with_bios + entry_prompt + "7\r\n";
  EXPECT_EQ(sim.bios.teletype, want);
  // One probe: the modes 0x14..0x7F once, mode 3 again after 0x55 failed
  // behind the 0x54 that took, the remembered mode 3; then 0x54 chosen.
  std::vector<uint16_t> sets = int10_calls(0x00);
  EXPECT_EQ(sets.size(), 0x7F - 0x14 + 1 + 1 + 1 + 1u);
  EXPECT_EQ(sets.back(), 0x0054);
  EXPECT_EQ(request_after(), 0x0007);
  EXPECT_EQ(page().screen_block.text_columns, 132);
}

// The label rule and video_set_mode's count agree: an entry with only one
// non-zero dimension is shown and counted alike.
TEST_F(setup16_video_select, labels_select_what_they_show) {
  sim_video& v = sim.bios.video;
  v.vbe = true;
  v.vbe_modes = {sim_vbe_text_mode(0x108, 132, 0), sim_vbe_text_mode(0x109, 132, 25)};
  v.vbe_list = {0x108, 0x109};
  request(0xFFFD);
  keys({key_enter});
  type("8\r");
  video_mode_chooser();
  EXPECT_NE(sim.bios.teletype.find("7 308  132x0       VESA  \r\n8 309  132x25      VESA  \r\n"), std::string::npos)
      << sim.bios.teletype;
  EXPECT_EQ(v.vbe_sets, std::vector<uint16_t>{0x109});
}

TEST_F(setup16_video_select, one_or_three_columns) {
  struct row {
    int vesa_modes;
    int columns;
    char last_label;
  } rows[] = {{12, 1, 'i'}, {13, 3, 'j'}, {29, 3, 'z'}, {30, 3, ' '}, {31, 3, ' '}};
  for (auto& r : rows) {
    SetUp();
    sim_video& v = sim.bios.video;
    v.vbe = true;
    for (int i = 0; i < r.vesa_modes; i++) {
      v.vbe_modes.push_back(sim_vbe_text_mode(uint16_t(0x100 + i), 80, uint16_t(25 + i)));
      v.vbe_list.push_back(uint16_t(0x100 + i));
    }
    request(0xFFFD);
    keys({key_enter, key_enter});
    video_mode_chooser();
    const std::string& t = sim.bios.teletype;
    std::string heading;
    for (int i = 0; i < r.columns; i++) heading += "Mode: Resolution:  Type: ";
    EXPECT_NE(t.find(std::string(menu_prompt) + heading + "\r\n"), std::string::npos) << r.vesa_modes;
    int entries = 7 + r.vesa_modes;
    size_t lines = 0;
    size_t list_start = t.find(heading) + heading.size() + 2, list_end = t.find(entry_prompt);
    for (size_t i = list_start; i < list_end; i++) lines += t[i] == '\n';
    EXPECT_EQ(lines, size_t((entries + r.columns - 1) / r.columns)) << r.vesa_modes;
    char label[16];
    std::snprintf(label, sizeof label, "%c %03X ", r.last_label, 0x300 + r.vesa_modes - 1);
    EXPECT_NE(t.find(label), std::string::npos) << r.vesa_modes << t;
  }
}

// The text on the screen survives a mode change: the saved cells where the
// new screen has room, blanks elsewhere, the cursor kept inside.
TEST_F(setup16_video_select, screen_saved_and_restored) {
  struct row {
    uint16_t request;
    int columns, rows;
    uint8_t cursor_col, cursor_row;
    uint8_t want_col, want_row;
  } rows[] = {
      {0x0F01, 80, 50, 10, 20, 10, 20},
      {0x0101, 40, 25, 60, 24, 39, 24},  // BIOS mode 1: 40 columns
  };
  for (auto& r : rows) {
    SetUp();
    fill_screen(80, 25);
    sim.bios.video.cursor_col = r.cursor_col;
    sim.bios.video.cursor_row = r.cursor_row;
    request(r.request);
    video_mode_chooser();
    ASSERT_EQ(page().screen_block.text_columns, r.columns);
    ASSERT_EQ(page().screen_block.text_rows, r.rows);
    for (int y = 0; y < r.rows; y++)
      for (int x = 0; x < r.columns; x++) {
        uint16_t want = y < 25 ? pattern(x, y) : 0x0720;
        ASSERT_EQ(cell(r.columns, x, y), want) << std::hex << r.request << " at " << std::dec << x << "," << y;
      }
    EXPECT_EQ(page().screen_block.cursor_col, r.want_col);
    EXPECT_EQ(page().screen_block.cursor_row, r.want_row);
  }
}

TEST_F(setup16_video_select, a_narrower_saved_screen_is_padded_with_blanks) {
  sim.bios.video.mode = 1;
  sim.low_memory[0x44A] = 40;
  fill_screen(40, 25);
  request(0x0F00);
  video_mode_chooser();
  ASSERT_EQ(page().screen_block.text_columns, 80);
  for (int y = 0; y < 25; y++)
    for (int x = 0; x < 80; x++) ASSERT_EQ(cell(80, x, y), x < 40 ? pattern(x, y) : 0x0720) << x << "," << y;
}

TEST_F(setup16_video_select, no_heap_no_screen_save) {
  setup16_heap_end = setup16_heap_start + 80 * 25 * 2 + 511;
  fill_screen(80, 25);
  request(0x0F01);
  video_mode_chooser();
  EXPECT_EQ(setup16_video.saved_screen.heap_offset, 0u);
  EXPECT_EQ(cell(80, 0, 0), 0x0720);  // the mode set cleared it; nothing put back
  SetUp();
  setup16_heap_end = setup16_heap_start + 80 * 25 * 2 + 512;
  fill_screen(80, 25);
  request(0x0F01);
  video_mode_chooser();
  EXPECT_EQ(setup16_video.saved_screen.heap_offset, setup16_heap_start);
  EXPECT_EQ(cell(80, 0, 0), pattern(0, 0));
}

// Kept as specified: the first look at the screen comes before the adapter is
// known, so it counts 25 rows whatever the screen holds.
TEST_F(setup16_video_select, first_text_state_counts_twenty_five_rows) {
  sim.low_memory[0x484] = 49;
  request(0x0F04);
  video_mode_chooser();
  EXPECT_EQ(setup16_video.saved_screen.rows, 25);
  EXPECT_EQ(page().screen_block.text_rows, 50);
}

}  // namespace
