// Table-driven x86 instruction decoder (32- and 64-bit mode). It decodes one
// instruction of at most 15 bytes into its prefixes, opcode bytes, ModRM,
// SIB, displacement, immediates, sizes and length; the #VC handlers use it to
// identify the faulting instruction. It never reads at or past `end`.
#pragma once

#include <cstdint>

constexpr int x86dec_err_invalid = -22;   // invalid encoding
constexpr int x86dec_err_too_short = -61;  // the bytes ran out
constexpr int x86dec_max_length = 15;

// One decoded part. `value` and `bytes` are the same four bytes
// (little-endian); they are kept as bytes and read or written as a value
// through the accessors.
struct x86dec_field {
  uint8_t bytes[4];
  uint8_t decoded;
  uint8_t byte_count;

  int32_t value() const {
    return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                   uint32_t(bytes[3]) << 24);
  }
  void set_value(int32_t v) {
    uint32_t u = uint32_t(v);
    bytes[0] = uint8_t(u);
    bytes[1] = uint8_t(u >> 8);
    bytes[2] = uint8_t(u >> 16);
    bytes[3] = uint8_t(u >> 24);
  }
};

struct x86dec_record {
  x86dec_field legacy_prefixes;
  x86dec_field rex;
  x86dec_field vex;
  x86dec_field opcode;
  x86dec_field modrm;
  x86dec_field sib;
  x86dec_field displacement;
  x86dec_field imm1;
  x86dec_field imm2;
  uint32_t forced_emulation_size;
  uint32_t opcode_attr;
  uint8_t operand_size;
  uint8_t address_size;
  uint8_t length;
  uint8_t is_64bit;
  const uint8_t* start;
  const uint8_t* end;
  const uint8_t* next;
};

// The two 5-byte forced-emulation markers (UD2 and a three-letter name).
extern const uint8_t forced_emulation_markers[10];

// `mode` 1 or 2 selects 64-bit decoding, any other value 32-bit (one
// convention for both entries). A length above 15 is clamped to 15; a
// negative one leaves no usable byte.
void x86dec_init(x86dec_record* r, const uint8_t* buffer, int length, int mode);
int x86dec_decode(x86dec_record* r, const uint8_t* buffer, int length, int mode);

int x86dec_read_prefixes(x86dec_record* r);
int x86dec_need_prefixes(x86dec_record* r);
int x86dec_read_opcode(x86dec_record* r);
int x86dec_need_opcode(x86dec_record* r);
int x86dec_read_modrm(x86dec_record* r);
int x86dec_read_sib(x86dec_record* r);
int x86dec_read_displacement(x86dec_record* r);
int x86dec_read_immediates(x86dec_record* r);
int x86dec_need_immediates(x86dec_record* r);
int x86dec_compute_length(x86dec_record* r);

bool x86dec_is_rip_relative(x86dec_record* r);
bool x86dec_has_rep_prefix(x86dec_record* r);
