#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efistub/efi_smbios.h"
#include "tests/unit/efistub/efi_fw_fixture.h"
#include "tests/unit/efistub/smbios_fixture.h"

namespace {

using namespace smbios_fixture;

const bytes bios_record = record(0, {1, 2, 0, 0xf0, 0, 0}, {"Vendor", "1.0"});
const bytes end_record = record(127, {}, {});

class efi_smbios : public efi_fw_test {
 protected:
  const uint8_t* by_protocol(uint8_t type) {
    const uint8_t* r = nullptr;
    run([&] { r = efi_smbios_record_of_type(type); });
    return r;
  }
  const uint8_t* legacy() {
    const uint8_t* r = nullptr;
    run([&] { r = efi_smbios_legacy_system_record(); });
    return r;
  }
  std::string product(const uint8_t* r) {
    const char* s = efi_smbios_nth_string(r, r + smbios_system_product_name_offset);
    return s ? s : "(null)";
  }
};

TEST_P(efi_smbios, the_protocol_answers_from_the_first_handle) {
  install_legacy_table(fw, system_record("FromTable"));
  protocol p;
  p.record = place(fw, system_record("FromProtocol"));
  install_protocol(fw, p);
  const uint8_t* r = by_protocol(1);
  EXPECT_EQ(uint64_t(uintptr_t(r)), p.record);
  EXPECT_EQ(product(r), "FromProtocol");
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0], (std::vector<uint64_t>{0xfffe, 1, 0}));

  // A record of the type missing: NULL, and the table is not consulted here.
  p.record = 0;
  EXPECT_EQ(by_protocol(1), nullptr);
}

TEST_P(efi_smbios, no_protocol_gives_null) { EXPECT_EQ(by_protocol(1), nullptr); }

TEST_P(efi_smbios, the_legacy_walk_stops_at_the_end_marker) {
  const bytes sys = system_record("MacBookPro11,3");
  struct row {
    const char* what;
    std::vector<bytes> records;
    long offset;  // of the expected record, -1 for NULL
  };
  const row rows[] = {
      {"0, 1, 127", {bios_record, sys, end_record}, long(bios_record.size())},
      {"1 first", {sys, end_record}, 0},
      {"0, 127, 1", {bios_record, end_record, sys}, -1},
      {"no type 1", {bios_record, bios_record, end_record}, -1},
      {"no end marker", {bios_record, bios_record}, -1},
      {"one without strings before it", {record(0x20, {0, 0, 0}, {}), sys}, 9},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    const bytes table = join(r.records);
    const uint64_t table_at = install_legacy_table(fw, table);
    const uint8_t* found = legacy();
    if (r.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(uint64_t(uintptr_t(found)), table_at + r.offset);
      EXPECT_EQ(product(found), "MacBookPro11,3");
    }
  }
}

TEST_P(efi_smbios, a_damaged_entry_point_gives_null) {
  struct row {
    const char* what;
    void (*damage)(bytes& ep);
  };
  const row rows[] = {
      {"first checksum off by one", [](bytes& ep) { ep[4]++; }},
      {"second checksum off by one", [](bytes& ep) { ep[0x15]++; ep[4]--; }},
      {"intermediate anchor", [](bytes& ep) { ep[0x14] = '-'; ep[0x15] += '_' - '-'; }},
      {"anchor", [](bytes& ep) { ep[3] = '-'; ep[4] += '_' - '-'; }},
      {"length byte 0xff", [](bytes& ep) { ep[4] -= 0xff - ep[5]; ep[5] = 0xff; }},
      {"length byte 0x20", [](bytes& ep) { ep[4] -= 1; ep[5] = 0x20; }},
      {"length byte 0x10", [](bytes& ep) { ep[5] = 0x10; ep[4] = 0; ep[4] = checksum_of(ep.data(), 0x10); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    uint64_t table = place(fw, system_record("X"));
    bytes ep = entry_point(uint32_t(table), uint16_t(system_record("X").size()));
    r.damage(ep);
    fw.add_config_table(efi_smbios_table_guid, place(fw, ep));
    EXPECT_EQ(legacy(), nullptr);
  }
}

TEST_P(efi_smbios, entry_point_lengths_of_both_revisions_are_read) {
  for (uint8_t length : {uint8_t(0x1e), uint8_t(0x1f)}) {
    SCOPED_TRACE(int(length));
    fw.reset(GetParam());
    sim_efi_attach();
    const bytes sys = system_record("MacBookPro16,4");
    uint64_t table = place(fw, sys);
    fw.add_config_table(efi_smbios_table_guid, place(fw, entry_point(uint32_t(table), uint16_t(sys.size()), length)));
    EXPECT_EQ(uint64_t(uintptr_t(legacy())), table);
  }
}

TEST_P(efi_smbios, no_configuration_table_gives_null) { EXPECT_EQ(legacy(), nullptr); }

EFI_BOTH_WIDTHS(efi_smbios);

// Tables that end, or lie, in the middle of a record: the walk stays inside
// (each table sits in exactly-sized memory, so ASan sees any byte beyond).
TEST(smbios_walk, damaged_tables_stay_inside_and_give_null) {
  const bytes sys = system_record("MacBookPro11,3");
  auto cut = [](bytes b, size_t n) { return bytes(b.begin(), b.end() - std::ptrdiff_t(n)); };
  struct row {
    const char* what;
    bytes table;
  };
  const row rows[] = {
      {"cut inside the system record's strings", cut(sys, 3)},
      {"cut before its final NUL", cut(sys, 1)},
      {"cut inside another record's strings", cut(join({bios_record, sys}), sys.size() + 2)},
      {"a string set with no end", join({bytes{0, 6, 0, 0, 1, 0}, bytes(40, 'x')})},
      {"a length byte past the end", record(2, {0, 0}, {}, 0xf0)},
      {"a length byte of 4", join({record(2, {}, {}), sys})},
      {"a length byte of 0", join({record(2, {}, {}, 0), sys})},
      {"a system record of length 5", record(1, {2}, {"a", "b"})},
      {"a system record of length 7", record(1, {1, 2, 0}, {"a", "b"})},
      {"the header alone", bytes{1, 8, 0, 0}},
      {"a partial header", bytes{1, 8, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto* at = new uint8_t[r.table.size()];
    std::memcpy(at, r.table.data(), r.table.size());
    EXPECT_EQ(smbios_find_system_record(at, uint32_t(r.table.size())), nullptr);
    delete[] at;
  }
}

TEST(smbios_walk, a_whole_system_record_at_the_very_end_is_found) {
  const bytes table = join({bios_record, system_record("MacBookPro11,3")});
  auto* at = new uint8_t[table.size()];
  std::memcpy(at, table.data(), table.size());
  EXPECT_EQ(smbios_find_system_record(at, uint32_t(table.size())), at + bios_record.size());
  delete[] at;
}

TEST(smbios_strings, string_numbers_of_a_set) {
  const bytes two = record(1, {1, 2, 0, 0}, {"Apple Inc.", "MacBookPro11,3"});
  const bytes none = record(1, {0, 0, 0, 0}, {});
  struct row {
    const bytes* rec;
    uint8_t number;
    const char* want;  // nullptr: NULL
  };
  const row rows[] = {
      {&two, 0, "Apple Inc."}, {&two, 1, "Apple Inc."}, {&two, 2, "MacBookPro11,3"},
      {&two, 3, nullptr},      {&two, 4, nullptr},      {&two, 255, nullptr},
      {&none, 0, ""},          {&none, 1, ""},          {&none, 2, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.number) + (r.rec == &none ? " of none" : " of two"));
    auto* at = new uint8_t[r.rec->size()];
    std::memcpy(at, r.rec->data(), r.rec->size());
    const char* got = efi_smbios_nth_string(at, &r.number);
    if (!r.want)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got ? got : "(null)", r.want);
    delete[] at;
  }
  const uint8_t one = 1;
  EXPECT_EQ(efi_smbios_nth_string(nullptr, &one), nullptr);
}

}  // namespace
