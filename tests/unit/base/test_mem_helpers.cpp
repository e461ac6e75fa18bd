/*
 * Checks the memory, text and number-parsing helpers against known results. The copy routines are
 * compared with std::memmove over many overlaps, and the rest with literal expectations or tables
 * of cases. The two prefix parsers report where they stopped, while the strict parser accepts or
 * rejects the whole text and returns a code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/mem_helpers.h"
#include "tests/sim/sim.h"

namespace {

struct helpers : ::testing::Test {
  void SetUp() override { sim_reset(); }
};

using copy_fn = void* (*)(void*, const void*, uint64_t);

// Every overlap in both directions at lengths 0..17 against memmove on a copy.
void check_against_reference(copy_fn fn) {
  for (int n = 0; n <= 17; n++) {
    // The source starts at 24 and the destination at 15 to 33, so with 17 bytes the highest index
    // touched is 49 and every case stays inside the 64-byte buffer.
    for (int shift = -9; shift <= 9; shift++) {
      std::vector<unsigned char> buf(64), ref(64);
      // 37 is odd, so the 64 values are all different modulo 256 and a byte copied from the wrong
      // place cannot match by chance.
      for (int i = 0; i < 64; i++) buf[i] = ref[i] = static_cast<unsigned char>(i * 37 + 1);
      int src = 24, dst = 24 + shift;
      void* r = fn(buf.data() + dst, buf.data() + src, n);
      std::memmove(ref.data() + dst, ref.data() + src, n);
      ASSERT_EQ(r, buf.data() + dst);
      // Comparing whole buffers also catches writes before or after the destination range.
      ASSERT_EQ(buf, ref) << "n=" << n << " shift=" << shift;
    }
  }
}

TEST_F(helpers, move_matches_reference_for_every_overlap) { check_against_reference(mem_move); }
TEST_F(helpers, copy_matches_reference_for_every_overlap) { check_against_reference(mem_copy); }

TEST_F(helpers, copy_into_its_own_source_is_still_correct) {
  unsigned char b[6] = {1, 2, 3, 4, 5, 6};
  // A plain forward byte copy would read bytes it had just overwritten and give 1, 1, 1, 1, 1, 6.
  mem_copy(b + 1, b, 4);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 6), (std::vector<unsigned char>{1, 1, 2, 3, 4, 6}));
  unsigned char c[6] = {1, 2, 3, 4, 5, 6};
  mem_move(c + 1, c, 4);
  EXPECT_EQ(std::vector<unsigned char>(c, c + 6), (std::vector<unsigned char>{1, 1, 2, 3, 4, 6}));
  mem_copy(c, c, 6);  // same place: a forward copy
  EXPECT_EQ(c[0], 1);
}

TEST_F(helpers, fill_sets_exactly_n_bytes) {
  unsigned char b[20];
  std::memset(b, 0xee, sizeof b);
  // Only the low byte of the fill value counts, so 0x1ab stores 0xab. The 0xee bytes at 0 and 18
  // guard both ends of the range.
  EXPECT_EQ(mem_fill(b + 1, 0x1ab, 17), b + 1);
  EXPECT_EQ(b[0], 0xee);
  for (int i = 1; i <= 17; i++) EXPECT_EQ(b[i], 0xab);
  EXPECT_EQ(b[18], 0xee);
}

TEST_F(helpers, comparisons) {
  // The result says only whether the bytes differ, not which side is larger, and a length of 0
  // compares equal.
  EXPECT_EQ(bytes_differ("abc", "abd", 2), 0);
  EXPECT_EQ(bytes_differ("abc", "abd", 3), 1);
  EXPECT_EQ(bytes_differ("\xff", "\x01", 1), 1);
  EXPECT_EQ(bytes_differ("x", "y", 0), 0);
  EXPECT_EQ(bytes_differ_alt("abc", "abd", 3), 1);

  EXPECT_EQ(text_compare("abc", "abc"), 0);
  EXPECT_EQ(text_compare("abd", "abc"), 1);
  // text_compare returns the difference of the first unequal bytes; here the terminator meets 'c',
  // giving 0 - 'c'. text_compare_n returns just -1, 0 or 1.
  EXPECT_EQ(text_compare("ab", "abc"), -'c');
  EXPECT_GT(text_compare("\xff", "\x01"), 0);  // unsigned bytes

  EXPECT_EQ(text_compare_n("abc", "abd", 2), 0);
  EXPECT_EQ(text_compare_n("abc", "abd", 3), -1);
  EXPECT_EQ(text_compare_n("abd", "abc", 3), 1);
  EXPECT_EQ(text_compare_n("\xff", "\x01", 1), 1);
  // The limit of 10 lies beyond both strings, so the comparison has to stop at the terminator.
  EXPECT_EQ(text_compare_n("ab", "ab", 10), 0);
  EXPECT_EQ(text_compare_n("ab", "abc", 10), -1);
  EXPECT_EQ(text_compare_n("x", "y", 0), 0);
}

TEST_F(helpers, lengths_and_searches) {
  EXPECT_EQ(text_length(""), 0u);
  EXPECT_EQ(text_length("hello"), 5u);
  EXPECT_EQ(text_length_max("hello", 3), 3u);
  EXPECT_EQ(text_length_max("hello", 9), 5u);
  char unterminated[4] = {'a', 'b', 'c', 'd'};  // ASan catches a read past max
  EXPECT_EQ(text_length_max(unterminated, 4), 4u);

  const char* hay = "one two three";
  EXPECT_EQ(text_find(hay, "two"), hay + 4);
  EXPECT_EQ(text_find(hay, ""), hay);
  const char* empty = "";
  EXPECT_EQ(text_find(empty, ""), empty);
  EXPECT_EQ(text_find("", "a"), nullptr);
  EXPECT_EQ(text_find("thr", "three"), nullptr);
  EXPECT_EQ(text_find(hay, "threes"), nullptr);
  // The match at index 0 fails on its third character, and the search must resume at index 1, not
  // after the mismatch, to find "aab".
  EXPECT_STREQ(text_find("aaab", "aab"), "aab");

  EXPECT_EQ(text_find_char(hay, 't'), hay + 4);
  // Searching for 0 finds the terminator, at index 13, instead of returning null.
  EXPECT_EQ(text_find_char(hay, 0), hay + 13);
  EXPECT_EQ(text_find_char(hay, 'z'), nullptr);
}

struct unsigned_case {
  const char* text;
  unsigned base;
  uint64_t value;
  int end;  // bytes consumed
};

TEST_F(helpers, parse_unsigned_prefixes_and_stops) {
  // Base 0 picks the base from the prefix: "0x" needs a hex digit after it, otherwise the leading
  // 0 means octal. So "0x" consumes one byte in base 0 but two in base 16, and "019" stops at the
  // 9 with value 1. Overflow wraps silently: 2^64 gives 0 with all 20 digits consumed.
  const unsigned_case cases[] = {
      {"0x1f", 0, 31, 4},  {"0x", 0, 0, 1},       {"0x", 16, 0, 2},      {"019", 0, 1, 2},
      {"ff", 10, 0, 0},    {"ff", 16, 255, 2},    {"0XaB", 0, 171, 4},   {"0xg", 0, 0, 1},
      {"0xg", 16, 0, 2},   {"123abc", 10, 123, 3}, {"777", 8, 511, 3},   {"12", 2, 1, 1},
      {"z", 36, 0, 0},     {"", 0, 0, 0},          {"18446744073709551616", 10, 0, 20},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(end - c.text, c.end) << c.text << " base " << c.base;
  }
  // Callers that do not need the stop position may pass a null end pointer.
  EXPECT_EQ(parse_unsigned("42", nullptr, 0), 42u);
}

TEST_F(helpers, parse_signed_negates) {
  const char* end;
  EXPECT_EQ(parse_signed("-12x", &end, 10), -12);
  EXPECT_EQ(*end, 'x');
  EXPECT_EQ(parse_signed("0x10", &end, 0), 16);
  // The magnitude 2^63 is one more than INT64_MAX, yet its negation is exactly INT64_MIN.
  EXPECT_EQ(parse_signed("-9223372036854775808", &end, 10), INT64_MIN);
}

// rc is 0 on success, -34 when the number does not fit in 64 bits and -22 when the text is
// malformed.
struct strict_case {
  const char* text;
  unsigned base;
  int32_t rc;
  uint64_t value;
};

TEST_F(helpers, parse_u64_strict_around_two_to_the_64) {
  // Wrapped results can look plausible: 18446744073709551620 would become 4, so overflow has to be
  // detected rather than inferred from a small value. One leading plus and one final newline are
  // accepted; a second newline, a space or a prefix without digits is not.
  const strict_case cases[] = {
      {"18446744073709551615", 10, 0, UINT64_MAX},
      {"18446744073709551616", 10, -34, 0},
      {"18446744073709551620", 10, -34, 0},
      {"99999999999999999999", 10, -34, 0},
      {"1152921504606846975", 10, 0, (uint64_t(1) << 60) - 1},
      {"+18446744073709551615", 10, 0, UINT64_MAX},
      {"ffffffffffffffff", 16, 0, UINT64_MAX},
      {"0xffffffffffffffff", 16, 0, UINT64_MAX},
      {"10000000000000000", 16, -34, 0},
      {"0x10000000000000000", 0, -34, 0},
      {"0xfffffffffffffffff", 0, -34, 0},
      {"12\n", 10, 0, 12},
      {"12\n\n", 10, -22, 0},
      {"12 ", 10, -22, 0},
      {"", 10, -22, 0},
      {"+", 10, -22, 0},
      {"0x10", 0, 0, 16},
      {"010", 0, 0, 8},
      {"0x", 0, -22, 0},
      {"0x", 16, -22, 0},
      {"1x", 10, -22, 0},
      {"-1", 10, -22, 0},
  };
  for (const auto& c : cases) {
    // A nonzero marker, because a failing parse that stored 0 would go unnoticed if the result
    // started at 0.
    uint64_t result = 0xdeadbeef;
    EXPECT_EQ(parse_u64_strict(c.text, c.base, &result), c.rc) << c.text;
    EXPECT_EQ(result, c.rc == 0 ? c.value : 0xdeadbeef) << c.text;  // untouched on failure
  }
}

}  // namespace
