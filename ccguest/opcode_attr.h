// Opcode attribute words and the read-only tables that hold them. Every
// property the instruction decoder needs about an opcode (prefix, escape,
// group head, ModRM, immediate, forced size, VEX permission) is one 32-bit
// word looked up here.
#pragma once

#include <cstdint>

// Fields of an attribute word.
constexpr uint32_t opattr_prefix_kind_mask = 0x1f;
constexpr uint32_t opattr_escape_shift = 5;
constexpr uint32_t opattr_escape_mask = 0x3u << opattr_escape_shift;
constexpr uint32_t opattr_group_shift = 7;
constexpr uint32_t opattr_group_mask = 0x1fu << opattr_group_shift;
constexpr uint32_t opattr_imm_shift = 12;
constexpr uint32_t opattr_imm_mask = 0x7u << opattr_imm_shift;
constexpr uint32_t opattr_modrm_follows = 1u << 15;
constexpr uint32_t opattr_operand64_forced = 1u << 16;
constexpr uint32_t opattr_imm8_second = 1u << 17;
constexpr uint32_t opattr_moffs_operand = 1u << 18;
constexpr uint32_t opattr_prefix_variants = 1u << 19;
constexpr uint32_t opattr_vex_allowed = 1u << 20;
constexpr uint32_t opattr_vex_required = 1u << 21;
constexpr uint32_t opattr_evex_required = 1u << 22;
constexpr uint32_t opattr_word_if_pp66 = 1u << 25;
constexpr uint32_t opattr_invalid_in_64bit = 1u << 26;

// prefix_kind values.
enum : uint8_t {
  prefix_none = 0,
  prefix_opsize = 1,  // 66
  prefix_rep = 2,     // F3
  prefix_repne = 3,   // F2
  prefix_lock = 4,    // F0
  prefix_cs = 5,
  prefix_ds = 6,
  prefix_es = 7,
  prefix_fs = 8,
  prefix_gs = 9,
  prefix_ss = 10,
  prefix_addrsize = 11,  // 67
  prefix_rex = 12,
  prefix_vex2 = 13,  // C5
  prefix_vex3 = 14,  // C4
  prefix_evex = 15,  // 62
  prefix_rex2 = 16,  // D5
  prefix_xop = 17,   // 8F
};
constexpr uint8_t prefix_last_legacy = prefix_addrsize;

// imm_kind values.
enum : uint8_t {
  imm_none = 0,
  imm_ib = 1,
  imm_iw = 2,
  imm_id = 3,
  imm_iq = 4,
  imm_ap = 5,
  imm_iz = 6,
  imm_iv = 7,
};

constexpr uint8_t opattr_prefix_kind(uint32_t a) { return uint8_t(a & opattr_prefix_kind_mask); }
constexpr uint8_t opattr_escape_id(uint32_t a) { return uint8_t((a & opattr_escape_mask) >> opattr_escape_shift); }
constexpr uint8_t opattr_group_id(uint32_t a) { return uint8_t((a & opattr_group_mask) >> opattr_group_shift); }
constexpr uint8_t opattr_imm_kind(uint32_t a) { return uint8_t((a & opattr_imm_mask) >> opattr_imm_shift); }

struct opattr_map_table {
  uint32_t entry[256];  // by opcode byte
};
struct opattr_group_table {
  uint32_t member[8];  // by ModRM.reg
};
static_assert(sizeof(opattr_map_table) == 1024);
static_assert(sizeof(opattr_group_table) == 32);

// The read-only tables. Variant tables are named by the last legacy prefix
// (or VEX pp) that selects them.
extern const opattr_map_table opattr_primary_table;
extern const opattr_map_table opattr_0f_table, opattr_66_0f_table, opattr_f3_0f_table, opattr_f2_0f_table;
extern const opattr_map_table opattr_0f38_table, opattr_66_0f38_table, opattr_f3_0f38_table, opattr_f2_0f38_table;
extern const opattr_map_table opattr_0f3a_table, opattr_66_0f3a_table, opattr_f3_0f3a_table, opattr_f2_0f3a_table;
extern const opattr_map_table opattr_map4_table, opattr_66_map4_table, opattr_f3_map4_table, opattr_f2_map4_table;
extern const opattr_map_table opattr_map5_table, opattr_66_map5_table, opattr_f3_map5_table, opattr_f2_map5_table;
extern const opattr_map_table opattr_map6_table, opattr_66_map6_table, opattr_f3_map6_table, opattr_f2_map6_table;
extern const opattr_map_table opattr_map7_table, opattr_f3_map7_table, opattr_f2_map7_table;
extern const opattr_map_table opattr_xop8_table, opattr_xop9_table, opattr_xop10_table;

constexpr unsigned opattr_group_table_count = 36;
// Group tables with the group number and prefix column each one serves.
struct opattr_group_slot {
  uint8_t group;
  uint8_t column;
};
extern const opattr_group_table opattr_group_data[opattr_group_table_count];
extern const opattr_group_slot opattr_group_slots[opattr_group_table_count];

// Run-time pointer arrays (zero-initialised; the image has no relocations,
// so they are filled by opattr_tables_init).
extern const uint32_t* opattr_escape_tables[4][4];
extern const uint32_t* opattr_vex_tables[32][4];
extern const uint32_t* opattr_group_tables[32][4];
extern const uint32_t* opattr_xop_tables[24];

void opattr_tables_init();

uint32_t opattr_primary(uint8_t opcode);
uint8_t opattr_last_prefix_id(uint8_t byte);
uint32_t opattr_escape(uint8_t opcode, uint8_t last_prefix_id, uint32_t base);
uint32_t opattr_group(uint8_t modrm, uint8_t last_prefix_id, uint32_t base);
uint32_t opattr_vex_map(uint8_t opcode, uint8_t map, uint8_t pp);
uint32_t opattr_xop_map(uint8_t opcode, uint8_t map);
