// The A20 gate: the wrap test, the keyboard controller wait and the order of
// the opening methods, counted in BIOS calls and gate port writes.
#include <climits>

#include "tests/unit/setup16/setup16_fixture.h"

namespace {

// Runs the setup's A20 routines against a simulated PC whose gate starts shut, and judges them by
// their result and by the port and BIOS traffic they leave behind. A test arranges the devices,
// runs the routine and then reads the recorded calls. The table tests call SetUp again for every
// row, because the counts they compare would otherwise add up from row to row.
class setup16_a20 : public setup16_machine {
 protected:
  void SetUp() override {
    setup16_machine::SetUp();
    setup16_fill_port_hooks();
    sim.a20 = false;
  }
  size_t bios_a20_calls() {
    size_t n = 0;
    for (auto& c : calls_of(0x15))
      if (bios_lo16(c.in.eax) == 0x2401) n++;
    return n;
  }
};

TEST_F(setup16_a20, wrap_test_sees_the_gate_and_restores_linear_0x200) {
  uint32_t word = 0x11223344, high = 0xCAFEF00D;
  std::memcpy(sim.low_memory.data() + 0x200, &word, 4);
  // The two addresses differ only in bit 20, so with the gate shut both reach the same four bytes.
  std::memcpy(sim.low_memory.data() + 0x100200, &high, 4);

  EXPECT_EQ(a20_wrap_test(32), 0u);  // every write came back through the wrap
  EXPECT_EQ(port_writes_to(0x80), 32u);
  sim.a20 = true;
  // An open gate ends the test on its first pass: the raised low word 0x11223345 against the
  // untouched 0xCAFEF00D gives 0xDBDCC348, and a result other than 0 means open.
  EXPECT_EQ(a20_wrap_test(32), (word + 1) ^ high);

  uint32_t low_after, high_after;
  std::memcpy(&low_after, sim.low_memory.data() + 0x200, 4);
  std::memcpy(&high_after, sim.low_memory.data() + 0x100200, 4);
  EXPECT_EQ(low_after, word);
  EXPECT_EQ(high_after, high);
}

TEST_F(setup16_a20, keyboard_controller_wait) {
  struct row {
    const char* what;
    std::function<void()> arrange;
    int result;
    // Each waiting byte costs a status read and a data read, and a last status read finds nothing
    // left: 3 bytes give 4 and 3. Without a controller the 32nd status read ends the wait before
    // another data read, hence 31.
    size_t status_reads, data_reads;
  } rows[] = {
      {"idle", [] {}, 0, 1, 0},
      {"busy for 5 reads", [] { sim.kbc.busy_left = 5; }, 0, 6, 0},
      {"3 bytes waiting", [] { sim.kbc.output = {1, 2, 3}; }, 0, 4, 3},
      {"no controller", [] { sim_remove_device("i8042"); }, -1, 32, 31},
      {"never ready", [] { sim.kbc.busy_left = INT_MAX; }, -1, 100000, 0},
  };
  for (auto& r : rows) {
    SetUp();
    r.arrange();
    EXPECT_EQ(kbc_wait_empty(), r.result) << r.what;
    EXPECT_EQ(port_reads_of(0x64), r.status_reads) << r.what;
    EXPECT_EQ(port_reads_of(0x60), r.data_reads) << r.what;
    // Each read, of either port, is paired with one delay write.
    EXPECT_EQ(port_writes_to(0x80), r.status_reads + r.data_reads) << r.what;
  }
}

TEST_F(setup16_a20, opening_methods_in_order) {
  struct row {
    const char* what;
    std::function<void()> arrange;
    size_t bios_calls, kbc_commands, port92_writes;
  } rows[] = {
      {"already open", [] { sim.a20 = true; }, 0, 0, 0},
      {"BIOS opens it", [] {}, 1, 0, 0},
      // Opens 40 delays after the BIOS call: missed by the test right after
      // it (32), caught by the one after the controller wait.
      {"BIOS opens it late", [] { sim.bios.a20_service_delay = 40; }, 1, 0, 0},
      {"controller only",
       [] {
         sim.bios.a20_service = false;
         sim_remove_device("port92");
       },
       1, 2, 0},
      {"port 0x92 only, no controller",
       [] {
         sim.bios.a20_service = false;
         sim_remove_device("i8042");
         sim.port92 = 0x01;  // the reset bit must not be written back
       },
       1, 0, 1},
      {"controller that does not drive A20, then port 0x92",
       [] {
         sim.bios.a20_service = false;
         sim.kbc.output_port_drives_a20 = false;
       },
       1, 2, 1},
  };
  for (auto& r : rows) {
    SetUp();
    r.arrange();
    EXPECT_EQ(a20_line_open(), 0) << r.what;
    EXPECT_TRUE(sim.a20) << r.what;
    EXPECT_EQ(bios_a20_calls(), r.bios_calls) << r.what;
    EXPECT_EQ(sim.kbc.commands.size(), r.kbc_commands) << r.what;
    EXPECT_EQ(port_writes_to(0x92), r.port92_writes) << r.what;
    EXPECT_EQ(sim.port92_resets, 0) << r.what;
    if (r.kbc_commands) {
      // 0xD1 announces the output port byte 0xDF, and 0xFF is a second command, hence the count of
      // 2 in the table.
      EXPECT_EQ(sim.kbc.commands, (std::vector<uint8_t>{0xD1, 0xFF})) << r.what;
      EXPECT_EQ(sim.kbc.data, (std::vector<uint8_t>{0xDF})) << r.what;
    }
  }
  // This sees the last row's state: bit 1, the gate, is set and bit 0, the reset, is clear.
  EXPECT_EQ(sim.port92, 0x02);
}

}  // namespace
