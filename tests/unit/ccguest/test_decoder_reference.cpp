// The decoder against the assembler's encodings (golden corpus) and against
// an independent decoder over the opcode spaces and random bytes. Each run
// prints its counts: compared, agreed, and skipped by named class.
#include <gtest/gtest.h>

#include <random>

#include "tests/unit/ccguest/decoder_corpus.h"
#include "tests/unit/ccguest/decoder_helpers.h"
#include "tests/unit/ccguest/reference_compare.h"

namespace {

std::vector<uint8_t> padded(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> v = b;
  static const uint8_t tail[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0};
  for (size_t i = 0; v.size() < 15; ++i) v.push_back(tail[i]);
  v.resize(15);
  return v;
}

TEST(DecoderGoldenCorpus, AssemblerLengthsAndReferenceFacts) {
  opattr_tables_init();
  sweep_tally tally;
  int rows = 0;
  for (const auto& row : decoder_corpus()) {
    int mode = row.mode == 64 ? 1 : 0;
    auto bytes = hex_bytes(row.bytes);
    decoded d = decode_bytes(bytes, mode);
    EXPECT_EQ(d.rc, 0) << row.mode << " " << row.text << " [" << row.bytes << "]";
    EXPECT_EQ(d.r.length, row.length) << row.mode << " " << row.text << " [" << row.bytes << "]";
    auto p = padded(bytes);
    tally.add(compare_with_reference(p.data(), mode), p.data(), mode);
    ++rows;
  }
  std::printf("golden corpus: %d rows\n", rows);
  tally.print("golden corpus against the reference");
  EXPECT_GT(rows, 5000);
  EXPECT_EQ(tally.unexplained, 0);
}

// One-byte, 0F, 0F 38 and 0F 3A opcodes under each prefix set, with every
// ModRM.reg and fixed ModRM/SIB/displacement shapes.
TEST(DecoderSweep, OpcodeSpacesAgainstTheReference) {
  opattr_tables_init();
  const std::vector<std::vector<uint8_t>> escapes = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
  const std::vector<std::vector<uint8_t>> shapes = {
      {0xc0}, {0x00}, {0x05, 0x78, 0x56, 0x34, 0x12}, {0x04, 0x25, 0x78, 0x56, 0x34, 0x12},
      {0x44, 0x24, 0x10}, {0x80, 0x78, 0x56, 0x34, 0x12}, {0x04, 0x88}, {0x41, 0x10}};
  sweep_tally tally[2];
  for (int mode : {1, 0}) {
    std::vector<std::vector<uint8_t>> prefix_sets = {{}, {0x66}, {0xf3}, {0xf2}, {0x67}, {0xf0}, {0x2e}, {0x66, 0xf2}};
    if (mode) prefix_sets.insert(prefix_sets.end(), {{0x48}, {0x41}, {0x66, 0x48}});
    for (const auto& prefixes : prefix_sets)
      for (const auto& esc : escapes)
        for (int op = 0; op < 256; ++op)
          for (int reg = 0; reg < 8; ++reg)
            for (const auto& shape : shapes) {
              std::vector<uint8_t> b = prefixes;
              b.insert(b.end(), esc.begin(), esc.end());
              b.push_back(uint8_t(op));
              b.push_back(uint8_t(shape[0] | reg << 3));
              b.insert(b.end(), shape.begin() + 1, shape.end());
              auto p = padded(b);
              tally[mode].add(compare_with_reference(p.data(), mode), p.data(), mode);
            }
  }
  tally[1].print("opcode sweep, 64-bit");
  tally[0].print("opcode sweep, 32-bit");
  EXPECT_EQ(tally[1].unexplained + tally[0].unexplained, 0);
}

// VEX, EVEX and XOP: every map and pp of the prefixes with an opcode sweep.
TEST(DecoderSweep, VexEvexXopAgainstTheReference) {
  opattr_tables_init();
  sweep_tally tally[2];
  for (int mode : {1, 0}) {
    for (int op = 0; op < 256; ++op)
      for (int reg = 0; reg < 8; reg += 1)
        for (uint8_t modrm_base : {0xc0, 0x04, 0x40}) {
          uint8_t modrm = uint8_t(modrm_base | reg << 3);
          std::vector<std::vector<uint8_t>> leads;
          for (int pp = 0; pp < 4; ++pp) {
            leads.push_back({0xc5, uint8_t(0xf8 | pp)});
            for (int map = 1; map <= 3; ++map)
              for (int w : {0, 1}) leads.push_back({0xc4, uint8_t(0xe0 | map), uint8_t(w << 7 | 0x78 | pp)});
            for (int map : {1, 2, 3, 5, 6})
              for (int w : {0, 1}) leads.push_back({0x62, uint8_t(0xf0 | map), uint8_t(w << 7 | 0x7c | pp), 0x48});
          }
          for (int map : {8, 9, 10}) leads.push_back({0x8f, uint8_t(0xe0 | map), 0x78});
          for (const auto& lead : leads) {
            std::vector<uint8_t> b = lead;
            b.push_back(uint8_t(op));
            b.push_back(modrm);
            if ((modrm & 7) == 4 && (modrm >> 6) != 3) b.push_back(0x88);
            auto p = padded(b);
            tally[mode].add(compare_with_reference(p.data(), mode), p.data(), mode);
          }
        }
  }
  tally[1].print("VEX/EVEX/XOP sweep, 64-bit");
  tally[0].print("VEX/EVEX/XOP sweep, 32-bit");
  EXPECT_EQ(tally[1].unexplained + tally[0].unexplained, 0);
}

TEST(DecoderSweep, RandomBytesAgainstTheReference) {
  opattr_tables_init();
  static const uint8_t special[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x64, 0x40, 0x48, 0x4c, 0xc4, 0xc5,
                                    0x62, 0x8f, 0x0f, 0x0f, 0x38, 0x3a, 0x04, 0x05, 0x44, 0x84, 0x24, 0x25};
  std::mt19937 rng(20261230);
  sweep_tally tally[2];
  for (int mode : {1, 0})
    for (int i = 0; i < 200000; ++i) {
      uint8_t b[15];
      for (auto& x : b) x = (rng() % 4 == 0) ? special[rng() % sizeof special] : uint8_t(rng());
      tally[mode].add(compare_with_reference(b, mode), b, mode);
    }
  tally[1].print("random bytes, 64-bit");
  tally[0].print("random bytes, 32-bit");
  EXPECT_EQ(tally[1].unexplained + tally[0].unexplained, 0);
}

}  // namespace

namespace {

// A fault planted in a table (through its pointer slot) must come out as an
// unexplained disagreement, not vanish into a class.
TEST(DecoderSweep, PlantedTableFaultsAreReported) {
  struct planted {
    const char* what;
    int escape_row, column;
    const opattr_map_table* table;
    uint8_t opcode;
    uint32_t clear;  // attribute bits removed
    const char* bytes;
  } faults[] = {
      {"0F AF loses its ModRM", 1, 0, &opattr_0f_table, 0xaf, opattr_modrm_follows, "0f af c1"},
      {"66 0F 58 loses its entry", 1, 1, &opattr_66_0f_table, 0x58, 0xffffffffu, "66 0f 58 c1"},
      {"66 0F 3A 0F loses its Ib", 3, 1, &opattr_66_0f3a_table, 0x0f, opattr_imm_mask, "66 0f 3a 0f c1 08"},
      {"0F 38 F0 loses its ModRM", 2, 0, &opattr_0f38_table, 0xf0, opattr_modrm_follows, "0f 38 f0 00"},
  };
  for (const auto& f : faults) {
    opattr_tables_init();
    static opattr_map_table copy;
    copy = *f.table;
    copy.entry[f.opcode] &= ~f.clear;
    opattr_escape_tables[f.escape_row][f.column] = copy.entry;
    auto b = hex_bytes(f.bytes);
    b.resize(15, 0x90);
    for (int mode : {0, 1}) {
      comparison c = compare_with_reference(b.data(), mode);
      EXPECT_TRUE(c.compared && !c.agreed && c.skip_class.empty()) << f.what << " mode " << mode << ": " << c.skip_class;
    }
  }
  opattr_tables_init();
  // Without the fault the same bytes agree, or differ only by a named class.
  for (const auto& f : faults) {
    auto b = hex_bytes(f.bytes);
    b.resize(15, 0x90);
    comparison c = compare_with_reference(b.data(), 1);
    EXPECT_TRUE(c.agreed || !c.skip_class.empty()) << f.what;
  }
}

}  // namespace

namespace {

// vex_required or evex_required makes the decoder refuse the plain bytes, so
// such an entry must sit where the reference knows no legacy encoding.
TEST(DecoderTablesAgainstReference, VexOrEvexRequiredOnlyWithoutALegacyForm) {
  opattr_tables_init();
  int checked = 0;
  for (int map = 1; map <= 3; ++map)
    for (int column = 0; column < 4; ++column)
      for (int op = 0; op < 256; ++op) {
        uint32_t e = opattr_escape_tables[map][column][op];
        if (!(e & (opattr_vex_required | opattr_evex_required))) continue;
        ++checked;
        std::string legacy = reference_legacy_form(map, column, uint8_t(op));
        // AMD's SSE4a EXTRQ and INSERTQ share 66/F2 0F 78, 79 with EVEX-only
        // forms; the tables follow the maps that do not hold SSE4a.
        if (legacy == "extrq" || legacy == "insertq") continue;
        EXPECT_EQ(legacy, "") << "map " << map << " column " << column << " opcode " << std::hex << op;
      }
  std::printf("vex/evex-required entries checked against legacy forms: %d\n", checked);
  EXPECT_GT(checked, 250);  // the escape tables are filled
}

}  // namespace
