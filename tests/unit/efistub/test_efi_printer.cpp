// The firmware console and the levelled printer, against the simulated
// firmware's ConOut in both widths.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "efistub/efi_format.h"
#include "efistub/efi_printer.h"
#include "tests/unit/base/guard_page.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

// Each test sends text from inside run() and then reads what the simulated ConOut recorded:
// conout_calls has one entry for each successful OutputString call, conout_text is the same output
// as UTF-8. Tests with several rows clear the record first, because it keeps growing within a
// test.
class efi_printer_test : public efi_fw_test {
 protected:
  void SetUp() override {
    efi_fw_test::SetUp();
    // The threshold is a global, so it is set both before and after each test; a test that changes
    // it cannot then affect the next one. With 5, messages of levels 0 to 4 print.
    efi_print_threshold = 5;
  }
  void TearDown() override {
    efi_print_threshold = 5;
    efi_fw_test::TearDown();
  }

  // Every unit written, the calls run together.
  std::u16string all_units() const {
    std::u16string s;
    for (const auto& c : fw.conout_calls) s += c;
    return s;
  }
  // Lengths count UTF-16 units, not bytes or characters: a surrogate pair adds two, and so does a
  // line feed, because it goes out as CR LF.
  std::vector<size_t> call_lengths() const {
    std::vector<size_t> n;
    for (const auto& c : fw.conout_calls) n.push_back(c.size());
    return n;
  }
  void emit(const std::string& text) {
    run([&] { efi_emit_utf8(text.c_str()); });
  }
};

// Hex makes a mismatch readable in the failure output even for control characters and lone
// surrogates. A unit takes four digits and a space, which with the NUL is six of the eight bytes.
std::string units_hex(const std::u16string& s) {
  std::string out;
  char four[8];
  for (char16_t u : s) {
    snprintf(four, sizeof(four), "%04x ", unsigned(u));
    out += four;
  }
  return out;
}

TEST_P(efi_printer_test, Utf8BecomesUtf16AndBadBytesStandForThemselves) {
  struct row {
    const char* what;
    std::string text;
    std::u16string units;
  };
  // A byte that cannot start a valid sequence goes out as one unit of its own value, and decoding
  // resumes at the very next byte. So c3 c3 a9 gives 00c3 for the refused lead and then 00e9 for
  // the good pair. The U+ rows sit on the edges of each encoded length and of the surrogate gap.
  const row rows[] = {
      {"line feed", "a\nb", u"a\r\nb"},
      {"CR LF keeps its CR", "a\r\nb", u"a\r\r\nb"},
      {"bad continuation", "\xc3\x28", {0x00c3, '('}},
      {"overlong pair", "\xc0\x80", {0x00c0, 0x0080}},
      {"overlong triple", "\xe0\x9f\xbf", {0x00e0, 0x009f, 0x00bf}},
      {"encoded surrogate", "\xed\xa0\x80", {0x00ed, 0x00a0, 0x0080}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {0x00f4, 0x0090, 0x0080, 0x0080}},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", {0x00f8, 0x0088, 0x0080, 0x0080, 0x0080}},
      {"lone continuation", "\x80z", {0x0080, 'z'}},
      {"0xff", "\xff", {0x00ff}},
      {"a refused lead's next bytes are leads again", "\xc3\xc3\xa9", {0x00c3, 0x00e9}},
      {"U+0080", "\xc2\x80", {0x0080}},
      {"U+07FF", "\xdf\xbf", {0x07ff}},
      {"U+0800", "\xe0\xa0\x80", {0x0800}},
      {"U+D7FF", "\xed\x9f\xbf", {0xd7ff}},
      {"U+E000", "\xee\x80\x80", {0xe000}},
      {"U+FFFF", "\xef\xbf\xbf", {0xffff}},
      {"U+10000", "\xf0\x90\x80\x80", {0xd800, 0xdc00}},
      {"U+1F600", "\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
      {"cut at the end", "x\xf0\x9f", {'x', 0x00f0, 0x009f}},
      {"0x01 byte", "\x01" "8", {0x0001, '8'}},
  };
  for (const auto& r : rows) {
    fw.conout_calls.clear();
    emit(r.text);
    EXPECT_EQ(units_hex(all_units()), units_hex(r.units)) << r.what;
    // No row comes near the chunk limit, so a second call would mean the text was split without
    // need.
    EXPECT_EQ(fw.conout_calls.size(), 1u) << r.what;
  }
  fw.conout_calls.clear();
  emit("");
  EXPECT_TRUE(fw.conout_calls.empty()) << "an empty text makes no call";
}

// A sequence cut by the terminator must not be read past it: the text ends
// at a guard page, NUL included.
TEST_P(efi_printer_test, DecoderNeverReadsPastTheTerminator) {
  struct row {
    std::string bytes;  // NUL included
    std::u16string units;
  };
  // The explicit lengths keep each literal to the cut sequence alone, and the NUL is then appended
  // as a counted byte. size() therefore includes it, and the terminator becomes the last readable
  // byte of the region.
  const row rows[] = {
      {std::string("\xf0\x9f", 2) + '\0', {0x00f0, 0x009f}},
      {std::string("\xf0\x9f\x98", 3) + '\0', {0x00f0, 0x009f, 0x0098}},
      {std::string("\xe2\x82", 2) + '\0', {0x00e2, 0x0082}},
      {std::string("\xc3", 1) + '\0', {0x00c3}},
      {std::string("\xf4", 1) + '\0', {0x00f4}},
  };
  guarded_region region(4096);
  for (const auto& r : rows) {
    fw.conout_calls.clear();
    const char* text = reinterpret_cast<const char*>(region.place_at_end(r.bytes.data(), r.bytes.size()));
    run([&] { efi_emit_utf8(text); });
    EXPECT_EQ(units_hex(all_units()), units_hex(r.units));
  }
}

TEST_P(efi_printer_test, LongTextsGoOutInChunksOfAtMost127Units) {
  struct row {
    const char* what;
    std::string text;
    std::vector<size_t> calls;
  };
  const std::string a125(125, 'a');
  // A chunk goes out once it holds 126 units or more. Only a two-unit item that starts at 125
  // makes it 127, as with the surrogate pair or the CR LF. For 100 line feeds there are 200 units:
  // 63 of them fill 126 and the other 37 make 74.
  const row rows[] = {
      {"300 bytes", std::string(300, 'x'), {126, 126, 48}},
      {"126 bytes: one call", std::string(126, 'x'), {126}},
      {"127 bytes", std::string(127, 'x'), {126, 1}},
      {"125 then a pair", a125 + "\xf0\x9f\x98\x80" + "b", {127, 1}},
      {"125 then a line feed", a125 + "\nb", {127, 1}},
      {"line feeds only", std::string(100, '\n'), {126, 74}},
  };
  for (const auto& r : rows) {
    fw.conout_calls.clear();
    emit(r.text);
    EXPECT_EQ(call_lengths(), r.calls) << r.what;
  }
  // Nothing is lost or doubled across the chunk borders.
  fw.conout_calls.clear();
  // The pair closes the first chunk at 127 units, so the CR LF opens the second. This puts a
  // border directly between two items that each expand to two units.
  emit(a125 + "\xf0\x9f\x98\x80" + "\n" + std::string(200, 'z'));
  EXPECT_EQ(all_units(), std::u16string(125, u'a') + u"\U0001F600\r\n" + std::u16string(200, u'z'));
}

TEST_P(efi_printer_test, LevelsPassOrStopAtTheThreshold) {
  struct marker {
    const char* format;
    int level;       // -1: none
    int32_t length;  // of the formatted text: the LF is one byte, its CR comes on the way out
    std::u16string text;
  };
  // A mark followed by 0 to 7 is removed and sets the level; one followed by c is removed and sets
  // none. Before another character the mark stays in the text, so mark, 8, msg and the line feed
  // make a length of 6. The last row is a mark with nothing after it, which must not be read past
  // its end.
  const marker markers[] = {
      {EFI_LOG_MARK "0msg\n", 0, 4, u"msg\r\n"},
      {EFI_LOG_MARK "1msg\n", 1, 4, u"msg\r\n"},
      {EFI_LOG_MARK "3msg\n", 3, 4, u"msg\r\n"},
      {EFI_LOG_MARK "4msg\n", 4, 4, u"msg\r\n"},
      {EFI_LOG_MARK "5msg\n", 5, 4, u"msg\r\n"},
      {EFI_LOG_MARK "6msg\n", 6, 4, u"msg\r\n"},
      {EFI_LOG_MARK "7msg\n", 7, 4, u"msg\r\n"},
      {EFI_LOG_MARK "cmsg\n", -1, 4, u"msg\r\n"},
      {EFI_LOG_MARK "8msg\n", -1, 6, u"\x0001" u"8msg\r\n"},
      {EFI_LOG_MARK "xmsg\n", -1, 6, u"\x0001xmsg\r\n"},
      {"msg\n", -1, 4, u"msg\r\n"},
      {EFI_LOG_MARK, -1, 1, u"\x0001"},
  };
  // Threshold 1 lets only level 0 through, 5 stops levels 5 to 7, and 10 lets all the levels in
  // the table through.
  for (int threshold : {1, 5, 10}) {
    for (const auto& m : markers) {
      efi_print_threshold = threshold;
      fw.conout_calls.clear();
      int32_t result = 0;
      run([&] { result = efi_log_printf(m.format); });
      // The comparison is strict, so level 5 is silent at threshold 5. Formats without a level
      // hold -1 here and print at each threshold.
      bool prints = m.level < threshold;
      std::string where = std::string("threshold ") + std::to_string(threshold) + ", format " + m.format;
      if (!prints) {
        EXPECT_EQ(result, 0) << where;
        EXPECT_TRUE(fw.conout_calls.empty()) << where;
        continue;
      }
      EXPECT_EQ(result, m.length) << where;
      std::vector<std::u16string> want;
      // The prefix goes out in a call of its own and is not part of the returned length. Formats
      // without a level get no prefix.
      if (m.level >= 0) want.push_back(u"EFI stub: ");
      want.push_back(m.text);
      EXPECT_EQ(fw.conout_calls, want) << where;
    }
  }
}

TEST_P(efi_printer_test, FormatsTheCallersArguments) {
  int32_t result = 0;
  const uint16_t vendor[] = {'E', 'D', 'K', 0x00e9, 0};
  run([&] { result = efi_log_printf(EFI_LOG_MARK "3ERROR: %s %d %ls %#x\n", "x", -7, vendor, 255u); });
  EXPECT_EQ(fw.conout_text, "EFI stub: ERROR: x -7 EDK\xc3\xa9 0xff\r\n");
  // The result counts the UTF-8 bytes of the formatted text: the accented letter counts as two,
  // while the prefix and the CR added on output are left out.
  EXPECT_EQ(result, int32_t(strlen("ERROR: x -7 EDK\xc3\xa9 0xff\n")));
}

TEST_P(efi_printer_test, LongMessagesAreCutAt255BytesAndSaySo) {
  struct row {
    const char* what;
    std::string arg;
    int32_t result;
    std::string shown;
  };
  // The message buffer holds 255 bytes of text. A longer message returns -1 instead of a length,
  // and the notice follows the 255 bytes that were kept.
  const row rows[] = {
      {"255 bytes print whole", std::string(255, 'x'), 255, std::string(255, 'x')},
      {"256 bytes are cut", std::string(256, 'x'), -1, std::string(255, 'x') + "[Message truncated]\r\n"},
      {"far longer", std::string(5000, 'y'), -1, std::string(255, 'y') + "[Message truncated]\r\n"},
  };
  for (const auto& r : rows) {
    fw.conout_text.clear();
    int32_t result = 0;
    run([&] { result = efi_log_printf(EFI_LOG_MARK "3%s", r.arg.c_str()); });
    EXPECT_EQ(result, r.result) << r.what;
    EXPECT_EQ(fw.conout_text, "EFI stub: " + r.shown) << r.what;
  }
  // A UTF-16 character that would straddle the cut is left out whole.
  const uint16_t e_acute[] = {0x00e9, 0};
  // The accented letter needs two bytes, so 254 + 2 = 256 is one too many. Only the 254 bytes
  // before it are shown, not half a character.
  std::string x254(254, 'x');
  fw.conout_text.clear();
  int32_t result = 0;
  run([&] { result = efi_log_printf("%s%ls", x254.c_str(), e_acute); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(fw.conout_text, x254 + "[Message truncated]\r\n");
}

TEST_P(efi_printer_test, AFailingConsoleDoesNotStopTheMessage) {
  // The first call carries the prefix, so the prefix is lost and the message itself still has to
  // go out.
  fw.fn("ConOut.OutputString").fail_call(1, EFI_DEVICE_ERROR);
  int32_t result = 0;
  run([&] { result = efi_log_printf(EFI_LOG_MARK "4WARNING: %d\n", 12); });
  // This is the length of "WARNING: 12" and its line feed, 9 + 2 + 1; that it equals the printed
  // argument is chance.
  EXPECT_EQ(result, 12);
  ASSERT_EQ(fw.conout_calls.size(), 1u);  // the failed prefix call is not recorded
  EXPECT_EQ(fw.conout_calls[0], u"WARNING: 12\r\n");
}

// Formatting UTF-16 to UTF-8 and writing it back to the console gives the
// original units, surrogate pairs included.
TEST_P(efi_printer_test, Utf16RoundTripsThroughTheFormatterAndTheConsole) {
  // The fixed seed gives the same texts on each run, so a failing index can be reproduced.
  std::mt19937 rng(1230);
  // The cases cover one-, two-, three- and four-byte UTF-8 forms and control characters, without a
  // zero unit. The text may be one unit longer than n when a pair is added last.
  auto random_unit_text = [&](size_t n) {
    std::u16string s;
    while (s.size() < n) {
      switch (rng() % 5) {
        case 0: s.push_back(char16_t(0x20 + rng() % 0x5f)); break;
        case 1: s.push_back(char16_t(0x80 + rng() % 0x780)); break;
        case 2: {
          char16_t u = char16_t(0x800 + rng() % 0xf800);
          // A lone surrogate is not a character and could not be expected to round-trip, so it is
          // replaced.
          if (u >= 0xd800 && u <= 0xdfff) u = 0xfffd;
          s.push_back(u);
          break;
        }
        case 3:
          s.push_back(char16_t(0xd800 + rng() % 0x400));
          s.push_back(char16_t(0xdc00 + rng() % 0x400));
          break;
        default: s.push_back(char16_t(1 + rng() % 0x7f)); break;
      }
      // A line feed would come back as CR LF and break the comparison.
      if (s.back() == u'\n') s.back() = u'.';
    }
    return s;
  };
  for (int i = 0; i < 100; ++i) {
    std::u16string text = random_unit_text(1 + rng() % 300);
    std::vector<uint16_t> source(text.begin(), text.end());
    source.push_back(0);
    // One UTF-16 unit needs at most three UTF-8 bytes, so this size cannot cut the text.
    std::vector<char> utf8(4 * source.size() + 1);
    int32_t n = efi_format_text(utf8.data(), utf8.size(), "%ls", source.data());
    // The cast also catches a negative result, which turns into a huge value and fails.
    ASSERT_LT(size_t(n), utf8.size());
    fw.conout_calls.clear();
    run([&] { efi_emit_utf8(utf8.data()); });
    ASSERT_EQ(units_hex(all_units()), units_hex(text)) << i;
  }
  // The same through the printer, for a message short enough to print whole.
  std::u16string text = random_unit_text(60);
  std::vector<uint16_t> source(text.begin(), text.end());
  source.push_back(0);
  fw.conout_calls.clear();
  run([&] { efi_log_printf(EFI_LOG_MARK "c%ls", source.data()); });
  EXPECT_EQ(units_hex(all_units()), units_hex(text));
}

EFI_BOTH_WIDTHS(efi_printer_test);

}  // namespace
