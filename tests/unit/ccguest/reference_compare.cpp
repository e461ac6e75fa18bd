/*
 * Decodes the same 15 bytes with the project's decoder and with Zydis, puts length, opcode, ModRM,
 * immediates and operand size side by side, and sorts each disagreement into a named class or
 * leaves it with a detail text. The comparison first sets aside forms that are not compared at
 * all, then checks for agreement, then walks a chain of class tests in which the first match wins.
 * When Zydis refuses bytes that our decoder accepts, several tests rewrite the prefixes or the
 * ModRM byte and ask Zydis again, to learn what it objected to. The tally counts the results of
 * many comparisons and adds an objdump reading to the unexplained examples it keeps.
 */
#include "tests/unit/ccguest/reference_compare.h"

#include <Zydis/Zydis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "tests/unit/ccguest/decoder_helpers.h"

namespace {

// The fields of insn are read only once status has passed ZYAN_SUCCESS; keep that order in new
// callers.
struct reference_facts {
  ZyanStatus status;
  ZydisDecodedInstruction insn;
};

// Hands Zydis a fixed 15 bytes, the longest x86 instruction, so bytes must have 15 readable bytes
// even for a shorter instruction. The first call sets up both decoders whatever its mode, and
// later calls reuse them.
reference_facts reference_decode(const uint8_t* bytes, int mode) {
  static ZydisDecoder d64, d32;
  static bool ready = false;
  if (!ready) {
    ZydisDecoderInit(&d64, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecoderInit(&d32, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    ready = true;
  }
  reference_facts f{};
  f.status = ZydisDecoderDecodeInstruction(mode ? &d64 : &d32, nullptr, bytes, 15, &f.insn);
  return f;
}

// Rebuilds the opcode in the form our record stores it, so the two can be compared as byte
// vectors. Legacy opcodes keep their escapes, so map 0F38 with opcode F0 gives 0F 38 F0; for VEX,
// EVEX and XOP the map sits in the prefix and the opcode byte stands alone.
std::vector<uint8_t> reference_opcode_bytes(const ZydisDecodedInstruction& z) {
  std::vector<uint8_t> v;
  bool legacy = z.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY;
  // The byte that selects the 3DNow operation comes after the operands and is counted in
  // reference_immediate_bytes, so it must not appear here as well.
  if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_3DNOW) return {0x0f, 0x0f};
  if (legacy) {
    if (z.opcode_map == ZYDIS_OPCODE_MAP_0F) v = {0x0f};
    if (z.opcode_map == ZYDIS_OPCODE_MAP_0F38) v = {0x0f, 0x38};
    if (z.opcode_map == ZYDIS_OPCODE_MAP_0F3A) v = {0x0f, 0x3a};
  }
  v.push_back(z.opcode);
  return v;
}

int reference_immediate_bytes(const ZydisDecodedInstruction& z) {
  // Zydis gives these sizes in bits. ENTER has a 16-bit and an 8-bit immediate, so (16 + 8) / 8
  // gives 3 bytes.
  int n = (z.raw.imm[0].size + z.raw.imm[1].size) / 8;
  if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_3DNOW) n += 1;  // the opcode suffix
  // Without a ModRM byte a displacement is an absolute address that follows the opcode directly,
  // which is counted as immediate bytes; a 64-bit address adds 8. With a ModRM byte the
  // displacement belongs to the memory operand and stays out of the count.
  if (!(z.attributes & ZYDIS_ATTRIB_HAS_MODRM)) n += z.raw.disp.size / 8;  // moffs
  return n;
}

// Relies on the legacy prefix kinds forming one unbroken range from prefix_opsize to
// prefix_last_legacy; a kind added inside that range becomes a legacy prefix here.
bool is_legacy_prefix(uint8_t b) {
  uint8_t k = opattr_prefix_kind(opattr_primary(b));
  return k >= prefix_opsize && k <= prefix_last_legacy;
}

// Repeats count once, so 66 66 F0 gives 2. The scan ends at the first byte that is not a legacy
// prefix, or after 15 bytes, which keeps n within seen.
int distinct_leading_prefixes(const uint8_t* b) {
  uint8_t seen[16];
  int n = 0;
  for (int i = 0; i < 15 && is_legacy_prefix(b[i]); ++i) {
    bool dup = false;
    for (int j = 0; j < n; ++j) dup |= seen[j] == b[i];
    if (!dup) seen[n++] = b[i];
  }
  return n;
}

// The attribute before group resolution, and the resolved one.
struct attrs {
  // Stays 0 when the decoder cannot get as far as an opcode.
  uint32_t head = 0;
  // True when the group lookup yields nothing beyond the flags the head already had.
  bool group_member_empty = false;
  bool prefixed_only = false;  // the no-prefix entry is prefix_variants alone
};

// Runs our decoder only through its opcode step, because a full decode leaves the resolved group
// member in opcode_attr and the head would be lost. The caller compares this head with the
// attribute from its own full decode.
attrs our_attrs(const uint8_t* bytes, int mode) {
  attrs a;
  x86dec_record r;
  x86dec_init(&r, bytes, 15, mode);
  if (x86dec_need_opcode(&r) != 0) return a;
  a.head = r.opcode_attr;
  a.prefixed_only = a.head == opattr_prefix_variants;
  // The group member is chosen by the ModRM byte, which is the next unread byte, so one must
  // remain before r.next is dereferenced.
  if (opattr_group_id(a.head) && r.next < r.end) {
    // The prefix column has the numbering of the pp field: 0 none, 1 for 66, 2 for F3, 3 for F2. A
    // two-byte VEX holds pp in its second byte, the longer forms in their third; without a vector
    // prefix the last legacy prefix decides.
    uint8_t column = r.vex.value() ? ((r.vex.byte_count == 2 ? r.vex.bytes[1] : r.vex.bytes[2]) & 3)
                                   : opattr_last_prefix_id(r.legacy_prefixes.bytes[3]);
    a.group_member_empty = opattr_group(*r.next, column, a.head) == (a.head & ~opattr_group_mask);
  }
  return a;
}

// Tells a prefix that selects the instruction from one that only modifies it: 66 is mandatory in
// 66 0F 58 (ADDPD), but a plain operand-size override in front of 89 (MOV).
bool mandatory_prefix(const ZydisDecodedInstruction& zi, uint8_t value) {
  for (int i = 0; i < zi.raw.prefix_count; ++i)
    if (zi.raw.prefixes[i].value == value && zi.raw.prefixes[i].type == ZYDIS_PREFIX_TYPE_MANDATORY) return true;
  return false;
}

// 0F is map 1, 0F 38 map 2, 0F 3A map 3.
uint8_t legacy_map(const x86dec_record& r) {
  if (r.opcode.byte_count == 1) return 0;
  if (r.opcode.byte_count == 2) return 1;
  return r.opcode.bytes[1] == 0x38 ? 2 : 3;
}

// A two-byte VEX has no map field and implies map 1. EVEX keeps the map in the low three bits of
// its second byte, three-byte VEX and XOP in the low five.
uint8_t vector_map(const x86dec_record& r) {
  if (!r.vex.value()) return legacy_map(r);
  if (r.vex.byte_count == 2) return 1;
  return r.vex.bytes[1] & (r.vex.byte_count == 4 ? 7 : 0x1f);
}

// length_delta is added to the reference's length before the comparison, for callers that changed
// the bytes in front of the opcode. size_only is written on every call: true when operand size is
// the sole difference, false when nothing differs or when something else does.
std::string field_differences(const x86dec_record& r, const ZydisDecodedInstruction& zi, int length_delta,
                              bool* size_only);
int modrm_offset(const x86dec_record& r);
bool modrm_form_accepted(const uint8_t* bytes, int mode, const x86dec_record& r);

// Does the reference accept `alt` with the layout we decoded (length less
// `delta`, same opcode, ModRM and immediates)?
bool same_layout(const uint8_t* alt, int mode, const x86dec_record& r, int delta) {
  reference_facts z = reference_decode(alt, mode);
  bool size_only = false;
  if (!ZYAN_SUCCESS(z.status)) return false;
  std::string d = field_differences(r, z.insn, delta, &size_only);
  return d.empty() || size_only;
}

// The same opcode under other legacy prefixes: each one dropped, or all.
bool layout_without_a_prefix(const uint8_t* bytes, int mode, const x86dec_record& r) {
  int lead = int(r.forced_emulation_size) + r.legacy_prefixes.byte_count;
  // The pass with -1 removes the whole lead, and each later pass removes one byte value.
  for (int drop = -1; drop < lead; ++drop) {
    uint8_t alt[15];
    int k = 0, removed = 0;
    for (int i = 0; i < 15; ++i) {
      // All copies of the chosen value go together, since a remaining duplicate would keep its
      // effect. For F2 66 F2, drop 0 removes two bytes, and removed = 2 makes up the length in
      // same_layout.
      bool gone = i < lead && (drop < 0 || bytes[i] == bytes[drop]);
      if (gone) ++removed;
      else alt[k++] = bytes[i];
    }
    while (k < 15) alt[k++] = 0x90;
    if (removed && same_layout(alt, mode, r, removed)) return true;
    // The reference may refuse the stripped bytes for their ModRM as well. Our decoder must first
    // give the stripped bytes the same attribute; otherwise a prefix had selected another table
    // entry and the probe would test a different instruction.
    if (removed && drop < 0) {  // without prefixes, and a ModRM form the reference takes
      x86dec_record stripped;
      if (x86dec_decode(&stripped, alt, 15, mode) == 0 && stripped.opcode_attr == r.opcode_attr &&
          modrm_form_accepted(alt, mode, stripped))
        return true;
    }
  }
  return false;
}

// The same opcode of the same map and pp under another vector encoding, W,
// L or ModRM.mod: one vex_allowed bit here stands for all of them.
bool layout_as_other_vector_form(const uint8_t* bytes, int mode, const x86dec_record& r) {
  // Offset of the vector prefix, or of the legacy opcode with its escapes when there is none.
  int at = int(r.forced_emulation_size) + r.legacy_prefixes.byte_count + r.rex.byte_count;
  int n = r.vex.byte_count;
  uint8_t map, pp;
  bool xop = false;
  if (n) {
    map = n == 2 ? 1 : n == 4 ? (r.vex.bytes[1] & 7) : (r.vex.bytes[1] & 0x1f);
    pp = (n == 2 ? r.vex.bytes[1] : r.vex.bytes[2]) & 3;
    xop = n == 3 && bytes[at] == 0x8f;
  } else {  // a legacy form: map from the escapes, pp from the last prefix
    map = legacy_map(r);
    pp = opattr_last_prefix_id(r.legacy_prefixes.bytes[3]);
  }
  // Legacy escapes are skipped too, because each replacement lead carries the map itself. For 0F
  // 38 xx at offset 0, skip is 2 and only xx and what follows is copied.
  int skip = n ? at + n : at + r.opcode.byte_count - 1;  // start of the opcode byte
  int ours_lead = skip;
  std::vector<std::vector<uint8_t>> leads;
  for (int w = 0; w < 2; ++w)
    for (int l = 0; l < 3; ++l) {
      if (xop) {
        // The leads keep the inverted register-extension bits set and vvvv at 1111, so they name
        // no extra registers. W is bit 7 and L is bit 2 of the third byte.
        if (l < 2) leads.push_back({0x8f, uint8_t(0xe0 | map), uint8_t(w << 7 | 0x78 | l << 2)});  // XOP pp is 0
        continue;
      }
      // With W 1, L 1 and pp 1 the third byte is 80 | 78 | 04 | 01 = FD. VEX has only two vector
      // lengths, so l = 2 is left to EVEX.
      if (l < 2 && map >= 1 && map <= 3) leads.push_back({0xc4, uint8_t(0xe0 | map), uint8_t(w << 7 | 0x78 | l << 2 | pp)});
      // In the last byte l fills the two-bit length field, 08 keeps the inverted V' bit set, and
      // the zero mask field means no masking.
      leads.push_back({0x62, uint8_t(0xf0 | (map & 7)), uint8_t(w << 7 | 0x7c | pp), uint8_t(l << 5 | 0x08)});
    }
  int m = modrm_offset(r);
  for (const auto& lead : leads)
    for (int flip = 0; flip < 4; ++flip) {
      // Without a ModRM byte there is nothing to flip, so only the unchanged form is tried.
      if (flip && m < 0) continue;
      uint8_t alt[15];
      int k = 0;
      for (uint8_t b : lead) alt[k++] = b;
      for (int i = skip; i < 15 && k < 15; ++i) {
        uint8_t b = bytes[i];
        // Bit 0 of flip swaps register and memory forms: C1 becomes 01, and 45 becomes C5. The
        // index i counts in the original bytes, so m needs no correction for the new lead.
        if ((flip & 1) && i == m) b = (b & 0xc0) == 0xc0 ? uint8_t(b & 0x3f) : uint8_t(b | 0xc0);
        if ((flip & 2) && i == m) b &= 0xc7;  // reg 0
        alt[k++] = b;
      }
      while (k < 15) alt[k++] = 0x90;
      reference_facts z = reference_decode(alt, mode);
      // An accepted decode counts only with our opcode byte; new prefix bytes could otherwise make
      // the reference read some other instruction.
      if (!ZYAN_SUCCESS(z.status) || z.insn.opcode != r.opcode.bytes[r.opcode.byte_count - 1]) continue;
      if (flip) return true;  // the mod decides; the length then differs by design
      // The delta is the difference in bytes before the opcode. If a two-byte VEX is replaced by a
      // three-byte one, 2 - 3 = -1 takes the extra byte off the reference's length.
      if (same_layout(alt, mode, r, ours_lead - int(lead.size()))) return true;
    }
  return false;
}

// Another ModRM.reg or mod of the same opcode that the reference accepts.
bool modrm_form_accepted(const uint8_t* bytes, int mode, const x86dec_record& r) {
  int at = modrm_offset(r);
  if (at < 0) return false;
  int lead = at - r.opcode.byte_count;  // bytes before the opcode
  // Values 0 to 7 replace ModRM.reg and keep rm; the pass with 8 clears rm as well and tries the
  // whole bytes C0 and 00. A mod of -1 keeps the original mod. For 4A, reg 3 gives 5A, and mod 3
  // then gives DA.
  for (int reg = 0; reg < 9; ++reg)
    for (int mod : {-1, 0, 3}) {
      uint8_t alt[15];
      std::memcpy(alt, bytes, 15);
      uint8_t m = uint8_t((alt[at] & 0xc7) | (reg & 7) << 3);
      if (mod >= 0) m = uint8_t((m & 0x3f) | mod << 6);
      if (reg == 8) m = uint8_t(mod < 0 ? 0xc0 : mod << 6);  // fixed ModRM forms
      alt[at] = m;
      reference_facts z = reference_decode(alt, mode);
      if (ZYAN_SUCCESS(z.status) && z.insn.opcode == r.opcode.bytes[r.opcode.byte_count - 1] && lead >= 0) return true;
    }
  return false;
}

// Opcodes with rules between their register operands, such as a gather whose destination, index
// and mask must all differ. Only map and opcode byte are tested, not the registers, so this broad
// class is consulted after the probes that decode again.
bool register_constraints_checked(const x86dec_record& r) {
  uint8_t map = vector_map(r), op = r.opcode.bytes[r.opcode.byte_count - 1];
  if (map == 2)
    return op == 0x49 || op == 0x4b || op == 0x5c || op == 0x5e || (op >= 0x90 && op <= 0x93) ||
           (op >= 0xa0 && op <= 0xa3) || op == 0xc6 || op == 0xc7 || op == 0xf3;
  if (map == 6) return op == 0x56 || op == 0x57 || op == 0xd6 || op == 0xd7;
  return false;
}

bool is_newer_than_reference(const x86dec_record& r) {
  uint8_t map = r.vex.value() ? (r.vex.byte_count == 2 ? 1 : (r.vex.bytes[1] & (r.vex.byte_count == 4 ? 7 : 0x1f)))
                              : legacy_map(r);
  uint8_t op = r.opcode.bytes[r.opcode.byte_count - 1];
  uint8_t pp = r.vex.value() ? ((r.vex.byte_count == 2 ? r.vex.bytes[1] : r.vex.bytes[2]) & 3)
                             : opattr_last_prefix_id(r.legacy_prefixes.bytes[3]);
  if (map == 2) {
    // The pp tests separate new instructions from older ones that share the opcode byte: 5C counts
    // with pp 3 but not with pp 2.
    if (op == 0x50 || op == 0x51 || op == 0xb0 || op == 0xb1 || op == 0xd2 || op == 0xd3 || op == 0xda || op == 0xfc ||
        (op >= 0xe0 && op <= 0xef) || op == 0x6c || (op == 0x5c && pp == 3) || (pp == 3 && op >= 0xcb && op <= 0xcd))
      return true;
  }
  if (map == 3 && op == 0xde) return true;
  return false;
}

// Offset of the ModRM byte in our record (-1 without one).
int modrm_offset(const x86dec_record& r) {
  if (!r.modrm.byte_count) return -1;
  // Adds the parts in encoding order. For 66 48 0F 6E C0 that is one prefix, one REX and two
  // opcode bytes, so ModRM is at offset 4.
  return int(r.forced_emulation_size) + r.legacy_prefixes.byte_count + r.rex.byte_count + r.vex.byte_count +
         r.opcode.byte_count;
}

bool is_sse4a_only(const x86dec_record& r) {
  // AMD's SSE4a forms, which the Intel maps the tables follow do not hold.
  if (r.vex.value() || r.opcode.byte_count != 2) return false;
  // The opcode alone is not enough: 0F 2B without a prefix is the ordinary MOVNTPS, and only F2 or
  // F3 makes it an SSE4a store.
  uint8_t op = r.opcode.bytes[1], last = r.legacy_prefixes.bytes[3];
  return ((op == 0x78 || op == 0x79) && (last == 0x66 || last == 0xf2)) || (op == 0x2b && (last == 0xf3 || last == 0xf2));
}

// Facts of both decoders side by side; empty when they agree.
std::string field_differences(const x86dec_record& r, const ZydisDecodedInstruction& zi, int length_delta,
                              bool* size_only) {
  std::vector<uint8_t> our_op(r.opcode.bytes, r.opcode.bytes + r.opcode.byte_count);
  bool z_modrm = (zi.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0;
  std::ostringstream d;
  // Each difference is written as ours/reference, here and below.
  if (zi.length + length_delta != r.length) d << " length " << int(r.length) << "/" << int(zi.length) + length_delta;
  if (reference_opcode_bytes(zi) != our_op) d << " opcode";
  if (z_modrm != (r.modrm.byte_count == 1)) d << " modrm " << int(r.modrm.byte_count) << "/" << z_modrm;
  if (reference_immediate_bytes(zi) != immediate_bytes(r))
    d << " imm " << immediate_bytes(r) << "/" << reference_immediate_bytes(zi);
  *size_only = d.str().empty();
  // Widths are compared only for legacy and VEX encodings, and only at 16, 32 or 64 bits; an 8-bit
  // operation, for example, is left out.
  bool size_comparable = (zi.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY || zi.encoding == ZYDIS_INSTRUCTION_ENCODING_VEX) &&
                         (zi.operand_width == 16 || zi.operand_width == 32 || zi.operand_width == 64);
  // Our size is in bytes and the reference's in bits, so 8 is compared as 64.
  if (size_comparable && zi.operand_width != r.operand_size * 8)
    d << " size " << r.operand_size * 8 << "/" << int(zi.operand_width);
  else
    *size_only = false;
  return d.str();
}

// The reference's operand width does not follow 66 or REX.W for these bytes.
bool reference_width_ignores_prefixes(const uint8_t* bytes, int mode, const ZydisDecodedInstruction& zi) {
  // Builds a copy without 66 and with REX.W cleared, then checks whether the reference still
  // reports the same width. The lead 66 48 becomes 40.
  uint8_t alt[15];
  int n = 0;
  for (int i = 0; i < 15; ++i) {
    uint8_t b = bytes[i];
    bool leading = true;
    // A byte is in the lead only if everything before it is a legacy prefix or, in 64-bit mode, a
    // REX byte. This protects a 66 or 48 that is part of an opcode, ModRM or immediate.
    for (int j = 0; j < i; ++j) leading &= is_legacy_prefix(bytes[j]) || (mode && (bytes[j] & 0xf0) == 0x40);
    if (leading && b == 0x66) continue;
    // Only in 64-bit mode are 48 to 4F REX bytes with W set; in 32-bit mode they are DEC
    // instructions and must stay as they are.
    if (leading && mode && (b & 0xf8) == 0x48) b &= 0xf7;
    alt[n++] = b;
  }
  while (n < 15) alt[n++] = 0x90;
  reference_facts z = reference_decode(alt, mode);
  return ZYAN_SUCCESS(z.status) && z.insn.operand_width == zi.operand_width;
}

}  // namespace

// Returns one of three outcomes: agreed, a skip_class, or neither, with the differences in detail.
// The order of the tests decides which class a disagreement is counted under, so a broad test
// moved up takes cases from the narrower ones below it.
comparison compare_with_reference(const uint8_t* bytes, int mode) {
  comparison c;
  decoded ours = decode_bytes(std::vector<uint8_t>(bytes, bytes + 15), mode);
  const x86dec_record& r = ours.r;
  // Leaves compared as it stands at that moment: the skips before it is set stay out of the
  // compared count, and the later ones are included.
  auto skip = [&](const char* why) {
    c.skip_class = why;
    return c;
  };
  // Forms outside the reference's knowledge or the decoder's model.
  if (bytes[0] == 0x0f && bytes[1] == 0x0b &&
      (std::memcmp(bytes, forced_emulation_markers, 5) == 0 || std::memcmp(bytes, forced_emulation_markers + 5, 5) == 0))
    return skip("forced-emulation marker");
  if ((r.rex.byte_count == 2 || (r.vex.byte_count == 4 && ((r.vex.bytes[1] & 7) == 4 || (r.vex.bytes[1] & 7) == 7))))
    return skip("REX2, EVEX map 4 and map 7 (unknown to the reference)");
  reference_facts z = reference_decode(bytes, mode);
  bool z_ok = ZYAN_SUCCESS(z.status);
  c.compared = true;
  // Two refusals agree whatever reason each decoder gives.
  if (!z_ok && ours.rc != 0) {
    c.agreed = true;
    return c;
  }
  std::string why;
  if (z_ok && ours.rc == 0) {
    bool size_only = false;
    why = field_differences(r, z.insn, 0, &size_only);
    if (why.empty()) {
      c.agreed = true;
      return c;
    }
    // These classes apply only when width is the sole difference; an extra length or immediate
    // difference must not be excused by them.
    if (size_only) {
      // Our record follows 66 to 2 bytes, which is 16 bits, while the reference uses 66 only to
      // pick the instruction and reports 32.
      if (mandatory_prefix(z.insn, 0x66) && r.operand_size == 2 && z.insn.operand_width == 32)
        return skip("66 as mandatory prefix toggles the size all the same");
      if (mode && r.operand_size == 8 && z.insn.operand_width == 16 && (r.opcode_attr & opattr_operand64_forced))
        return skip("forced 64-bit size wins over 66");
      if (mode && r.operand_size != 8 && z.insn.operand_width == 64 && !(r.opcode_attr & opattr_operand64_forced))
        return skip("64-bit default size outside the forced set");
      if (reference_width_ignores_prefixes(bytes, mode, z.insn))
        return skip("the reference's width does not follow 66 or REX.W here");
    }
  } else {
    char st[64];
    std::snprintf(st, sizeof st, " status %x attr %x", unsigned(z.status) & 0xff, r.opcode_attr);
    why = ours.rc == 0 ? " the reference refuses" + std::string(st) : " the decoder refuses (" + std::to_string(ours.rc) + ")" + st;
  }
  // Classes where the decoder knowingly differs from hardware.
  attrs a = our_attrs(bytes, mode);
  uint8_t op0 = r.opcode.bytes[0];
  bool legacy_0f = !r.vex.value() && r.opcode.byte_count == 2;
  if (mode && r.opcode_attr == opattr_invalid_in_64bit && ours.rc == 0)
    return skip("invalid in 64-bit mode (taken as one byte)");
  if (distinct_leading_prefixes(bytes) > 4) return skip("more than four distinct prefixes");
  // A REX byte counts only directly before the opcode. In 48 66 the record therefore has 66 as its
  // one opcode byte, and the rest of the instruction is not consumed.
  if (mode && r.rex.byte_count == 1 && r.opcode.byte_count == 1 && (is_legacy_prefix(op0) || op0 == 0xd5))
    return skip("REX before a legacy prefix or D5 (taken as the opcode)");
  if (mode && r.rex.byte_count == 1 && r.opcode.byte_count == 1 && (op0 & 0xf0) == 0x40)
    return skip("REX after REX (the second taken as the opcode)");
  if (a.group_member_empty) return skip("undefined group member (head's layout)");
  // Covers a group reached without a vector prefix whose resolved member either demands VEX or
  // EVEX, or adds only the prefix-variants flag to the head.
  if (!r.vex.value() && opattr_group_id(a.head) && ours.rc == 0 &&
      ((r.opcode_attr & (opattr_vex_required | opattr_evex_required)) ||
       r.opcode_attr == ((a.head & ~opattr_group_mask) | opattr_prefix_variants)))
    return skip("group member that needs VEX, EVEX or a prefix (member flags unchecked)");
  if (legacy_0f && r.opcode.bytes[1] == 0x0f && ours.rc == 0)
    return skip("3DNow suffix or prefix the reference refuses (suffix taken as Ib)");
  if (z_ok && ours.rc != 0 && r.vex.value() &&
      (z.insn.meta.isa_ext == ZYDIS_ISA_EXT_KNC || z.insn.meta.isa_ext == ZYDIS_ISA_EXT_KNCE ||
       z.insn.meta.isa_ext == ZYDIS_ISA_EXT_KNCV))
    return skip("first-generation Xeon Phi VEX forms (not in the maps followed)");
  if (z_ok && ours.rc != 0 && r.vex.byte_count == 3 && r.vex.bytes[0] == 0xc4 && (r.vex.bytes[1] & 0x1f) == 3) {
    uint8_t op = r.opcode.bytes[0];
    if (op == 0x48 || op == 0x49 || (op >= 0x5c && op <= 0x5f) || (op >= 0x68 && op <= 0x6f) || (op >= 0x78 && op <= 0x7f))
      return skip("AMD-only FMA4 and VPERMIL2PS/PD (not in the maps followed)");
  }
  if (a.prefixed_only && !z_ok) return skip("prefixed-only opcode without its prefix");
  if (legacy_0f && (r.opcode.bytes[1] == 0x19 || r.opcode.bytes[1] == 0x1d || r.opcode.bytes[1] == 0xff) && r.opcode_attr == 0)
    return skip("0F 19, 0F 1D, 0F FF: no entry, hardware reads a ModRM");
  // The mod field is ignored by hardware here. ModRM 44 would normally bring a SIB byte and a
  // disp8, two bytes that the register form does not have.
  if (legacy_0f && r.opcode.bytes[1] >= 0x20 && r.opcode.bytes[1] <= 0x23)
    return skip("MOV CR/DR: hardware takes every mod as the register form");
  if (is_sse4a_only(r)) return skip("AMD-only SSE4a forms (not in the maps followed)");
  // A nonzero prefix column without a table entry. If the reference takes that prefix as
  // mandatory, a real instruction exists there, so the case is kept out of this class and can
  // surface as unexplained.
  if (ours.rc == 0 && r.opcode_attr == 0 && !r.vex.value() && r.opcode.byte_count > 1 &&
      opattr_last_prefix_id(r.legacy_prefixes.bytes[3]) != 0 &&
      !(z_ok && mandatory_prefix(z.insn, r.legacy_prefixes.bytes[3])))
    return skip("no form in the chosen prefix column (opcode bytes alone)");
  // From here our decoder accepted what the reference refused, and the reference's status narrows
  // down the reason.
  if (!z_ok && ours.rc == 0) {
    switch (z.status) {
      case ZYDIS_STATUS_DECODING_ERROR: {
        // The probes that decode modified bytes come before the fixed opcode lists, so a refusal
        // they can demonstrate is not put down to a list.
        if (r.opcode_attr == 0) return skip("no table entry, and no instruction for the reference");
        if (r.vex.value() && layout_as_other_vector_form(bytes, mode, r))
          return skip("vector form refused for its W, L, mod or VEX/EVEX choice (one permission bit)");
        if (!r.vex.value() && (r.opcode_attr & opattr_vex_allowed) && layout_as_other_vector_form(bytes, mode, r))
          return skip("vector-only form without a vector prefix (entry without E or X)");
        if (!r.vex.value() && layout_without_a_prefix(bytes, mode, r))
          return skip("a prefix the reference refuses on this opcode (same layout without it)");
        if (modrm_form_accepted(bytes, mode, r))
          return skip("a ModRM.reg or mod form the reference checks (one entry here)");
        if (register_constraints_checked(r))
          return skip("register operand rules the reference checks (tiles, gathers, complex FP16, BMI group)");
        if (is_newer_than_reference(r)) return skip("newer than the reference (VNNI-INT8/16, NE-CONVERT, SM3/SM4, SHA512, RAO-INT, CMPccXADD, AMX-FP16)");
        break;
      }
      case ZYDIS_STATUS_ILLEGAL_LOCK: {
        if (r.vex.value()) return skip("66, F2, F3 or LOCK before VEX or EVEX");
        if (layout_without_a_prefix(bytes, mode, r))
          return skip("LOCK on an instruction that cannot take it (same layout without)");
        // The same bytes without LOCK must agree.
        uint8_t alt[15];
        // Removes the first F0 only and moves the rest down by one, which leaves the last of the
        // 15 slots to be filled with a NOP.
        int n = 0;
        bool dropped = false;
        for (int i = 0; i < 15; ++i) {
          if (!dropped && bytes[i] == 0xf0) {
            dropped = true;
            continue;
          }
          alt[n++] = bytes[i];
        }
        alt[14] = 0x90;
        reference_facts z2 = reference_decode(alt, mode);
        bool size_only = false;
        // The delta of 1 makes up for the removed LOCK: our 4 bytes match a reference length of 3.
        // Any remaining difference, size included, fails this test.
        if (ZYAN_SUCCESS(z2.status) && field_differences(r, z2.insn, 1, &size_only).empty())
          return skip("LOCK on an instruction that cannot take it (same layout without)");
        if (r.opcode_attr == 0 || a.group_member_empty) return skip("LOCK on an undefined opcode");
        break;
      }
      case ZYDIS_STATUS_BAD_REGISTER:
        return skip("register number the reference refuses (segment, control, debug)");
      case ZYDIS_STATUS_ILLEGAL_REX:
        return skip("REX before a VEX, EVEX or XOP byte");
      case ZYDIS_STATUS_ILLEGAL_LEGACY_PFX:
        return skip("66, F2, F3 or LOCK before VEX or EVEX");
      case ZYDIS_STATUS_INVALID_MAP:
      case ZYDIS_STATUS_MALFORMED_EVEX:
      case ZYDIS_STATUS_INVALID_MASK:
        return skip("VEX/EVEX fixed bits, mask or map the reference checks");
      default:
        break;
    }
  }
  // Reached only when no class matched; a result with agreed false and skip_class empty is what
  // the tally counts as unexplained.
  c.detail = why;
  return c;
}

// Sorts one result into skipped, agreed or unexplained, testing skip_class first. A skipped case
// still adds to compared when the facts had been put side by side, so agreed and unexplained need
// not add up to compared.
void sweep_tally::add(const comparison& c, const uint8_t* bytes, int mode) {
  if (!c.skip_class.empty()) {
    skipped[c.skip_class]++;
    if (c.compared) ++compared;
    return;
  }
  ++compared;
  if (c.agreed) {
    ++agreed;
    return;
  }
  ++unexplained;
  // The limit also bounds the cost, since each example kept starts an objdump process.
  if (examples.size() < 40)
    examples.push_back(std::string(mode ? "64 " : "32 ") + hex_text(bytes, 15) + ":" + c.detail +
                       (examples.size() < 40 ? "\n      objdump: " + objdump_opinion(bytes, mode) : ""));
}

void sweep_tally::print(const char* title) const {
  std::printf("%s: compared %ld, agreed %ld, unexplained %ld\n", title, compared, agreed, unexplained);
  // The map is ordered by class name, so the lines come out in the same order from run to run.
  for (const auto& [k, v] : skipped) std::printf("  skipped %-55s %ld\n", k.c_str(), v);
  for (const auto& e : examples) std::printf("  unexplained %s\n", e.c_str());
}

// Writes the bytes to a temporary file, has objdump disassemble it as raw binary, and keeps the
// eighth output line, which depends on the length of objdump's heading. Gives "?" when the file
// cannot be made or fully written, and an empty string when the command prints nothing.
std::string objdump_opinion(const uint8_t* bytes, int mode) {
  // mkstemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char path[] = "/tmp/decoder-sweep-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "?";
  if (write(fd, bytes, 15) != 15) return "?";
  close(fd);
  std::string cmd = std::string("objdump -D -b binary -m ") + (mode ? "i386:x86-64 -M intel64,intel" : "i386 -M intel") +
                    " --stop-address=15 " + path + " 2>/dev/null | sed -n '8p'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  // The file may go only after pclose, which waits for objdump to finish reading it.
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Builds candidate instructions and returns the mnemonic of the first one the reference accepts.
// Map 1, column 1, opcode 58 starts with 66 0F 58 C0 and gives "addpd". When forms differ by
// ModRM, the register shape and the lowest reg value win.
std::string reference_legacy_form(int map, int column, uint8_t op) {
  static const uint8_t prefix[4] = {0, 0x66, 0xf3, 0xf2};
  for (int shape : {0xc0, 0x00, 0x04, 0x80})
    for (int reg = 0; reg < 8; ++reg) {
      uint8_t b[15];
      // The zeros left after the written bytes serve as displacement or immediate, so every shape
      // has a full 15 bytes to decode.
      std::memset(b, 0, sizeof b);
      int n = 0;
      if (column) b[n++] = prefix[column];
      b[n++] = 0x0f;
      if (map == 2) b[n++] = 0x38;
      if (map == 3) b[n++] = 0x3a;
      b[n++] = op;
      b[n++] = uint8_t(shape | reg << 3);
      b[n++] = 0x24;  // SIB where the shape takes one
      reference_facts f = reference_decode(b, 1);
      if (!ZYAN_SUCCESS(f.status)) continue;
      if (f.insn.encoding != ZYDIS_INSTRUCTION_ENCODING_LEGACY && f.insn.encoding != ZYDIS_INSTRUCTION_ENCODING_3DNOW)
        continue;
      // Without this test a 66 that merely changes the operand size of an unprefixed instruction
      // would be reported as a form of column 1.
      if (column && !mandatory_prefix(f.insn, prefix[column])) continue;
      return ZydisMnemonicGetString(f.insn.mnemonic);
    }
  return "";
}
