/*
 * Checks console output by what it leaves in a simulated PC: character cells in low memory, the
 * CRTC cursor, the port log and the UART output. A test picks a screen, a serial port or neither,
 * sets the cursor if it needs one, calls the console, then compares those traces with exact
 * values. The simulator and the console settings are shared state, so tests that loop over cases
 * call SetUp() again before each one. The later tests cover number formatting, the framing of boot
 * messages and the replaceable table of port routines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "base/console.h"
#include "tests/sim/sim.h"

namespace {

// Colour text memory: two bytes per cell, character first and attribute second, so cell (x, y)
// lies at vga + 2 * (y * columns + x).
constexpr uint64_t vga = 0xb8000;

struct console : console_fixture {
  // Row r holds the character 'A' + r in every cell and attribute 0x10 + r, so
  // a scroll shows as shifted letters and any attribute write is caught.
  void fill_screen(int columns, int rows) {
    for (int y = 0; y < rows; y++)
      for (int x = 0; x < columns; x++) {
        // At 80 columns cell (1, 2) is at offset 2 * 161 = 322, which gets 'C', with attribute
        // 0x12 in the byte after it.
        sim.low_memory[vga + 2 * (y * columns + x)] = uint8_t('A' + y);
        sim.low_memory[vga + 2 * (y * columns + x) + 1] = uint8_t(0x10 + y);
      }
  }
  std::string row(int y, int columns) { return sim_vga_row(y, columns); }
  // Attributes are never written: a scroll moves them with their cells and
  // the last row keeps its own.
  void expect_attributes(int columns, int rows, int scrolls) {
    // The min covers rows that scrolling leaves at the bottom. With 25 rows and 2 scrolls, rows
    // 22, 23 and 24 all end with 0x28, the attribute row 24 began with.
    for (int y = 0; y < rows; y++)
      for (int x = 0; x < columns; x++)
        ASSERT_EQ(sim.low_memory[vga + 2 * (y * columns + x) + 1], 0x10 + std::min(y + scrolls, rows - 1))
            << "cell " << x << "," << y;
  }
};

// x and y place the cursor before the write, end_x and end_y are where it must stop, and scrolls
// tells expect_attributes how far the rows moved.
struct screen_case {
  const char* name;
  int columns, rows, x, y;
  std::string text;
  int end_x, end_y, scrolls;
  // Expected rows after the write: (row, text of the row).
  std::vector<std::pair<int, std::string>> rows_after;
};

TEST_F(console, screen_writes_wraps_and_scrolls) {
  const std::string a80(80, 'x');
  // Wrapping happens as soon as a row is full, not when the next character arrives. In the 4x2
  // case from (2, 1), "ab" fills the row and scrolls, "cdef" fills it and scrolls again, and "g"
  // lands on a blanked row, leaving the cursor at (1, 1).
  const screen_case cases[] = {
      {"80 characters on the last row scroll once", 80, 25, 0, 24, a80, 0, 24, 1,
       {{0, std::string(80, 'B')}, {22, std::string(80, 'X')}, {23, a80}, {24, std::string(80, ' ')}}},
      {"a following newline scrolls again", 80, 25, 0, 24, a80 + "\n", 0, 24, 2,
       {{0, std::string(80, 'C')}, {22, a80}, {23, std::string(80, ' ')}, {24, std::string(80, ' ')}}},
      {"a newline alone moves to the next row", 80, 25, 5, 3, "\n", 0, 4, 0,
       {{0, std::string(80, 'A')}, {3, std::string(80, 'D')}, {24, std::string(80, 'Y')}}},
      {"CR and TAB are stored as characters", 80, 25, 0, 0, "\r\t", 2, 0, 0,
       {{0, "\r\t" + std::string(78, 'A')}}},
      {"the end of a row wraps to the next", 80, 25, 78, 2, "abc", 1, 3, 0,
       {{2, std::string(78, 'C') + "ab"}, {3, "c" + std::string(79, 'D')}}},
      {"a small screen wraps and scrolls", 4, 2, 2, 1, "abcdefg", 1, 1, 2,
       {{0, "cdef"}, {1, "g   "}}},
      {"an empty text changes nothing", 80, 25, 7, 9, "", 7, 9, 0, {{9, std::string(80, 'J')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fill_screen(c.columns, c.rows);
    use_screen(c.columns, c.rows);
    set_cursor(c.x, c.y);
    console_write(c.text.c_str());
    EXPECT_EQ(cursor_x(), c.end_x);
    EXPECT_EQ(cursor_y(), c.end_y);
    for (const auto& [r, text] : c.rows_after) EXPECT_EQ(row(r, c.columns), text) << "row " << r;
    expect_attributes(c.columns, c.rows, c.scrolls);
    // The hardware cursor counts cells, not bytes: (1, 3) on 80 columns is 241.
    EXPECT_EQ(sim.crtc_color.cursor(), c.end_y * c.columns + c.end_x);
  }
}

TEST_F(console, cursor_outside_the_screen_is_clamped) {
  // A loader's garbage cursor: nothing may land past the 80x25 text area.
  struct { int x, y, end_x, end_y; int row; std::string row_text; } cases[] = {
      {200, 200, 0, 24, 23, std::string(79, 'Y') + "z"},  // last cell, then wrap and scroll
      {80, 3, 0, 4, 3, std::string(79, 'D') + "z"},
      {10, 25, 11, 24, 24, std::string(10, 'Y') + "z" + std::string(69, 'Y')},
  };
  // Each coordinate is clamped by itself: (200, 200) becomes (79, 24), (80, 3) becomes (79, 3),
  // and (10, 25) becomes (10, 24) with its column kept.
  for (const auto& c : cases) {
    SetUp();
    fill_screen(80, 25);
    use_screen(80, 25);
    set_cursor(c.x, c.y);
    console_write("z");
    EXPECT_EQ(cursor_x(), c.end_x) << c.x << "," << c.y;
    EXPECT_EQ(cursor_y(), c.end_y) << c.x << "," << c.y;
    EXPECT_EQ(row(c.row, 80), c.row_text) << c.x << "," << c.y;
    // 0xcc is what untouched simulated memory holds. The two loops cover 0xa0000 up to 0xc0000
    // except the 4000 bytes of the text area, so a stray write on either side shows.
    for (uint64_t a = vga + 2 * 80 * 25; a < 0xc0000; a++) ASSERT_EQ(sim.low_memory[a], 0xcc) << std::hex << a;
    for (uint64_t a = 0xa0000; a < vga; a++) ASSERT_EQ(sim.low_memory[a], 0xcc) << std::hex << a;
  }
}

TEST_F(console, no_screen_when_columns_or_rows_are_zero) {
  fill_screen(80, 25);
  // Without a usable size the write must leave the cursor, the cells and the CRTC ports alone,
  // even for the newline.
  use_screen(0, 25);
  set_cursor(3, 4);
  console_write("hello\n");
  EXPECT_EQ(cursor_x(), 3);
  EXPECT_EQ(cursor_y(), 4);
  EXPECT_EQ(row(4, 80), std::string(80, 'E'));
  EXPECT_TRUE(sim.port_log.empty());
  use_screen(80, 0);
  console_write("hello\n");
  EXPECT_TRUE(sim.port_log.empty());
}

TEST_F(console, hardware_cursor_sequence_after_every_string) {
  using A = sim_port_access;
  // The colour and monochrome adapters differ in both port pair and memory base, so the two are
  // switched together.
  for (int crtc : {0x3d4, 0x3b4}) {
    SetUp();
    use_screen(80, 25, crtc == 0x3b4 ? 0xb0000 : vga, crtc);
    set_cursor(10, 12);  // position 970 = 0x3ca
    console_write("");
    console_write("ab");  // 972 = 0x3cc
    auto i = uint16_t(crtc), d = uint16_t(crtc + 1);
    // Register 14 takes the high byte of the position and 15 the low byte. An empty string still
    // sends the sequence, and "ab" sends it once, not once per character.
    std::vector<A> expected = {
        {sim_dir::out, 1, i, 14}, {sim_dir::out, 1, d, 0x03}, {sim_dir::out, 1, i, 15}, {sim_dir::out, 1, d, 0xca},
        {sim_dir::out, 1, i, 14}, {sim_dir::out, 1, d, 0x03}, {sim_dir::out, 1, i, 15}, {sim_dir::out, 1, d, 0xcc},
    };
    EXPECT_EQ(sim.port_log, expected);
    sim_crtc& c = crtc == 0x3b4 ? sim.crtc_mono : sim.crtc_color;
    EXPECT_EQ(c.cursor(), 972);
    EXPECT_EQ(sim.low_memory[(crtc == 0x3b4 ? 0xb0000 : vga) + 2 * 970], 'a');
  }
}

TEST_F(console, serial_sends_cr_before_every_lf_and_nothing_else_changes) {
  console_serial_port = 0x3f8;
  // A CR already in the text is not recognised as half of a line end, so "\r\n" leaves as
  // "\r\r\n".
  console_write("a\nb\r\n\tc");
  EXPECT_EQ(serial_out(), "a\r\nb\r\r\n\tc");
}

TEST_F(console, serial_and_screen_both_get_the_text) {
  console_serial_port = 0x3f8;
  use_screen(80, 25);
  set_cursor(0, 0);
  console_write("hi\n");
  EXPECT_EQ(serial_out(), "hi\r\n");
  EXPECT_EQ(row(0, 80).substr(0, 2), "hi");
  EXPECT_EQ(cursor_y(), 1);
  // The serial bytes go out before the screen's cursor update.
  auto writes = sim_port_writes();
  // Four serial bytes ("hi", CR, LF) and four CRTC writes. Line status polls are reads and do not
  // count here.
  ASSERT_EQ(writes.size(), 4u + 4u);
  EXPECT_EQ(writes[0].port, 0x3f8);
  EXPECT_EQ(writes[4].port, 0x3d4);
}

TEST_F(console, stuck_uart_is_read_65535_times_then_written_anyway) {
  // A value of -1 keeps the transmitter busy forever. The wait is bounded, so a dead UART delays
  // each byte but cannot hang the boot.
  sim.uarts.at(0x3f8).ready_after_reads = -1;
  console_serial_port = 0x3f8;
  console_write("Z");
  EXPECT_EQ(sim.uarts.at(0x3f8).lsr_reads_total, 65535u);
  EXPECT_EQ(sim_port_log_for(0x3fd, 0x3fd).size(), 65535u);
  EXPECT_EQ(serial_out(), "Z");
  EXPECT_EQ(sim.pause_count, 65535u);

  // A UART that becomes ready after three busy reads is read four times.
  SetUp();
  sim.uarts.at(0x3f8).ready_after_reads = 3;
  console_serial_port = 0x3f8;
  console_write("Q");
  // Only busy reads are followed by a pause: three busy reads and a fourth that finds the UART
  // ready give 4 reads and 3 pauses.
  EXPECT_EQ(sim.uarts.at(0x3f8).lsr_reads_total, 4u);
  EXPECT_EQ(sim.pause_count, 3u);
  EXPECT_EQ(serial_out(), "Q");
}

TEST_F(console, number_formatting) {
  // The minimum pads with leading zeros and never cuts: 5 with minimum 3 is "005", while 1234567
  // with minimum 2 keeps all seven digits.
  struct { uint64_t value; uint32_t base; int32_t minimum; std::string text; } cases[] = {
      {0, 10, 1, "0"},
      {255, 16, 16, "00000000000000ff"},
      {0x1f, 16, 1, "1f"},
      {0, 16, 0, "0"},  // at least one digit
      {5, 10, 3, "005"},
      {1234567, 10, 2, "1234567"},
      {~uint64_t{0}, 10, 1, "18446744073709551615"},
      {~uint64_t{0}, 2, 1, std::string(64, '1')},
      {~uint64_t{0}, 16, 16, "ffffffffffffffff"},
      {35, 36, 1, "z"},
      {1, 10, 200, std::string(78, '0') + "1"},  // the buffer holds 79 digits
      {7, 1, 1, ""},                             // no digits in base 1 or 0
      {7, 0, 1, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    console_serial_port = 0x3f8;
    console_write_number(c.value, c.base, c.minimum);
    EXPECT_EQ(serial_out(), c.text) << c.value << " base " << c.base << " min " << c.minimum;
  }
  SetUp();
  console_serial_port = 0x3f8;
  console_write_hex64(0xabc);
  console_write(" ");
  console_write_decimal(4096);
  EXPECT_EQ(serial_out(), "0000000000000abc 4096");
}

TEST_F(console, boot_warn_frames_the_message) {
  console_serial_port = 0x3f8;
  use_screen(80, 25);
  set_cursor(5, 0);
  // Two newlines take the cursor from (5, 0) to (0, 2), the message goes on row 2, and two more
  // end at (0, 4).
  boot_warn("careful");
  EXPECT_EQ(serial_out(), "\r\n\r\ncareful\r\n\r\n");
  // The cell after the message still holds the 0xcc fill, so the rest of the row is not blanked.
  EXPECT_EQ(row(2, 80).substr(0, 8), "careful" + std::string(1, char(0xcc)));
  EXPECT_EQ(cursor_x(), 0);
  EXPECT_EQ(cursor_y(), 4);
}

TEST_F(console, boot_error_frames_the_message_and_halts) {
  console_serial_port = 0x3f8;
  use_screen(80, 25);
  set_cursor(0, 0);
  // The simulated halt throws, which lets the test regain control from a call that otherwise does
  // not come back.
  EXPECT_THROW(boot_error("Kernel is not a valid ELF file"), sim_halted);
  EXPECT_EQ(serial_out(), "\r\n\r\nKernel is not a valid ELF file\r\n\r\n -- System halted");
  EXPECT_EQ(row(4, 80).substr(0, 17), " -- System halted");
  // No newline follows the halt text, so the cursor stays right behind its 17 characters.
  EXPECT_EQ(cursor_x(), 17);
  EXPECT_EQ(sim.halt_count, 1u);

  SetUp();
  console_serial_port = 0x3f8;
  EXPECT_THROW(boot_error(""), sim_halted);
  EXPECT_EQ(serial_out(), "\r\n\r\n\r\n\r\n -- System halted");
}

TEST_F(console, boot_error_halts_with_no_console_at_all) {
  // With the routine table empty and no screen or serial port selected, the error path must still
  // reach the halt.
  port_accessors = {};  // as on the EFI road
  EXPECT_THROW(boot_error("gone"), sim_halted);
  EXPECT_TRUE(sim.port_log.empty());
}

// Kept at namespace scope so the installed lambda can reach it without a capture. It outlives a
// test, hence the clear before use.
std::vector<std::pair<uint8_t, uint16_t>> redirected;

TEST_F(console, a_routine_installed_in_the_table_is_used) {
  redirected.clear();
  port_accessors.write_byte = [](uint8_t v, uint16_t p) { redirected.push_back({v, p}); };
  // 0x20 is the transmitter-ready bit of a UART's line status, so the wait before each byte ends
  // at once.
  port_accessors.read_byte = [](uint16_t) -> uint8_t { return 0x20; };
  console_serial_port = 0x2f8;
  console_write("k\n");
  EXPECT_EQ(redirected, (std::vector<std::pair<uint8_t, uint16_t>>{{'k', 0x2f8}, {'\r', 0x2f8}, {'\n', 0x2f8}}));
  // An empty simulator log shows that the status reads went through the table too, not just the
  // writes.
  EXPECT_TRUE(sim.port_log.empty());
}

}  // namespace
