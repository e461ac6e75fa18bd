// The decoder on hand-checked encodings: the edge cases of each step, the
// forms no tool here decodes (REX2, maps 4 and 7, the markers), every
// invalid-encoding path, the step functions and the queries.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/ccguest/decoder_helpers.h"

namespace {

// Feeds the x86 decoder hex text turned into bytes and compares the record it fills with values
// worked out by hand. The row table drives the whole decode; later tests look at prefix order,
// address size and the length limit, then call single step functions, which share one record and
// go on from where its next pointer stands. The attribute tables are global state, so every test
// but the last begins with opattr_tables_init. That last one clears tables on purpose and fills
// them again before it ends.
constexpr int m64 = 1, m32 = 0;

// One encoding with the record it must give. When rc is not 0 the test compares nothing but rc, so
// the other fields of those rows are just filler.
struct expect_row {
  const char* what;
  int mode;
  const char* bytes;
  // 0 for a decoded instruction, -22 for an encoding that is invalid, -61 when the bytes run out
  // before the instruction ends.
  int rc;
  int length;         // when rc is 0
  // The first opcode byte is the lowest, so 0f a2 is written 0xa20f and 0f 38 00 is 0x00380f. VEX,
  // EVEX, XOP and REX2 bytes do not count as opcode: c5 f8 58 gives 0x58.
  uint32_t opcode;    // opcode bytes as a number
  // Absence needs its own value because 0x00 is a real ModRM byte, as in c5 00 in 32-bit mode.
  int modrm;          // -1: no ModRM
  // A two-part operand is added up: ENTER has 2 + 1 = 3, a ptr16:32 far call 4 + 2 = 6. The
  // address of a moffs form counts here too, not as a displacement.
  int imm_bytes;      // imm1 + imm2 byte counts
  // In bytes, and it is the size in effect rather than the width of the operand: IN AL, imm8 moves
  // one byte yet has 4 here.
  int operand_size;
};

// Length counts everything from the first byte, prefixes and markers included: 66 0f 3a 0f c1 08
// is 1 prefix + 3 opcode bytes + 1 ModRM + 1 immediate = 6. An opcode that is merely invalid in
// 64-bit mode still decodes with rc 0 and ends at the opcode, which is why 82 c0 01 has length 1
// there and 3 in 32-bit mode.
const expect_row rows[] = {
    // One-byte and 0F opcodes the #VC handlers meet.
    {"CPUID", m64, "0f a2", 0, 2, 0xa20f, -1, 0, 4},
    {"RDTSC", m64, "0f 31", 0, 2, 0x310f, -1, 0, 4},
    {"RDTSCP", m64, "0f 01 f9", 0, 3, 0x010f, 0xf9, 0, 4},
    {"IN AL, imm8", m64, "e4 80", 0, 2, 0xe4, -1, 1, 4},
    {"IN AL, DX", m64, "ec", 0, 1, 0xec, -1, 0, 4},
    {"REP INSB", m64, "f3 6c", 0, 2, 0x6c, -1, 0, 4},
    {"repeated 66 toggles once", m64, "66 66 e5 80", 0, 4, 0xe5, -1, 1, 2},
    {"OUT imm8, EAX 32-bit", m32, "e7 71", 0, 2, 0xe7, -1, 1, 4},
    {"WRMSR", m32, "0f 30", 0, 2, 0x300f, -1, 0, 4},
    // Sizes and immediates.
    {"MOV r64, imm64", m64, "48 b8 11 22 33 44 55 66 77 88", 0, 10, 0xb8, -1, 8, 8},
    {"REX.W wins over 66", m64, "66 48 b8 11 22 33 44 55 66 77 88", 0, 11, 0xb8, -1, 8, 8},
    {"66 MOV r16, imm16", m64, "66 b8 11 22", 0, 4, 0xb8, -1, 2, 2},
    {"ENTER", m64, "c8 10 00 01", 0, 4, 0xc8, -1, 3, 4},
    {"MOV AL, moffs64", m64, "a0 11 22 33 44 55 66 77 88", 0, 9, 0xa0, -1, 8, 4},
    {"MOV AL, moffs32 with 67", m64, "67 a0 11 22 33 44", 0, 6, 0xa0, -1, 4, 4},
    {"MOV AL, moffs16 in 32-bit with 67", m32, "67 a0 11 22", 0, 4, 0xa0, -1, 2, 4},
    {"far CALL ptr16:32", m32, "9a 11 22 33 44 08 00", 0, 7, 0x9a, -1, 6, 4},
    {"far JMP ptr16:16", m32, "66 ea 11 22 08 00", 0, 6, 0xea, -1, 4, 2},
    {"PUSH imm8 forced 64", m64, "6a 01", 0, 2, 0x6a, -1, 1, 8},
    {"CALL rel32 ignores 66 in 64-bit", m64, "66 e8 00 00 00 00", 0, 6, 0xe8, -1, 4, 8},
    {"FF /2 CALL forces 64", m64, "ff d0", 0, 2, 0xff, 0xd0, 0, 8},
    {"FF /0 INC does not", m64, "ff c0", 0, 2, 0xff, 0xc0, 0, 4},
    {"F6 /0 TEST takes Ib", m64, "f6 c0 05", 0, 3, 0xf6, 0xc0, 1, 4},
    {"F6 /2 NOT takes none", m64, "f6 d0", 0, 2, 0xf6, 0xd0, 0, 4},
    {"C7 /0 MOV Iz with 66", m64, "66 c7 00 11 22", 0, 5, 0xc7, 0x00, 2, 2},
    {"Jcc rel32", m64, "0f 84 00 00 00 00", 0, 6, 0x840f, -1, 4, 8},
    // Addressing forms.
    {"SIB base 5 reads disp32", m64, "8b 04 25 11 22 33 44", 0, 7, 0x8b, 0x04, 0, 4},
    {"RIP-relative", m64, "8b 05 11 22 33 44", 0, 6, 0x8b, 0x05, 0, 4},
    {"mod 1 disp8", m64, "8b 40 10", 0, 3, 0x8b, 0x40, 0, 4},
    {"mod 2 SIB disp32", m64, "8b 84 24 11 22 33 44", 0, 7, 0x8b, 0x84, 0, 4},
    {"mod 3 no displacement", m64, "8b c0", 0, 2, 0x8b, 0xc0, 0, 4},
    {"16-bit rm 6 disp16", m32, "67 8b 06 11 22", 0, 5, 0x8b, 0x06, 0, 4},
    {"16-bit rm 4 no SIB", m32, "67 8b 04", 0, 3, 0x8b, 0x04, 0, 4},
    {"16-bit mod 2 disp16", m32, "67 8b 80 11 22", 0, 5, 0x8b, 0x80, 0, 4},
    // Mandatory prefixes and escapes.
    {"66 0F 58 ADDPD", m64, "66 0f 58 c1", 0, 4, 0x580f, 0xc1, 0, 2},
    {"0F 38 00 PSHUFB", m64, "66 0f 38 00 c1", 0, 5, 0x00380f, 0xc1, 0, 2},
    {"0F 3A 0F PALIGNR", m64, "66 0f 3a 0f c1 08", 0, 6, 0x0f3a0f, 0xc1, 1, 2},
    {"prefixed-only without prefix", m64, "0f 38 0c", 0, 3, 0x0c380f, -1, 0, 4},
    {"F3 0F B8 POPCNT", m64, "f3 0f b8 c1", 0, 4, 0xb80f, 0xc1, 0, 4},
    {"0F 0F 3DNow suffix", m32, "0f 0f c1 b4", 0, 4, 0x0f0f, 0xc1, 1, 4},
    // Invalid in 64-bit mode.
    {"PUSH ES 64-bit", m64, "06", 0, 1, 0x06, -1, 0, 4},
    {"PUSH ES 32-bit", m32, "06", 0, 1, 0x06, -1, 0, 4},
    {"82 /0 is one byte in 64-bit", m64, "82 c0 01", 0, 1, 0x82, -1, 0, 4},
    {"82 /0 in 32-bit", m32, "82 c0 01", 0, 3, 0x82, 0xc0, 1, 4},
    // VEX, EVEX, XOP.
    {"VEX2 VADDPS", m64, "c5 f8 58 c1", 0, 4, 0x58, 0xc1, 0, 4},
    {"VEX3 W1 VPERMQ", m64, "c4 e3 fd 00 c1 1b", 0, 6, 0x00, 0xc1, 1, 8},
    {"VEX group 66 0F 71 /2", m64, "c5 f9 71 d0 05", 0, 5, 0x71, 0xd0, 1, 4},
    {"EVEX VADDPS zmm", m64, "62 f1 7c 48 58 c1", 0, 6, 0x58, 0xc1, 0, 4},
    {"EVEX 66 0F 78 VCVTTPD2UQQ", m64, "62 f1 fd 48 78 c1", 0, 6, 0x78, 0xc1, 0, 8},
    {"XOP VPROTB imm", m64, "8f e8 78 c0 c1 05", 0, 6, 0xc0, 0xc1, 1, 4},
    {"XOP map 10 BEXTR Id", m64, "8f ea 78 10 c1 11 22 33 44", 0, 9, 0x10, 0xc1, 4, 4},
    {"LDS in 32-bit", m32, "c5 00", 0, 2, 0xc5, 0x00, 0, 4},
    {"LES in 32-bit", m32, "c4 08", 0, 2, 0xc4, 0x08, 0, 4},
    {"BOUND in 32-bit", m32, "62 00", 0, 2, 0x62, 0x00, 0, 4},
    {"VEX2 in 32-bit", m32, "c5 f8 58 c1", 0, 4, 0x58, 0xc1, 0, 4},
    {"POP r/m is not XOP", m64, "8f c0", 0, 2, 0x8f, 0xc0, 0, 8},
    {"POP r/m in 32-bit with reg bits clear", m32, "8f 00", 0, 2, 0x8f, 0x00, 0, 4},
    {"REX then C5 is the opcode", m64, "48 c5 f8", 0, 3, 0xc5, 0xf8, 0, 8},
    // REX2 (64-bit only): M0 selects the 0F map, W the size.
    {"REX2 M0 0 MOV imm32", m64, "d5 00 b8 11 22 33 44", 0, 7, 0xb8, -1, 4, 4},
    {"REX2 W MOV imm64", m64, "d5 08 b8 11 22 33 44 55 66 77 88", 0, 11, 0xb8, -1, 8, 8},
    {"REX2 M0 1 IMUL 0F AF", m64, "d5 80 af c1", 0, 4, 0xaf, 0xc1, 0, 4},
    {"REX2 M0 1 with 66 picks the variant", m64, "66 d5 80 58 c1", 0, 5, 0x58, 0xc1, 0, 2},
    {"D5 is AAD in 32-bit", m32, "d5 0a", 0, 2, 0xd5, -1, 1, 4},
    // EVEX map 4, map 7.
    {"map 4 ADD", m64, "62 f4 7c 08 01 c8", 0, 6, 0x01, 0xc8, 0, 4},
    {"map 4 ADD with pp 66 and W0: word", m64, "62 f4 7d 08 01 c8", 0, 6, 0x01, 0xc8, 0, 2},
    {"map 4 ADD with pp 66 and W1", m64, "62 f4 fd 08 01 c8", 0, 6, 0x01, 0xc8, 0, 8},
    {"map 4 byte form ignores pp", m64, "62 f4 7c 08 00 c8", 0, 6, 0x00, 0xc8, 0, 4},
    {"map 4 IMUL Iz", m64, "62 f4 7c 08 69 c1 11 22 33 44", 0, 10, 0x69, 0xc1, 4, 4},
    {"map 4 IMUL Iz word", m64, "62 f4 7d 08 69 c1 11 22", 0, 8, 0x69, 0xc1, 2, 2},
    {"map 4 F2 40", m64, "62 f4 7f 08 40 c1", 0, 6, 0x40, 0xc1, 0, 4},
    {"map 4 group 1 81 /0 Iz", m64, "62 f4 7c 08 81 c1 11 22 33 44", 0, 10, 0x81, 0xc1, 4, 4},
    {"map 7 F3 F8 Id", m64, "62 f7 7e 08 f8 c0 11 22 33 44", 0, 10, 0xf8, 0xc0, 4, 4},
    {"map 7 F2 F8 Id", m64, "62 f7 7f 08 f8 c0 11 22 33 44", 0, 10, 0xf8, 0xc0, 4, 4},
    {"map 5 F3 VMOVSH", m64, "62 f5 7e 08 10 c1", 0, 6, 0x10, 0xc1, 0, 4},
    {"map 6 66 VFMADD132PH", m64, "62 f6 7d 48 98 c1", 0, 6, 0x98, 0xc1, 0, 4},
    // Forced-emulation markers.
    {"xen marker before CPUID", m64, "0f 0b 78 65 6e 0f a2", 0, 7, 0xa20f, -1, 0, 4},
    {"qzx marker before CPUID", m64, "0f 0b 71 7a 78 0f a2", 0, 7, 0xa20f, -1, 0, 4},
    {"marker then prefixes", m64, "0f 0b 71 7a 78 66 e5 80", 0, 8, 0xe5, -1, 1, 2},
    {"cut-off marker is UD2", m64, "0f 0b 78 65", 0, 2, 0x0b0f, -1, 0, 4},
    {"a marker is skipped once only", m64, "0f 0b 78 65 6e 0f 0b 78 65 6e", 0, 7, 0x0b0f, -1, 0, 4},
    // Prefix limits.
    {"fifth distinct prefix is the opcode", m64, "66 67 2e 3e 26 90", 0, 5, 0x26, -1, 0, 2},
    {"fourteen repeats then an opcode", m64, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", 0, 15, 0x90, -1, 0, 2},
    // Invalid encodings.
    {"XOP map 8 without entry", m64, "8f e8 78 00 c1", -22, 0, 0, 0, 0, 0},
    {"XOP map 11", m64, "8f eb 78 10 c1", -22, 0, 0, 0, 0, 0},
    {"VEX on an opcode without VEX form", m64, "c5 f8 a2", -22, 0, 0, 0, 0, 0},
    {"VEX on an opcode with no entry", m64, "c5 f8 04", -22, 0, 0, 0, 0, 0},
    {"EVEX-only form under VEX", m64, "c4 e1 79 78 c1", -22, 0, 0, 0, 0, 0},
    {"VEX-only form without VEX", m64, "66 0f 38 0c c1", -22, 0, 0, 0, 0, 0},
    {"ANDN without VEX", m64, "0f 38 f2 c1", -22, 0, 0, 0, 0, 0},
    {"VEX group member without VEX form", m64, "c5 f9 71 c0 05", -22, 0, 0, 0, 0, 0},
    {"map 7 without prefix", m64, "62 f7 7c 08 f8 c0 11 22 33 44", -22, 0, 0, 0, 0, 0},
    {"map 7 pp 66", m64, "62 f7 7d 08 f8 c0 11 22 33 44", -22, 0, 0, 0, 0, 0},
    {"VEX map 0", m64, "c4 e0 78 58 c1", -22, 0, 0, 0, 0, 0},
    {"EVEX map 0", m64, "62 f0 7c 08 58 c1", -22, 0, 0, 0, 0, 0},
    // Bytes running out.
    {"empty", m64, "", -61, 0, 0, 0, 0, 0},
    {"prefix alone", m64, "66", -61, 0, 0, 0, 0, 0},
    {"REX alone", m64, "48", -61, 0, 0, 0, 0, 0},
    {"REX2 without payload", m64, "d5", -61, 0, 0, 0, 0, 0},
    {"C5 last byte 64-bit", m64, "c5", -61, 0, 0, 0, 0, 0},
    {"C5 last byte 32-bit", m32, "c5", -61, 0, 0, 0, 0, 0},
    {"8F last byte", m32, "8f", -61, 0, 0, 0, 0, 0},
    {"VEX3 cut", m64, "c4 e1", -61, 0, 0, 0, 0, 0},
    {"EVEX cut", m64, "62 f1 7c", -61, 0, 0, 0, 0, 0},
    {"escape cut", m64, "0f", -61, 0, 0, 0, 0, 0},
    {"ModRM cut", m64, "8b", -61, 0, 0, 0, 0, 0},
    {"SIB cut", m64, "8b 04", -61, 0, 0, 0, 0, 0},
    {"displacement cut", m64, "8b 80 11 22 33", -61, 0, 0, 0, 0, 0},
    {"immediate cut", m64, "b8 11 22 33", -61, 0, 0, 0, 0, 0},
    {"fifteen prefixes", m64, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", -61, 0, 0, 0, 0, 0},
};

TEST(X86Decoder, HandCheckedEncodings) {
  opattr_tables_init();
  for (const auto& row : rows) {
    auto bytes = hex_bytes(row.bytes);
    decoded d = decode_bytes(bytes, row.mode);
    SCOPED_TRACE(row.what);
    // An ASSERT, because the record's parts mean nothing to compare when rc is wrong; it ends the
    // test at that row, and the trace above names it.
    ASSERT_EQ(d.rc, row.rc);
    if (row.rc != 0) continue;
    EXPECT_EQ(d.r.length, row.length);
    EXPECT_EQ(opcode_number(d.r), row.opcode);
    // byte_count tells a missing ModRM from one whose value is 0.
    EXPECT_EQ(d.r.modrm.byte_count ? int(d.r.modrm.value()) : -1, row.modrm);
    EXPECT_EQ(immediate_bytes(d.r), row.imm_bytes);
    EXPECT_EQ(d.r.operand_size, row.operand_size);
    // A part that the instruction lacks must be marked as decoded too: CPUID has no SIB, yet its
    // flag is set. The flag means the step has run, not that bytes were found.
    EXPECT_TRUE(d.r.opcode.decoded && d.r.modrm.decoded && d.r.sib.decoded && d.r.displacement.decoded &&
                d.r.imm1.decoded && d.r.legacy_prefixes.decoded && d.r.vex.decoded && d.r.rex.decoded);
  }
}

// Looks at the bytes and values of single parts, above all at how each is extended to 32 bits,
// which the byte counts in the rows cannot show.
TEST(X86Decoder, ValuesOfTheParts) {
  opattr_tables_init();
  decoded d = decode_bytes(hex_bytes("e4 9a"), m64);
  EXPECT_EQ(d.r.imm1.bytes[0], 0x9a);
  EXPECT_EQ(d.r.imm1.value(), int32_t(int8_t(0x9a)));  // Ib sign-extended
  d = decode_bytes(hex_bytes("8b 40 f0"), m64);
  // A disp8 is sign-extended: 0xf0 is 240, and 240 - 256 = -16.
  EXPECT_EQ(d.r.displacement.value(), -16);
  d = decode_bytes(hex_bytes("9a 11 22 33 44 f8 ff"), m32);
  EXPECT_EQ(d.r.imm1.value(), 0x44332211);
  EXPECT_EQ(d.r.imm2.value(), 0xfff8);  // the selector is zero-extended
  // ENTER keeps its 16-bit frame size in imm1 and its level byte in imm2. The level byte ff is
  // sign-extended, hence -1 and not 255.
  d = decode_bytes(hex_bytes("c8 10 00 ff"), m64);
  EXPECT_EQ(d.r.imm1.value(), 0x10);
  EXPECT_EQ(d.r.imm2.value(), -1);
  // A 64-bit immediate is split, low half in imm1 and high half in imm2. The halves are compared
  // as unsigned because 0x88776655 has its top bit set and would be negative as a 32-bit signed
  // value.
  d = decode_bytes(hex_bytes("48 b8 11 22 33 44 55 66 77 88"), m64);
  EXPECT_EQ(uint32_t(d.r.imm1.value()), 0x44332211u);
  EXPECT_EQ(uint32_t(d.r.imm2.value()), 0x88776655u);
  d = decode_bytes(hex_bytes("c5 f9 58 c1"), m64);
  EXPECT_EQ(d.r.vex.bytes[0], 0xc5);
  EXPECT_EQ(d.r.vex.bytes[1], 0xf9);
  // For the two-byte VEX form a third byte is made up from the second with its top bit cleared,
  // 0xf9 & 0x7f = 0x79. In the three-byte form that bit is W, so W reads as 0 here. The made-up
  // byte is not part of the instruction, and byte_count stays 2.
  EXPECT_EQ(d.r.vex.bytes[2], 0x79);
  EXPECT_EQ(d.r.vex.byte_count, 2);
  d = decode_bytes(hex_bytes("62 f1 fd 48 78 c1"), m64);
  // The four EVEX bytes 62 f1 fd 48 are read as one number with the first byte lowest.
  EXPECT_EQ(d.r.vex.value(), int32_t(0x48fdf162));
  d = decode_bytes(hex_bytes("d5 80 af c1"), m64);
  EXPECT_EQ(d.r.rex.bytes[0], 0xd5);
  EXPECT_EQ(d.r.rex.bytes[1], 0x80);
  EXPECT_EQ(d.r.rex.byte_count, 2);
  d = decode_bytes(hex_bytes("0f 0b 78 65 6e 0f a2"), m64);
  // Two bytes of UD2 plus the three letters of the marker.
  EXPECT_EQ(d.r.forced_emulation_size, 5u);
  d = decode_bytes(hex_bytes("06"), m64);
  EXPECT_EQ(d.r.opcode_attr, opattr_invalid_in_64bit);
}

// Pins the layout of the four prefix slots. The opcode lookup depends on the last prefix, so a
// repeated or reordered prefix has to end up where that lookup finds it.
TEST(X86Decoder, LegacyPrefixOrder) {
  opattr_tables_init();
  struct {
    const char* bytes;
    // In each row that has a prefix, slot 3 holds the one nearest the opcode. Unused slots must be
    // 0, as all four are compared.
    uint8_t want[4];
    // Counts the prefix bytes read, repeats included, not the filled slots: 66 67 2e 3e 66 has
    // four distinct prefixes but a count of 5.
    int count;
  } cases[] = {
      {"66 67 2e 3e 26 90", {0x66, 0x67, 0x2e, 0x3e}, 4},
      // The first prefix repeated last moves to bytes[3]; the former bytes[3] takes its place.
      {"66 67 2e 3e 66 90", {0x3e, 0x67, 0x2e, 0x66}, 5},
      // With fewer than four, the last one stands twice.
      {"f3 66 90", {0xf3, 0x66, 0x00, 0x66}, 2},
      {"66 f3 66 90", {0x66, 0xf3, 0x00, 0x66}, 3},
      {"f2 90", {0xf2, 0x00, 0x00, 0xf2}, 1},
      {"90", {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    decoded d = decode_bytes(hex_bytes(c.bytes), m64);
    SCOPED_TRACE(c.bytes);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(0, std::memcmp(d.r.legacy_prefixes.bytes, c.want, 4));
    EXPECT_EQ(d.r.legacy_prefixes.byte_count, c.count);
  }
  // The last prefix chooses the variant: F3 then 66 gives the 66 form of 0F 58.
  decoded d = decode_bytes(hex_bytes("f3 66 0f 58 c1"), m64);
  // The entries are compared with the variant tables themselves, so the test does not depend on
  // how an attribute is encoded.
  EXPECT_EQ(d.r.opcode_attr, opattr_66_0f_table.entry[0x58]);
  d = decode_bytes(hex_bytes("66 f3 0f 58 c1"), m64);
  EXPECT_EQ(d.r.opcode_attr, opattr_f3_0f_table.entry[0x58]);
}

// A repeated 67 acts once: 67 67 90 still has address size 4 and does not return to 8. The prefix
// turns 8 into 4 in 64-bit mode and 4 into 2 in 32-bit mode.
TEST(X86Decoder, AddressSizeToggles) {
  opattr_tables_init();
  struct {
    int mode;
    const char* bytes;
    int address_size;
  } cases[] = {{m64, "90", 8}, {m64, "67 90", 4}, {m64, "67 67 90", 4}, {m32, "90", 4}, {m32, "67 90", 2}};
  for (const auto& c : cases) {
    decoded d = decode_bytes(hex_bytes(c.bytes), c.mode);
    EXPECT_EQ(d.r.address_size, c.address_size) << c.bytes;
  }
}

TEST(X86Decoder, LengthClampAndModes) {
  opattr_tables_init();
  // Fourteen 66 prefixes, then NOP at index 14, make an instruction of exactly 15 bytes, the
  // longest x86 allows. The five bytes behind it are offered but must fall outside the clamped
  // end.
  std::vector<uint8_t> nops(20, 0x66);
  nops[14] = 0x90;
  decoded d = decode_bytes(nops, m64, 20);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.r.end - d.r.start, 15);
  EXPECT_EQ(d.r.length, 15);
  EXPECT_EQ(decode_bytes(nops, m64, 0).rc, -61);
  // A negative length counts as no bytes at all. The end has to equal the start, not lie before
  // it, or a check of the bytes left would go wrong.
  x86dec_record neg;
  EXPECT_EQ(x86dec_decode(&neg, nops.data(), -5, m64), -61);
  EXPECT_EQ(neg.end, neg.start);
  // Mode 1 and 2 decode the same 64-bit way; any other value is 32-bit.
  auto rex = hex_bytes("48 b8 11 22 33 44 55 66 77 88");
  for (int mode : {1, 2}) {
    d = decode_bytes(rex, mode);
    EXPECT_EQ(d.r.is_64bit, 1);
    EXPECT_EQ(d.r.length, 10);
  }
  for (int mode : {0, 3, -1, 64}) {
    d = decode_bytes(rex, mode);
    EXPECT_EQ(d.r.is_64bit, 0);
    EXPECT_EQ(d.r.length, 1);  // 48 is DEC EAX
  }
  // x86dec_init takes the same convention.
  x86dec_record r;
  // The claimed length of 40 is cut to 15, and mode 2 counts as 64-bit, so the address size starts
  // at 8.
  x86dec_init(&r, rex.data(), 40, 2);
  EXPECT_EQ(r.is_64bit, 1);
  EXPECT_EQ(r.address_size, 8);
  EXPECT_EQ(r.end - r.start, 15);
  // Mode 7 is neither 1 nor 2 and so means 32-bit, where both sizes start at 4.
  x86dec_init(&r, rex.data(), 3, 7);
  EXPECT_EQ(r.is_64bit, 0);
  EXPECT_EQ(r.address_size, 4);
  EXPECT_EQ(r.operand_size, 4);
}

// The step functions run their missing predecessors once and pass errors on
// as the chain defines; a second call reads nothing.
TEST(X86DecoderSteps, ChainIdempotenceAndErrors) {
  opattr_tables_init();
  // Prefix 66, opcode 8b, ModRM 84, SIB 24 and a disp32 make 1 + 1 + 1 + 1 + 4 = 8 bytes. The
  // ninth byte belongs to the next instruction and must stay unread.
  auto bytes = hex_bytes("66 8b 84 24 11 22 33 44 90");
  x86dec_record r;
  x86dec_init(&r, bytes.data(), int(bytes.size()), 1);
  // Called straight after init, so this one call has to run the prefix, opcode and ModRM steps
  // itself before it reads the SIB byte.
  ASSERT_EQ(x86dec_read_sib(&r), 0);
  EXPECT_EQ(r.sib.value(), 0x24);
  // Kept to show that repeating this step or an earlier one does not move the read position; a
  // step that read again would swallow displacement bytes.
  const uint8_t* after_sib = r.next;
  EXPECT_EQ(x86dec_read_sib(&r), 0);
  EXPECT_EQ(x86dec_read_modrm(&r), 0);
  EXPECT_EQ(x86dec_need_opcode(&r), 0);
  EXPECT_EQ(r.next, after_sib);
  ASSERT_EQ(x86dec_compute_length(&r), 0);
  EXPECT_EQ(r.length, 8);
  EXPECT_EQ(x86dec_need_immediates(&r), 0);
  EXPECT_EQ(x86dec_compute_length(&r), 0);
  EXPECT_EQ(r.length, 8);

  // The same bytes through the driver give the same record.
  x86dec_record d;
  ASSERT_EQ(x86dec_decode(&d, bytes.data(), int(bytes.size()), 1), 0);
  // Compares raw memory, pointers included, so both records must have been set up on the same
  // buffer.
  EXPECT_EQ(0, std::memcmp(&d, &r, sizeof r));

  struct {
    const char* bytes;
    // The one step called on a fresh record; an error in a step before it has to come out as this
    // step's own result.
    int (*step)(x86dec_record*);
    int rc;
  } errors[] = {
      {"", x86dec_need_opcode, -61},
      {"", x86dec_read_modrm, -61},
      {"c5 f8 a2", x86dec_need_opcode, -22},
      {"c5 f8 a2", x86dec_read_modrm, -22},
      {"c5 f8 a2", x86dec_read_sib, -22},
      {"c5 f8 a2", x86dec_read_displacement, -22},
      {"c5 f8 a2", x86dec_need_immediates, -22},
      {"c5 f8 a2", x86dec_compute_length, -22},
      {"c5 f9 71 c0 05", x86dec_read_modrm, -22},
      {"b8 11", x86dec_need_immediates, -61},
      {"b8 11", x86dec_compute_length, -61},
      {"8b 04", x86dec_read_sib, -61},
      {"8b 44", x86dec_read_displacement, -61},
  };
  for (const auto& e : errors) {
    auto b = hex_bytes(e.bytes);
    // A fresh start for each row, since steps already marked as done would be skipped and hide the
    // error.
    x86dec_init(&r, b.data(), int(b.size()), 1);
    EXPECT_EQ(e.step(&r), e.rc) << e.bytes;
    // After an invalid encoding no attribute may be left behind, so that later code cannot act on
    // a form that was refused. This also holds when ModRM is what settles it, as with the group
    // member c5 f9 71 c0.
    if (e.rc == -22) EXPECT_EQ(r.opcode_attr, 0u) << e.bytes;
  }
  // x86dec_read_immediates alone assumes the earlier steps: with 16-bit
  // addressing a moffs of an unexpected size is refused as too short.
  x86dec_init(&r, bytes.data(), int(bytes.size()), 1);
  r.opcode_attr = opattr_moffs_operand;
  r.address_size = 3;
  EXPECT_EQ(x86dec_read_immediates(&r), -61);
}

TEST(X86DecoderSteps, PrefixStepEndsWithItsFlagsSet) {
  opattr_tables_init();
  // One text for each way through the prefix step: REX, REX2, a C5 and an 8F that turn out to be
  // opcodes, and no prefix at all. A path that left a flag unset would make a later step read
  // prefixes again.
  for (const char* text : {"48 90", "d5 00 90", "c5 00", "8f c0", "90"}) {
    auto b = hex_bytes(text);
    x86dec_record r;
    // C5 opens a VEX prefix in 64-bit mode whatever follows. In 32-bit mode the next byte decides:
    // 00 has its top two bits clear, so c5 00 is LDS.
    x86dec_init(&r, b.data(), int(b.size()), std::string(text) == "c5 00" ? 0 : 1);
    ASSERT_EQ(x86dec_read_prefixes(&r), 0) << text;
    EXPECT_TRUE(r.legacy_prefixes.decoded && r.vex.decoded && r.rex.decoded) << text;
    EXPECT_EQ(x86dec_need_prefixes(&r), 0);
  }
}

// RIP-relative means mod 0 with rm 5 in 64-bit mode. The near misses are the same bytes in 32-bit
// mode, the SIB form 04 25 with a plain disp32, and c5, which has rm 5 but mod 3. Both queries run
// the steps they need and answer false when those fail.
TEST(X86DecoderQueries, RipRelativeAndRepPrefix) {
  opattr_tables_init();
  struct {
    int mode;
    const char* bytes;
    bool rip, rep;
  } cases[] = {
      {m64, "8b 05 11 22 33 44", true, false},
      {m32, "8b 05 11 22 33 44", false, false},
      {m64, "8b 04 25 11 22 33 44", false, false},
      {m64, "8b c5", false, false},
      {m64, "f3 a4", false, true},
      {m64, "f2 a4", false, true},
      {m64, "66 a4", false, false},
      {m64, "3e 66 2e f3 a4", false, true},
      {m64, "c5 f8 a2", false, false},  // invalid: ModRM step fails
      {m64, "", false, false},
  };
  for (const auto& c : cases) {
    auto b = hex_bytes(c.bytes);
    x86dec_record r;
    x86dec_init(&r, b.data(), int(b.size()), c.mode);
    EXPECT_EQ(x86dec_is_rip_relative(&r), c.rip) << c.bytes;
    // Set up again so that the second query does its own prefix step and does not lean on what the
    // first one decoded.
    x86dec_init(&r, b.data(), int(b.size()), c.mode);
    EXPECT_EQ(x86dec_has_rep_prefix(&r), c.rep) << c.bytes;
  }
}

// Before opattr_tables_init every escape, VEX, XOP and group table is missing.
TEST(X86DecoderUninitialised, TablesMissing) {
  // Clearing the tables imitates the state before initialisation, which other tests in this
  // process may already have ended.
  std::memset(opattr_escape_tables, 0, sizeof opattr_escape_tables);
  std::memset(opattr_vex_tables, 0, sizeof opattr_vex_tables);
  std::memset(opattr_group_tables, 0, sizeof opattr_group_tables);
  std::memset(opattr_xop_tables, 0, sizeof opattr_xop_tables);
  // The returned record still points into b, which is gone by then, so callers may read its plain
  // values such as length but must not follow its pointers.
  auto run = [](const char* text) {
    auto b = hex_bytes(text);
    x86dec_record r;
    int rc = x86dec_decode(&r, b.data(), int(b.size()), 1);
    return std::make_pair(rc, r);
  };
  auto [rc1, r1] = run("0f 01 f9");  // escape entry 0: no ModRM
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(r1.length, 2);
  EXPECT_EQ(run("c5 f8 58 c1").first, -22);
  EXPECT_EQ(run("8f e8 78 c0 c1 05").first, -22);
  // With its table filled, f6 /0 takes an Ib and has length 3; here the immediate is not counted
  // and the length is 2.
  auto [rc2, r2] = run("f6 c0 05");  // group 6 missing: the head alone, no Ib
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(r2.length, 2);
  // Other tests share these tables, so they are filled again before leaving.
  opattr_tables_init();
}

}  // namespace
