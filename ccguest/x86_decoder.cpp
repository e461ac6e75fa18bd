// x86 instruction decoder: a chain of steps (prefixes, opcode, ModRM, SIB,
// displacement, immediates, length), each run once and marked decoded.
#include "ccguest/x86_decoder.h"

#include "base/mem_helpers.h"
#include "ccguest/opcode_attr.h"

constexpr uint8_t forced_emulation_markers[10] = {
    0x0f, 0x0b, 'q', 'z', 'x',  // first marker
    0x0f, 0x0b, 0x78, 0x65, 0x6e,  // second marker: 0F 0B and "xen"
};

namespace {

constexpr uint8_t rex_w = 0x08;
constexpr uint8_t rex2_w = 0x08;
constexpr uint8_t rex2_m0 = 0x80;
constexpr uint8_t vex_w = 0x80;
constexpr uint8_t opcode_0f = 0x0f;

// Bytes left between `next` and `end`.
long left(const x86dec_record* r) { return r->end - r->next; }

bool marker_at(const x86dec_record* r, const uint8_t* marker) {
  if (left(r) < 5) return false;
  for (int i = 0; i < 5; ++i)
    if (r->next[i] != marker[i]) return false;
  return true;
}

// Little-endian read of `n` bytes at `next`; the caller has checked that they fit.
uint32_t take(x86dec_record* r, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(r->next[i]) << (8 * i);
  r->next += n;
  return v;
}

// Reads a 1-, 2- or 4-byte part into `f` (1 and 2 sign-extended).
bool read_part(x86dec_record* r, x86dec_field* f, int n) {
  if (left(r) < n) return false;
  uint32_t v = take(r, n);
  int32_t s = n == 1 ? int32_t(int8_t(v)) : n == 2 ? int32_t(int16_t(v)) : int32_t(v);
  f->set_value(s);
  f->byte_count = uint8_t(n);
  f->decoded = 1;
  return true;
}

// ModRM and SIB: the byte as is in `value`.
bool read_byte(x86dec_record* r, x86dec_field* f) {
  if (left(r) < 1) return false;
  f->bytes[0] = *r->next++;
  f->byte_count = 1;
  return true;
}

bool has_vex(const x86dec_record* r) { return r->vex.value() != 0; }

uint8_t last_legacy_prefix_id(const x86dec_record* r) {
  return opattr_last_prefix_id(r->legacy_prefixes.bytes[3]);
}

// Legacy prefixes up to the first other byte. Returns false when the bytes run out.
bool read_legacy_prefixes(x86dec_record* r) {
  x86dec_field& lp = r->legacy_prefixes;
  uint8_t b = *r->next;
  int stored = 0;
  bool any = false;
  uint8_t last = 0;
  while (true) {
    uint8_t kind = opattr_prefix_kind(opattr_primary(b));
    if (kind < prefix_opsize || kind > prefix_last_legacy) break;
    bool repeat = false;
    for (int i = 0; i < stored; ++i)
      if (lp.bytes[i] == b) repeat = true;
    if (!repeat) {
      if (stored == 4) break;  // a fifth distinct prefix is the opcode
      lp.bytes[stored++] = b;
      if (kind == prefix_addrsize) r->address_size ^= r->is_64bit ? 12 : 6;
      if (kind == prefix_opsize) r->operand_size ^= 6;
    }
    lp.byte_count++;
    r->next++;
    last = b;
    any = true;
    if (left(r) < 1) return false;
    b = *r->next;
  }
  // The last prefix read chooses mandatory-prefix variants from bytes[3].
  if (any && last != lp.bytes[3]) {
    if (lp.bytes[3] != 0) {
      for (int i = 0; i < 3; ++i)
        if (lp.bytes[i] == last) lp.bytes[i] = lp.bytes[3];
    }
    lp.bytes[3] = last;
  }
  return true;
}

// VEX, EVEX or XOP prefix whose first byte is at `next` (kind given).
// Returns false when the bytes run out.
bool read_vex_prefix(x86dec_record* r, uint8_t kind) {
  if (left(r) < 2) return false;
  uint8_t b1 = r->next[1];
  bool top_bits = (b1 & 0xc0) == 0xc0;
  if (kind == prefix_xop) {
    if ((b1 & 0x38) == 0) return true;  // POP r/m
  }
  if (!r->is_64bit && !top_bits) return true;  // LDS, LES, BOUND or POP
  x86dec_field& v = r->vex;
  v.bytes[0] = r->next[0];
  v.bytes[1] = b1;
  if (kind == prefix_vex2) {
    v.bytes[2] = b1 & 0x7f;
    v.byte_count = 2;
    r->next += 2;
    return true;
  }
  if (kind == prefix_evex) {
    if (left(r) < 4) return false;
    v.bytes[2] = r->next[2];
    v.bytes[3] = r->next[3];
    v.byte_count = 4;
    r->next += 4;
  } else {  // three-byte VEX or XOP
    if (left(r) < 3) return false;
    v.bytes[2] = r->next[2];
    v.byte_count = 3;
    r->next += 3;
  }
  if (r->is_64bit && (v.bytes[2] & vex_w)) r->operand_size = 8;
  return true;
}

int finish_prefixes(x86dec_record* r) {
  r->rex.decoded = 1;
  r->vex.decoded = 1;
  r->legacy_prefixes.decoded = 1;
  return 0;
}

int invalid(x86dec_record* r) {
  r->opcode_attr = 0;
  return x86dec_err_invalid;
}

}  // namespace

void x86dec_init(x86dec_record* r, const uint8_t* buffer, int length, int mode) {
  if (length > x86dec_max_length) length = x86dec_max_length;
  if (length < 0) length = 0;
  mem_fill(r, 0, sizeof *r);
  r->start = r->next = buffer;
  r->end = buffer + length;
  r->operand_size = 4;
  r->is_64bit = (mode == 1 || mode == 2) ? 1 : 0;
  r->address_size = r->is_64bit ? 8 : 4;
}

int x86dec_read_prefixes(x86dec_record* r) {
  if (marker_at(r, forced_emulation_markers + 5) || marker_at(r, forced_emulation_markers)) {
    r->next += 5;
    r->forced_emulation_size = 5;
  }
  if (left(r) < 1) return x86dec_err_too_short;
  if (!read_legacy_prefixes(r)) return x86dec_err_too_short;

  uint8_t b = *r->next;
  uint8_t kind = opattr_prefix_kind(opattr_primary(b));
  if (r->is_64bit) {
    if (kind == prefix_rex) {
      r->rex.bytes[0] = b;
      r->rex.byte_count = 1;
      r->next++;
      if (b & rex_w) r->operand_size = 8;
      if (left(r) < 1) return x86dec_err_too_short;
      return finish_prefixes(r);  // no VEX-like prefix after a REX
    }
    if (kind == prefix_rex2) {
      if (left(r) < 2) return x86dec_err_too_short;
      r->rex.bytes[0] = b;
      r->rex.bytes[1] = r->next[1];
      r->rex.byte_count = 2;
      r->next += 2;
      if (r->rex.bytes[1] & rex2_w) r->operand_size = 8;
      return finish_prefixes(r);
    }
  }
  if (kind == prefix_vex2 || kind == prefix_vex3 || kind == prefix_evex || kind == prefix_xop) {
    if (!read_vex_prefix(r, kind)) return x86dec_err_too_short;
  }
  return finish_prefixes(r);
}

int x86dec_need_prefixes(x86dec_record* r) {
  if (r->legacy_prefixes.decoded) return 0;
  return x86dec_read_prefixes(r);
}

int x86dec_read_opcode(x86dec_record* r) {
  if (left(r) < 1) return x86dec_err_too_short;
  uint8_t op = *r->next++;
  r->opcode.bytes[0] = op;
  r->opcode.byte_count = 1;
  uint32_t attr;
  if (has_vex(r)) {
    const x86dec_field& v = r->vex;
    if (opattr_prefix_kind(opattr_primary(v.bytes[0])) == prefix_xop) {
      attr = opattr_xop_map(op, v.bytes[1] & 0x1f);
      if (!(attr & opattr_vex_allowed)) return invalid(r);
    } else {
      uint8_t map, pp;
      if (v.byte_count == 2) {
        map = 1;
        pp = v.bytes[1] & 3;
      } else if (v.byte_count == 4) {
        map = v.bytes[1] & 7;
        pp = v.bytes[2] & 3;
      } else {
        map = v.bytes[1] & 0x1f;
        pp = v.bytes[2] & 3;
      }
      attr = opattr_vex_map(op, map, pp);
      if ((attr & opattr_word_if_pp66) && pp == 1 && !(v.bytes[2] & vex_w)) r->operand_size = 2;
      if ((attr & opattr_evex_required) && v.byte_count != 4) return invalid(r);
      if (opattr_group_id(attr) == 0 && !(attr & opattr_vex_allowed)) return invalid(r);
    }
  } else if (r->rex.byte_count == 2) {
    // REX2 carries the 0F escape in its M0 bit; no escape byte follows.
    if (r->rex.bytes[1] & rex2_m0)
      attr = opattr_escape(op, last_legacy_prefix_id(r), opattr_primary(opcode_0f));
    else
      attr = opattr_primary(op);
  } else {
    attr = opattr_primary(op);
    if (r->is_64bit && (attr & opattr_invalid_in_64bit)) {
      r->opcode_attr = opattr_invalid_in_64bit;
      r->opcode.decoded = 1;
      return 0;
    }
    // At most two escape bytes (0F, then 38 or 3A).
    while (opattr_escape_id(attr) != 0 && r->opcode.byte_count < 3) {
      if (left(r) < 1) return x86dec_err_too_short;
      uint8_t b = *r->next++;
      r->opcode.bytes[r->opcode.byte_count++] = b;
      attr = opattr_escape(b, last_legacy_prefix_id(r), attr);
    }
    if (attr & (opattr_vex_required | opattr_evex_required)) return invalid(r);
  }
  r->opcode_attr = attr;
  r->opcode.decoded = 1;
  return 0;
}

int x86dec_need_opcode(x86dec_record* r) {
  if (r->opcode.decoded) return 0;
  if (x86dec_need_prefixes(r) != 0) return x86dec_err_too_short;
  return x86dec_read_opcode(r);
}

int x86dec_read_modrm(x86dec_record* r) {
  if (r->modrm.decoded) return 0;
  int e = x86dec_need_opcode(r);
  if (e != 0) return e;
  uint32_t attr = r->opcode_attr;
  if (attr & opattr_modrm_follows) {
    if (!read_byte(r, &r->modrm)) return x86dec_err_too_short;
    if (opattr_group_id(attr) != 0) {
      uint8_t column;
      if (has_vex(r))
        column = (r->vex.byte_count == 2 ? r->vex.bytes[1] : r->vex.bytes[2]) & 3;
      else
        column = last_legacy_prefix_id(r);
      attr = opattr_group(r->modrm.bytes[0], column, attr);
      if (has_vex(r) && !(attr & opattr_vex_allowed)) return invalid(r);
      r->opcode_attr = attr;
    }
  }
  if (r->is_64bit && (r->opcode_attr & opattr_operand64_forced)) r->operand_size = 8;
  r->modrm.decoded = 1;
  return 0;
}

namespace {
int sib_in_line(x86dec_record* r) {
  uint8_t m = r->modrm.bytes[0];
  if (r->modrm.byte_count && r->address_size != 2 && (m >> 6) != 3 && (m & 7) == 4) {
    if (!read_byte(r, &r->sib)) return x86dec_err_too_short;
  }
  r->sib.decoded = 1;
  return 0;
}
}  // namespace

int x86dec_read_sib(x86dec_record* r) {
  if (r->sib.decoded) return 0;
  int e = x86dec_read_modrm(r);
  if (e != 0) return e;
  return sib_in_line(r);
}

int x86dec_read_displacement(x86dec_record* r) {
  if (r->displacement.decoded) return 0;
  int e = x86dec_read_modrm(r);
  if (e != 0) return e;
  if (!r->sib.decoded) {
    e = sib_in_line(r);
    if (e != 0) return e;
  }
  if (r->modrm.byte_count) {
    uint8_t m = r->modrm.bytes[0];
    uint8_t mod = m >> 6, rm = m & 7;
    int size = 0;
    if (mod == 1) {
      size = 1;
    } else if (r->address_size == 2) {
      if (mod == 2 || (mod == 0 && rm == 6)) size = 2;
    } else if (mod == 2 || (mod == 0 && (rm == 5 || (r->sib.bytes[0] & 7) == 5))) {
      // Without a SIB byte sib is 0, so only rm 5 can fire for mod 0.
      size = 4;
    }
    if (size && !read_part(r, &r->displacement, size)) return x86dec_err_too_short;
  }
  r->displacement.decoded = 1;
  return 0;
}

int x86dec_read_immediates(x86dec_record* r) {
  uint32_t attr = r->opcode_attr;
  const int too_short = x86dec_err_too_short;
  if (attr & opattr_moffs_operand) {
    switch (r->address_size) {
      case 2:
      case 4:
        if (!read_part(r, &r->imm1, r->address_size)) return too_short;
        break;
      case 8:
        if (!read_part(r, &r->imm1, 4) || !read_part(r, &r->imm2, 4)) return too_short;
        break;
      default:
        return too_short;
    }
    r->imm2.decoded = 1;
  } else {
    switch (opattr_imm_kind(attr)) {
      case imm_none:
        break;
      case imm_ib:
        if (!read_part(r, &r->imm1, 1)) return too_short;
        break;
      case imm_iw:
        if (!read_part(r, &r->imm1, 2)) return too_short;
        break;
      case imm_id:
        if (!read_part(r, &r->imm1, 4)) return too_short;
        break;
      case imm_iq:
        if (!read_part(r, &r->imm1, 4) || !read_part(r, &r->imm2, 4)) return too_short;
        break;
      case imm_ap:
        if (r->operand_size != 2 && r->operand_size != 4) return too_short;
        if (!read_part(r, &r->imm1, r->operand_size)) return too_short;
        if (left(r) < 2) return too_short;
        r->imm2.set_value(int32_t(take(r, 2)));  // selector, zero-extended
        r->imm2.byte_count = 2;
        r->imm2.decoded = 1;
        break;
      case imm_iz:
        if (r->operand_size == 2) {
          if (!read_part(r, &r->imm1, 2)) return too_short;
        } else if (r->operand_size == 4 || r->operand_size == 8) {
          if (!read_part(r, &r->imm1, 4)) return too_short;
        } else {
          return too_short;
        }
        break;
      case imm_iv:
        if (r->operand_size == 2 || r->operand_size == 4) {
          if (!read_part(r, &r->imm1, r->operand_size)) return too_short;
        } else if (r->operand_size == 8) {
          if (!read_part(r, &r->imm1, 4) || !read_part(r, &r->imm2, 4)) return too_short;
        } else {
          return too_short;
        }
        r->imm2.decoded = 1;
        break;
    }
    if ((attr & opattr_imm8_second) && !read_part(r, &r->imm2, 1)) return too_short;
  }
  r->imm1.decoded = 1;
  return 0;
}

int x86dec_need_immediates(x86dec_record* r) {
  if (r->imm1.decoded) return 0;
  int e = x86dec_read_displacement(r);
  if (e != 0) return e;
  return x86dec_read_immediates(r);
}

int x86dec_compute_length(x86dec_record* r) {
  if (r->length != 0) return 0;
  if (!r->imm1.decoded) {
    int e = x86dec_read_displacement(r);
    if (e != 0) return e;
    if (x86dec_read_immediates(r) != 0) return x86dec_err_too_short;
  }
  r->length = uint8_t(r->next - r->start);
  return 0;
}

int x86dec_decode(x86dec_record* r, const uint8_t* buffer, int length, int mode) {
  x86dec_init(r, buffer, length, mode);
  int e = x86dec_read_displacement(r);
  if (e != 0) return e;
  if (x86dec_read_immediates(r) != 0) return x86dec_err_too_short;
  r->length = uint8_t(r->next - r->start);
  if (!r->opcode.decoded || !r->modrm.decoded || !r->sib.decoded || !r->displacement.decoded ||
      !r->imm1.decoded)
    return x86dec_err_invalid;
  return 0;
}

bool x86dec_is_rip_relative(x86dec_record* r) {
  if (!r->is_64bit) return false;
  if (x86dec_read_modrm(r) != 0) return false;
  return r->modrm.byte_count && (r->modrm.bytes[0] & 0xc7) == 0x05;
}

bool x86dec_has_rep_prefix(x86dec_record* r) {
  x86dec_need_prefixes(r);
  for (int i = 0; i < 4; ++i) {
    uint8_t b = r->legacy_prefixes.bytes[i];
    if (b == 0) break;
    if (b == 0xf2 || b == 0xf3) return true;
  }
  return false;
}
