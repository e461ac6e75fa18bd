// The opcode attribute tables, written in the short codes of the opcode
// maps and turned into attribute words at compile time:
//   .     no attribute          Pn    prefix_kind n       escN  escape_id N
//   gN    group_id N            M     modrm_follows
//   b w d p z v  imm_kind Ib, Iw, Id, Ap, Iz, Iv
//   2  imm8_second   o  moffs_operand   6  operand64_forced
//   x  invalid_in_64bit   V  prefix_variants   e  vex_allowed
//   E  vex_required   X  evex_required   s  word_if_pp66
// A cell is the OR of the codes it names. A bad code stops the build.
#include "ccguest/opcode_attr.h"

namespace {

// Not constexpr: reaching it during constant evaluation is a compile error.
void opattr_bad_code() {}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr uint32_t number_at(const char*& p, const char* end) {
  if (p == end || !is_digit(*p)) opattr_bad_code();
  uint32_t n = 0;
  while (p != end && is_digit(*p)) n = n * 10 + uint32_t(*p++ - '0');
  return n;
}

constexpr uint32_t flag_code(char c) {
  switch (c) {
    case 'M': return opattr_modrm_follows;
    case 'b': return uint32_t(imm_ib) << opattr_imm_shift;
    case 'w': return uint32_t(imm_iw) << opattr_imm_shift;
    case 'd': return uint32_t(imm_id) << opattr_imm_shift;
    case 'p': return uint32_t(imm_ap) << opattr_imm_shift;
    case 'z': return uint32_t(imm_iz) << opattr_imm_shift;
    case 'v': return uint32_t(imm_iv) << opattr_imm_shift;
    case '2': return opattr_imm8_second;
    case 'o': return opattr_moffs_operand;
    case '6': return opattr_operand64_forced;
    case 'x': return opattr_invalid_in_64bit;
    case 'V': return opattr_prefix_variants;
    case 'e': return opattr_vex_allowed;
    case 'E': return opattr_vex_required;
    case 'X': return opattr_evex_required;
    case 's': return opattr_word_if_pp66;
    default: opattr_bad_code(); return 0;
  }
}

// One cell: space-separated tokens in [p, end).
constexpr uint32_t cell_code(const char* p, const char* end) {
  uint32_t a = 0;
  while (p != end) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    if (*p == '.') {
      ++p;
    } else if (*p == 'P') {
      ++p;
      uint32_t k = number_at(p, end);
      if (k > 31) opattr_bad_code();
      a |= k;
    } else if (*p == 'g') {
      ++p;
      uint32_t g = number_at(p, end);
      if (g > 31) opattr_bad_code();
      a |= g << opattr_group_shift;
    } else if (end - p > 3 && p[0] == 'e' && p[1] == 's' && p[2] == 'c') {
      p += 3;
      uint32_t id = number_at(p, end);
      if (id > 3) opattr_bad_code();
      a |= id << opattr_escape_shift;
    } else {
      a |= flag_code(*p++);
    }
  }
  return a;
}

// A table given in full: sixteen rows of sixteen '|'-separated cells.
constexpr opattr_map_table full_table(const char* const (&rows)[16]) {
  opattr_map_table t{};
  for (int r = 0; r < 16; ++r) {
    const char* p = rows[r];
    for (int c = 0; c < 16; ++c) {
      const char* s = p;
      while (*p && *p != '|') ++p;
      if ((c < 15) != (*p == '|')) opattr_bad_code();
      t.entry[r * 16 + c] = cell_code(s, p);
      if (*p) ++p;
    }
  }
  return t;
}

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  opattr_bad_code();
  return 0;
}

// A sparse table: "HH code; HH-HH code; ..." (opcodes not named are 0).
constexpr opattr_map_table sparse_table(const char* spec) {
  opattr_map_table t{};
  const char* p = spec;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    int lo = hex_digit(p[0]) * 16 + hex_digit(p[1]);
    p += 2;
    int hi = lo;
    if (*p == '-') {
      hi = hex_digit(p[1]) * 16 + hex_digit(p[2]);
      p += 3;
    }
    if (hi < lo || *p != ' ') opattr_bad_code();
    const char* s = p;
    while (*p && *p != ';') ++p;
    uint32_t a = cell_code(s, p);
    if (a == 0) opattr_bad_code();
    for (int i = lo; i <= hi; ++i) {
      if (t.entry[i] != 0) opattr_bad_code();  // each opcode named once
      t.entry[i] = a;
    }
    if (*p) ++p;
  }
  return t;
}

// A group table: eight space-separated member codes for ModRM.reg 0..7.
constexpr opattr_group_table group_table(const char* spec) {
  opattr_group_table t{};
  const char* p = spec;
  for (int i = 0; i < 8; ++i) {
    while (*p == ' ') ++p;
    const char* s = p;
    while (*p && *p != ' ') ++p;
    if (s == p) opattr_bad_code();
    t.member[i] = cell_code(s, p);
  }
  while (*p == ' ') ++p;
  if (*p) opattr_bad_code();
  return t;
}

constexpr const char* primary_rows[16] = {
    "M|M|M|M|b|z|x|x|M|M|M|M|b|z|x|esc1",
    "M|M|M|M|b|z|x|x|M|M|M|M|b|z|x|x",
    "M|M|M|M|b|z|P7|x|M|M|M|M|b|z|P5|x",
    "M|M|M|M|b|z|P10|x|M|M|M|M|b|z|P6|x",
    "P12|P12|P12|P12|P12|P12|P12|P12|P12|P12|P12|P12|P12|P12|P12|P12",
    "6|6|6|6|6|6|6|6|6|6|6|6|6|6|6|6",
    "x|x|P15 M|M|P8|P9|P1|P11|z|Mz|b6|Mb|.|.|.|.",
    "b|b|b|b|b|b|b|b|b|b|b|b|b|b|b|b",
    "g1 Mb|g1 Mz|g1 Mbx|g1 Mb|M|M|M|M|M|M|M|M|M|M|M|P17 g2 M6",
    ".|.|.|.|.|.|.|.|.|.|px|.|6|6|.|.",
    "o|o|o|o|.|.|.|.|b|z|.|.|.|.|.|.",
    "b|b|b|b|b|b|b|b|v|v|v|v|v|v|v|v",
    "g3 Mb|g3 Mb|w6|.|P14 M|P13 M|g4 Mb|g5 Mz|w2|6|w|.|.|b|x|.",
    "g3 M|g3 M|g3 M|g3 M|bx|P16 b|.|.|M|M|M|M|M|M|M|M",
    "b6|b6|b6|b6|b|b|b|b|z6|z6|px|b6|.|.|.|.",
    "P4|.|P3|P2|.|.|g6 M|g7 M|.|.|.|.|.|.|g8 M|g9 M",
};

constexpr const char* map_0f_rows[16] = {
    "g10 M|g11 M|M|M|.|.|.|.|.|.|.|.|.|g12 M|.|Mb",
    "MVe|MVe|MVe|MVe|MVe|MVe|MVe|MVe|g13 M|.|MV|MV|g14 M|.|g15 M|M",
    "M|M|M|M|.|.|.|.|MVe|MVe|MV|MVe|MV|MV|MVe|MVe",
    ".|.|.|.|.|.|.|.|esc2|.|esc3|.|.|.|.|.",
    "M|MVe|MVe|M|MVe|MVe|MVe|MVe|M|M|MVe|MVe|M|M|M|M",
    "MVe|MVe|MVe|MVe|MVe|MVe|MVe|MVe|MVe|MVe|MVe|MVe|MVe|MVe|MVe|MVe",
    "MV|MV|MV|MV|MV|MV|MV|MV|MV|MV|MV|MV|V|V|MV|MV",
    "MbV|g16 M|g17 M|g18 M|MV|MV|MV|e|MVe|MVe|V|V|V|V|MV|MV",
    "z6|z6|z6|z6|z6|z6|z6|z6|z6|z6|z6|z6|z6|z6|z6|z6",
    "MVe|MVe|MVe|MVe|M|M|M|M|MVe|MVe|M|M|M|M|M|M",
    "6|6|.|M|Mb|M|g19 M|g20 M|6|6|.|M|Mb|M|g21 M|M",
    "M|M|M|M|M|M|M|M|V|g22 M|g23 Mb|M|MV|MV|M|M",
    "M|M|MbVe|M|MbV|MbV|MbVe|g24 M|.|.|.|.|.|.|.|.",
    "V|MV|MV|MV|MV|MV|V|MV|MV|MV|MV|MV|MV|MV|MV|MV",
    "MV|MV|MV|MV|MV|MV|V|MV|MV|MV|MV|MV|MV|MV|MV|MV",
    "V|MV|MV|MV|MV|MV|MV|MV|MV|MV|MV|MV|MV|MV|MV|.",
};

}  // namespace

constexpr opattr_map_table opattr_primary_table = full_table(primary_rows);

// 0F map. Forms with a mandatory prefix: SSE2/SSE3 and their VEX and EVEX
// encodings, the mask-register moves and logic (66), bounds registers, and
// the F3 bit counts.
constexpr opattr_map_table opattr_0f_table = full_table(map_0f_rows);
constexpr opattr_map_table opattr_66_0f_table = sparse_table(
    "10-17 Me; 1A M; 1B M; 28 Me; 29 Me; 2A M; 2B Me; 2C M; 2D M; 2E Me; 2F Me;"
    "41 Me; 42 Me; 44-47 Me; 4A Me; 4B Me; 50 Me; 51 Me; 54-5F Me; 60-6F Me;"
    "70 Mbe; 74-76 Me; 78-7B MeX; 7C-7F Me; 90-93 Me; 98 Me; 99 Me; BC M; BD M;"
    "C2 Mbe; C4 Mbe; C5 Mbe; C6 Mbe; D0-DF Me; E0-EF Me; F1-FE Me");
constexpr opattr_map_table opattr_f3_0f_table = sparse_table(
    "10 Me; 11 Me; 12 Me; 16 Me; 1A M; 1B M; 2A Me; 2C Me; 2D Me; 51-53 Me; 58-5F Me;"
    "6F Me; 70 Mbe; 78-7B MeX; 7E Me; 7F Me; B8 M; BC M; BD M; C2 Mbe; D6 M; E6 Me");
constexpr opattr_map_table opattr_f2_0f_table = sparse_table(
    "10 Me; 11 Me; 12 Me; 1A M; 1B M; 2A Me; 2C Me; 2D Me; 51 Me; 58-5A Me; 5C-5F Me;"
    "6F MeX; 70 Mbe; 78-7B MeX; 7C Me; 7D Me; 7F MeX; 92 Me; 93 Me; C2 Mbe; D0 Me;"
    "D6 M; E6 Me; F0 Me");

// 0F 38 map. The tile instructions (49, 4B, 5C, 5E, 6C) exist only VEX-encoded
// but, as the maps give them, carry no vex_required.
constexpr opattr_map_table opattr_0f38_table = sparse_table(
    "00-0B MV; 0C-1B V; 1C-1E MV; 1F-47 V; 49 MVe; 4B V; 4C-4F V; 50 MVeE; 51 MVeE; 52-55 V; 58-5B V; 5C V; 5E MVe;"
    "62-66 V; 68 V; 6C MVe; 70-73 V; 75-7F V; 80-83 V; 88-93 V; 96-A3 V; A6-AF V; B0 MVeE;"
    "B1 V; B4-BF V; C4 V; C6 g25 M; C7 g26 M; C8 MV; C9 M; CA-CD MV; CF V;"
    "D2 MVeE; D3 MVeE; D8 V; DA MVe; DB-DF V; E0-EF V;"
    "F0 MV; F1 MV; F2 MeE; F3 g27 M; F5 MVeE; F6 MV; F7 MVeE; F8 V; F9 M; FA V; FB V; FC MV");
constexpr opattr_map_table opattr_66_0f38_table = sparse_table(
    "00-0B Me; 0C-0F MeE; 10 Me; 11 MeX; 12 MeX; 13 MeE; 14 Me; 15 Me; 16 MeE; 17 Me;"
    "18-1A MeE; 1B MeX; 1C-1E Me; 1F MeX; 20-25 Me; 26 MeX; 27 MeX; 28-2B Me; 2C-2F MeE;"
    "30-35 Me; 36 MeE; 37-41 Me; 42-44 MeX; 45-47 MeE; 49 Me; 4B Me; 4C-4F MeX; 50-53 MeE; 54 MeX; 55 MeX;"
    "58-5A MeE; 5B MeX; 5E Me; 62-66 MeX; 6C Me; 70-73 MeX; 75-77 MeX; 78 MeE; 79 MeE; 7A-7F MeX;"
    "80-82 M; 83 MeX; 88-8B MeX; 8C MeE; 8D MeX; 8E MeE; 8F MeX; 90-93 MeE; 96-9F MeE;"
    "A0-A3 MeX; A6-AF MeE; B0 MeE; B1 MeE; B4-BF MeE; C4 MeX; C8 MeX; CA-CD MeX; CF Me;"
    "D2 MeE; D3 MeE; DA MeE; DB-DF Me; E0-EF MeE;"
    "F0 M; F1 M; F5 M; F6 M; F7 MeE; F8 M; FC M");
constexpr opattr_map_table opattr_f3_0f38_table = sparse_table(
    "10-15 MeX; 20-25 MeX; 26-2A MeX; 30-35 MeX; 38-3A MeX; 4B Me; 50 MeE; 51 MeE; 52 MeX; 5C Me; 5E Me;"
    "72 MeE; B0 MeE; B1 MeE; D2 MeE; D3 MeE; D8 M; DA MeE; DC-DF M;"
    "F5 MeE; F6 M; F7 MeE; F8 M; FA M; FB M; FC M");
constexpr opattr_map_table opattr_f2_0f38_table = sparse_table(
    "49 Me; 4B Me; 50 MeE; 51 MeE; 52 MeX; 53 MeX; 5C Me; 5E Me; 68 MeX; 72 MeX; 9A MeX; 9B MeX;"
    "AA MeX; AB MeX; B0 MeE; CB-CD MeE; DA MeE;"
    "F0 M; F1 M; F5 MeE; F6 MeE; F7 MeE; F8 M; FC M");

// 0F 3A map (every form takes an Ib).
constexpr opattr_map_table opattr_0f3a_table = sparse_table(
    "00-06 V; 08 MbVe; 09 V; 0A MbVe; 0B-0E V; 0F MbV; 14-1B V; 1D-1F V; 20-23 V; 25 V;"
    "26 MbVeX; 27 MbVeX; 30-33 V; 38-3B V; 3E V; 3F V; 40-44 V; 46 V; 4A-4C V; 50 V; 51 V; 54 V;"
    "55 V; 56 MbVeX; 57 MbVeX; 60-63 V; 66 MbVeX; 67 MbVeX; 70-73 V; C2 MbVeX; CC Mb; CE V; CF V;"
    "DE V; DF V; F0 V");
constexpr opattr_map_table opattr_66_0f3a_table = sparse_table(
    "00-02 MbeE; 03 MbeX; 04-06 MbeE; 08-0F Mbe; 14-17 Mbe; 18 MbeE; 19 MbeE; 1A MbeX; 1B MbeX;"
    "1D MbeE; 1E MbeX; 1F MbeX; 20-22 Mbe; 23 MbeX; 25-27 MbeX; 30-33 MbeE; 38 MbeE; 39 MbeE;"
    "3A MbeX; 3B MbeX; 3E MbeX; 3F MbeX; 40-42 Mbe; 43 MbeX; 44 Mbe; 46 MbeE; 4A-4C MbeE;"
    "50 MbeX; 51 MbeX; 54-57 MbeX; 60-63 Mbe; 66 MbeX; 67 MbeX; 70-73 MbeX; CE Mbe; CF Mbe;"
    "DE MbeE; DF Mbe");
constexpr opattr_map_table opattr_f3_0f3a_table = sparse_table("C2 MbeX; F0 Mb");
constexpr opattr_map_table opattr_f2_0f3a_table = sparse_table("F0 MbeE");

// EVEX map 4: the promoted general-purpose instructions. Forms of operand
// size take a 16-bit size from pp 66 with W 0.
constexpr opattr_map_table opattr_map4_table = sparse_table(
    "00 MeX; 01 MVeXs; 02 MeX; 03 MVeXs; 08 MeX; 09 MVeXs; 0A MeX; 0B MVeXs;"
    "10 MeX; 11 MVeXs; 12 MeX; 13 MVeXs; 18 MeX; 19 MVeXs; 1A MeX; 1B MVeXs;"
    "20 MeX; 21 MVeXs; 22 MeX; 23 MVeXs; 24 MbVeXs; 28 MeX; 29 MVeXs; 2A MeX; 2B MVeXs;"
    "2C MbVeXs; 30 MeX; 31 MVeXs; 32 MeX; 33 MVeXs; 38 MeX; 39 MVeXs; 3A MeX; 3B MVeXs;"
    "40-4F MVeXs; 60 MVeXs; 61 MVeXs; 65 V; 66 MVeX; 69 MzVeXs; 6B MbVeXs;"
    "80 g1 MbeX; 81 g1 MzeXs; 83 g1 MbeXs; 84 MeX; 85 MVeXs; 88 MVeXs; 8F MeX;"
    "A5 MVeXs; AD MVeXs; AF MVeXs; C0 g3 MbeX; C1 g3 MbeXs; D0 g3 MeX; D1 g3 MeXs;"
    "D2 g3 MeX; D3 g3 MeXs; F0 MVeX; F1 MVeXs; F2 V; F4 MVeXs; F5 MVeXs; F6 g6 MeX;"
    "F7 g7 MeXs; F8 V; F9 MeX; FE g8 MeX; FF g9 MeXs");
constexpr opattr_map_table opattr_66_map4_table = sparse_table(
    "01 MeXs; 03 MeXs; 09 MeXs; 0B MeXs; 11 MeXs; 13 MeXs; 19 MeXs; 1B MeXs; 21 MeXs;"
    "23 MeXs; 24 MbeXs; 29 MeXs; 2B MeXs; 2C MbeXs; 31 MeXs; 33 MeXs; 39 MeXs; 3B MeXs;"
    "40-4F MeXs; 60 MeXs; 61 MeXs; 65 MeX; 66 MeX; 69 MzeXs; 6B MbeXs; 85 MeXs; 88 MeXs;"
    "A5 MeXs; AD MeXs; AF MeXs; F1 MeXs; F4 MeXs; F5 MeXs; F8 MeX");
constexpr opattr_map_table opattr_f3_map4_table = sparse_table("66 MeX; F0-F2 MeX; F8 MeX");
constexpr opattr_map_table opattr_f2_map4_table = sparse_table("40-4F MeX; F8 MeX");

// EVEX map 5: half-precision arithmetic and conversions.
constexpr opattr_map_table opattr_map5_table = sparse_table(
    "10 V; 11 V; 1D MVeX; 2A V; 2C V; 2D V; 2E MeX; 2F MeX; 51 MVeX; 58-5F MVeX; 6E V;"
    "78 MVeX; 79 MVeX; 7A V; 7B V; 7C MVeX; 7D MVeX; 7E V");
constexpr opattr_map_table opattr_66_map5_table = sparse_table(
    "1D MeX; 5A MeX; 5B MeX; 6E MeX; 78-7E MeX");
constexpr opattr_map_table opattr_f3_map5_table = sparse_table(
    "10 MeX; 11 MeX; 2A MeX; 2C MeX; 2D MeX; 51 MeX; 58-5F MeX; 78 MeX; 79 MeX; 7B MeX; 7D MeX");
constexpr opattr_map_table opattr_f2_map5_table = sparse_table("5A MeX; 7A MeX; 7D MeX");

// EVEX map 6: half-precision fused multiply-add, scale and estimates.
constexpr opattr_map_table opattr_map6_table = sparse_table(
    "13 MVeX; 2C V; 2D V; 42 V; 43 V; 4C-4F V; 56 V; 57 V; 96-9F V; A6-AF V; B6-BF V; D6 V; D7 V");
constexpr opattr_map_table opattr_66_map6_table = sparse_table(
    "13 MeX; 2C MeX; 2D MeX; 42 MeX; 43 MeX; 4C-4F MeX; 96-9F MeX; A6-AF MeX; B6-BF MeX");
constexpr opattr_map_table opattr_f3_map6_table = sparse_table("56 MeX; 57 MeX; D6 MeX; D7 MeX");
constexpr opattr_map_table opattr_f2_map6_table = sparse_table("56 MeX; 57 MeX; D6 MeX; D7 MeX");

// Map 7: only F8, whose F3 and F2 forms take a ModRM and an Id.
constexpr opattr_map_table opattr_map7_table = sparse_table("F8 V");
constexpr opattr_map_table opattr_f3_map7_table = sparse_table("F8 Mde");
constexpr opattr_map_table opattr_f2_map7_table = sparse_table("F8 Mde");

// XOP maps 8, 9 and 10.
constexpr opattr_map_table opattr_xop8_table = sparse_table(
    "85-87 Mbe; 8E Mbe; 8F Mbe; 95-97 Mbe; 9E Mbe; 9F Mbe; A2 Mbe; A3 Mbe; A6 Mbe; B6 Mbe;"
    "C0-C3 Mbe; CC-CF Mbe; EC-EF Mbe");
constexpr opattr_map_table opattr_xop9_table = sparse_table(
    "01 g28 Me; 02 g29 Me; 12 g30 Me; 80-83 Me; 90-9B Me; C1-C3 Me; C6 Me; C7 Me; CB Me;"
    "D1-D3 Me; D6 Me; D7 Me; DB Me; E1-E3 Me");
constexpr opattr_map_table opattr_xop10_table = sparse_table("10 Mde; 12 g31 Me");

// Group tables: members for ModRM.reg 0..7, and where each one is filed.
constexpr opattr_group_table opattr_group_data[opattr_group_table_count] = {
    group_table("Mb . . . . . . b"),                  // 4
    group_table("Mz . . . . . . z"),                  // 5
    group_table("Mb Mb M M M M M M"),                 // 6
    group_table("Mz Mz M M M M M M"),                 // 7
    group_table("M M . . . . . ."),                   // 8
    group_table("M M M6 M M6 M M6 ."),                // 9
    group_table("M M M M M M V ."),                   // 10
    group_table(". . . . . . M ."),                   // 10 F2
    group_table("M M M M M V M M"),                   // 11
    group_table(". . . . . M . ."),                   // 11 F3
    group_table("M M M M . . . ."),                   // 13
    group_table("M . . . . . . ."),                   // 14
    group_table(". V . . . . . ."),                   // 15
    group_table(". M . . . . . ."),                   // 15 F3
    group_table(". . MbV . MbV . MbV ."),             // 16
    group_table(". . Mbe . Mbe . Mbe ."),             // 16 66
    group_table("V V MbV . MbV . MbV ."),             // 17
    group_table("MbeX MbeX Mbe . Mbe . Mbe ."),       // 17 66
    group_table(". . MbV V . . MbV V"),               // 18
    group_table(". . Mbe Mbe . . Mbe Mbe"),           // 18 66
    group_table("V V MVe MVe V V V ."),               // 21
    group_table(". . . . . . M ."),                   // 21 66
    group_table("M M M M M M M ."),                   // 21 F3
    group_table(". . . . . . M ."),                   // 21 F2
    group_table(". M . . . . MV MV"),                 // 24
    group_table(". . . . . . M ."),                   // 24 66
    group_table(". . . . . . M M"),                   // 24 F3
    group_table(". V V . . V V ."),                   // 25
    group_table(". MeX MeX . . MeX MeX ."),           // 25 66
    group_table(". V V . . V V ."),                   // 26
    group_table(". MeX MeX . . MeX MeX ."),           // 26 66
    group_table(". MeE MeE MeE . . . ."),             // 27
    group_table(". Me Me Me Me Me Me Me"),            // 28
    group_table(". Me . . . . Me ."),                 // 29
    group_table("Me Me . . . . . ."),                 // 30
    group_table("Mde Mde . . . . . ."),               // 31
};
constexpr opattr_group_slot opattr_group_slots[opattr_group_table_count] = {
    {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {10, 0}, {10, 3}, {11, 0},
    {11, 2}, {13, 0}, {14, 0}, {15, 0}, {15, 2}, {16, 0}, {16, 1}, {17, 0}, {17, 1},
    {18, 0}, {18, 1}, {21, 0}, {21, 1}, {21, 2}, {21, 3}, {24, 0}, {24, 1}, {24, 2},
    {25, 0}, {25, 1}, {26, 0}, {26, 1}, {27, 0}, {28, 0}, {29, 0}, {30, 0}, {31, 0},
};
