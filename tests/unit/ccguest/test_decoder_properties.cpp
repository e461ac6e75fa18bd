// Properties over many inputs: the decoder never reads past the end of its
// buffer (the buffer ends at an inaccessible page), never reports a length
// above 15, and a buffer cut short of an instruction gives "too short" while
// any longer one gives the same record.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/unit/base/guard_page.h"
#include "tests/unit/ccguest/decoder_corpus.h"
#include "tests/unit/ccguest/decoder_helpers.h"

namespace {

// Byte strings that reach every step: prefixes, REX/REX2, VEX/EVEX/XOP
// leads, escapes and markers are drawn far more often than chance would.
std::vector<std::vector<uint8_t>> random_inputs(int count, uint32_t seed) {
  static const uint8_t special[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36,
                                    0x40, 0x48, 0x4f, 0xd5, 0xc4, 0xc5, 0x62, 0x8f, 0x0f, 0x38, 0x3a,
                                    0x0b, 0x78, 0x65, 0x6e, 0x71, 0x7a, 0x04, 0x05, 0x25, 0x44, 0x84};
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> b(15);
    for (auto& x : b) x = (rng() % 3 == 0) ? special[rng() % sizeof special] : uint8_t(rng());
    out.push_back(b);
  }
  return out;
}

std::vector<std::vector<uint8_t>> all_inputs() {
  auto in = random_inputs(20000, 0x5eed);
  for (const auto& row : decoder_corpus()) {
    auto b = hex_bytes(row.bytes);
    b.resize(15, 0x90);
    in.push_back(b);
  }
  return in;
}

bool starts_with_marker(const std::vector<uint8_t>& b) { return b.size() >= 2 && b[0] == 0x0f && b[1] == 0x0b; }

// Two records are the same apart from where the buffer ends.
bool same_record(x86dec_record a, x86dec_record b) {
  a.end = b.end = nullptr;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(X86DecoderProperties, NeverReadsPastTheEnd) {
  opattr_tables_init();
  guarded_region region(4096);
  int decoded_ok = 0;
  for (const auto& input : all_inputs()) {
    for (int mode : {0, 1}) {
      for (int n = 0; n <= 15; ++n) {
        const uint8_t* at = region.place_at_end(input.data(), size_t(n));
        x86dec_record r;
        int rc = x86dec_decode(&r, at, n, mode);
        ASSERT_TRUE(rc == 0 || rc == -22 || rc == -61) << rc;
        ASSERT_LE(r.next, r.end);
        if (rc == 0) {
          ASSERT_GE(r.length, 1);
          ASSERT_LE(r.length, n);
          ++decoded_ok;
        }
      }
    }
  }
  EXPECT_GT(decoded_ok, 100000);
}

TEST(X86DecoderProperties, TruncationGivesTooShortAndLongerGivesTheSameRecord) {
  opattr_tables_init();
  int checked = 0;
  for (const auto& input : all_inputs()) {
    if (starts_with_marker(input)) continue;  // a cut-off marker is not a marker
    for (int mode : {0, 1}) {
      x86dec_record full;
      if (x86dec_decode(&full, input.data(), 15, mode) != 0) continue;
      int length = full.length;
      for (int n = 0; n <= 15; ++n) {
        x86dec_record r;
        int rc = x86dec_decode(&r, input.data(), n, mode);
        if (n < length) {
          ASSERT_EQ(rc, -61) << hex_text(input.data(), 15) << " cut to " << n;
        } else {
          ASSERT_EQ(rc, 0) << hex_text(input.data(), 15) << " at " << n;
          ASSERT_TRUE(same_record(r, full)) << hex_text(input.data(), 15) << " at " << n;
        }
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 10000);
}

}  // namespace
