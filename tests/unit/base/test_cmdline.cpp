#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "base/active_page.h"
#include "base/cmdline.h"
#include "guard_page.h"
#include "tests/sim/sim.h"

namespace {

constexpr uint64_t window = 0x10000;

// A NUL-terminated line whose terminator is the last byte before a guard page.
struct terminated_line {
  guarded_region region{window};
  uint64_t address;
  explicit terminated_line(const std::string& text) {
    address = reinterpret_cast<uint64_t>(region.place_at_end(text.c_str(), text.size() + 1));
  }
};

TEST(cmdline, word_positions) {
  struct { std::string line; const char* word; int32_t position; } cases[] = {
      {"ab abc", "abc", 4},
      {"abcd abc", "abc", 6},
      {"xabc", "abc", 0},
      {"abc", "abc", 1},
      {"ab\tabc", "abc", 4},
      {"ab\x01" "abc", "abc", 4},      // every byte up to 0x20 separates
      {"ab\x1f" "abc", "abc", 4},
      {"  abc  ", "abc", 3},
      {"abc=1 abc", "abc", 7},
      {"nokaslr\xa0x nokaslr", "nokaslr", 11},  // 0xa0 is no separator here
      {"abc abc", "abc", 1},              // the first occurrence
      {"ab", "abc", 0},                   // shorter than the word
      {"ab abd abc", "abc", 8},
      {"", "abc", 0},
      {"abc", "", 0},                     // an empty word never matches
      {"   ", "", 0},
      {"mem_encrypt=on", "mem_encrypt=on", 1},
  };
  for (const auto& c : cases) {
    terminated_line l(c.line);
    EXPECT_EQ(cmdline_word_position_at(l.address, c.word), c.position) << '"' << c.line << "\" " << c.word;
  }
  EXPECT_EQ(cmdline_word_position_at(0, "abc"), 0);
}

TEST(cmdline, option_values) {
  struct { std::string line; const char* option; int32_t size; int32_t length; std::string value; } cases[] = {
      {"ab abc=5", "abc", 32, 1, "5"},
      {"abc=5 abc=67", "abc", 32, 2, "67"},           // the last occurrence wins
      {"abc=long abc=x", "abc", 3, 1, "x"},
      {"abc=12345", "abc", 3, 5, "12"},               // cut, full length returned
      {"abc=12345", "abc", 1, 5, ""},
      {"abc", "abc", 32, -1, ""},                     // no "=": no value, empty buffer
      {"abc=", "abc", 32, 0, ""},
      {"abc= x", "abc", 32, 0, ""},
      {"xabc=1", "abc", 32, -1, ""},
      {"abcd=1", "abc", 32, -1, ""},
      {"abc=1\tdef", "abc", 32, 1, "1"},
      {"abc=5 abc", "abc", 32, 1, "5"},               // a plain word later changes nothing
      {"abc=a=b", "abc", 32, 3, "a=b"},
      {"abc=\"q r\"", "abc", 32, 2, "\"q"},           // quotes mean nothing to the lookups
      {"earlyprintk=serial,ttyS1,115200 console=tty0", "earlyprintk", 32, 19, "serial,ttyS1,115200"},
      {"", "abc", 32, -1, ""},
  };
  for (const auto& c : cases) {
    terminated_line l(c.line);
    char buf[64];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(cmdline_option_value_at(l.address, c.option, buf, c.size), c.length) << '"' << c.line << '"';
    EXPECT_EQ(std::string(buf), c.value) << '"' << c.line << '"';
  }
}

TEST(cmdline, option_value_buffer_is_left_alone_with_size_zero_or_no_line) {
  terminated_line l("abc=12345");
  char buf[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(cmdline_option_value_at(l.address, "abc", buf, 0), 5);
  EXPECT_EQ(std::string(buf, 4), "ZZZZ");
  EXPECT_EQ(cmdline_option_value_at(0, "abc", buf, 4), -1);
  EXPECT_EQ(std::string(buf, 4), "ZZZZ");
}

// A line with no NUL fills its window up to a guard page: the window starts at
// the line's address with the low 4 bits cleared, here 5 bytes before the line.
struct unterminated_line {
  guarded_region region{window};
  uint64_t address;
  explicit unterminated_line(const std::string& tail, char fill = ' ') {
    uint8_t* start = region.begin() + 5;
    std::memset(start, fill, window - 5);
    std::memcpy(region.guard() - tail.size(), tail.data(), tail.size());
    address = reinterpret_cast<uint64_t>(start);
  }
};

TEST(cmdline, lookups_stop_at_the_window_end) {
  const int32_t last_offset = int32_t(window - 5);  // offset of the window's end
  {
    unterminated_line l(" abc");
    EXPECT_EQ(cmdline_word_position_at(l.address, "abc"), last_offset - 3 + 1);
    EXPECT_EQ(cmdline_word_position_at(l.address, "abcd"), 0);
  }
  {
    unterminated_line l(" opt=xyz");
    char buf[32];
    EXPECT_EQ(cmdline_option_value_at(l.address, "opt", buf, 32), 3);
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(cmdline_option_value_at(l.address, "op", buf, 32), -1);
  }
  {
    unterminated_line l(" opt=");
    char buf[32];
    EXPECT_EQ(cmdline_option_value_at(l.address, "opt", buf, 32), 0);
    EXPECT_EQ(cmdline_word_position_at(l.address, "opt="), last_offset - 4 + 1);
    EXPECT_EQ(cmdline_option_value_at(l.address, "opt=x", buf, 32), -1);
  }
  {
    unterminated_line l("", 'a');  // one word filling the whole window
    char buf[8];
    EXPECT_EQ(cmdline_word_position_at(l.address, "a"), 0);
    EXPECT_EQ(cmdline_option_value_at(l.address, "a", buf, 8), -1);
    EXPECT_STREQ(buf, "");
  }
  {
    unterminated_line l(" k=" + std::string(100, 'v'));
    char buf[8];
    EXPECT_EQ(cmdline_option_value_at(l.address, "k", buf, 8), 100);
    EXPECT_STREQ(buf, "vvvvvvv");
  }
}

struct cmdline_page : console_fixture {};

TEST_F(cmdline_page, address_comes_from_the_boot_parameter_page) {
  EXPECT_EQ(cmdline_address(), 0u);
  EXPECT_EQ(cmdline_word_position("quiet"), 0);  // no line: nothing is present
  char buf[8] = "x";
  EXPECT_EQ(cmdline_option_value("console", buf, 8), -1);
  EXPECT_STREQ(buf, "x");

  // A line in low memory, as the 16-bit setup leaves it.
  const char line[] = "root=/dev/sda quiet console=ttyS0";
  std::memcpy(&sim.low_memory[0x9f000], line, sizeof line);
  set_cmdline(0x9f000);
  EXPECT_EQ(cmdline_address(), 0x9f000u);
  EXPECT_EQ(cmdline_word_position("quiet"), 15);
  EXPECT_EQ(cmdline_option_value("console", buf, 8), 5);
  EXPECT_STREQ(buf, "ttyS0");

  set_cmdline(0x102345678);
  EXPECT_EQ(cmdline_address(), 0x102345678u);

  // No page yet: no command line.
  active_boot_param_page = 0;
  EXPECT_EQ(cmdline_address(), 0u);
  EXPECT_EQ(cmdline_word_position("quiet"), 0);
}

struct take_case {
  std::string text;
  std::string param;
  const char* value;  // nullptr: no value
  std::string rest;
};

TEST(cmdline, take_param_splits_one_word_in_place) {
  const take_case cases[] = {
      {"abc=def rest", "abc", "def", "rest"},
      {"a=b=c", "a", "b=c", ""},
      {"=x y", "=x", nullptr, "y"},                 // "=" at index 0 is ordinary
      {"==x", "=", "x", ""},
      {"abc", "abc", nullptr, ""},
      {"", "", nullptr, ""},
      {"a=\"b c\" d", "a", "b c", "d"},
      {"\"abc\" x", "abc", nullptr, "x"},
      {"\"a b\"=c d", "a b\"", "c", "d"},          // the quote closing a quoted name stays
      {"\"a=b c\"", "a", "b c", ""},
      {"abc\" x", "abc\" x", nullptr, ""},         // an opened quote runs to the end
      {"a=b\" c", "a", "b\" c", ""},
      {"a=b\"", "a", "b", ""},                     // the word's final quote goes
      {"a=\"\"", "a", "", ""},
      {"\"\"", "", nullptr, ""},
      {"a\xa0" "b", "a", nullptr, "b"},             // 0xa0 is white space for the parsers
      {"a\x01" "b c", "a\x01" "b", nullptr, "c"},   // 0x01 is not
      {"a=b \t\xa0 c", "a", "b", "c"},
      {"a=b   ", "a", "b", ""},
  };
  for (const auto& c : cases) {
    std::vector<char> buf(c.text.begin(), c.text.end());
    buf.push_back(0);
    char *param, *value;
    char* rest = cmdline_take_param(buf.data(), &param, &value);
    SCOPED_TRACE('"' + c.text + '"');
    EXPECT_EQ(std::string(param), c.param);
    if (c.value) {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(std::string(value), c.value);
    } else {
      EXPECT_EQ(value, nullptr);
    }
    EXPECT_EQ(std::string(rest), c.rest);
    EXPECT_GE(rest, buf.data());
    EXPECT_LT(rest, buf.data() + buf.size());
  }
}

TEST(cmdline, take_param_walks_a_whole_line) {
  char line[] = "nokaslr mem=2G  \"memmap=1G$4G\" efi=debug";
  std::vector<std::pair<std::string, std::string>> seen;
  for (char* p = line; *p;) {
    char *param, *value;
    p = cmdline_take_param(p, &param, &value);
    seen.push_back({param, value ? value : "(none)"});
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"nokaslr", "(none)"}, {"mem", "2G"}, {"memmap", "1G$4G"}, {"efi", "debug"}}));
}

TEST(cmdline, first_non_space_uses_the_class_table) {
  const char* t = " \t\n\xa0x";
  EXPECT_EQ(first_non_space(t), t + 4);
  const char* u = "\x01x";
  EXPECT_EQ(first_non_space(u), u);
  const char* e = "  ";
  EXPECT_EQ(first_non_space(e), e + 2);
}

TEST(cmdline, sizes_with_suffixes) {
  struct { const char* text; uint64_t value; int consumed; } cases[] = {
      {"4k", 4096, 2},
      {"4K", 4096, 2},
      {"1G", 0x40000000, 2},
      {"2m", 2 << 20, 2},
      {"3T", 3ull << 40, 2},
      {"1p", 1ull << 50, 2},
      {"15E", 15ull << 60, 3},
      {"16E", ~0ull, 3},                      // saturates
      {"0xffffffffffffffffk", ~0ull, 19},
      {"0x10M", 16ull << 20, 5},
      {"12", 12, 2},
      {"1Z", 1, 1},
      {"K", 0, 0},                            // no suffix without digits
      {"", 0, 0},
      {"010k", 8 << 10, 4},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_size_suffixed(c.text, &end), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
    EXPECT_EQ(parse_size_suffixed(c.text, nullptr), c.value) << c.text;
  }
}

TEST(cmdline, list_items) {
  struct { const char* list; const char* item; bool has; } cases[] = {
      {"a,bc,d", "bc", true}, {"a,bcd", "bc", false}, {"bc", "bc", true}, {"a,bc", "bc", true},
      {"abc", "bc", false},   {"b", "bc", false},     {"", "bc", false},  {"", "", false},
      {",a", "", true},       {"a,", "", true},       {"a", "", false},   {"disable_early_pci_dma,nosoftreserve", "nosoftreserve", true},
  };
  for (const auto& c : cases) EXPECT_EQ(list_has_item(c.list, c.item), c.has) << c.list << " / " << c.item;
}

TEST(cmdline, integer_lists_and_ranges) {
  struct { const char* text; int32_t slots; std::vector<int32_t> ints; std::string rest; } cases[] = {
      {"1,2,3", 10, {3, 1, 2, 3}, ""},
      {"1-4,7", 10, {5, 1, 2, 3, 4, 7}, ""},
      {"1-4", 3, {2, 1, 2}, ""},                  // as far as the slots allow
      {"1,2,3", 3, {2, 1, 2}, "3"},
      {"5-3,1", 10, {0}, "1"},                   // a falling range ends the list
      {"-2,0x10,010", 10, {3, -2, 16, 8}, ""},
      {"1,x", 10, {1, 1}, "x"},
      {"1 2", 10, {1, 1}, " 2"},
      {"", 10, {0}, ""},
      {"1-x", 10, {0}, "-x"},
      {"7", 1, {0}, "7"},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> ints(16, 0x5a5a5a5a);
    const char* rest = parse_int_list(c.text, c.slots, ints.data());
    std::vector<int32_t> got(ints.begin(), ints.begin() + c.ints.size());
    EXPECT_EQ(got, c.ints) << c.text;
    EXPECT_EQ(ints[c.ints.size()], 0x5a5a5a5a) << c.text;
    EXPECT_EQ(std::string(rest), c.rest) << c.text;
  }
  // Slots 0 count without storing: the caller's array may hold one int.
  int32_t count = -1;
  parse_int_list("1-100,5,-2147483648-2147483647", 0, &count);
  EXPECT_EQ(count, 100 + 1 + 0);  // the huge range adds 2^32, cut away in 32 bits
}

TEST(cmdline, int_items) {
  struct { const char* text; int32_t result; int32_t value; int consumed; } cases[] = {
      {"12", 1, 12, 2}, {"12,", 2, 12, 3}, {"12-", 3, 12, 2}, {"-5", 1, -5, 2},
      {"x", 0, 0, 0},   {"", 0, 99, 0},     {"0x7fffffff", 1, 0x7fffffff, 10}, {"4294967297", 1, 1, 10},
  };
  for (const auto& c : cases) {
    const char* cur = c.text;
    int32_t v = 99;
    EXPECT_EQ(parse_int_item(&cur, &v), c.result) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(cur - c.text, c.consumed) << c.text;
  }
  const char* none = nullptr;
  EXPECT_EQ(parse_int_item(&none, nullptr), 0);
}

TEST(cmdline, class_table_is_latin1) {
  struct { int first, last; uint8_t bits; } rows[] = {
      {0x00, 0x08, 0x08}, {0x0e, 0x1f, 0x08}, {0x7f, 0x7f, 0x08}, {0x09, 0x0d, 0x28}, {0x20, 0x20, 0xa0},
      {0xa0, 0xa0, 0xa0}, {0x21, 0x2f, 0x10}, {0x3a, 0x40, 0x10}, {0x5b, 0x60, 0x10}, {0x7b, 0x7e, 0x10},
      {0xa1, 0xbf, 0x10}, {0xd7, 0xd7, 0x10}, {0xf7, 0xf7, 0x10}, {0x30, 0x39, 0x04}, {0x41, 0x46, 0x41},
      {0x47, 0x5a, 0x01}, {0xc0, 0xd6, 0x01}, {0xd8, 0xde, 0x01}, {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02},
      {0xdf, 0xf6, 0x02}, {0xf8, 0xff, 0x02}, {0x80, 0x9f, 0x00},
  };
  int expected[256];
  for (int& e : expected) e = -1;
  for (const auto& r : rows)
    for (int b = r.first; b <= r.last; b++) {
      ASSERT_EQ(expected[b], -1) << "rows overlap at " << b;
      expected[b] = r.bits;
    }
  for (int b = 0; b < 256; b++) {
    ASSERT_NE(expected[b], -1) << "rows miss " << b;
    EXPECT_EQ(char_class_table[b], expected[b]) << std::hex << "byte 0x" << b;
  }
}

}  // namespace
