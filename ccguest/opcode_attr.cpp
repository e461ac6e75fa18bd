// Lookups over the opcode attribute tables and the run-time filling of the
// pointer arrays that index them.
#include "ccguest/opcode_attr.h"

const uint32_t* opattr_escape_tables[4][4];
const uint32_t* opattr_vex_tables[32][4];
const uint32_t* opattr_group_tables[32][4];
const uint32_t* opattr_xop_tables[24];

namespace {
// Addresses are taken here at run time (RIP-relative), never stored in data.
void fill_row(const uint32_t** row, const opattr_map_table& none, const opattr_map_table& p66,
              const opattr_map_table& pf3, const opattr_map_table& pf2) {
  row[0] = none.entry;
  row[1] = p66.entry;
  row[2] = pf3.entry;
  row[3] = pf2.entry;
}
}  // namespace

void opattr_tables_init() {
  fill_row(opattr_escape_tables[1], opattr_0f_table, opattr_66_0f_table, opattr_f3_0f_table, opattr_f2_0f_table);
  fill_row(opattr_escape_tables[2], opattr_0f38_table, opattr_66_0f38_table, opattr_f3_0f38_table,
           opattr_f2_0f38_table);
  fill_row(opattr_escape_tables[3], opattr_0f3a_table, opattr_66_0f3a_table, opattr_f3_0f3a_table,
           opattr_f2_0f3a_table);
  for (int map = 1; map <= 3; ++map)
    for (int col = 0; col < 4; ++col) opattr_vex_tables[map][col] = opattr_escape_tables[map][col];
  fill_row(opattr_vex_tables[4], opattr_map4_table, opattr_66_map4_table, opattr_f3_map4_table, opattr_f2_map4_table);
  fill_row(opattr_vex_tables[5], opattr_map5_table, opattr_66_map5_table, opattr_f3_map5_table, opattr_f2_map5_table);
  fill_row(opattr_vex_tables[6], opattr_map6_table, opattr_66_map6_table, opattr_f3_map6_table, opattr_f2_map6_table);
  opattr_vex_tables[7][0] = opattr_map7_table.entry;
  opattr_vex_tables[7][2] = opattr_f3_map7_table.entry;
  opattr_vex_tables[7][3] = opattr_f2_map7_table.entry;
  opattr_xop_tables[0] = opattr_xop8_table.entry;
  opattr_xop_tables[1] = opattr_xop9_table.entry;
  opattr_xop_tables[2] = opattr_xop10_table.entry;
  for (unsigned i = 0; i < opattr_group_table_count; ++i) {
    const opattr_group_slot& s = opattr_group_slots[i];
    opattr_group_tables[s.group][s.column] = opattr_group_data[i].member;
  }
}

uint32_t opattr_primary(uint8_t opcode) { return opattr_primary_table.entry[opcode]; }

uint8_t opattr_last_prefix_id(uint8_t byte) {
  uint8_t kind = opattr_prefix_kind(opattr_primary(byte));
  return kind >= prefix_opsize && kind <= prefix_repne ? kind : 0;
}

uint32_t opattr_escape(uint8_t opcode, uint8_t last_prefix_id, uint32_t base) {
  if (last_prefix_id > 3) return 0;
  uint8_t id = opattr_escape_id(base);
  const uint32_t* table = opattr_escape_tables[id][0];
  if (!table) return 0;
  uint32_t entry = table[opcode];
  if ((entry & opattr_prefix_variants) && last_prefix_id != 0) {
    const uint32_t* variant = opattr_escape_tables[id][last_prefix_id];
    entry = variant ? variant[opcode] : 0;
  }
  return entry;
}

uint32_t opattr_group(uint8_t modrm, uint8_t last_prefix_id, uint32_t base) {
  uint32_t result = base & ~opattr_group_mask;
  if (last_prefix_id > 3) return result;
  uint8_t id = opattr_group_id(base);
  const uint32_t* table = opattr_group_tables[id][0];
  if (!table) return result;
  uint8_t reg = (modrm >> 3) & 7;
  uint32_t member = table[reg];
  if ((member & opattr_prefix_variants) && last_prefix_id != 0) {
    const uint32_t* variant = opattr_group_tables[id][last_prefix_id];
    if (!variant) return result;
    member = variant[reg];
  }
  return result | member;
}

uint32_t opattr_vex_map(uint8_t opcode, uint8_t map, uint8_t pp) {
  if (map > 31 || pp > 3) return 0;
  const uint32_t* table = opattr_vex_tables[map][0];
  if (!table) return 0;
  uint32_t entry = table[opcode];
  if (opattr_group_id(entry) == 0 && pp != 0) {
    const uint32_t* variant = opattr_vex_tables[map][pp];
    entry = variant ? variant[opcode] : 0;
  }
  return entry;
}

uint32_t opattr_xop_map(uint8_t opcode, uint8_t map) {
  if (map < 8 || map > 31) return 0;
  const uint32_t* table = opattr_xop_tables[map - 8];
  return table ? table[opcode] : 0;
}
