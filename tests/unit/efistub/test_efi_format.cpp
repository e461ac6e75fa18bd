// The stub's formatter: against the C library where the two agree, and on
// its own rules where they differ.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "efistub/efi_format.h"
#include "tests/unit/base/guard_page.h"

namespace {

// The result of one formatting call. Text and length are kept apart because the formatter returns
// the size of the whole output, so length is larger than text.size() when the buffer was too
// small.
struct formatted {
  std::string text;  // what was stored, embedded NULs kept
  int32_t length;
};

// Formats into a static buffer and copies the result out before returning, so a table can hold the
// results of many calls without one overwriting another. The buffer has to stay larger than
// efi_format_field_limit plus one, the longest text the saturation test compares.
formatted vfmt(const char* format, va_list ap) {
  static char buffer[16384];
  int32_t n = efi_format_text_va(buffer, sizeof(buffer), format, ap);
  // A negative return counts as nothing stored, and a return beyond the buffer is cut to leave out
  // the terminator: 20000 would give 16383 bytes. Building the string from a length keeps the NUL
  // that "%c" of 0 writes.
  size_t stored = n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof(buffer) - 1);
  return {std::string(buffer, stored), n};
}

// Declared without a printf format attribute, so rows may pass conversions such as "%q", or
// arguments that a compiler's format check would question.
formatted fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  formatted r = vfmt(format, ap);
  va_end(ap);
  return r;
}

// Takes ints so that bytes above 127 and embedded zeros can be listed plainly; a string literal
// handed to std::string would stop at its first zero.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// Turns bytes into hex so that a mismatch in a UTF-8 sequence or an embedded NUL can be read in
// the failure output.
std::string hex(const std::string& s) {
  std::string out;
  char two[4];
  // The loop variable is unsigned on purpose: a signed char holding 0xc3 would be promoted to a
  // negative int and print as ffffffc3, which the four-byte buffer would cut.
  for (unsigned char c : s) {
    snprintf(two, sizeof(two), "%02x ", c);
    out += two;
  }
  return out;
}

// The call under test is made while the table is being built, so got is already a finished result
// when the comparison starts.
struct expected_case {
  const char* what;
  formatted got;
  std::string want;
};

// Checks the returned length as well as the stored bytes, so right text with a wrong count still
// fails. A row's output must fit vfmt's buffer, since the wanted size stands for both. EXPECT lets
// the later rows run after a mismatch.
void expect_cases(const std::vector<expected_case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.got.text), hex(c.want)) << c.what;
    EXPECT_EQ(c.got.length, int32_t(c.want.size())) << c.what;
  }
}

// These arrays carry their own zero unit, because "%ls" without a precision reads until it meets
// one. In UTF-8, U+00E9 takes two bytes and U+20AC takes three.
const uint16_t e_acute[] = {0x00e9, 0};
const uint16_t euro[] = {0x20ac, 0};
// The pair stands for U+1F600: 0x10000 + (0x3d << 10) + 0x200. It takes four bytes in UTF-8, the
// longest sequence a UTF-16 source can give.
const uint16_t grinning[] = {0xd83d, 0xde00, 0};
// A surrogate without its partner is no character; the tests below want U+FFFD in its place, the
// bytes ef bf bd.
const uint16_t lone_high[] = {0xd800, 0};
const uint16_t lone_low[] = {0xdc00, 0};
const uint16_t swapped_pair[] = {0xde00, 0xd83d, 0};
const uint16_t high_then_ascii[] = {'a', 0xd800, 'b', 0};
const uint16_t stops_at_zero[] = {'a', 0, 'b', 0};
const uint16_t ascii_then_e_acute[] = {'a', 0x00e9, 0};

// Wanted texts are written out by hand, so this test does not lean on the host's C library. Two
// rules are easy to break: a precision switches zero fill off, so "%08.3d" of 7 is five spaces and
// 007, while a negative precision counts as none and leaves zero fill on. Length qualifiers narrow
// the value first: 0x18000 under "%hd" keeps 0x8000, which is -32768.
TEST(EfiFormatText, NumbersFollowTheirFlagsWidthsAndPrecisions) {
  expect_cases({
      {"%5d of -42", fmt("%5d", -42), "  -42"},
      {"%05d of -42", fmt("%05d", -42), "-0042"},
      {"%-5d of -42", fmt("%-5d", -42), "-42  "},
      {"%+d of 0", fmt("%+d", 0), "+0"},
      {"% d of 7", fmt("% d", 7), " 7"},
      {"%+ d of 7", fmt("%+ d", 7), "+7"},
      {"% +d of 7", fmt("% +d", 7), "+7"},
      {"%.0d of 0", fmt("%.0d", 0), ""},
      {"%5.0d of 0", fmt("%5.0d", 0), "     "},
      {"%d of 0", fmt("%d", 0), "0"},
      {"%.3d of 7", fmt("%.3d", 7), "007"},
      {"%08.3d of 7", fmt("%08.3d", 7), "     007"},
      {"%*d of -4, 1", fmt("%*d", -4, 1), "1   "},
      {"%0*d of -4, 1: the minus clears the zero fill", fmt("%0*d", -4, 1), "1   "},
      {"%-05d of 42", fmt("%-05d", 42), "42   "},
      {"%05.*d of -1, 42: a negative precision keeps the zero fill", fmt("%05.*d", -1, 42), "00042"},
      {"%.d of 5: a dot alone is precision 0", fmt("%.d", 5), "5"},
      {"%u of -1", fmt("%u", -1), "4294967295"},
      {"%llu of the largest", fmt("%llu", ULLONG_MAX), "18446744073709551615"},
      {"%lld of the most negative", fmt("%lld", LLONG_MIN), "-9223372036854775808"},
      {"%ld of the most negative", fmt("%ld", LONG_MIN), "-9223372036854775808"},
      {"%llo of the largest: 22 digits", fmt("%llo", ULLONG_MAX), "1777777777777777777777"},
      {"%d of the most negative int", fmt("%d", INT_MIN), "-2147483648"},
      {"%hhd of 255", fmt("%hhd", 255), "-1"},
      {"%hhu of -1", fmt("%hhu", -1), "255"},
      {"%hd of 0x18000", fmt("%hd", 0x18000), "-32768"},
      {"%hx of 0x12345", fmt("%hx", 0x12345), "2345"},
      {"%#d of 5: # dropped", fmt("%#d", 5), "5"},
      {"%+u of 5: + dropped", fmt("%+u", 5u), "5"},
      {"% x of 5: space dropped", fmt("% x", 5u), "5"},
      {"%i of -3", fmt("%i", -3), "-3"},
  });
}

// The hex prefix is written for the value 0 too, unless precision 0 removes the digits altogether.
// It counts towards the width: "%#05x" of 0 is the two prefix characters and three zeros. For
// octal the prefix is just a leading zero, so "%#.5o" of 8 needs no extra one. "%p" behaves as 16
// hex digits unless a precision says otherwise.
TEST(EfiFormatText, AlternateFormsDifferFromTheCLibraryAtZero) {
  expect_cases({
      {"%#x of 255", fmt("%#x", 255), "0xff"},
      {"%#X of 255", fmt("%#X", 255), "0XFF"},
      {"%#x of 0", fmt("%#x", 0), "0x0"},
      {"%#5x of 0", fmt("%#5x", 0), "  0x0"},
      {"%#05x of 0", fmt("%#05x", 0), "0x000"},
      {"%#.0x of 0", fmt("%#.0x", 0), ""},
      {"%#o of 8", fmt("%#o", 8), "010"},
      {"%#o of 0", fmt("%#o", 0), "0"},
      {"%#.0o of 0", fmt("%#.0o", 0), "0"},
      {"%#.5o of 8", fmt("%#.5o", 8), "00010"},
      {"%p of 0x1234", fmt("%p", uint64_t(0x1234)), "0000000000001234"},
      {"%#p of 0x1234", fmt("%#p", uint64_t(0x1234)), "0x0000000000001234"},
      {"%p of 0", fmt("%p", uint64_t(0)), "0000000000000000"},
      {"%.0p of 0", fmt("%.0p", uint64_t(0)), ""},
      {"%hp reads 64 bits all the same", fmt("%hp", uint64_t(0xfedcba9876543210)), "fedcba9876543210"},
      {"%20p", fmt("%20p", uint64_t(0xabc)), "    0000000000000abc"},
      {"%020p", fmt("%020p", uint64_t(0xabc)), "00000000000000000abc"},
  });
}

TEST(EfiFormatText, StringsAndCharacters) {
  // A nullptr passed through an ellipsis arrives as a null void pointer, so the string conversions
  // read a full-width null here.
  expect_cases({
      {"%s of NULL", fmt("%s", nullptr), "(null)"},
      {"%.6s of NULL", fmt("%.6s", nullptr), "(null)"},
      {"%.5s of NULL: never a cut (null)", fmt("%.5s", nullptr), ""},
      {"%8s of NULL", fmt("%8s", nullptr), "  (null)"},
      {"%ls of NULL", fmt("%ls", nullptr), "(null)"},
      {"%.2ls of NULL", fmt("%.2ls", nullptr), ""},
      {"%.3s of abcdef", fmt("%.3s", "abcdef"), "abc"},
      {"%05s: zero fill does not act on strings", fmt("%05s", "ab"), "   ab"},
      {"%-4c of x", fmt("%-4c", 'x'), "x   "},
      {"%3.0c of x: precision ignored", fmt("%3.0c", 'x'), "  x"},
      {"%c of 0 stores one counted NUL", fmt("a%cb", 0), bytes({'a', 0, 'b'})},
      {"%hhc of 0x141", fmt("%hhc", 0x141), "A"},
      {"%lc of 0: nothing", fmt("a%lcb", 0), "ab"},
      {"%lc of 0xe9", fmt("%lc", 0xe9), bytes({0xc3, 0xa9})},
      {"%lc of 0x10041: low 16 bits", fmt("%lc", 0x10041), "A"},
      {"%lc of a lone surrogate", fmt("%lc", 0xd800), bytes({0xef, 0xbf, 0xbd})},
      {"%4lc of 0xe9: width counts bytes", fmt("%4lc", 0xe9), bytes({' ', ' ', 0xc3, 0xa9})},
      {"%% gives one %", fmt("100%%"), "100%"},
      {"%%%d", fmt("%%%d", 3), "%3"},
  });
}

// Precision is a budget of output bytes, not of units. Take 'a', 0xd800, 'b' with a budget of 4:
// 'a' leaves 3, and a high surrogate needs 4 because a pair could follow, so the text stops. With
// 5, four are left, the next unit is seen to be no partner, U+FFFD takes three bytes and 'b' the
// last one.
TEST(EfiFormatText, Utf16SourcesBecomeUtf8WithinTheirByteBudget) {
  expect_cases({
      {"U+00E9", fmt("%ls", e_acute), bytes({0xc3, 0xa9})},
      {"U+00E9, precision 1", fmt("%.1ls", e_acute), ""},
      {"U+00E9, precision 2", fmt("%.2ls", e_acute), bytes({0xc3, 0xa9})},
      {"U+20AC", fmt("%ls", euro), bytes({0xe2, 0x82, 0xac})},
      {"U+20AC, precision 2", fmt("%.2ls", euro), ""},
      {"pair", fmt("%ls", grinning), bytes({0xf0, 0x9f, 0x98, 0x80})},
      {"pair, precision 3", fmt("%.3ls", grinning), ""},
      {"pair, precision 4", fmt("%.4ls", grinning), bytes({0xf0, 0x9f, 0x98, 0x80})},
      {"lone high", fmt("%ls", lone_high), bytes({0xef, 0xbf, 0xbd})},
      {"lone low", fmt("%ls", lone_low), bytes({0xef, 0xbf, 0xbd})},
      {"low before high", fmt("%ls", swapped_pair), bytes({0xef, 0xbf, 0xbd, 0xef, 0xbf, 0xbd})},
      {"high between letters", fmt("%ls", high_then_ascii), bytes({'a', 0xef, 0xbf, 0xbd, 'b'})},
      {"high with exactly 3 bytes left stops", fmt("%.4ls", high_then_ascii), "a"},
      {"high with 4 left goes out as U+FFFD", fmt("%.5ls", high_then_ascii),
       bytes({'a', 0xef, 0xbf, 0xbd, 'b'})},
      {"a character that does not fit stops", fmt("%.2ls", ascii_then_e_acute), "a"},
      {"a 0 unit ends the text", fmt("%ls", stops_at_zero), "a"},
      {"width counts output bytes", fmt("%-4ls|", e_acute), bytes({0xc3, 0xa9, ' ', ' ', '|'})},
      {"precision through *", fmt("%.*ls", 3, ascii_then_e_acute), bytes({'a', 0xc3, 0xa9})},
  });
}

// The text stops just before the bad conversion, and the length counts only what came earlier.
// Going on would read later arguments from an unknown position, since the size of the unsupported
// one is not known.
TEST(EfiFormatText, AnUnsupportedConversionEndsTheText) {
  expect_cases({
      {"%f", fmt("ab%fcd", 1.0), "ab"},
      {"%n", fmt("ab%ncd", nullptr), "ab"},
      {"%zu", fmt("ab%zucd", size_t(1)), "ab"},
      {"%Ld", fmt("ab%Ldcd", 1), "ab"},
      {"%jd", fmt("ab%jdcd", 1), "ab"},
      {"%e", fmt("ab%ecd", 1.0), "ab"},
      {"%5%", fmt("ab%5%cd"), "ab"},
      {"%lll", fmt("ab%llldcd", 1ll), "ab"},
      {"trailing %", fmt("ab%"), "ab"},
      {"trailing %-5", fmt("ab%-5"), "ab"},
      {"after earlier output", fmt("%d-%q-%d", 1, 2), "1-"},
  });
}

// The return value is the full length whatever the buffer size. The 'Z' fill shows which bytes
// were written, so a store beyond the given size is noticed.
TEST(EfiFormatText, StoresWhatFitsAndCountsEverything) {
  char buf[8];
  memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(efi_format_text(buf, 3, "hello"), 5);
  // Four bytes are compared although the size was 3: two characters, the terminator, and one 'Z'
  // that must be untouched.
  EXPECT_EQ(std::string(buf, 4), bytes({'h', 'e', 0, 'Z'}));

  memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(efi_format_text(buf, 0, "hello"), 5);
  // With size 0 not even a terminator may be stored, which is also why the null buffer in the next
  // call is acceptable.
  EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), 'Z'));
  EXPECT_EQ(efi_format_text(nullptr, 0, "%d", 12345), 5);

  memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(efi_format_text(buf, 1, "hello"), 5);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'Z');

  memset(buf, 'Z', sizeof(buf));
  // Size 6 is the exact fit, five characters and the terminator; one less would drop the last
  // letter.
  EXPECT_EQ(efi_format_text(buf, 6, "hello"), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(buf[6], 'Z');
}

// A UTF-8 sequence converted from UTF-16 is kept whole or not at all; plain
// "%s" bytes are ordinary bytes and may be cut.
TEST(EfiFormatText, NeverStoresACutSequenceFromUtf16) {
  // The length column is that of the uncut output, so it stays the same for one text whatever the
  // size is.
  struct row {
    uint64_t size;
    const uint16_t* text;
    std::string stored;
    int32_t length;
  };
  // The terminator needs a byte of its own. At size 4, 'a', two bytes and the NUL just fit; U+20AC
  // at size 4 would need five, so only 'a' is stored while 4 is still returned.
  const row rows[] = {
      {4, e_acute, bytes({'a', 0xc3, 0xa9}), 3},  // ends before the last byte: kept
      {3, e_acute, "a", 3},                       // would fill the last two bytes
      {2, e_acute, "a", 3},
      {5, grinning, "a", 5},
      {6, grinning, bytes({'a', 0xf0, 0x9f, 0x98, 0x80}), 5},
      {4, euro, "a", 4},
  };
  for (const auto& r : rows) {
    char buf[16];
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(efi_format_text(buf, r.size, "a%ls", r.text), r.length) << r.size;
    EXPECT_EQ(hex(buf), hex(r.stored)) << r.size;
    // The first byte after the stated size must keep its fill. The sizes stay below 16, so this
    // index is inside the array.
    EXPECT_EQ(buf[r.size], 'Z') << r.size;
  }
  // A refused sequence leaves nothing behind it either.
  char buf[8];
  memset(buf, 'Z', sizeof(buf));
  // The 'z' alone would fit in the byte the refused sequence left free, but storing it would give
  // "az", a text with a hole in the middle. The count is still 1 + 2 + 1.
  EXPECT_EQ(efi_format_text(buf, 3, "a%lsz", e_acute), 4);
  EXPECT_STREQ(buf, "a");
  // A narrow string is cut byte by byte.
  memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(efi_format_text(buf, 3, "a%s", "\xc3\xa9"), 3);
  EXPECT_EQ(hex(buf), hex(bytes({'a', 0xc3})));
}

// The command-line conversion hands an unterminated, possibly odd-aligned
// UTF-16 buffer and its byte budget: nothing past the budget may be read.
TEST(EfiFormatText, Utf16ReadsStayWithinTheBudget) {
  // The units carry no terminator; budget is passed as the precision and is the one thing that
  // tells the formatter where to stop.
  struct row {
    std::vector<uint16_t> units;
    int budget;
    std::string want;
  };
  // For plain letters the budget equals the number of units, so after five letters of "quiet" a
  // look at a sixth unit would already be too far.
  const std::vector<row> rows = {
      {{'q', 'u', 'i', 'e', 't'}, 5, "quiet"},
      {{'a', 0x00e9}, 3, bytes({'a', 0xc3, 0xa9})},
      {{'a', 0xd83d, 0xde00}, 5, bytes({'a', 0xf0, 0x9f, 0x98, 0x80})},
      {{'a', 0xd800}, 4, "a"},  // high surrogate with 3 left: its partner is not looked for
      {{'a', 0xd800}, 1, "a"},  // budget used up before the high surrogate
      {{'a', 0xdc00}, 4, bytes({'a', 0xef, 0xbf, 0xbd})},
  };
  guarded_region region(4096);
  for (const auto& r : rows) {
    for (size_t misalign : {0, 1}) {
      // The units are placed so that they end at the guard page, or one byte before it, so that a
      // read beyond them faults instead of passing unseen.
      size_t n = r.units.size() * 2;
      uint8_t* at = region.guard() - n;
      // Little-endian units, shifted down one byte when misaligned so the
      // last byte still touches the guard.
      at -= misalign;
      memcpy(at, r.units.data(), n);
      // In the misaligned case one readable byte is left before the guard. A further 16-bit read
      // would take that byte and the first guarded one, so it still faults.
      if (misalign) region.guard()[-1] = 0;  // stays in the readable page
      char out[32];
      int32_t len = efi_format_text(out, sizeof(out), "%.*ls", r.budget, at);
      EXPECT_EQ(hex(out), hex(r.want)) << r.budget;
      EXPECT_EQ(len, int32_t(r.want.size()));
    }
  }
}

// Widths and precisions are clamped, so a format or an argument can neither
// overflow the digit reader nor ask for billions of padding bytes.
TEST(EfiFormatText, WidthAndPrecisionSaturate) {
  // The limit is the largest field the formatter will produce. A width at the limit counts the
  // digit itself, hence limit - 1 spaces before the "1".
  const int32_t limit = efi_format_field_limit;
  formatted w = fmt("%99999999999999999999d", 1);
  EXPECT_EQ(w.length, limit);
  EXPECT_EQ(w.text, std::string(size_t(limit) - 1, ' ') + "1");

  // INT_MIN cannot be negated in an int, so a plain sign flip would overflow. The wanted result is
  // left alignment at the clamped width, followed by the bar.
  formatted star_min = fmt("%*d|", INT_MIN, 1);
  EXPECT_EQ(star_min.length, limit + 1);
  EXPECT_EQ(star_min.text, "1" + std::string(size_t(limit) - 1, ' ') + "|");

  formatted star_max = fmt("%*d", INT_MAX, 1);
  EXPECT_EQ(star_max.length, limit);

  formatted p = fmt("%.99999999999999999999u", 7u);
  EXPECT_EQ(p.text, std::string(size_t(limit) - 1, '0') + "7");

  // Twice the limit shows that the clamp acts on a stated precision, not on the length of a string
  // given without one.
  std::string longer(size_t(limit) * 2, 'x');
  EXPECT_EQ(fmt("%.*s", INT_MAX, longer.c_str()).length, limit);
  EXPECT_EQ(fmt("%s", longer.c_str()).length, int32_t(longer.size()));  // no precision: whole text
  EXPECT_EQ(fmt("%.5000d", 1).length, limit);
  // Below the clamp nothing changes.
  EXPECT_EQ(fmt("%4096d", 1).length, 4096);
  EXPECT_EQ(fmt("%4095d", 1).length, 4095);
}

// Covers both sources of a width or precision: digits in the format, and a '*' that takes the next
// int argument. In both cases the cursor must end up just past what was read.
TEST(FormatReadInt, ReadsDigitsOrTheNextArgument) {
  struct row {
    const char* text;
    int32_t value;
  };
  // Text without a digit reads as 0 and leaves the cursor in place. 2147483648 is one more than an
  // int32_t holds, so an unclamped reader would go negative there.
  const row rows[] = {
      {"17x", 17},
      {"x", 0},
      {"0005d", 5},
      {"4096", 4096},
      {"4097", efi_format_field_limit},
      {"2147483648", efi_format_field_limit},
      {"99999999999999999999999999.", efi_format_field_limit},
  };
  for (const auto& r : rows) {
    const char* cursor = r.text;
    // The named parameter exists because va_start needs one before the ellipsis.
    auto call = [&](int dummy, ...) {
      va_list ap;
      va_start(ap, dummy);
      int32_t v = format_read_int(&cursor, &ap);
      va_end(ap);
      return v;
    };
    EXPECT_EQ(call(0), r.value) << r.text;
    // Digits beyond the clamp must be consumed as well; otherwise the leftovers would be taken for
    // the conversion letter.
    EXPECT_EQ(size_t(cursor - r.text), strspn(r.text, "0123456789")) << r.text;
  }
  const char* star = "*5";
  auto from_args = [&](int dummy, ...) {
    va_list ap;
    va_start(ap, dummy);
    int32_t a = format_read_int(&star, &ap);
    // Reading 9 here proves that the '*' took exactly one argument through the pointer to the
    // list. The -123 comes back with its sign, so a caller can tell left alignment or an absent
    // precision.
    int32_t b = __builtin_va_arg(ap, int);  // the list moved past the first
    va_end(ap);
    return std::pair{a, b};
  };
  EXPECT_EQ(from_args(0, -123, 9), std::pair(-123, 9));
  EXPECT_STREQ(star, "5");
}

// Formats twice from the same list. If the formatter advanced the caller's list instead of a copy,
// the second text would not start at 4 again.
TEST(EfiFormatText, LeavesTheCallersArgumentListWhereItWas) {
  auto twice = [](int dummy, ...) {
    va_list ap;
    va_start(ap, dummy);
    char a[16], b[16];
    efi_format_text_va(a, sizeof(a), "%d %d", ap);
    efi_format_text_va(b, sizeof(b), "%d %d", ap);
    va_end(ap);
    return std::string(a) + "/" + b;
  };
  EXPECT_EQ(twice(0, 4, 5), "4 5/4 5");
}

// ---- Differential grid against the C library, where its rules are ours ----

template <typename... A>
void expect_same_as_c(const std::string& format, A... args) {
  // Both formatters get the same format and arguments. The output has to fit these 256 bytes, or
  // the cut C text would differ from the stub's.
  char want[256];
  int c_len = snprintf(want, sizeof(want), format.c_str(), args...);
  formatted got = fmt(format.c_str(), args...);
  // ASSERT leaves only this helper, not the test that called it, so loops have to look at
  // HasFatalFailure themselves.
  ASSERT_EQ(got.length, c_len) << format;
  ASSERT_EQ(got.text, std::string(want)) << format;
}

// A width or precision for the grid. The value is passed as an argument only when star is set;
// otherwise the text already holds the digits.
struct star_arg {
  const char* text;  // what goes into the format
  bool star;
  int value;
};

// Arguments go in the order C reads them: width, precision, value. The branches are needed because
// the number of arguments is fixed at compile time, and a surplus one would shift the value.
template <typename V>
void with_stars(const std::string& format, const star_arg& w, const star_arg& p, V value) {
  if (w.star && p.star) {
    expect_same_as_c(format, w.value, p.value, value);
  } else if (w.star) {
    expect_same_as_c(format, w.value, value);
  } else if (p.star) {
    expect_same_as_c(format, p.value, value);
  } else {
    expect_same_as_c(format, value);
  }
}

// Crosses flags, widths, precisions, qualifiers, letters and values, leaving out the combinations
// where C is undefined or the stub differs by design.
TEST(EfiFormatText, AgreesWithTheCLibraryOnIntegerConversions) {
  const char* const flag_sets[] = {"", "-", "+", " ", "0", "#", "-+", "+ ", "0+", "-#", "0#", " 0", "-0 "};
  const star_arg widths[] = {{"", false, 0},     {"1", false, 0},  {"5", false, 0},  {"12", false, 0},
                             {"*", true, -7},    {"*", true, 0},   {"*", true, 9},   {"23", false, 0}};
  // A bare dot and ".0" both mean precision 0, while -1 through '*' means none. Precision 21 is
  // above the 20 digits of the largest 64-bit decimal number.
  const star_arg precisions[] = {{"", false, 0},    {".", false, 0},  {".0", false, 0},   {".1", false, 0},
                                 {".3", false, 0},  {".12", false, 0}, {".*", true, -1}, {".*", true, 4},
                                 {".21", false, 0}};
  const char* const qualifiers[] = {"hh", "h", "", "l", "ll"};
  const char letters[] = {'d', 'i', 'u', 'o', 'x', 'X'};
  // The values lie around type limits and around 10000, 100000000 and 10000000000000000, where the
  // decimal conversion goes from one four-digit group to the next.
  const uint64_t values[] = {0,
                             1,
                             7,
                             8,
                             9,
                             10,
                             99,
                             100,
                             127,
                             128,
                             255,
                             256,
                             9999,
                             10000,
                             32767,
                             32768,
                             65535,
                             65536,
                             99999999,
                             100000000,
                             0x7fffffff,
                             0x80000000,
                             0xffffffff,
                             0x100000000,
                             9999999999999999ull,
                             10000000000000000ull,
                             0x7fffffffffffffffull,
                             0x8000000000000000ull,
                             10000000000000000000ull,
                             0xfffffffffffffffeull,
                             0xffffffffffffffffull,
                             0xffffffffffff0000ull,
                             uint64_t(-42)};

  for (char letter : letters) {
    for (const char* flags : flag_sets) {
      // "#" is defined by C for o, x and X only.
      bool alt = strchr(flags, '#') != nullptr;
      if (alt && (letter == 'd' || letter == 'i' || letter == 'u')) continue;
      for (const auto& w : widths) {
        for (const auto& p : precisions) {
          for (const char* q : qualifiers) {
            // The brackets around the conversion show whether padding stayed on its side and
            // whether formatting resumed at the right place.
            std::string format = std::string("<%") + flags + w.text + p.text + q + letter + ">";
            for (uint64_t v : values) {
              bool wide = q[0] == 'l';
              // C shows no "0x" for the value 0; the stub does.
              uint64_t shown = wide ? v : uint64_t(uint32_t(v));
              // Narrows the value as the qualifier does, because the skip below depends on what is
              // printed: 256 under "hh" is shown as 0.
              if (q[0] == 'h') shown &= q[1] == 'h' ? 0xff : 0xffff;
              if (alt && (letter == 'x' || letter == 'X') && shown == 0) continue;
              if (wide) {
                // "l" is served by a long long too, so this relies on long being 64 bits wide on
                // the host.
                with_stars(format, w, p, static_cast<long long>(v));
              } else {
                with_stars(format, w, p, static_cast<int>(uint32_t(v)));
              }
              // One wrong rule would fail thousands of combinations, so the grid ends at the first
              // mismatch.
              if (HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

TEST(EfiFormatText, AgreesWithTheCLibraryOnStringsAndCharacters) {
  const char* const strings[] = {"", "a", "hello world", "tab\there"};
  const char* const flag_sets[] = {"", "-", "--"};
  const star_arg widths[] = {{"", false, 0}, {"3", false, 0}, {"15", false, 0}, {"*", true, -6}};
  const star_arg precisions[] = {{"", false, 0}, {".", false, 0}, {".2", false, 0}, {".20", false, 0},
                                 {".*", true, -1}, {".*", true, 5}};
  for (const char* flags : flag_sets) {
    for (const auto& w : widths) {
      for (const auto& p : precisions) {
        for (const char* s : strings) with_stars(std::string("[%") + flags + w.text + p.text + "s]", w, p, s);
      }
      // Built without a precision, because C leaves a precision on "%c" undefined and there would
      // be nothing to compare with.
      std::string c_format = std::string("[%") + flags + w.text + "c]";
      if (w.star) {
        expect_same_as_c(c_format, w.value, 'x');
      } else {
        expect_same_as_c(c_format, 'x');
      }
    }
  }
}

// ---- Decimal digits without 64-bit division ----

TEST(EfiFormatDecimal, MatchesTheCLibraryOnBoundariesAndRandomValues) {
  std::vector<uint64_t> values;
  uint64_t p10 = 1;
  for (int k = 0; k < 20; ++k) {
    for (uint64_t d : {p10 - 1, p10, p10 + 1}) values.push_back(d);
    // Stops multiplying at 10^19, the largest power of ten that fits; 10^20 would wrap.
    if (k < 19) p10 *= 10;
  }
  for (int b = 0; b < 64; ++b) {
    uint64_t p = 1ull << b;
    for (uint64_t d : {p - 1, p, p + 1}) values.push_back(d);
  }
  // Pieces of 0xffff in the upper three positions give the largest group sums.
  for (uint64_t low : {0ull, 1ull, 0x1234ull, 0xffffull}) values.push_back(0xffffffffffff0000ull | low);
  values.push_back(0xffff0000ffff0000ull);
  values.push_back(0x0000ffffffffffffull);
  // A fixed seed keeps a failure repeatable. The random shift below spreads the lengths, as
  // unshifted 64-bit values nearly all have 19 or 20 digits.
  std::mt19937_64 rng(20261230);
  for (int i = 0; i < 200000; ++i) values.push_back(rng() >> (rng() % 64));

  for (uint64_t v : values) {
    char want[32];
    snprintf(want, sizeof(want), "%llu", static_cast<unsigned long long>(v));
    formatted got = fmt("%llu", static_cast<unsigned long long>(v));
    ASSERT_EQ(got.text, want) << v;
  }
}

// The pointer handed over is the end of the group: the digits go into d[0] to d[3], and d[4] stays
// 0 as the terminator for the comparison.
TEST(EfiFormatDecimal, FourDigitGroupsAreExact) {
  char d[5] = {};
  char want[8];
  for (uint32_t v = 0; v < 10000; ++v) {
    digits_put_four(d + 4, v);
    snprintf(want, sizeof(want), "%04u", v);
    ASSERT_STREQ(d, want) << v;
  }
}

// The multiply-and-shift quotient by 10000 is not exact for every 32-bit
// value; it is for every sum the conversion forms.
TEST(EfiFormatDecimal, QuotientByTenThousandIsExactForEverySumTheConversionForms) {
  const uint64_t d = 0xffff;  // every piece at its largest maximises every sum
  // The factors are the powers of 2^16 cut into groups of four decimal digits: 65536 is 6|5536,
  // 4294967296 is 42|9496|7296 and 281474976710656 is 281|4749|7671|0656. Each sum gathers one
  // column and the carry from the column below.
  uint64_t g0 = d * (1 + 5536 + 7296 + 656);
  uint64_t g1 = g0 / 10000 + d * (6 + 9496 + 7671);
  uint64_t g2 = g1 / 10000 + d * (42 + 4749);
  uint64_t g3 = g2 / 10000 + d * 281;
  // The second column wins: 65535 * 17173 plus a carry of 88400 gives 1125520955.
  uint64_t largest = std::max({g0, g1, g2, g3});
  EXPECT_EQ(largest, 1125520955u);
  EXPECT_LE(largest, digits_low_four_exact_max);

  // The approximation of 1/10000 is slightly too large, so an error shows
  // first at the top of a block of 10000: checking both ends of every block
  // covers every value up to the bound.
  char digits[5] = {};
  char want[8];
  for (uint64_t base = 0; base + 9999 <= digits_low_four_exact_max; base += 10000) {
    for (uint64_t v : {base, base + 9999}) {
      // The function does two things at once, writing v mod 10000 as four digits before the
      // pointer and returning the quotient as the carry, so both are checked.
      ASSERT_EQ(digits_put_low_four(digits + 4, uint32_t(v)), v / 10000) << v;
      snprintf(want, sizeof(want), "%04u", unsigned(v % 10000));
      ASSERT_STREQ(digits, want) << v;
    }
  }
  // The remainder of the last, partial block.
  for (uint64_t v = digits_low_four_exact_max / 10000 * 10000; v <= digits_low_four_exact_max; ++v) {
    ASSERT_EQ(digits_put_low_four(digits + 4, uint32_t(v)), v / 10000) << v;
  }
  // And the bound is real: the next value already goes wrong.
  uint32_t first_wrong = digits_low_four_exact_max + 1;
  EXPECT_NE(digits_put_low_four(digits + 4, first_wrong), first_wrong / 10000);
}

}  // namespace
