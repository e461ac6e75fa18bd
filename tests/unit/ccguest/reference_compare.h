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
