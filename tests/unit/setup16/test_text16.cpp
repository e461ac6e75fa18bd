// The setup's formatter, number parser, string and copy routines, and the
// character output to the BIOS teletype and the serial port.
#include <climits>
#include <cstdint>
#include <functional>

#include "tests/unit/setup16/setup16_fixture.h"

namespace {

// Exercises text and memory helpers at two levels. The format, parse and string tests call
// functions on local buffers and need no machine; the setup16_text tests run on the simulated one,
// since they look at low memory, recorded INT 10h calls and the UART at 0x3F8. Character output is
// one path: printf formats and prints, and a printed character reaches the teletype and, once
// setup16_serial_base is set, the UART as well. Simulator logs and counters add up within a test,
// so expected values either include earlier output or follow a clear.
struct format_case {
  const char* expect;
  // A variadic call cannot be kept as data, so a captureless lambda holds it and the loop runs it
  // later on a freshly filled buffer.
  std::function<int(char*)> run;
};

TEST(setup16_format, layouts_numbers_texts_and_odd_conversions) {
  // In the row with %*d, the width -4 means left-justify in 4 columns and the precision -2 counts
  // as none, so the last 3 prints bare. For the h rows 0x1FFFF keeps its low 16 bits, 0xFFFF,
  // which print as -1 signed and 65535 unsigned.
  const format_case cases[] = {
      // The number layouts the format fixes.
      {"  -42", [](char* b) { return setup16_sprintf(b, "%5d", -42); }},
      {"-42  ", [](char* b) { return setup16_sprintf(b, "%-5d", -42); }},
      {"-0042", [](char* b) { return setup16_sprintf(b, "%05d", -42); }},
      {"0xff", [](char* b) { return setup16_sprintf(b, "%#x", 255); }},
      {"010", [](char* b) { return setup16_sprintf(b, "%#o", 8); }},
      {"F00", [](char* b) { return setup16_sprintf(b, "%03X", 0xF00); }},
      {"00001234", [](char* b) { return setup16_sprintf(b, "%p", reinterpret_cast<void*>(0x1234)); }},
      {"    1234", [](char* b) { return setup16_sprintf(b, "%8p", reinterpret_cast<void*>(0x1234)); }},
      {"-1", [](char* b) { return setup16_sprintf(b, "%hd", 0x1FFFF); }},
      {"65535", [](char* b) { return setup16_sprintf(b, "%hu", 0x1FFFF); }},
      {"ffff", [](char* b) { return setup16_sprintf(b, "%hx", 0x1FFFF); }},
      // Signs, zero padding against left-justify, precision against width.
      {"+5 -5  5", [](char* b) { return setup16_sprintf(b, "%+d %+d % d", 5, -5, 5); }},
      {"5", [](char* b) { return setup16_sprintf(b, "%+u", 5u); }},
      {"-2147483648", [](char* b) { return setup16_sprintf(b, "%d", INT_MIN); }},
      {"4294967295", [](char* b) { return setup16_sprintf(b, "%u", 0xFFFFFFFFu); }},
      {"37777777777", [](char* b) { return setup16_sprintf(b, "%o", 0xFFFFFFFFu); }},
      {"007|  007|007   |", [](char* b) { return setup16_sprintf(b, "%.3d|%5.3d|%-6.3d|", 7, 7, 7); }},
      {"-5   |", [](char* b) { return setup16_sprintf(b, "%-05d|", -5); }},
      {"    0xff|0x0000ff|0xff    |",
       [](char* b) { return setup16_sprintf(b, "%#8x|%#08x|%-#8x|", 255, 255, 255); }},
      {"0X1F", [](char* b) { return setup16_sprintf(b, "%#X", 0x1F); }},
      {"0|0x0", [](char* b) { return setup16_sprintf(b, "%x|%#x", 0, 0); }},
      {"deadbeef", [](char* b) { return setup16_sprintf(b, "%lx", 0xDEADBEEFu); }},
      {"   3|3   |3", [](char* b) { return setup16_sprintf(b, "%*d|%*d|%.*d", 4, 3, -4, 3, -2, 3); }},
      {"00042", [](char* b) { return setup16_sprintf(b, "%.*d", 5, 42); }},
      {"42", [](char* b) { return setup16_sprintf(b, "%.d", 42); }},
      // Characters and texts.
      {"A|  A|A  |", [](char* b) { return setup16_sprintf(b, "%c|%3c|%-3c|", 'A', 'A', 'A'); }},
      {"hi|   hi|hi   |h|", [](char* b) { return setup16_sprintf(b, "%s|%5s|%-5s|%.1s|", "hi", "hi", "hi", "hi"); }},
      {"  h", [](char* b) { return setup16_sprintf(b, "%3.1s", "hi"); }},
      // What is not a conversion stands as it is.
      {"%|%q|abc%", [](char* b) { return setup16_sprintf(b, "%%|%q|abc%"); }},
      {"x%yz", [](char* b) { return setup16_sprintf(b, "x%yz"); }},
  };
  for (const auto& c : cases) {
    char buf[128];
    // A nonzero fill makes a missing terminator show: the comparison would run on into the 0x55
    // bytes.
    std::memset(buf, 0x55, sizeof buf);
    int n = c.run(buf);
    EXPECT_STREQ(buf, c.expect);
    // The result counts characters without the NUL, so "  -42" returns 5.
    EXPECT_EQ(n, int(std::strlen(c.expect))) << c.expect;
  }
}

TEST(setup16_format, n_stores_the_count_written_so_far) {
  char buf[32];
  int at = -1;
  // %n prints nothing itself; it stores 3 after "abc", and the two characters behind it do not
  // count.
  setup16_sprintf(buf, "abc%nde", &at);
  EXPECT_EQ(at, 3);
  EXPECT_STREQ(buf, "abcde");
}

// Base 0 picks the base from the text: the leading 0 of "09" means octal, so parsing stops at the
// 9 with value 0 and stop 1. The stop position is what tells a real zero from no number at all:
// ",9600" also gives 0, but stops at 0.
TEST(setup16_parse_u64, bases_prefixes_and_stop_positions) {
  struct row {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t stop;
  } rows[] = {
      {"0x", 0, 0, 1},  // no hex digit after the prefix: octal, stops at the x
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"017", 0, 15, 3},
      {"09", 0, 0, 1},
      {"19z", 0, 19, 2},
      {"115200,8", 0, 115200, 6},
      {"0x1F", 16, 31, 4},
      {"0xg", 16, 0, 2},  // base 16 skips the prefix without looking further
      {"fF", 16, 255, 2},
      {"12ab", 10, 12, 2},
      {"777", 8, 511, 3},
      {"", 0, 0, 0},
      {",9600", 0, 0, 0},
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"4294967296", 0, 0x100000000ull, 10},
  };
  for (const auto& r : rows) {
    const char* end = nullptr;
    EXPECT_EQ(setup16_parse_u64(r.text, &end, r.base), r.value) << r.text;
    EXPECT_EQ(size_t(end - r.text), r.stop) << r.text;
  }
  EXPECT_EQ(setup16_parse_u64("0x10", nullptr, 0), 16u);
}

TEST(setup16_strings, compare_length_and_hex_digits) {
  EXPECT_LT(setup16_strcmp("abc", "abd"), 0);
  EXPECT_EQ(setup16_strcmp("abc", "abc"), 0);
  EXPECT_EQ(setup16_strcmp("\x80", "a"), 0x80 - 'a');  // bytes compare unsigned
  // The shorter text ends first, so its NUL is compared: 0 - 'c' is -99. strcmp hands back the
  // byte difference, while strncmp below gives -1, 0 or 1.
  EXPECT_EQ(setup16_strcmp("ab", "abc"), -'c');

  EXPECT_EQ(setup16_strncmp("abc", "abd", 2), 0);
  EXPECT_EQ(setup16_strncmp("abc", "abd", 3), -1);
  EXPECT_EQ(setup16_strncmp("b", "a", 1), 1);
  EXPECT_EQ(setup16_strncmp("\xff", "a", 1), 1);
  EXPECT_EQ(setup16_strncmp("a\0x", "a\0y", 3), 0);  // a common NUL ends the comparison
  EXPECT_EQ(setup16_strncmp("x", "y", 0), 0);

  EXPECT_EQ(setup16_strnlen("abc", 2), 2u);
  EXPECT_EQ(setup16_strnlen("abc", 10), 3u);
  EXPECT_EQ(setup16_strnlen("", 10), 0u);

  for (char c : std::string("0123456789abcdefABCDEF")) EXPECT_TRUE(setup16_is_hex_digit(c)) << c;
  // Mostly the direct neighbours of the three ranges: / and : around 0-9, @ and G around A-F, `
  // and g around a-f.
  for (char c : std::string("/:@G`gx -")) EXPECT_FALSE(setup16_is_hex_digit(c)) << c;
}

class setup16_text : public setup16_machine {
 protected:
  void SetUp() override {
    setup16_machine::SetUp();
    setup16_fill_port_hooks();
  }
};

TEST_F(setup16_text, copies_every_length_within_ds_and_through_fs) {
  // Lengths 0 to 9 cover the empty copy and the odd tails of a copy done in larger units. All 16
  // bytes are compared, so a copy that stops short and one that writes past n both fail.
  for (size_t n = 0; n <= 9; n++) {
    uint8_t src[16], dst[16];
    for (int i = 0; i < 16; i++) src[i] = uint8_t(0xA0 + i), dst[i] = 0;
    setup16_copy(dst, src, n);
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(dst[i], i < n ? src[i] : 0) << n << " " << i;
  }
  // FS = 0xFFFF reaches the 64 KiB above 1 MiB while A20 is open, linear 0
  // while it is closed.
  setup16_set_fs(0xFFFF);
  const uint8_t text[7] = {'w', 'r', 'a', 'p', 'p', 'e', 'd'};
  // 0xFFFF * 16 + 0x10 = 0x100000, the first byte above 1 MiB.
  setup16_copy_to_fs(0x10, text, sizeof text);
  EXPECT_EQ(std::memcmp(sim.low_memory.data() + 0x100000, text, sizeof text), 0);
  sim.a20 = false;
  uint8_t back[7] = {};
  // With A20 closed, address bit 20 is dropped and the same far address reads linear 0.
  setup16_copy_from_fs(back, 0x10, sizeof back);
  EXPECT_EQ(std::memcmp(back, sim.low_memory.data(), sizeof back), 0);
  sim.a20 = true;
  // Reopening the line shows that closing it changed the address and not the stored bytes.
  setup16_copy_from_fs(back, 0x10, sizeof back);
  EXPECT_EQ(std::memcmp(back, text, sizeof back), 0);
}

TEST_F(setup16_text, newline_goes_out_as_cr_lf_on_teletype_and_serial) {
  setup16_puts("a\nb");
  EXPECT_EQ(sim.bios.teletype, "a\r\nb");
  EXPECT_EQ(sim_uart_at(0x3f8)->transmitted, "");
  // Three characters make four calls: a, CR, LF, b.
  ASSERT_EQ(calls_of(0x10).size(), 4u);
  for (auto& c : calls_of(0x10)) {
    EXPECT_EQ(bios_hi8(c.in.eax), 0x0E);
    EXPECT_EQ(bios_lo16(c.in.ebx), 0x0007);
    EXPECT_EQ(bios_lo16(c.in.ecx), 1);
  }

  setup16_serial_base = 0x3F8;
  // The teletype text accumulates, so the first output has to go before the second is compared.
  sim.bios.teletype.clear();
  setup16_puts("a\nb");
  EXPECT_EQ(sim.bios.teletype, "a\r\nb");
  EXPECT_EQ(sim_uart_at(0x3f8)->transmitted, "a\r\nb");
}

TEST_F(setup16_text, a_stuck_uart_costs_65535_status_reads_and_still_gets_the_byte) {
  setup16_serial_base = 0x3F8;
  // -1 keeps the simulated transmitter busy for good, so only the read limit ends the wait.
  sim_uart_at(0x3f8)->ready_after_reads = -1;
  setup16_putchar('x');
  EXPECT_EQ(sim_uart_at(0x3f8)->lsr_reads_total, 65535u);
  EXPECT_EQ(sim_uart_at(0x3f8)->transmitted, "x");
  EXPECT_EQ(sim.pause_count, 65534u);  // between two reads

  // Three reads answer busy and the fourth ready, hence 4 in all. The transmitted text is not
  // cleared, so it holds both bytes.
  sim_uart_at(0x3f8)->ready_after_reads = 3;
  sim_uart_at(0x3f8)->lsr_reads_total = 0;
  setup16_putchar('y');
  EXPECT_EQ(sim_uart_at(0x3f8)->lsr_reads_total, 4u);
  EXPECT_EQ(sim_uart_at(0x3f8)->transmitted, "xy");
}

TEST_F(setup16_text, printf_formats_then_prints) {
  // "at 50%" and the newline are 7 characters; the CR added on output is not counted.
  EXPECT_EQ(setup16_printf("%s %d%%\n", "at", 50), 7);
  EXPECT_EQ(sim.bios.teletype, "at 50%\r\n");
}

}  // namespace

namespace {

TEST_F(setup16_text, register_block_starts_as_a_failed_call_in_the_current_segments) {
  sim.real.ds = 0x1234;
  sim.real.fs = 0x0F0F;
  sim.real.gs = 0x0E0E;
  bios_reg_block b;
  // The fill proves that the init writes each field checked below instead of relying on a zeroed
  // block.
  std::memset(&b, 0xA5, sizeof b);
  bios_regs_init(&b);
  EXPECT_EQ(b.eflags, bios_flag_carry);
  EXPECT_EQ(b.ds, 0x1234);
  // ES is taken from DS, so a buffer in the data segment can be passed through ES without further
  // setup.
  EXPECT_EQ(b.es, 0x1234);
  EXPECT_EQ(b.fs, 0x0F0F);
  EXPECT_EQ(b.gs, 0x0E0E);
  for (uint32_t r : {b.eax, b.ebx, b.ecx, b.edx, b.esi, b.edi, b.ebp, b.unused_esp}) EXPECT_EQ(r, 0u);

  // A service nobody answers leaves the carry: the call reads as failed.
  bios_reg_block out;
  b.eax = 0x5300;
  bios_interrupt_call(0x15, &b, &out);
  EXPECT_TRUE(bios_carry(out));
}

}  // namespace
