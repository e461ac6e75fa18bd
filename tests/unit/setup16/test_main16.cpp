// The main sequence on a simulated PC: the page it builds from the loaded
// header and the BIOS, the order of its BIOS questions, its heap end, and the
// state it leaves for the 32-bit entry.
#include "tests/unit/setup16/setup16_fixture.h"

namespace {

// Runs the whole main sequence on a simulated PC and inspects what it leaves behind. The jump to
// protected mode arrives as an exception, which run() turns into a value holding the target and
// ESI. Tests set up the BIOS answers and the loaded header first, call run(), and then read the
// page, the recorded BIOS calls and the port writes. Where a test has several rows, SetUp gives
// each one a fresh machine.
class setup16_run : public setup16_machine {
 protected:
  sim_pm_handoff run() {
    try {
      setup16_main();
    } catch (const sim_pm_handoff& h) {
      return h;
    }
    // Reached only if setup16_main returns normally. An exception of another type, such as a halt,
    // isn't caught here and fails the test by itself.
    ADD_FAILURE() << "setup16_main did not reach the hand-off";
    return {};
  }
  // Lists vector and AX of each BIOS call in order. Video calls are left out, so printed text
  // doesn't disturb the sequence.
  std::vector<std::pair<uint8_t, uint16_t>> questions() const {
    std::vector<std::pair<uint8_t, uint16_t>> q;
    for (auto& c : sim.bios.calls)
      if (c.vector != 0x10) q.push_back({c.vector, bios_lo16(c.in.eax)});
    return q;
  }
};

TEST_F(setup16_run, builds_the_page_and_enters_protected_mode) {
  sim.bios.kbd_shift = 0x20;
  sim.bios.e980_present = true;
  sim.bios.e980[0] = 0x8680;
  sim.bios.e980[1] = 0x1;
  sim.bios.e980[2] = 0x2;
  sim.bios.e980[3] = 0x3;
  sim.bios.e820 = {{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0x100000, 0x7FF00000, 1}};
  sim.bios.e801_present = true;
  sim.bios.e801_ax = sim.bios.e801_cx = 0x3C00;
  sim.bios.e801_bx = sim.bios.e801_dx = 0x7EFD;
  sim.bios.mem88_kib = 0xFC00;
  loaded_header().entry32_address = 0x200000;

  sim_pm_handoff h = run();

  EXPECT_EQ(h.target, 0x200000u);
  // The 32-bit entry gets the page as a linear address: the data segment times 16 plus the page's
  // offset.
  EXPECT_EQ(h.esi, uint32_t(sim.real.ds) * 16 + setup16_offset(&setup16_param_page));

  // The header copy carries the loader's writes; everything else is what the
  // BIOS answered, or 0.
  boot_param_page want;
  // The comparison below goes over raw bytes, so padding and unnamed fields must be zero too.
  std::memset(&want, 0, sizeof want);
  std::memcpy(&want.boot_protocol_header, &loaded_header(), sizeof(boot_protocol_header));
  want.kbd_shift_state = 0x20;
  want.e820_count = 3;
  want.e820_ranges[0] = {0, 0x9FC00, 1};
  want.e820_ranges[1] = {0x9FC00, 0x400, 2};
  want.e820_ranges[2] = {0x100000, 0x7FF00000, 1};
  // The first part counts KiB and the second 64 KiB blocks: 15360 + 32509 * 64 = 2095936 KiB.
  want.e801_mem_kib = 0x3C00 + 0x7EFD * 64;
  want.screen_block.int15_88_mem_kib = 0xFC00;
  want.cpu_speed_bios_info[0] = 0x8680;
  want.cpu_speed_bios_info[1] = 1;
  want.cpu_speed_bios_info[2] = 2;
  want.cpu_speed_bios_info[3] = 3;
  // A VGA card left in mode 3, no hard disks.
  want.screen_block.text_mode = 3;
  want.screen_block.text_columns = 80;
  want.screen_block.text_rows = 25;
  want.screen_block.font_height = 16;
  want.screen_block.ega_info = 0x0003;
  want.screen_block.screen_kind = screen_kind_vga_text;
  const uint8_t* got = reinterpret_cast<const uint8_t*>(&page());
  const uint8_t* exp = reinterpret_cast<const uint8_t*>(&want);
  // Stops at the first difference and prints its offset, which leads straight to the field in the
  // page layout.
  for (size_t i = 0; i < sizeof want; i++) ASSERT_EQ(got[i], exp[i]) << "page offset 0x" << std::hex << i;
  EXPECT_EQ(page().stale_header_marker, 0);

  std::vector<std::pair<uint8_t, uint16_t>> order{{0x15, 0xEC00}, {0x15, 0xE820}, {0x15, 0xE820},
                                                   {0x15, 0xE820}, {0x15, 0xE801}, {0x15, 0x8800},
                                                   {0x16, 0x0200}, {0x16, 0x0305}, {0x15, 0xE980}};
  // With no disks present, each of the 16 drive numbers is still asked for extensions and then for
  // its first sector. Both fail, so no geometry or parameter call follows.
  for (int d = 0; d < 16; d++) order.insert(order.end(), {{0x13, 0x4100}, {0x13, 0x0201}});
  EXPECT_EQ(questions(), order);
  auto ec00 = calls_of(0x15)[0];
  EXPECT_EQ(bios_lo16(ec00.in.ebx), 2);
  auto e980 = calls_of(0x15).back();
  EXPECT_EQ(e980.in.edx, 0x47534943u);
  EXPECT_EQ(bios_lo16(calls_of(0x16)[1].in.ebx), 0);
  EXPECT_EQ(sim.bios.teletype, "Probing EDD (edd=off to disable)... ok\r\n");

  // Interrupts and NMI off, coprocessor reset, every line masked but the
  // cascade, empty IDT, the setup's GDT.
  EXPECT_FALSE(sim.real.interrupts);
  std::vector<std::pair<uint16_t, uint32_t>> gate_writes;
  // Writes to port 0x80 are mere delays; without them the remaining writes can be compared as an
  // exact sequence.
  for (auto& a : sim_port_writes())
    if (a.port != 0x80) gate_writes.push_back({a.port, a.value});
  // In 0xFB only bit 2 is clear, the line on which the second interrupt controller is cascaded.
  // That controller is masked first, with 0xFF.
  EXPECT_EQ(gate_writes, (std::vector<std::pair<uint16_t, uint32_t>>{
                             {0x70, 0x80}, {0xF0, 0}, {0xF1, 0}, {0xA1, 0xFF}, {0x21, 0xFB}}));
  EXPECT_EQ(sim.idtr.limit, 0);
  EXPECT_EQ(sim.idtr.base, 0u);
  // Five descriptors of 8 bytes, less one: 40 - 1 = 0x27.
  EXPECT_EQ(sim.gdtr.limit, 0x27);
  EXPECT_EQ(sim.gdtr.base, uint32_t(sim.real.ds) * 16 + setup16_offset(setup16_gdt));
  // Entries 2 and 3 are flat 4 GiB code and data segments with base 0, so linear addresses stay
  // valid after the switch. Entry 4 is a task segment at 0x1000 with limit 0x67, or 104 bytes.
  EXPECT_EQ(setup16_gdt[2], 0x00CF9B000000FFFFull);
  EXPECT_EQ(setup16_gdt[3], 0x00CF93000000FFFFull);
  EXPECT_EQ(setup16_gdt[4], 0x0000890010000067ull);
  EXPECT_EQ(sim.cr0 & 1, 1u);
}

TEST_F(setup16_run, cpu_speed_answer_is_stored_whatever_the_carry) {
  sim.bios.hook = [](uint8_t v, bios_reg_block& r) {
    // Returning false leaves the call to the simulated BIOS; true means the hook has answered it.
    if (v != 0x15 || bios_lo16(r.eax) != 0xE980) return false;
    r.eax = 0x8600;
    r.ebx = 0xB;
    r.ecx = 0xC;
    r.edx = 0xD;
    // Carry reports failure, yet all four registers must land in the page.
    r.eflags |= bios_flag_carry;
    return true;
  };
  run();
  EXPECT_EQ(page().cpu_speed_bios_info[0], 0x8600u);
  EXPECT_EQ(page().cpu_speed_bios_info[1], 0xBu);
  EXPECT_EQ(page().cpu_speed_bios_info[2], 0xCu);
  EXPECT_EQ(page().cpu_speed_bios_info[3], 0xDu);
}

TEST_F(setup16_run, legacy_command_line_block) {
  struct row {
    uint32_t loader_cmdline;
    bool magic;
    uint16_t offset;
    // An offset below 0x8000 counts from the setup's own segment, so 0x7FFF gives 0x17FFF. From
    // 0x8000 on it counts from segment 0x9000, so 0x8000 gives 0x98000. Without the magic the
    // address stays 0.
    uint32_t expect;
  } rows[] = {
      {0x20000, true, 0x7FFF, 0x20000},  // a loader that set the address wins
      {0, true, 0x7FFF, 0x1000 * 16 + 0x7FFF},
      {0, true, 0x8000, 0x9000 * 16 + 0x8000},
      {0, false, 0x7FFF, 0},
  };
  for (auto& r : rows) {
    SetUp();
    loaded_header().cmdline_address_low = r.loader_cmdline;
    uint16_t magic = r.magic ? 0xA33F : 0;
    // The old block sits in the setup's data segment, with the magic at 0x20 and the offset at
    // 0x22.
    std::memcpy(sim_real_ptr(sim.real.ds, 0x20), &magic, 2);
    std::memcpy(sim_real_ptr(sim.real.ds, 0x22), &r.offset, 2);
    run();
    EXPECT_EQ(page().boot_protocol_header.cmdline_address_low, r.expect) << r.offset;
  }
}

TEST_F(setup16_run, heap_end_from_the_loader_limit_or_the_stack) {
  struct row {
    uint8_t flags;
    uint16_t limit, sp;
    // The lower of limit + 0x200 and SP - 0x400, which keeps the heap clear of the stack: for
    // 0x8000 and 0x7000 that is 0x6C00 rather than 0x8200. The field is wider than 16 bits, so a
    // limit of 0xFE00 counts as 0x10000 and not as 0.
    uint32_t heap_end;
    bool warning;
  } rows[] = {
      {0x81, 0x5C00, 0xFFF0, 0x5E00, false},  // limit + 0x200
      {0x81, 0xFE00, 0xFFF0, 0xFBF0, false},  // 0x10000 is beyond SP - 0x400
      {0x81, 0x8000, 0x7000, 0x6C00, false},
      {0x01, 0x8000, 0xFFF0, 0x5A00, true},   // no heap: an ancient loader
  };
  for (auto& r : rows) {
    SetUp();
    loaded_header().load_flag_bits = r.flags;
    loaded_header().setup_heap_limit = r.limit;
    sim.real.sp = r.sp;
    run();
    EXPECT_EQ(setup16_heap_end, r.heap_end) << r.limit;
    EXPECT_EQ(sim.bios.teletype,
              std::string(r.warning ? "WARNING: Ancient bootloader, some functionality may be limited!\r\n" : "") +
                  "Probing EDD (edd=off to disable)... ok\r\n");
  }
}

TEST_F(setup16_run, free_heap_never_wraps) {
  EXPECT_EQ(setup16_heap_free(), 0u);  // end = next = 0x5A00
  setup16_heap_end = 0x6000;
  EXPECT_EQ(setup16_heap_free(), 0x600u);
  setup16_heap_end = 0x5800;  // a loader limit below the heap start
  // The end lies 0x200 below the next free byte. An unsigned subtraction would wrap to a huge
  // size, so the answer must be 0.
  EXPECT_EQ(setup16_heap_free(), 0u);
}

TEST_F(setup16_run, loader_hook_replaces_the_interrupt_shutdown) {
  // A far pointer with the segment in the upper half and the offset in the lower: 0x1000:0x3F00.
  loaded_header().real_mode_switch_hook = 0x10003F00;
  // Starts out true, so finding it false afterwards proves that the hook ran.
  bool a20_at_hook = true;
  sim.real.far_call = [&](uint16_t seg, uint16_t off) {
    EXPECT_EQ(seg, 0x1000);
    EXPECT_EQ(off, 0x3F00);
    sim.a20 = false;  // a hook that closes the gate
    a20_at_hook = false;
  };
  run();
  EXPECT_EQ(sim.real.far_calls, std::vector<uint32_t>{0x10003F00});
  EXPECT_FALSE(a20_at_hook);
  EXPECT_TRUE(sim.a20);               // opened again before the jump
  EXPECT_TRUE(sim.real.interrupts);   // left to the hook
  // With a hook present the setup doesn't mask NMI itself.
  EXPECT_EQ(port_writes_to(0x70), 0u);
}

}  // namespace
