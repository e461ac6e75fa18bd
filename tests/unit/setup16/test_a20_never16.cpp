// A gate that never opens, with the long wrap tests shortened in this build.
#include "tests/unit/setup16/setup16_fixture.h"

namespace {

TEST_F(setup16_machine, a20_that_never_opens_takes_255_passes_then_stops_the_boot) {
  setup16_fill_port_hooks();
  sim.a20 = false;
  sim.bios.a20_service = false;
  sim.kbc.output_port_drives_a20 = false;
  sim_remove_device("port92");

  EXPECT_EQ(a20_line_open(), -1);
  EXPECT_EQ(calls_of(0x15).size(), 255u);
  EXPECT_EQ(sim.kbc.commands.size(), 2u * 255);
  EXPECT_EQ(port_writes_to(0x92), 255u);

  sim.bios = sim_bios{};
  sim.bios.a20_service = false;
  page().boot_protocol_header.entry32_address = 0x100000;
  EXPECT_THROW(protected_mode_switch(), sim_halted);
  EXPECT_EQ(sim.bios.teletype, "A20 gate not responding, unable to boot...\r\n");
}

}  // namespace
