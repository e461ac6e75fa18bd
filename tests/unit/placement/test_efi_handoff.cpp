/*
 * Checks that an EFI boot is recognised from the tag in the boot page, and that the configuration
 * table is found and searched in both firmware widths. A test builds its firmware tables in the
 * arena with make_efi_tables, then set_efi_handoff writes the tag and the system table's address
 * into the page. efi_boot_config_table turns that page into a table address and a count, which
 * efi_boot_table_by_guid then walks. Both calls take the page, so the handoff has to be written
 * before either of them.
 */
#include "placement/efi_handoff.h"
#include "tests/unit/placement/firmware_fixtures.h"

namespace {

struct efi_handoff : placement_test {};

constexpr efi_guid_halves other_guid = efi_guid_of(0x12345678, 0x9abc, 0xdef0, 1, 2, 3, 4, 5, 6, 7, 8);

TEST_F(efi_handoff, boot_type_compares_all_four_bytes) {
  struct {
    const char tag[5];
    // Four tag bytes and a NUL. The near misses differ in a single byte: EL6x only in the last and
    // XL64 only in the first, so a comparison that left out either end would accept one of them.
    int32_t type;
  } cases[] = {{"EL64", efi_boot_64bit}, {"EL32", efi_boot_32bit}, {"EL6x", efi_boot_none},
               {"el64", efi_boot_none}, {"\0\0\0\0", efi_boot_none}, {"XL64", efi_boot_none}};
  for (auto& c : cases) {
    set_efi_handoff(page, c.tag, 0x12345678abcull);
    EXPECT_EQ(efi_boot_type(page), c.type) << c.tag;
    // The address is stored in the page for every row, so the 0 expected for a rejected tag can
    // only come from the tag check.
    EXPECT_EQ(efi_boot_systab(page), c.type == efi_boot_none ? 0 : 0x12345678abcull) << c.tag;
  }
}

// The same firmware in both widths reads the same.
TEST_F(efi_handoff, both_widths_read_the_same_values) {
  std::vector<efi_entry> entries = {
      {other_guid, 0x7000},
      {efi_acpi10_table_guid, 0x7e000},
      {efi_acpi20_table_guid, 0x7e014},
      {efi_acpi20_table_guid, 0x1111},  // a duplicate: the first wins
      {efi_unaccepted_memory_table_guid, 0xdead000},
  };
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "EL64" : "EL32");
    uint64_t st = make_efi_tables(arena, wide, entries);
    set_efi_handoff(page, wide ? "EL64" : "EL32", st);
    uint64_t table = 0;
    uint32_t count = 0;
    ASSERT_EQ(efi_boot_config_table(page, &table, &count), 0);
    EXPECT_EQ(count, 5u);
    auto find = [&](efi_guid_halves g) { return efi_boot_table_by_guid(page, table, count, g.low, g.high); };
    EXPECT_EQ(find(efi_acpi20_table_guid), 0x7e014u);
    EXPECT_EQ(find(efi_acpi10_table_guid), 0x7e000u);
    EXPECT_EQ(find(efi_unaccepted_memory_table_guid), 0xdead000u);
    EXPECT_EQ(find(other_guid), 0x7000u);
    // A GUID that no entry carries gives 0, the same answer as a walk over no entries, so a caller
    // cannot tell the two apart.
    EXPECT_EQ(find(efi_cc_blob_table_guid), 0u);
    EXPECT_EQ(efi_boot_table_by_guid(page, table, 0, efi_acpi20_table_guid.low, efi_acpi20_table_guid.high), 0u);
    // The count limits the walk: the entry at index 2 is beyond a count of 2.
    EXPECT_EQ(efi_boot_table_by_guid(page, table, 2, efi_acpi20_table_guid.low, efi_acpi20_table_guid.high), 0u);
  }
}

TEST_F(efi_handoff, guid_compares_raw_bytes) {
  // 8868e871-e4f1-11d3-... with the first three fields written big-endian.
  efi_guid_halves swapped = efi_guid_of(0x71e86888, 0xf1e4, 0xd311, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
  uint64_t st = make_efi_tables(arena, true, {{swapped, 0x5000}});
  set_efi_handoff(page, "EL64", st);
  uint64_t table;
  uint32_t count;
  ASSERT_EQ(efi_boot_config_table(page, &table, &count), 0);
  // The swapped entry has the same last eight bytes as the ACPI 2.0 GUID. A lookup that compared
  // only the high half would return 0x5000 here.
  EXPECT_EQ(efi_boot_table_by_guid(page, table, count, efi_acpi20_table_guid.low, efi_acpi20_table_guid.high), 0u);
  // The in-memory bytes of the ACPI 2.0 GUID.
  const uint8_t bytes[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                             0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
  EXPECT_EQ(std::memcmp(&efi_acpi20_table_guid, bytes, 16), 0);
}

TEST_F(efi_handoff, first_tables_ref_node_decides_on_64bit_firmware) {
  uint64_t st = make_efi_tables(arena, true, {{efi_acpi20_table_guid, 0x42}});
  auto* own = reinterpret_cast<efi_system_table64*>(st);
  set_efi_handoff(page, "EL64", st);
  // A node of another kind is added first, so the search has to go by kind and cannot simply take
  // the first node it meets.
  add_node(e820_overflow, 0);
  auto* first = add_node(efi_tables_ref, 24, 24);
  auto* second = add_node(efi_tables_ref, 24, 24);
  uint64_t from_node = 0x123456789000, later = 0x999000;
  std::memcpy(const_cast<uint8_t*>(boot_data_payload(second)) + efi_tables_ref_table_offset, &later, 8);

  uint64_t table;
  uint32_t count;
  // A first node holding 0: the system table's own pointer, not the later node's.
  ASSERT_EQ(efi_boot_config_table(page, &table, &count), 0);
  // If the search went on past an empty first node, 0x999000 would come back here.
  EXPECT_EQ(table, own->configuration_table);
  EXPECT_EQ(count, 1u);
  std::memcpy(const_cast<uint8_t*>(boot_data_payload(first)) + efi_tables_ref_table_offset, &from_node, 8);
  ASSERT_EQ(efi_boot_config_table(page, &table, &count), 0);
  EXPECT_EQ(table, from_node);
  EXPECT_EQ(count, 1u);  // the count always comes from the system table

  // A first node too short for the address holds none, whatever lies behind it.
  first->node_data_bytes = efi_tables_ref_table_offset + 7;
  // The length is now one byte short of the eight the address needs. The bytes of from_node are
  // still in place, so only the length check keeps them from being used.
  ASSERT_EQ(efi_boot_config_table(page, &table, &count), 0);
  EXPECT_EQ(table, own->configuration_table);
  first->node_data_bytes = 24;

  // 32-bit firmware never reads the node.
  uint64_t st32 = make_efi_tables(arena, false, {{efi_acpi20_table_guid, 0x42}});
  set_efi_handoff(page, "EL32", st32);
  ASSERT_EQ(efi_boot_config_table(page, &table, &count), 0);
  // The first node is back at full length and still holds from_node, so this value shows that the
  // node was ignored.
  EXPECT_EQ(table, reinterpret_cast<efi_system_table32*>(st32)->configuration_table);
}

TEST_F(efi_handoff, config_table_refusals) {
  // Marker values: a refusal returns -22 (-EINVAL) and must leave both outputs as they were, which
  // is checked once after all the refused calls.
  uint64_t table = 7;
  uint32_t count = 7;
  uint64_t st = make_efi_tables(arena, true, {});
  set_efi_handoff(page, "EL64", st);
  EXPECT_EQ(efi_boot_config_table(page, nullptr, &count), -22);
  EXPECT_EQ(efi_boot_config_table(page, &table, nullptr), -22);
  set_efi_handoff(page, "EL64", 0);
  EXPECT_EQ(efi_boot_config_table(page, &table, &count), -22);
  set_efi_handoff(page, "EL33", st);
  EXPECT_EQ(efi_boot_config_table(page, &table, &count), -22);
  EXPECT_EQ(table, 7u);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(efi_boot_table_by_guid(page, addr_of(page), 1, 0, 0), 0u);  // no EFI boot: not read
}

// A count far beyond the table is walked only up to the limit.
TEST_F(efi_handoff, config_table_walk_is_bounded) {
  // One entry more than the limit, with the match at index efi_config_table_walk_limit, the first
  // index the walk must not reach.
  std::vector<efi_entry> entries(efi_config_table_walk_limit + 1, {other_guid, 1});
  entries.back() = {efi_acpi20_table_guid, 0x77};
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "EL64" : "EL32");
    set_efi_handoff(page, wide ? "EL64" : "EL32", make_efi_tables(arena, wide, entries));
    uint64_t table;
    uint32_t count;
    ASSERT_EQ(efi_boot_config_table(page, &table, &count), 0);
    // The count is passed on as the firmware tables state it; the bound is applied by the lookup.
    EXPECT_EQ(count, efi_config_table_walk_limit + 1);
    EXPECT_EQ(efi_boot_table_by_guid(page, table, count, efi_acpi20_table_guid.low, efi_acpi20_table_guid.high), 0u);
    // A lying count still finds what lies within the table.
    std::vector<efi_entry> few = {{other_guid, 1}, {efi_acpi20_table_guid, 0x66}};
    set_efi_handoff(page, wide ? "EL64" : "EL32", make_efi_tables(arena, wide, few));
    ASSERT_EQ(efi_boot_config_table(page, &table, &count), 0);
    // The match is at index 1, so even the largest possible count must not keep it from being
    // found.
    EXPECT_EQ(efi_boot_table_by_guid(page, table, UINT32_MAX, efi_acpi20_table_guid.low, efi_acpi20_table_guid.high), 0x66u);
  }
}

}  // namespace
