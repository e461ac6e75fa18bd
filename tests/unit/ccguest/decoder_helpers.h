// Shared helpers for the decoder tests: hex byte strings and one-call decoding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ccguest/opcode_attr.h"
#include "ccguest/x86_decoder.h"

inline std::vector<uint8_t> hex_bytes(const std::string& text) {
  std::vector<uint8_t> out;
  unsigned v = 0;
  int digits = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) continue;
    v = v * 16 + unsigned(d);
    if (++digits == 2) {
      out.push_back(uint8_t(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

inline std::string hex_text(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

struct decoded {
  int rc;
  x86dec_record r;
};

// The tables must have been prepared (opattr_tables_init).
inline decoded decode_bytes(const std::vector<uint8_t>& bytes, int mode, int length = -1) {
  decoded d{};
  d.rc = x86dec_decode(&d.r, bytes.data(), length < 0 ? int(bytes.size()) : length, mode);
  return d;
}

// The opcode bytes as one little-endian number (0F A2 is 0xA20F).
inline uint32_t opcode_number(const x86dec_record& r) { return uint32_t(r.opcode.value()); }

inline int immediate_bytes(const x86dec_record& r) { return r.imm1.byte_count + r.imm2.byte_count; }
