// Command-line lookups of the setup and its early serial console, down to the
// UART write sequence.
#include "setup16/options16.h"
#include "tests/unit/setup16/setup16_fixture.h"

namespace {

constexpr uint32_t line_at = 0x20000;

class setup16_options : public setup16_machine {
 protected:
  void SetUp() override {
    setup16_machine::SetUp();
    setup16_fill_port_hooks();
  }
  void line(const std::string& text, uint32_t at = line_at) {
    put_text(at, text);
    page().boot_protocol_header.cmdline_address_low = at;
  }
};

TEST_F(setup16_options, value_lookup) {
  struct row {
    const char* text;
    const char* name;
    int size;
    int len;
    const char* value;
  } rows[] = {
      {"edd=on edd=off", "edd", 8, 3, "off"},  // the last occurrence wins
      {"console=abcdefghij", "console", 5, 10, "abcd"},
      {"quiet xedd=on edd", "edd", 8, -1, ""},
      {"edd= quiet", "edd", 8, 0, ""},
      {"a=1\tedd=2\x01x", "edd", 8, 1, "2"},
      {"earlyprintk=serial,ttyS0,115200 debug", "earlyprintk", 32, 19, "serial,ttyS0,115200"},
      {"eddy=1 edd=on", "edd", 8, 2, "on"},
      {"\xe9" "dd=1 edd=2", "edd", 8, 1, "2"},  // bytes above 0x7f are no separators
  };
  for (auto& r : rows) {
    line(r.text);
    char buf[64];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(setup16_cmdline_value(r.name, buf, r.size), r.len) << r.text;
    EXPECT_STREQ(buf, r.len < 0 ? "" : r.value) << r.text;
  }
  EXPECT_EQ(setup16_option_value(0, "edd", nullptr, 0), -1);
}

TEST_F(setup16_options, word_lookup) {
  struct row {
    const char* text;
    int position;
  } rows[] = {
      {"xdebug debug", 8}, {"deb debug", 5}, {"debug=1", 0},     {"debug", 1},
      {"  debug", 3},      {"quiet debugx", 0}, {"debugger debug", 10}, {"a\tdebug\x02", 3},
      {"", 0},
  };
  for (auto& r : rows) {
    line(r.text);
    EXPECT_EQ(setup16_cmdline_word("debug"), r.position) << r.text;
  }
  EXPECT_EQ(setup16_option_word(0, "debug"), 0);
}

TEST_F(setup16_options, line_ends_at_its_64k_window_and_beyond_1mib_holds_nothing) {
  // A line at 0xFFFFF runs through the wrap area to the end of segment 0xFFFF
  // without a NUL: both lookups stop there; a word ending right at the window
  // end does not count.
  constexpr uint32_t window_end = 0xFFFF0 + 0x10000;  // linear, exclusive
  std::memset(sim.low_memory.data() + 0xFFFFF, 'a', window_end - 0xFFFFF);
  std::memcpy(sim.low_memory.data() + window_end - 6, " debug", 6);
  page().boot_protocol_header.cmdline_address_low = 0xFFFFF;
  EXPECT_EQ(setup16_cmdline_word("debug"), 0);
  char buf[8];
  EXPECT_EQ(setup16_cmdline_value("debug", buf, sizeof buf), -1);
  std::memcpy(sim.low_memory.data() + window_end - 8, " debug a", 8);
  EXPECT_EQ(setup16_cmdline_word("debug"), int(window_end - 7 - 0xFFFFF + 1));

  // Beyond the first MiB real mode cannot read the line: every option is absent.
  line("debug earlyprintk=serial", 0x100000);
  EXPECT_EQ(setup16_cmdline_word("debug"), 0);
  EXPECT_EQ(setup16_cmdline_value("earlyprintk", buf, sizeof buf), -1);
  setup16_serial_console();
  EXPECT_EQ(setup16_serial_base, 0u);
  EXPECT_TRUE(sim_port_writes().empty());
}

// The UART writes of configuring `port` for a divisor, the LCR read included.
std::vector<sim_port_access> configure_sequence(uint16_t port, uint16_t divisor, uint8_t lcr_seen = 0x03) {
  return {
      {sim_dir::out, 1, uint16_t(port + 3), 0x03},
      {sim_dir::out, 1, uint16_t(port + 1), 0x00},
      {sim_dir::out, 1, uint16_t(port + 2), 0x00},
      {sim_dir::out, 1, uint16_t(port + 4), 0x03},
      {sim_dir::in, 1, uint16_t(port + 3), lcr_seen},
      {sim_dir::out, 1, uint16_t(port + 3), uint32_t(lcr_seen | 0x80)},
      {sim_dir::out, 1, port, uint32_t(divisor & 0xFF)},
      {sim_dir::out, 1, uint16_t(port + 1), uint32_t(divisor >> 8)},
      {sim_dir::out, 1, uint16_t(port + 3), uint32_t(lcr_seen & 0x7F)},
  };
}

TEST_F(setup16_options, serial_console_forms) {
  struct row {
    const char* text;
    uint16_t port;  // 0: none
    uint16_t divisor;
  } rows[] = {
      {"earlyprintk=serial", 0x3F8, 12},
      {"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
      {"earlyprintk=ttyS1", 0x2F8, 12},
      {"earlyprintk=ttyS2", 0x3F8, 12},
      {"earlyprintk=,ttyS1,38400", 0x2F8, 3},
      {"earlyprintk=serial,0x2f8,19200", 0x2F8, 6},
      {"earlyprintk=serial,0x", 0x3F8, 12},
      {"earlyprintk=serial,0x0", 0x3F8, 12},
      {"earlyprintk=serial,9600", 0x3F8, 12},
      {"earlyprintk=serial,ttyS", 0x3F8, 12},  // nothing is read behind "ttyS"
      {"earlyprintk=ttyS", 0x3F8, 12},
      {"earlyprintk=serial,ttyS0,200000", 0x3F8, 0},       // above 115200: divisor 0, written as is
      {"earlyprintk=serial,ttyS0,4294967296", 0x3F8, 12},  // 2^32 truncates to 0: the default
      {"earlyprintk=serial,ttyS0,4294977896", 0x3F8, 10},  // truncates to 10600
      {"earlyprintk=serial,ttyS0,3000000000", 0x3F8, 0},   // unsigned: no negative rate
      {"earlyprintk=vga", 0, 0},
      {"earlyprintk=", 0, 0},
      {"earlyprintk=vga console=uart8250,io,0x3f8,115200", 0x3F8, 1},
      {"console=uart8250,io,0x3f8,115200", 0x3F8, 1},
      {"console=uart,io,0x2f8,0", 0x2F8, 12},
      {"console=uart,io,0", 0, 0},
      {"console=ttyS0,115200", 0, 0},
      {"earlyprintk=serial console=uart,io,0x2f8,115200", 0x3F8, 12},  // console is not read
  };
  for (auto& r : rows) {
    SetUp();
    sim_add_uart(0x2F8);
    line(r.text);
    setup16_serial_console();
    EXPECT_EQ(setup16_serial_base, r.port) << r.text;
    if (!r.port) {
      EXPECT_TRUE(sim_port_writes().empty()) << r.text;
      continue;
    }
    EXPECT_EQ(sim_port_log_for(r.port, uint16_t(r.port + 7)), configure_sequence(r.port, r.divisor)) << r.text;
    EXPECT_EQ(sim_uart_at(r.port)->divisor(), r.divisor) << r.text;
  }
}

TEST_F(setup16_options, console_keeps_the_rate_the_uart_holds) {
  for (uint16_t held : {uint16_t(12), uint16_t(0)}) {
    SetUp();
    sim_uart& u = sim_add_uart(0x2F8);
    u.dll = uint8_t(held);
    u.lcr = 0x03;
    line("console=uart,io,0x2f8");
    setup16_serial_console();
    std::vector<sim_port_access> want = {
        {sim_dir::in, 1, 0x2FB, 0x03}, {sim_dir::out, 1, 0x2FB, 0x83}, {sim_dir::in, 1, 0x2F8, held},
        {sim_dir::in, 1, 0x2F9, 0x00}, {sim_dir::out, 1, 0x2FB, 0x03},
    };
    for (auto& a : configure_sequence(0x2F8, 12)) want.push_back(a);  // 0 held: the default 9600
    EXPECT_EQ(sim_port_log_for(0x2F8, 0x2FF), want) << held;
  }
}

// Leaves digits in the stack below the caller, where the next call's option
// buffer will lie.
__attribute__((noinline)) void dirty_stack() {
  volatile char junk[2048];
  for (auto& c : junk) c = '7';
}

TEST_F(setup16_options, stale_buffer_bytes_behind_ttys_are_not_read) {
  line("earlyprintk=serial,ttyS");
  dirty_stack();
  setup16_serial_console();
  EXPECT_EQ(setup16_serial_base, 0x3F8u);
  EXPECT_EQ(sim_uart_at(0x3f8)->divisor(), 12);
}

TEST_F(setup16_options, main_sequence_prints_to_the_serial_console) {
  line("earlyprintk=serial,ttyS0,115200 debug");
  EXPECT_THROW(
      {
        try {
          setup16_main();
        } catch (const sim_pm_handoff&) {
          throw 1;
        }
      },
      int);
  const char* text = "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n";
  EXPECT_EQ(sim_uart_at(0x3f8)->transmitted, text);
  EXPECT_EQ(sim.bios.teletype, text);
  EXPECT_EQ(sim_uart_at(0x3f8)->divisor(), 1);
}

}  // namespace
