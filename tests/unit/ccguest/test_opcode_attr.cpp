// The attribute tables against the counts, flag sets and rows the opcode
// maps fix independently of how the tables are typed in, and the lookups'
// edge cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ccguest/opcode_attr.h"

namespace {

struct named_table {
  const char* name;
  const opattr_map_table* table;
  int expected_nonzero;  // the count the opcode maps give
};

#define TABLE(t, n) {#t, &t, n}
const named_table map_tables[] = {
    TABLE(opattr_primary_table, 210), TABLE(opattr_0f_table, 215),
    TABLE(opattr_66_0f_table, 126),   TABLE(opattr_f3_0f_table, 34),
    TABLE(opattr_f2_0f_table, 34),    TABLE(opattr_0f38_table, 213),
    TABLE(opattr_66_0f38_table, 202), TABLE(opattr_f3_0f38_table, 50),
    TABLE(opattr_f2_0f38_table, 26),  TABLE(opattr_0f3a_table, 75),
    TABLE(opattr_66_0f3a_table, 72),  TABLE(opattr_f3_0f3a_table, 2),
    TABLE(opattr_f2_0f3a_table, 1),   TABLE(opattr_map4_table, 83),
    TABLE(opattr_66_map4_table, 49),  TABLE(opattr_f3_map4_table, 5),
    TABLE(opattr_f2_map4_table, 17),  TABLE(opattr_map5_table, 25),
    TABLE(opattr_66_map5_table, 11),  TABLE(opattr_f3_map5_table, 18),
    TABLE(opattr_f2_map5_table, 3),   TABLE(opattr_map6_table, 43),
    TABLE(opattr_66_map6_table, 39),  TABLE(opattr_f3_map6_table, 4),
    TABLE(opattr_f2_map6_table, 4),   TABLE(opattr_map7_table, 1),
    TABLE(opattr_f3_map7_table, 1),   TABLE(opattr_f2_map7_table, 1),
    TABLE(opattr_xop8_table, 26),     TABLE(opattr_xop9_table, 34),
    TABLE(opattr_xop10_table, 2),
};
#undef TABLE

// Where a stated count does not match the rows and forms it is built from,
// the rows hold; each difference is listed with the number they give.
struct count_difference {
  const char* what;
  int stated, ours;
  const char* why;
};
const count_difference known_differences[] = {
    // The reference decoder finds F2 0F forms (legacy, VEX, EVEX) only at the
    // 32 listed, AMD's MOVNTSD (2B, left out with the rest of SSE4a, as the
    // 66 0F 78-7B row shows), a coprocessor-only TZCNTI (BC) and 01, 1E, AE,
    // which are group heads in the 0F table and take no F2 entry. A newer
    // EVEX-only form would break the evex_required total, which matches.
    {"opattr_f2_0f_table", 34, 32, "the F2 0F forms give 32"},
    // The 46 operand-size forms of the 66 table each have their no-prefix form;
    // the no-prefix table adds only the 7 operand-size group heads 81, 83, C1,
    // D1, D3, F7 and FF. The other 30 entries are byte forms, prefixed-only
    // entries or fixed-size forms (WRSS 66, POP2 8F, CRC32 Gy,Eb F0, MOVDIRI F9).
    {"word_if_pp66 no-prefix map 4", 54, 53, "46 forms with a 66 twin and 7 group heads"},
    {"vex_required", 113, 138, "the 66 0F 38 and 66 0F 3A differences below"},
    // The no-prefix and F3/F2 sets hold the VNNI-INT8/16, NE-CONVERT, SM3/SM4
    // and SHA512 forms; their 66 forms (B0, B1, D2, D3, DA), CMPccXADD (E0-EF)
    // and the VEX IFMA forms (B4, B5) are in the 202 entries of this table,
    // have no legacy encoding and are not EVEX-only (the evex_required total).
    {"vex_required 66 0F 38", 63, 86, "63 older forms and 23 newer VEX-only ones"},
    // 19 VEX-only forms (00-02, 04-06, 18, 19, 1D, 30-33, 38, 39, 46, 4A-4C)
    // and SM3RNDS2 at DE, without which the no-prefix DE entry could not exist.
    {"vex_required 66 0F 3A", 18, 20, "20 forms have no legacy encoding"},
    {"non-zero entries", 1757, 1755, "the stated total is the sum of the stated table counts; the F2 0F difference"},
};

const count_difference* difference_for(const std::string& what) {
  for (const auto& d : known_differences)
    if (what == d.what) return &d;
  return nullptr;
}

// The count we must have: the stated one unless a listed difference applies.
int required(const std::string& what, int stated) {
  const count_difference* d = difference_for(what);
  if (!d) return stated;
  EXPECT_EQ(d->stated, stated) << what;
  return d->ours;
}

int nonzero(const uint32_t* e, int n) {
  int c = 0;
  for (int i = 0; i < n; ++i) c += e[i] != 0;
  return c;
}

template <typename F>
void each_entry(F f) {
  for (const auto& t : map_tables)
    for (int i = 0; i < 256; ++i) f(t.name, i, t.table->entry[i]);
  for (unsigned g = 0; g < opattr_group_table_count; ++g)
    for (int i = 0; i < 8; ++i) f("group", i, opattr_group_data[g].member[i]);
}

int count_flag(uint32_t flag) {
  int n = 0;
  each_entry([&](const char*, int, uint32_t e) { n += (e & flag) != 0; });
  return n;
}

class OpcodeTables : public ::testing::Test {
 protected:
  void SetUp() override { opattr_tables_init(); }
};

TEST_F(OpcodeTables, NonZeroEntriesPerTableAndInAll) {
  int total = 0;
  for (const auto& t : map_tables) {
    int n = nonzero(t.table->entry, 256);
    EXPECT_EQ(n, required(t.name, t.expected_nonzero)) << t.name;
    total += n;
  }
  int members = 0;
  for (const auto& g : opattr_group_data) members += nonzero(g.member, 8);
  EXPECT_EQ(members, 131);
  EXPECT_EQ(total + members, required("non-zero entries", 1757));
  for (const auto& d : known_differences) std::printf("count differs: %s stated %d, ours %d (%s)\n", d.what, d.stated, d.ours, d.why);
}

TEST_F(OpcodeTables, SixtySevenTablesOf32896Bytes) {
  std::set<const uint32_t*> distinct;
  for (auto& row : opattr_escape_tables)
    for (auto* p : row)
      if (p) distinct.insert(p);
  for (auto& row : opattr_vex_tables)
    for (auto* p : row)
      if (p) distinct.insert(p);
  for (auto* p : opattr_xop_tables)
    if (p) distinct.insert(p);
  size_t maps = distinct.size() + 1;  // and the primary table
  size_t groups = 0;
  for (auto& row : opattr_group_tables)
    for (auto* p : row) groups += p != nullptr;
  EXPECT_EQ(maps, 31u);
  EXPECT_EQ(groups, 36u);
  EXPECT_EQ(maps * sizeof(opattr_map_table) + groups * sizeof(opattr_group_table), 32896u);
}

TEST_F(OpcodeTables, FlagTotals) {
  EXPECT_EQ(count_flag(opattr_vex_required), required("vex_required", 113));
  EXPECT_EQ(count_flag(opattr_evex_required), required("evex_required", 391));
  int s_none = 0, s_66 = 0, s_elsewhere = 0;
  each_entry([&](const char* name, int, uint32_t e) {
    if (!(e & opattr_word_if_pp66)) return;
    if (std::string(name) == "opattr_map4_table") ++s_none;
    else if (std::string(name) == "opattr_66_map4_table") ++s_66;
    else ++s_elsewhere;
  });
  EXPECT_EQ(s_none, required("word_if_pp66 no-prefix map 4", 54));
  EXPECT_EQ(s_66, 46);
  EXPECT_EQ(s_elsewhere, 0);
  // Every operand-size form of the 66 table has its no-prefix twin; the
  // no-prefix table adds only the operand-size group heads.
  std::set<int> s_none_ops, s_66_ops;
  for (int op = 0; op < 256; ++op) {
    if (opattr_map4_table.entry[op] & opattr_word_if_pp66) s_none_ops.insert(op);
    if (opattr_66_map4_table.entry[op] & opattr_word_if_pp66) s_66_ops.insert(op);
  }
  std::set<int> heads_only;
  for (int op : s_none_ops)
    if (!s_66_ops.count(op)) heads_only.insert(op);
  for (int op : s_66_ops) EXPECT_TRUE(s_none_ops.count(op)) << std::hex << "66 map 4 " << op;
  EXPECT_EQ(heads_only, (std::set<int>{0x81, 0x83, 0xc1, 0xd1, 0xd3, 0xf7, 0xff}));
  for (int op : heads_only) EXPECT_NE(opattr_group_id(opattr_map4_table.entry[op]), 0) << std::hex << op;
  each_entry([](const char* name, int i, uint32_t e) {
    EXPECT_EQ(e & 0xf9800000u, 0u) << name << " " << i << ": bits 23, 24, 27-31 are unused";
  });
}

// Where vex_required stands: the no-prefix 0F 38 set exactly, the other
// tables by count, and no other table of maps 1-3 or 4-7.
TEST_F(OpcodeTables, VexRequiredByTable) {
  auto with_e = [](const opattr_map_table& t) {
    std::set<int> ops;
    for (int i = 0; i < 256; ++i)
      if (t.entry[i] & opattr_vex_required) ops.insert(i);
    return ops;
  };
  EXPECT_EQ(with_e(opattr_0f38_table), (std::set<int>{0x50, 0x51, 0xb0, 0xd2, 0xd3, 0xf2, 0xf5, 0xf7}));
  EXPECT_EQ(int(with_e(opattr_66_0f38_table).size()), required("vex_required 66 0F 38", 63));
  EXPECT_EQ(with_e(opattr_f3_0f38_table).size(), 10u);
  EXPECT_EQ(with_e(opattr_f2_0f38_table).size(), 10u);
  EXPECT_EQ(int(with_e(opattr_66_0f3a_table).size()), required("vex_required 66 0F 3A", 18));
  EXPECT_EQ(with_e(opattr_f2_0f3a_table), (std::set<int>{0xf0}));
  int elsewhere = 0;
  for (const auto& t : map_tables) {
    std::string n = t.name;
    if (n.find("0f38") != std::string::npos || n == "opattr_66_0f3a_table" || n == "opattr_f2_0f3a_table") continue;
    elsewhere += int(with_e(*t.table).size());
  }
  EXPECT_EQ(elsewhere, 0);
  int group_e = 0;
  for (unsigned g = 0; g < opattr_group_table_count; ++g)
    for (uint32_t m : opattr_group_data[g].member) group_e += (m & opattr_vex_required) != 0;
  EXPECT_EQ(group_e, 3);  // group 27
}

TEST_F(OpcodeTables, ForcedOperandSizeAndInvalidIn64BitAreExactSets) {
  std::set<std::string> forced, invalid;
  char buf[48];
  each_entry([&](const char* name, int i, uint32_t e) {
    std::snprintf(buf, sizeof buf, "%s %02X", name, i);
    if (e & opattr_operand64_forced) forced.insert(buf);
    if (e & opattr_invalid_in_64bit) invalid.insert(buf);
  });
  std::set<std::string> want_forced;
  auto add = [&](const char* t, std::vector<int> ops) {
    for (int op : ops) {
      std::snprintf(buf, sizeof buf, "%s %02X", t, op);
      want_forced.insert(buf);
    }
  };
  std::vector<int> primary;
  for (int op = 0x50; op <= 0x5f; ++op) primary.push_back(op);
  for (int op : {0x6a, 0x8f, 0x9c, 0x9d, 0xc2, 0xc9, 0xe0, 0xe1, 0xe2, 0xe3, 0xe8, 0xe9, 0xeb}) primary.push_back(op);
  add("opattr_primary_table", primary);
  std::vector<int> of;
  for (int op = 0x80; op <= 0x8f; ++op) of.push_back(op);
  for (int op : {0xa0, 0xa1, 0xa8, 0xa9}) of.push_back(op);
  add("opattr_0f_table", of);
  add("group", {2, 4, 6});  // group 9: CALL, JMP and PUSH through FF
  EXPECT_EQ(forced, want_forced);
  EXPECT_EQ(forced.size(), 52u);

  std::set<std::string> want_invalid;
  for (int op : {0x06, 0x07, 0x0e, 0x16, 0x17, 0x1e, 0x1f, 0x27, 0x2f, 0x37, 0x3f, 0x60, 0x61, 0x82, 0x9a,
                 0xce, 0xd4, 0xea}) {
    std::snprintf(buf, sizeof buf, "opattr_primary_table %02X", op);
    want_invalid.insert(buf);
  }
  EXPECT_EQ(invalid, want_invalid);
}

// A no-prefix entry has prefix_variants exactly when a variant table of its
// map (or group) has an entry at that index; E and X come only with e.
TEST_F(OpcodeTables, VariantAndVexInvariants) {
  for (int map = 1; map <= 7; ++map) {
    const uint32_t* none = opattr_vex_tables[map][0];
    ASSERT_NE(none, nullptr);
    for (int op = 0; op < 256; ++op) {
      bool any = false;
      for (int col = 1; col < 4; ++col)
        if (opattr_vex_tables[map][col] && opattr_vex_tables[map][col][op]) any = true;
      EXPECT_EQ((none[op] & opattr_prefix_variants) != 0, any) << "map " << map << " opcode " << op;
    }
  }
  for (int g = 0; g < 32; ++g) {
    const uint32_t* none = opattr_group_tables[g][0];
    if (!none) continue;
    for (int reg = 0; reg < 8; ++reg) {
      bool any = false;
      for (int col = 1; col < 4; ++col)
        if (opattr_group_tables[g][col] && opattr_group_tables[g][col][reg]) any = true;
      EXPECT_EQ((none[reg] & opattr_prefix_variants) != 0, any) << "group " << g << " reg " << reg;
    }
  }
  each_entry([](const char* name, int i, uint32_t e) {
    if (e & (opattr_vex_required | opattr_evex_required))
      EXPECT_TRUE(e & opattr_vex_allowed) << name << " " << i;
    // Only primary entries are prefixes; only 0F, 0F 38 and 0F 3A escape.
    if (opattr_prefix_kind(e)) EXPECT_STREQ(name, "opattr_primary_table");
  });
  EXPECT_EQ(opattr_escape_id(opattr_primary_table.entry[0x0f]), 1);
  EXPECT_EQ(opattr_escape_id(opattr_0f_table.entry[0x38]), 2);
  EXPECT_EQ(opattr_escape_id(opattr_0f_table.entry[0x3a]), 3);
  int escapes = 0;
  each_entry([&](const char*, int, uint32_t e) { escapes += opattr_escape_id(e) != 0; });
  EXPECT_EQ(escapes, 3);
}

// Immediates in the rule-built maps are Ib or Iz only, Iz only at 0F 80-8F
// and map 4 69, 81 (no prefix) and 69 (66).
TEST_F(OpcodeTables, RuleBuiltMapsUseOnlyIbAndIz) {
  for (const auto& t : map_tables) {
    std::string n = t.name;
    if (n == "opattr_primary_table" || n.find("xop") != std::string::npos || n.find("map7") != std::string::npos)
      continue;
    for (int op = 0; op < 256; ++op) {
      uint8_t k = opattr_imm_kind(t.table->entry[op]);
      bool iz_here = (n == "opattr_0f_table" && op >= 0x80 && op <= 0x8f) ||
                     (n == "opattr_map4_table" && (op == 0x69 || op == 0x81)) ||
                     (n == "opattr_66_map4_table" && op == 0x69);
      if (iz_here) EXPECT_EQ(k, imm_iz) << n << " " << op;
      else EXPECT_TRUE(k == imm_none || k == imm_ib) << n << " " << op;
    }
  }
}

// Rows the opcode maps state outright, checked entry by entry (others '.').
struct telling_row {
  const opattr_map_table* table;
  int lo, hi;
  std::vector<std::pair<int, uint32_t>> entries;
};

constexpr uint32_t M = opattr_modrm_follows, e = opattr_vex_allowed, V = opattr_prefix_variants,
                   E = opattr_vex_required, X = opattr_evex_required, s = opattr_word_if_pp66,
                   b = uint32_t(imm_ib) << opattr_imm_shift, d = uint32_t(imm_id) << opattr_imm_shift;
constexpr uint32_t g27 = 27u << opattr_group_shift;

TEST_F(OpcodeTables, TellingRows) {
  const telling_row rows[] = {
      {&opattr_66_0f_table, 0x10, 0x17, {{0x10, M | e}, {0x11, M | e}, {0x12, M | e}, {0x13, M | e},
                                          {0x14, M | e}, {0x15, M | e}, {0x16, M | e}, {0x17, M | e}}},
      {&opattr_f3_0f_table, 0x10, 0x17, {{0x10, M | e}, {0x11, M | e}, {0x12, M | e}, {0x16, M | e}}},
      {&opattr_f2_0f_table, 0x10, 0x17, {{0x10, M | e}, {0x11, M | e}, {0x12, M | e}}},
      {&opattr_66_0f_table, 0x70, 0x7f, {{0x70, M | b | e}, {0x74, M | e}, {0x75, M | e}, {0x76, M | e},
                                          {0x78, M | e | X}, {0x79, M | e | X}, {0x7a, M | e | X},
                                          {0x7b, M | e | X}, {0x7c, M | e}, {0x7d, M | e}, {0x7e, M | e},
                                          {0x7f, M | e}}},
      {&opattr_0f38_table, 0xf0, 0xff, {{0xf0, M | V}, {0xf1, M | V}, {0xf2, M | e | E}, {0xf3, g27 | M},
                                         {0xf5, M | V | e | E}, {0xf6, M | V}, {0xf7, M | V | e | E},
                                         {0xf8, V}, {0xf9, M}, {0xfa, V}, {0xfb, V}, {0xfc, M | V}}},
      {&opattr_66_0f38_table, 0xf0, 0xff, {{0xf0, M}, {0xf1, M}, {0xf5, M}, {0xf6, M}, {0xf7, M | e | E},
                                            {0xf8, M}, {0xfc, M}}},
      {&opattr_f3_0f38_table, 0xf0, 0xff, {{0xf5, M | e | E}, {0xf6, M}, {0xf7, M | e | E}, {0xf8, M},
                                            {0xfa, M}, {0xfb, M}, {0xfc, M}}},
      {&opattr_f2_0f38_table, 0xf0, 0xff, {{0xf0, M}, {0xf1, M}, {0xf5, M | e | E}, {0xf6, M | e | E},
                                            {0xf7, M | e | E}, {0xf8, M}, {0xfc, M}}},
      {&opattr_0f3a_table, 0x00, 0x0f, {{0x00, V}, {0x01, V}, {0x02, V}, {0x03, V}, {0x04, V}, {0x05, V},
                                         {0x06, V}, {0x08, M | b | V | e}, {0x09, V}, {0x0a, M | b | V | e},
                                         {0x0b, V}, {0x0c, V}, {0x0d, V}, {0x0e, V}, {0x0f, M | b | V}}},
      {&opattr_66_0f3a_table, 0x00, 0x0f, {{0x00, M | b | e | E}, {0x01, M | b | e | E}, {0x02, M | b | e | E},
                                            {0x03, M | b | e | X}, {0x04, M | b | e | E}, {0x05, M | b | e | E},
                                            {0x06, M | b | e | E}, {0x08, M | b | e}, {0x09, M | b | e},
                                            {0x0a, M | b | e}, {0x0b, M | b | e}, {0x0c, M | b | e},
                                            {0x0d, M | b | e}, {0x0e, M | b | e}, {0x0f, M | b | e}}},
      {&opattr_0f3a_table, 0xcc, 0xcc, {{0xcc, M | b}}},
      {&opattr_f3_0f3a_table, 0xf0, 0xf0, {{0xf0, M | b}}},
      {&opattr_f2_0f3a_table, 0xf0, 0xf0, {{0xf0, M | b | e | E}}},
      {&opattr_map4_table, 0x00, 0x0f, {{0x00, M | e | X}, {0x01, M | V | e | X | s}, {0x02, M | e | X},
                                         {0x03, M | V | e | X | s}, {0x08, M | e | X}, {0x09, M | V | e | X | s},
                                         {0x0a, M | e | X}, {0x0b, M | V | e | X | s}}},
      {&opattr_66_map4_table, 0x00, 0x0f, {{0x01, M | e | X | s}, {0x03, M | e | X | s}, {0x09, M | e | X | s},
                                            {0x0b, M | e | X | s}}},
      {&opattr_map5_table, 0x10, 0x11, {{0x10, V}, {0x11, V}}},
      {&opattr_f3_map5_table, 0x10, 0x11, {{0x10, M | e | X}, {0x11, M | e | X}}},
      {&opattr_map7_table, 0x00, 0xff, {{0xf8, V}}},
      {&opattr_f3_map7_table, 0x00, 0xff, {{0xf8, M | d | e}}},
      {&opattr_f2_map7_table, 0x00, 0xff, {{0xf8, M | d | e}}},
  };
  for (const auto& r : rows) {
    for (int op = r.lo; op <= r.hi; ++op) {
      uint32_t want = 0;
      for (auto [o, a] : r.entries)
        if (o == op) want = a;
      EXPECT_EQ(r.table->entry[op], want) << std::hex << "opcode " << op;
    }
  }
  for (int op = 0x40; op <= 0x4f; ++op) EXPECT_EQ(opattr_f2_map4_table.entry[op], M | e | X);
}

// opattr_tables_init fills exactly the slots of the listed tables.
TEST(OpcodeTablesInit, FillsExactlyTheListedSlots) {
  std::memset(opattr_escape_tables, 0, sizeof opattr_escape_tables);
  std::memset(opattr_vex_tables, 0, sizeof opattr_vex_tables);
  std::memset(opattr_group_tables, 0, sizeof opattr_group_tables);
  std::memset(opattr_xop_tables, 0, sizeof opattr_xop_tables);
  opattr_tables_init();
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) EXPECT_EQ(opattr_escape_tables[row][col] != nullptr, row != 0);
  EXPECT_EQ(opattr_escape_tables[1][0], opattr_0f_table.entry);
  EXPECT_EQ(opattr_escape_tables[2][1], opattr_66_0f38_table.entry);
  EXPECT_EQ(opattr_escape_tables[3][3], opattr_f2_0f3a_table.entry);
  for (int map = 0; map < 32; ++map)
    for (int pp = 0; pp < 4; ++pp) {
      bool filled = (map >= 1 && map <= 6) || (map == 7 && pp != 1);
      EXPECT_EQ(opattr_vex_tables[map][pp] != nullptr, filled) << map << " " << pp;
      if (map >= 1 && map <= 3) EXPECT_EQ(opattr_vex_tables[map][pp], opattr_escape_tables[map][pp]);
    }
  EXPECT_EQ(opattr_vex_tables[5][2], opattr_f3_map5_table.entry);
  const std::set<std::pair<int, int>> groups = {
      {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {10, 0}, {10, 3}, {11, 0}, {11, 2}, {13, 0}, {14, 0},
      {15, 0}, {15, 2}, {16, 0}, {16, 1}, {17, 0}, {17, 1}, {18, 0}, {18, 1}, {21, 0}, {21, 1}, {21, 2}, {21, 3},
      {24, 0}, {24, 1}, {24, 2}, {25, 0}, {25, 1}, {26, 0}, {26, 1}, {27, 0}, {28, 0}, {29, 0}, {30, 0}, {31, 0}};
  for (int g = 0; g < 32; ++g)
    for (int col = 0; col < 4; ++col)
      EXPECT_EQ(opattr_group_tables[g][col] != nullptr, groups.count({g, col}) == 1) << g << " " << col;
  for (int i = 0; i < 24; ++i) EXPECT_EQ(opattr_xop_tables[i] != nullptr, i < 3);
  EXPECT_EQ(opattr_xop_tables[1], opattr_xop9_table.entry);

  // A second run stores the same values.
  const uint32_t* before = opattr_group_tables[21][3];
  opattr_tables_init();
  EXPECT_EQ(opattr_group_tables[21][3], before);
}

// The tables live in read-only memory; the pointer arrays do not.
TEST(OpcodeTablesInit, TablesAreReadOnly) {
  auto writable = [](const void* p) {
    FILE* f = std::fopen("/proc/self/maps", "r");
    char line[512];
    bool w = false, found = false;
    while (std::fgets(line, sizeof line, f)) {
      unsigned long lo, hi;
      char perms[8];
      if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
      if (uintptr_t(p) >= lo && uintptr_t(p) < hi) {
        found = true;
        w = perms[1] == 'w';
      }
    }
    std::fclose(f);
    EXPECT_TRUE(found);
    return w;
  };
  EXPECT_FALSE(writable(&opattr_primary_table));
  EXPECT_FALSE(writable(&opattr_66_0f38_table));
  EXPECT_FALSE(writable(&opattr_group_data));
  EXPECT_TRUE(writable(&opattr_vex_tables));
}

TEST_F(OpcodeTables, LookupEdgeCases) {
  const uint32_t head_81 = opattr_primary(0x81), head_ff = opattr_primary(0xff);
  const uint32_t head_0f01 = opattr_0f_table.entry[0x01];
  const uint32_t no_group = ~opattr_group_mask;
  const uint32_t z = uint32_t(imm_iz) << opattr_imm_shift;
  struct row {
    const char* what;
    uint32_t got, want;
  } rows[] = {
      {"0F 58 with 66 takes the 66 entry", opattr_escape(0x58, 1, opattr_primary(0x0f)), opattr_66_0f_table.entry[0x58]},
      {"0F 00 ignores the prefix", opattr_escape(0x00, 2, opattr_primary(0x0f)), opattr_0f_table.entry[0x00]},
      {"no escape id: row 0 is empty", opattr_escape(0x58, 0, 0), 0},
      {"group 1 has no table", opattr_group(0x10, 0, head_81), M | z},
      {"FF /2 forces 64-bit size", opattr_group(0xd0, 0, head_ff), M | opattr_operand64_forced},
      {"0F 01 /5 with F3", opattr_group(0x28, 2, head_0f01), (head_0f01 & no_group) | M},
      {"0F 01 /5 with 66: no 66 table", opattr_group(0x28, 1, head_0f01), head_0f01 & no_group},
      {"mod plays no part", opattr_group(0x28 | 0xc0, 2, head_0f01), (head_0f01 & no_group) | M},
      {"vex map 0", opattr_vex_map(0x58, 0, 0), 0},
      {"vex map 8", opattr_vex_map(0x58, 8, 0), 0},
      {"vex pp 4", opattr_vex_map(0x58, 1, 4), 0},
      {"map 7 has no 66 table", opattr_vex_map(0xf8, 7, 1), 0},
      {"map 7 F3", opattr_vex_map(0xf8, 7, 2), M | d | e},
      {"map 1 group head ignores pp", opattr_vex_map(0x71, 1, 1), opattr_0f_table.entry[0x71]},
      {"map 1 pp selects without V test", opattr_vex_map(0x58, 1, 3), opattr_f2_0f_table.entry[0x58]},
      {"xop map 7", opattr_xop_map(0x85, 7), 0},
      {"xop map 11", opattr_xop_map(0x85, 11), 0},
      {"xop map 8", opattr_xop_map(0x85, 8), M | b | e},
      {"last prefix id of F2", opattr_last_prefix_id(0xf2), 3},
      {"last prefix id of F0", opattr_last_prefix_id(0xf0), 0},
      {"last prefix id of 66", opattr_last_prefix_id(0x66), 1},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

}  // namespace
