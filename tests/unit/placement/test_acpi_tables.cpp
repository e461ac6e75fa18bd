/*
 * Tests how the RSDP is found and how memory ranges are read out of the SRAT. Each test plants
 * tables in the low arena or in simulated BIOS memory, then names them through the boot page's
 * RSDP field, an EFI handoff or a command line option. acpi_rsdp_locate is checked by the address
 * it returns or by the halt it raises. srat_collect_fixed_regions is checked by its count and in
 * places by the ranges left in kaslr_fixed_ranges, so many tables differ just in how many ranges
 * they hold. The second fixture adds a serial console so that printed messages can be compared.
 */
#include <functional>

#include "placement/acpi_tables.h"
#include "tests/unit/placement/firmware_fixtures.h"

namespace {

struct acpi : placement_test {
  // Keeps a reference to the base fixture's arena, which is constructed before this member; the
  // tables live as long as the test.
  acpi_builder build{arena};
  // Does no bounds check, so low_memory has to extend beyond 1 MiB: one scan case plants an RSDP
  // at 0x100010.
  uint8_t* low(uint64_t address) { return sim.low_memory.data() + address; }
  // The word at 0x40e is a real-mode segment, so 0x9fc0 stands for address 0x9fc00.
  void set_ebda_segment(uint16_t segment) { std::memcpy(low(0x40e), &segment, 2); }
  // The base must run first, because its sim_reset resets the machine that the segment is then
  // written into.
  void SetUp() override {
    placement_test::SetUp();
    set_ebda_segment(0);
  }
};

// ---- acpi_rsdp_locate: the page, then the EFI tables, then the BIOS areas.

TEST_F(acpi, page_value_comes_first) {
  page->rsdp_address = 0x1234;
  set_efi_handoff(page, "EL64", 0);  // would be fatal if it were looked at
  // A decoy with correct checksums: if the page value lost its priority, the result could become
  // 0xf0000.
  make_rsdp(low(0xf0000), 0, 0x1000, 0);
  // No RSDP is planted at 0x1234, so this also shows that the page's value is returned without
  // being checked.
  EXPECT_EQ(acpi_rsdp_locate(), 0x1234u);
}

TEST_F(acpi, efi_tables_prefer_acpi20_in_both_widths) {
  make_rsdp(low(0xf0000), 0, 0x1000, 0);  // the BIOS area has one too
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "EL64" : "EL32");
    const char* tag = wide ? "EL64" : "EL32";
    // The ACPI 1.0 entry is listed first, so getting 0x7e014 shows a preference for the 2.0 GUID
    // and not for the first match.
    set_efi_handoff(page, tag, make_efi_tables(arena, wide, {{efi_acpi10_table_guid, 0x7e000}, {efi_acpi20_table_guid, 0x7e014}}));
    EXPECT_EQ(acpi_rsdp_locate(), 0x7e014u);
    set_efi_handoff(page, tag, make_efi_tables(arena, wide, {{efi_cc_blob_table_guid, 1}, {efi_acpi10_table_guid, 0x7e000}}));
    EXPECT_EQ(acpi_rsdp_locate(), 0x7e000u);
    // With no ACPI GUID in the table the search does not halt; it goes on to the BIOS areas and
    // finds the RSDP planted above.
    set_efi_handoff(page, tag, make_efi_tables(arena, wide, {{efi_cc_blob_table_guid, 1}}));
    EXPECT_EQ(acpi_rsdp_locate(), 0xf0000u);
  }
}

TEST_F(acpi, efi_boot_without_tables_is_fatal) {
  set_efi_handoff(page, "EL64", 0);
  EXPECT_THROW(acpi_rsdp_locate(), sim_halted);
  auto* st = reinterpret_cast<efi_system_table64*>(make_efi_tables(arena, true, {{efi_acpi20_table_guid, 5}}));
  // The system table is now found but names no configuration table, which is the second way to
  // halt.
  st->configuration_table = 0;
  set_efi_handoff(page, "EL64", addr_of(st));
  EXPECT_THROW(acpi_rsdp_locate(), sim_halted);
  // A kind-4 node holding a table saves it.
  auto* node = add_node(efi_tables_ref, 24, 24);
  // Only the configuration table of this second system table is used. Its entry holds 0x5000 and
  // the earlier one 5, so the result tells which table was read.
  uint64_t table =
      reinterpret_cast<efi_system_table64*>(make_efi_tables(arena, true, {{efi_acpi20_table_guid, 0x5000}}))->configuration_table;
  std::memcpy(const_cast<uint8_t*>(boot_data_payload(node)) + efi_tables_ref_table_offset, &table, 8);
  EXPECT_EQ(acpi_rsdp_locate(), 0x5000u);
}

TEST_F(acpi, bios_scan_cases) {
  struct rsdp_at {
    uint64_t address;
    uint8_t revision;
    // Applied after the RSDP has been written with correct sums, so each case breaks one chosen
    // field.
    int spoil;  // 0 none, 1 first checksum, 2 extended checksum, 3 signature
  };
  // In the EBDA rows, 0x9fc00 + 0x3f0 = 0x9fff0 is the last 16-byte step inside the first 1 KiB,
  // while 0x9fc00 + 0x400 is just outside it. Segment 0xffff starts at 0xffff0, so the candidate
  // at 0x100010 is two steps in.
  struct {
    const char* what;
    uint16_t ebda_segment;
    std::vector<rsdp_at> planted;
    uint64_t expected;
  } cases[] = {
      {"none anywhere", 0x9fc0, {}, 0},
      {"EBDA first", 0x9fc0, {{0xf5000, 0, 0}, {0x9fc00 + 0x3f0, 0, 0}}, 0x9fff0},
      {"EBDA segment 0x40 is skipped", 0x40, {{0x400, 0, 0}, {0xe0000, 0, 0}}, 0xe0000},
      {"EBDA segment 0x41 is scanned", 0x41, {{0x410, 0, 0}, {0xe0000, 0, 0}}, 0x410},
      {"only 1 KiB of the EBDA", 0x9fc0, {{0x9fc00 + 0x400, 0, 0}}, 0},
      {"a garbage EBDA segment reads on past 1 MiB", 0xffff, {{0x100010, 0, 0}}, 0x100010},
      {"16-byte steps only", 0, {{0xf0008, 0, 0}}, 0},
      {"bad first checksum skipped", 0, {{0xe0010, 0, 1}, {0xfffe0, 0, 0}}, 0xfffe0},
      {"revision 2, bad 36-byte sum skipped", 0, {{0xe0010, 2, 2}, {0xe0020, 2, 0}}, 0xe0020},
      {"revision 1 ignores the 36-byte sum", 0, {{0xe0010, 1, 2}}, 0xe0010},
      {"signature", 0, {{0xe0010, 0, 3}}, 0},
      // The last candidate of the area reads past 1 MiB, as on a real machine.
      {"last candidate", 0, {{0xffff0, 0, 0}}, 0xffff0},
  };
  for (auto& c : cases) {
    // Clears the RSDPs of the previous case, which could otherwise be found first. The EBDA
    // segment has to be written again afterwards.
    sim_reset();
    set_ebda_segment(c.ebda_segment);
    for (auto& r : c.planted) {
      make_rsdp(low(r.address), r.revision, 0x1000, 0);
      if (r.spoil == 1) low(r.address)[8] ^= 1;
      // Byte 32 lies outside the first 20 bytes, so the first checksum stays correct. For revision
      // 1, make_rsdp writes just those 20 bytes, and the flipped byte must not matter.
      if (r.spoil == 2) low(r.address)[32] ^= 1;
      if (r.spoil == 3) low(r.address)[0] = 'X';
    }
    EXPECT_EQ(acpi_rsdp_locate(), c.expected) << c.what;
  }
}

// ---- srat_collect_fixed_regions.

std::vector<phys_range> fixed(int32_t n) { return {kaslr_fixed_ranges, kaslr_fixed_ranges + (n > 0 ? n : 0)}; }

// The layout QEMU's firmware gives a q35 machine with two NUMA nodes and hot-pluggable memory.
TEST_F(acpi, captured_two_node_layout) {
  auto body = acpi_builder::srat_body();
  acpi_builder::add_processor(body);
  acpi_builder::add_processor(body);
  acpi_builder::add_memory(body, {0, 0xa0000, 1});
  acpi_builder::add_memory(body, {0x100000, 0x10000000 - 0x100000, 1});
  acpi_builder::add_memory(body, {0x10000000, 0x10000000, 1});
  // Left out because its length is zero; the clear enabled flag is not the reason, as
  // subtable_structure shows.
  acpi_builder::add_memory(body, {0, 0, 0});
  // Flags 3 sets the hot-pluggable bit (2) besides the enabled bit (1), and that keeps this range
  // out of the result.
  acpi_builder::add_memory(body, {1ull << 32, 0xe0000000, 3});
  uint32_t srat = build.table("SRAT", body);
  uint32_t facp = build.table("FACP", std::vector<uint8_t>(80));
  // The walk has to step over a table with another signature and a zero entry before it reaches
  // the SRAT.
  page->rsdp_address = build.rsdp(0, build.rsdt({facp, 0, srat}), 0);
  int32_t n = srat_collect_fixed_regions();
  EXPECT_EQ(n, 3);
  EXPECT_EQ(fixed(n), (std::vector<phys_range>{{0, 0xa0000}, {0x100000, 0xff00000}, {0x10000000, 0x10000000}}));
}

TEST_F(acpi, sixty_three_ranges_but_not_sixty_four) {
  for (int count : {63, 64, 65}) {
    std::vector<srat_memory> m;
    for (int i = 0; i < count; i++) m.push_back({uint64_t(i) << 30, 1ull << 30, 1});
    m.push_back({0, 0, 0});  // a zero-length entry after them changes nothing
    page->rsdp_address = build.rsdp(0, build.rsdt({build.srat(m)}), 0);
    // Reaching 64 ranges gives up the whole result instead of cutting it to 63. The same loop also
    // shows that each call counts afresh.
    EXPECT_EQ(srat_collect_fixed_regions(), count == 63 ? 63 : 0) << count;
  }
  // Non-qualifying entries do not count towards 64.
  std::vector<srat_memory> m;
  for (int i = 0; i < 63; i++) m.push_back({uint64_t(i) << 30, 1ull << 30, 1});
  // Flags 2 marks these as hot-pluggable. The table then has 73 memory entries, yet the 63 that
  // qualify are still returned.
  for (int i = 0; i < 10; i++) m.push_back({uint64_t(i) << 40, 1ull << 30, 2});
  page->rsdp_address = build.rsdp(0, build.rsdt({build.srat(m)}), 0);
  EXPECT_EQ(srat_collect_fixed_regions(), 63);
}

TEST_F(acpi, subtable_structure) {
  struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> fill;
    int32_t expected;
  } cases[] = {
      {"enabled flag not looked at", [](auto& b) { acpi_builder::add_memory(b, {0x100000, 0x100000, 0}); }, 1},
      {"length 0 ends with nothing", [](auto& b) {
         acpi_builder::add_memory(b, {0x100000, 0x100000, 1});
         // A type 1 subtable of length 0 gives the walk no way forward. The valid range before it
         // is dropped too, hence 0 and not 1.
         b.push_back(1);
         b.push_back(0);
         acpi_builder::add_memory(b, {0x200000, 0x100000, 1});
       }, 0},
      {"short type 1 is stepped over", [](auto& b) {
         // The structure is cut to 24 bytes and says so in its length field, so the walk moves on
         // by 24 and takes the full one behind it.
         acpi_builder::add_memory(b, {0x100000, 0x100000, 1}, 24);
         acpi_builder::add_memory(b, {0x200000, 0x100000, 1});
       }, 1},
      {"longer type 1 is taken", [](auto& b) { acpi_builder::add_memory(b, {0x100000, 0x100000, 1}, 48); }, 1},
      {"other types stepped over", [](auto& b) {
         b.insert(b.end(), {2, 24});
         // Two bytes of type and length plus 22 of padding make up the 24 bytes the subtable
         // claims.
         b.resize(b.size() + 22);
         acpi_builder::add_memory(b, {0x100000, 0x100000, 1});
       }, 1},
      {"one byte left is no subtable", [](auto& b) {
         acpi_builder::add_memory(b, {0x100000, 0x100000, 1});
         b.push_back(1);
       }, 1},
  };
  for (auto& c : cases) {
    auto body = acpi_builder::srat_body();
    c.fill(body);
    page->rsdp_address = build.rsdp(0, build.rsdt({build.table("SRAT", body)}), 0);
    EXPECT_EQ(srat_collect_fixed_regions(), c.expected) << c.what;
  }

  // A memory structure that runs past the end of the table is not taken.
  auto body = acpi_builder::srat_body();
  acpi_builder::add_memory(body, {0x100000, 0x100000, 1});
  acpi_builder::add_memory(body, {0x200000, 0x100000, 1});
  uint32_t srat = build.table("SRAT", body);
  // The second structure's last byte now falls outside the table, while the first still fits, so
  // one range remains. The checksum is not recomputed, and the table is read all the same.
  reinterpret_cast<acpi_table_header*>(uintptr_t(srat))->length -= 1;
  page->rsdp_address = build.rsdp(0, build.rsdt({srat}), 0);
  EXPECT_EQ(srat_collect_fixed_regions(), 1);
  EXPECT_EQ(fixed(1), (std::vector<phys_range>{{0x100000, 0x100000}}));
}

TEST_F(acpi, root_table_choice) {
  uint32_t srat_a = build.srat({{0x100000, 0x100000, 0}});
  // One range in srat_a against two here lets the returned count tell which root table was
  // followed.
  uint32_t srat_b = build.srat({{0x100000, 0x100000, 0}, {0x300000, 0x100000, 0}});
  uint32_t other = build.table("APIC", std::vector<uint8_t>(8));
  uint32_t rsdt = build.rsdt({other, srat_a});
  // Both SRATs are listed, and a result of 2 means that the first one found is used. The zero
  // entry in front must be skipped.
  uint64_t xsdt = build.xsdt({0, other, srat_b, srat_a});
  // A revision 2 RSDP whose XSDT is empty or has a wrong signature yields 0 even though its RSDT
  // is good; the RSDT is used when the XSDT address is 0.
  struct {
    const char* what;
    uint32_t rsdp;
    int32_t expected;
  } cases[] = {
      {"revision 2: XSDT", build.rsdp(2, rsdt, xsdt), 2},
      {"revision 0: RSDT, XSDT field not read", build.rsdp(0, rsdt, xsdt), 1},
      {"revision 2 without XSDT: RSDT", build.rsdp(2, rsdt, 0), 1},
      {"no RSDT", build.rsdp(0, 0, xsdt), 0},
      {"XSDT without entries", build.rsdp(2, rsdt, build.xsdt({})), 0},
      {"RSDT without entries", build.rsdp(0, build.rsdt({}), 0), 0},
      {"no SRAT", build.rsdp(0, build.rsdt({other}), 0), 0},
      {"root table with a wrong signature", build.rsdp(2, rsdt, build.table("XSDX", std::vector<uint8_t>(8, 0))), 0},
      {"RSDT with a wrong signature", build.rsdp(0, build.table("RSDX", {}), 0), 0},
  };
  for (auto& c : cases) {
    page->rsdp_address = c.rsdp;
    EXPECT_EQ(srat_collect_fixed_regions(), c.expected) << c.what;
  }
  page->rsdp_address = 0;
  EXPECT_EQ(srat_collect_fixed_regions(), 0);
}

// A root table whose length claims far more entries than it has is read up
// to the cap only.
TEST_F(acpi, root_entry_count_is_capped) {
  uint32_t srat = build.srat({{0x100000, 0x100000, 0}});
  // Zero entries are skipped but still use up the cap, so the SRAT pushed next sits at the first
  // index that is not read.
  std::vector<uint32_t> entries(acpi_root_entry_limit, 0);
  entries.push_back(srat);  // one past the cap
  page->rsdp_address = build.rsdp(0, build.rsdt(entries), 0);
  EXPECT_EQ(srat_collect_fixed_regions(), 0);
  // The last index within the cap, so the SRAT is now reached.
  entries[acpi_root_entry_limit - 1] = srat;
  page->rsdp_address = build.rsdp(0, build.rsdt(entries), 0);
  EXPECT_EQ(srat_collect_fixed_regions(), 1);
}

}  // namespace

namespace {

// Options on the command line: "acpi" and "acpi_rsdp".
struct acpi_options : acpi {
  uint32_t srat_one = 0, srat_two = 0, rsdp_rev2 = 0;
  void SetUp() override {
    acpi::SetUp();
    srat_one = build.srat({{0x100000, 0x100000, 0}});
    srat_two = build.srat({{0x100000, 0x100000, 0}, {0x300000, 0x100000, 0}});
    // Revision 2: the XSDT names the two-range SRAT, the RSDT the one-range one.
    rsdp_rev2 = build.rsdp(2, build.rsdt({srat_one}), build.xsdt({srat_two}));
    page->rsdp_address = rsdp_rev2;
    // Has to follow the base set-up, which clears the console port and the port accessors.
    serial_console();
  }
};

TEST_F(acpi_options, acpi_values) {
  // 2 means the XSDT was used, 1 the RSDT, and 0 that ACPI was off. Values must match in full:
  // "offx" and "of" change nothing.
  struct {
    const char* line;
    int32_t expected;
  } cases[] = {
      {"", 2},
      {"acpi=off", 0},
      {"quiet acpi=off root=/dev/sda", 0},
      {"acpi=offx", 2},
      {"acpi=of", 2},
      {"acpi=off acpi=force", 2},  // the last occurrence counts
      {"acpi=force acpi=off", 0},
      {"acpi", 2},
      {"acpi=rsdt", 1},
      {"acpi=rsdtx", 2},
      {"xacpi=off", 2},
  };
  for (auto& c : cases) {
    set_cmdline(c.line);
    EXPECT_EQ(srat_collect_fixed_regions(), c.expected) << c.line;
  }
}

TEST_F(acpi_options, acpi_rsdp_values) {
  // A second RSDP whose tables name one range.
  uint32_t other = build.rsdp(0, build.rsdt({srat_one}), 0);
  char hex18[32], hex19[32], bare[32];
  // "0x" and 16 digits make 18 characters, the longest value accepted here; the extra zero in
  // hex19 makes 19 and brings the warning.
  std::snprintf(hex18, sizeof hex18, "acpi_rsdp=0x%016x", other);
  std::snprintf(hex19, sizeof hex19, "acpi_rsdp=0x0%016x", other);
  std::snprintf(bare, sizeof bare, "acpi_rsdp=%x", other);
  struct {
    const char* line;
    int32_t expected;  // 1: the option's RSDP, 2: the page's
    bool warned;
  } cases[] = {
      {hex18, 1, false},
      {bare, 1, false},
      {hex19, 2, true},
      {"acpi_rsdp=0xfoo", 2, false},
      {"acpi_rsdp=0", 2, false},
      {"acpi_rsdp=", 2, false},
      {"acpi_rsdp=-1", 2, false},
  };
  for (auto& c : cases) {
    // The simulated UART accumulates output, so a warning from the previous case would spoil the
    // comparison.
    sim.uarts.at(0x3f8).transmitted.clear();
    set_cmdline(c.line);
    EXPECT_EQ(srat_collect_fixed_regions(), c.expected) << c.line;
    EXPECT_EQ(serial_text(), c.warned ? "\r\n\r\nacpi_rsdp= value too long; ignoring\r\n\r\n" : "") << c.line;
  }
  // The page's value 0 with no usable option: nothing, and no scan.
  page->rsdp_address = 0;
  // A valid RSDP in the BIOS area would give one range if the collector scanned for it, so the 0
  // below shows that it does not.
  make_rsdp(low(0xe0000), 0, build.rsdt({srat_one}), 0);
  set_cmdline("acpi_rsdp=0");
  EXPECT_EQ(srat_collect_fixed_regions(), 0);
}

TEST_F(acpi_options, fatal_messages) {
  set_efi_handoff(page, "EL32", 0);
  // The fixture's set-up stored an RSDP here, and a nonzero value would be returned before the EFI
  // handoff is looked at.
  page->rsdp_address = 0;
  EXPECT_THROW(acpi_rsdp_locate(), sim_halted);
  EXPECT_EQ(serial_text(), "\r\n\r\nEFI support advertised, but unable to locate system table.\r\n\r\n -- System halted");
  sim.uarts.at(0x3f8).transmitted.clear();
  auto* st = reinterpret_cast<efi_system_table32*>(make_efi_tables(arena, false, {}));
  st->configuration_table = 0;
  set_efi_handoff(page, "EL32", addr_of(st));
  EXPECT_THROW(acpi_rsdp_locate(), sim_halted);
  EXPECT_EQ(serial_text(), "\r\n\r\nEFI config table not found.\r\n\r\n -- System halted");
}

}  // namespace
