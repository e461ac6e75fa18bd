#include "efistub/efi_tables.h"

#include "efistub/efi_call.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

struct efi_tables_test : efi_fw_test {};

constexpr efi_guid_halves guid_a = efi_guid_of(0xaaaaaaaa, 0x1111, 0x2222, 1, 2, 3, 4, 5, 6, 7, 8);
constexpr efi_guid_halves guid_b = efi_guid_of(0xbbbbbbbb, 0x1111, 0x2222, 1, 2, 3, 4, 5, 6, 7, 8);

TEST_P(efi_tables_test, first_match_duplicate_and_none) {
  fw.add_config_table(guid_b, 0x2000);
  fw.add_config_table(guid_a, 0x1000);
  fw.add_config_table(guid_a, 0x3000);  // a duplicate: the first wins
  struct {
    const char* what;
    efi_guid_halves guid;
    uint64_t table;
  } cases[] = {
      {"first entry", guid_b, 0x2000},
      {"first of two", guid_a, 0x1000},
      {"none", efi_acpi20_table_guid, 0},
      {"only the low half equal", {guid_a.low, guid_a.high ^ (1ull << 63)}, 0},
      {"only the high half equal", {guid_a.low ^ 1, guid_a.high}, 0},
  };
  run([&] {
    for (const auto& c : cases) EXPECT_EQ(efi_table_by_guid(c.guid), c.table) << c.what;
  });
}

TEST_P(efi_tables_test, empty_table_and_installed_entries) {
  run([&] { EXPECT_EQ(efi_table_by_guid(guid_a), 0u); });
  static efi_guid_halves arg;
  arg = guid_a;
  run([&] {
    ASSERT_EQ(efi_bs_call(efi_bs_install_configuration_table, efi_ptr(&arg), efi_word(0x4000)), EFI_SUCCESS);
    EXPECT_EQ(efi_table_by_guid(guid_a), 0x4000u);
    ASSERT_EQ(efi_bs_call(efi_bs_install_configuration_table, efi_ptr(&arg), efi_word(0)), EFI_SUCCESS);
    EXPECT_EQ(efi_table_by_guid(guid_a), 0u);
  });
}

// Only the low 32 bits of the 64-bit entry count are taken.
TEST_P(efi_tables_test, entry_count_upper_half_ignored) {
  if (mixed()) GTEST_SKIP() << "the 32-bit count has no upper half";
  fw.add_config_table(guid_b, 0x2000);
  reinterpret_cast<efi_system_table64*>(fw.systab)->number_of_table_entries = 0x100000001ull;
  EXPECT_EQ(efi_table_by_guid(guid_b), 0x2000u);
  EXPECT_EQ(efi_table_by_guid(guid_a), 0u);
}

EFI_BOTH_WIDTHS(efi_tables_test);

}  // namespace
