// Compares the decoder with an independent decoder (Zydis) on one byte
// string. Every disagreement is either explained by a named class (a place
// where the decoder's tables knowingly differ from hardware) or reported as
// unexplained.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct comparison {
  bool compared = false;   // the two decoders' facts were put side by side
  bool agreed = false;
  std::string skip_class;  // set when a named class explains a disagreement
  std::string detail;      // for an unexplained disagreement
};

// `bytes` holds 15 bytes; mode 1 is 64-bit, 0 is 32-bit.
comparison compare_with_reference(const uint8_t* bytes, int mode);

struct sweep_tally {
  long compared = 0, agreed = 0, unexplained = 0;
  std::map<std::string, long> skipped;
  std::vector<std::string> examples;  // first unexplained ones, with a second opinion

  void add(const comparison& c, const uint8_t* bytes, int mode);
  void print(const char* title) const;
};

// objdump's reading of the bytes (second opinion on a disagreement).
std::string objdump_opinion(const uint8_t* bytes, int mode);

// The reference's mnemonic for a legacy (not VEX/EVEX) encoding of opcode
// `op` in map 1, 2 or 3 (0F, 0F 38, 0F 3A) with the mandatory prefix of
// `column` (0 none, 1 66, 2 F3, 3 F2), in 64-bit mode; "" when it knows none.
// Register, memory and SIB ModRM shapes with every reg field are tried.
std::string reference_legacy_form(int map, int column, uint8_t op);
