#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "base/serial_setup.h"
#include "tests/sim/sim.h"

namespace {

using A = sim_port_access;

A out(uint16_t port, uint32_t v) { return {sim_dir::out, 1, port, v}; }
A in(uint16_t port, uint32_t v) { return {sim_dir::in, 1, port, v}; }

// The exact accesses of serial_console_configure at `base`, given what the
// line control register reads back.
std::vector<A> configure_sequence(uint16_t base, uint16_t divisor, uint8_t lcr_read = 0x03) {
  return {out(base + 3, 0x03), out(base + 1, 0), out(base + 2, 0), out(base + 4, 0x03),
          in(base + 3, lcr_read), out(base + 3, lcr_read | 0x80), out(base, divisor & 0xff),
          out(base + 1, (divisor >> 8) & 0xff), out(base + 3, lcr_read & 0x7f)};
}

// The read-back of the divisor latch that precedes it when "console" names no
// rate; the line control register is restored to what it held (0 at power-on).
std::vector<A> readback_sequence(uint16_t base, uint16_t latch, uint8_t lcr = 0) {
  return {in(base + 3, lcr), out(base + 3, lcr | 0x80), in(base, latch & 0xff), in(base + 1, latch >> 8),
          out(base + 3, lcr)};
}

struct serial_setup : console_fixture {
  std::string line;
  void SetUp() override {
    console_fixture::SetUp();
    for (uint16_t base : {0x2f8, 0x2e8}) sim_add_uart(base);
  }
  void run(const std::string& cmdline) {
    line = cmdline;
    set_cmdline(reinterpret_cast<uint64_t>(line.c_str()));
    serial_console_from_cmdline();
  }
};

struct uart_case {
  std::string cmdline;
  std::optional<uint16_t> port;  // none: no UART is touched at all
  uint16_t divisor;
  std::optional<uint16_t> latch;  // preset divisor latch for a read-back
};

TEST_F(serial_setup, command_line_to_uart_programming) {
  const std::string zeros16(16, '0'), zeros47(47, '0');
  const uart_case cases[] = {
      {"earlyprintk=serial", 0x3f8, 12},
      {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
      {"earlyprintk=ttyS0", 0x3f8, 12},
      {"earlyprintk=ttyS1", 0x2f8, 12},
      {"earlyprintk=ttyS2", 0x3f8, 12},  // only the digit 1 selects the second port
      {"earlyprintk=,ttyS1", 0x2f8, 12},
      {"earlyprintk=serial,0x2e8,38400", 0x2e8, 3},
      {"earlyprintk=serial,0x", 0x3f8, 12},
      {"earlyprintk=serial,0x0", 0x3f8, 12},
      {"earlyprintk=serial,9600", 0x3f8, 12},  // the number is the rate
      {"earlyprintk=serial,0X2e8", 0x3f8, 115200 / 0x2e8},  // "0x" is case-sensitive: a rate
      {"earlyprintk=serial,ttyS1,0x2580", 0x2f8, 12},
      {"earlyprintk=serial,200000", 0x3f8, 0},  // above the clock: divisor 0
      {"earlyprintk=serial,4294967296", 0x3f8, 12},  // 32 bits of it are 0: the default
      {"earlyprintk=ttyS", 0x3f8, 12},
      // The value ends right after "ttyS": the stale ",115200" left in the
      // buffer by the earlier, longer value must not be read.
      {"earlyprintk=ttyS1,115200 earlyprintk=ttyS", 0x3f8, 12},
      {"earlyprintk=serial,ttyS0," + zeros16 + "1200", 0x3f8, 115200 / 10},  // cut to 31 bytes: 0...012
      {"earlyprintk=serial,ttyS1 console=uart,io,0x2e8,38400", 0x2f8, 12},  // console not read
      {"earlyprintk=serial,0x2e8 earlyprintk=ttyS1", 0x2f8, 12},           // the last one wins
      {"earlyprintk=vga", std::nullopt, 0},
      {"earlyprintk=\"serial\"", std::nullopt, 0},  // quotes are not stripped
      {"earlyprintk=vga console=uart,io,0x2f8,57600", 0x2f8, 2},
      {"earlyprintk= console=uart,io,0x2f8,57600", 0x2f8, 2},
      {"console=uart8250,io,0x3f8,115200", 0x3f8, 1},
      {"console=uart,io,0x2f8,9600 console=uart,io,0x2e8,38400", 0x2e8, 3},
      {"console=uart,io,760,0", 0x2f8, 12},
      {"console=uart,io,0x2f8," + zeros47 + "1200", 0x2f8, 115200 / 10},  // cut to 63 bytes
      {"console=uart,io,0x2f8", 0x2f8, 12, 12},     // keeps the latch: 12 reads back as 9600
      {"console=uart,io,0x2f8", 0x2f8, 12, 0},      // a latch of 0 gives the default rate
      {"console=uart,io,0x2f8", 0x2f8, 1001, 1000},  // 115200/1000 = 115 baud, 115200/115 = 1001
      {"console=uart,io,0", std::nullopt, 0},
      {"console=uart,io,x", std::nullopt, 0},
      {"console=uart,io,0x100000000,9600", std::nullopt, 0},
      {"console=ttyS0,115200", std::nullopt, 0},
      {"console=uart8250,mmio,0xfe000000", std::nullopt, 0},
      {"console=uart", std::nullopt, 0},
      {"quiet", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    SetUp();
    if (c.latch) {
      sim.uarts.at(*c.port).dll = uint8_t(*c.latch);
      sim.uarts.at(*c.port).dlm = uint8_t(*c.latch >> 8);
    }
    run(c.cmdline);
    if (!c.port) {
      EXPECT_TRUE(sim.port_log.empty());
      EXPECT_EQ(console_serial_port, 0);
      continue;
    }
    std::vector<A> expected;
    if (c.latch) expected = readback_sequence(*c.port, *c.latch);
    auto conf = configure_sequence(*c.port, c.divisor);
    expected.insert(expected.end(), conf.begin(), conf.end());
    EXPECT_EQ(sim.port_log, expected);
    EXPECT_EQ(console_serial_port, *c.port);
    const sim_uart& u = sim.uarts.at(*c.port);
    EXPECT_EQ(u.divisor(), c.divisor);
    EXPECT_EQ(u.lcr, 0x03);
    EXPECT_EQ(u.mcr, 0x03);
  }
}

TEST_F(serial_setup, port_numbers_beyond_the_port_space_select_no_console) {
  // Cut to 16 bits (or wrapping past 0xffff at +3..+5) these would program the
  // DMA controller at ports 0-5.
  for (const char* cmdline : {
           "earlyprintk=serial,0x10000",
           "earlyprintk=serial,0x1003f8",
           "earlyprintk=serial,0x100000000",
           "earlyprintk=serial,0xfffd",
           "console=uart,io,0x10000,9600",
           "console=uart,io,0x1000003f8,9600",
           "console=uart,io,65536",
           "console=uart,io,0xfffb",
           "console=uart8250,io,0xffff",
       }) {
    SCOPED_TRACE(cmdline);
    SetUp();
    run(cmdline);
    EXPECT_TRUE(sim.port_log.empty());
    EXPECT_EQ(console_serial_port, 0);
  }
  // The highest base whose registers all fit is still a port.
  SetUp();
  run("console=uart,io,0xfffa,9600");
  EXPECT_EQ(sim.port_log, configure_sequence(0xfffa, 12, 0xff));  // no device: reads give 0xff
  EXPECT_EQ(console_serial_port, 0xfffa);
}

TEST_F(serial_setup, configured_port_carries_the_console) {
  run("earlyprintk=serial,ttyS1");
  console_write("ok\n");
  EXPECT_EQ(serial_out(0x2f8), "ok\r\n");
  EXPECT_EQ(serial_out(0x3f8), "");
}

TEST_F(serial_setup, no_command_line_touches_nothing) {
  set_cmdline(0);
  serial_console_from_cmdline();
  EXPECT_TRUE(sim.port_log.empty());
  EXPECT_EQ(console_serial_port, 0);
}

}  // namespace
