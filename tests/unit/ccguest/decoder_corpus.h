// The golden corpus: instructions assembled by GNU as from templates for both
// modes (make_decoder_corpus.py writes decoder_corpus.inc).
#pragma once

#include <vector>

struct corpus_row {
  int mode;           // 64 or 32
  const char* bytes;  // hex
  int length;         // from the assembler
  const char* text;
};

inline const std::vector<corpus_row>& decoder_corpus() {
  static const std::vector<corpus_row> rows = {
#include "tests/unit/ccguest/decoder_corpus.inc"
  };
  return rows;
}
