/*
 * Finds words and option values in the boot command line, and holds the small text parsers that
 * option code shares. The lookups without an address take one from the active boot parameter page,
 * which must be stored first, and pass it to their _at twins. Those walk the line word by word
 * through a bounded window and only read it. The parsers work on NUL-terminated text instead, and
 * where they skip white space they go by the class table, so the two halves disagree on which
 * bytes separate words.
 */
#include "base/cmdline.h"

#include "base/active_page.h"
#include "base/mem_helpers.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"

const uint8_t char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xa0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xb0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xc0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xd0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xe0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xf0
};

namespace {

constexpr uint64_t window_bytes = 0x10000;
constexpr uint8_t last_separator = 0x20;

// The cast keeps bytes from 0x80 up from turning into negative indexes where char is signed.
bool is_space(char c) { return char_class_table[static_cast<uint8_t>(c)] & char_space; }

// A line byte ends a word when it is NUL or a separator.
bool ends_word(char c) { return static_cast<uint8_t>(c) <= last_separator; }

// size counts the bytes that may be read from text; the walks test pos against it before they read
// text[pos].
struct line_window {
  const char* text;
  uint64_t size;
};

// A line at 0x90012 ends at 0xa0010, which makes size 0xfffe.
line_window window_of(uint64_t line) {
  uint64_t end = (line & ~uint64_t{0xf}) + window_bytes;
  return {hw_phys_as<const char>(line), end - line};
}

// Moves past separators; false at the line's end (NUL or window end).
bool next_word(const line_window& w, uint64_t& pos) {
  while (pos < w.size && w.text[pos] != 0 && ends_word(w.text[pos])) pos++;
  return pos < w.size && w.text[pos] != 0;
}

void skip_word(const line_window& w, uint64_t& pos) {
  while (pos < w.size && !ends_word(w.text[pos])) pos++;
}

// Compares the line from pos with s, advancing over equal bytes; true when
// all of s matched.
bool match_prefix(const line_window& w, uint64_t& pos, const char* s) {
  while (*s && pos < w.size && w.text[pos] == *s) {
    pos++;
    s++;
  }
  // If the window ends before s does, *s is still non-zero and the cut word does not match. After
  // a mismatch pos may stand in the middle of the word, so callers go on with skip_word.
  return *s == 0;
}

}  // namespace

uint64_t cmdline_address() {
  if (active_boot_param_page == 0) return 0;
  return boot_param_cmdline_address(hw_phys_as<const boot_param_page>(active_boot_param_page));
}

int32_t cmdline_word_position(const char* word) { return cmdline_word_position_at(cmdline_address(), word); }

int32_t cmdline_word_position_at(uint64_t line, const char* word) {
  if (line == 0 || *word == 0) return 0;
  line_window w = window_of(line);
  uint64_t pos = 0;
  while (next_word(w, pos)) {
    uint64_t start = pos;
    // The byte after the match must end the word, or "quiet" would be found in "quieter". In the
    // line "ro quiet" the match starts at offset 3 and the result is 4.
    if (match_prefix(w, pos, word) && (pos == w.size || ends_word(w.text[pos])))
      return static_cast<int32_t>(start + 1);
    skip_word(w, pos);
  }
  return 0;
}

int32_t cmdline_option_value(const char* option, char* buffer, int32_t size) {
  return cmdline_option_value_at(cmdline_address(), option, buffer, size);
}

int32_t cmdline_option_value_at(uint64_t line, const char* option, char* buffer, int32_t size) {
  if (line == 0) return -1;
  line_window w = window_of(line);
  int32_t length = -1;
  char* out = buffer;
  // One byte is kept for the NUL. A size of 0 gives room -1, so nothing is copied.
  int64_t room = int64_t{size} - 1;
  uint64_t pos = 0;
  while (next_word(w, pos)) {
    if (match_prefix(w, pos, option) && pos < w.size && w.text[pos] == '=') {
      pos++;
      length = 0;
      out = buffer;  // the last occurrence wins
      // length goes on counting when the buffer is full: a value of 40 bytes with size 32 stores
      // 31 bytes and returns 40. Quotes have no meaning here, so a space inside them ends the
      // value.
      for (; pos < w.size && !ends_word(w.text[pos]); pos++, length++)
        if (length < room) *out++ = w.text[pos];
    }
    skip_word(w, pos);
  }
  // When the line lacks the option, out still points at the start of the buffer and the caller
  // gets an empty text along with -1.
  if (size != 0) *out = 0;
  return length;
}

const char* first_non_space(const char* text) {
  while (is_space(*text)) text++;
  return text;
}

char* first_non_space(char* text) {
  while (is_space(*text)) text++;
  return text;
}

// One scan finds the first "=" and the first white space outside quotes, then NULs are written
// over them. param and value therefore point into text and need it to stay in place. The text a="b
// c" d yields param a, value b c, and a return value pointing at d.
char* cmdline_take_param(char* text, char** param, char** value) {
  bool quoted = false;
  bool began_quoted = false;
  if (*text == '"') {
    text++;
    quoted = began_quoted = true;
  }
  uint64_t equals = 0;  // 0: none (an "=" at index 0 is an ordinary byte)
  uint64_t i = 0;
  for (; text[i]; i++) {
    if (is_space(text[i]) && !quoted) break;
    if (equals == 0 && text[i] == '=') equals = i;
    if (text[i] == '"') quoted = !quoted;
  }

  *param = text;
  if (equals != 0) {
    text[equals] = 0;
    *value = text + equals + 1;
    if (**value == '"') (*value)++;
    // equals is at least 1 here, so i is at least 2 and text[i - 1] lies inside the word.
    if (text[i - 1] == '"') text[i - 1] = 0;
  } else {
    *value = nullptr;
    if (began_quoted && i > 0 && text[i - 1] == '"') text[i - 1] = 0;
  }

  // At the end of the text there is no separator to overwrite, and the result points at the final
  // NUL.
  if (text[i] == 0) return text + i;
  text[i] = 0;
  return first_non_space(text + i + 1);
}

uint64_t parse_size_suffixed(const char* text, const char** end) {
  const char* e;
  uint64_t value = parse_unsigned(text, &e, 0);
  // A suffix counts only after a number; without one, end is the start of the text.
  if (e != text) {
    unsigned shift = 0;
    switch (*e) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      case 'P': case 'p': shift = 50; break;
      case 'E': case 'e': shift = 60; break;
      default: break;
    }
    if (shift != 0) {
      // For G the shift is 30, so values up to 2^34 - 1 still fit and larger ones saturate.
      value = value > (~uint64_t{0} >> shift) ? ~uint64_t{0} : value << shift;
      e++;
    }
  }
  if (end) *end = e;
  return value;
}

bool list_has_item(const char* list, const char* item) {
  if (*list == 0) return false;
  uint64_t n = text_length(item);
  for (const char* p = list;;) {
    // When n bytes are equal there is no NUL among them, so p[n] can be read. Testing it keeps
    // "eth" from matching the item "eth0".
    if (text_compare_n(p, item, n) == 0 && (p[n] == ',' || p[n] == 0)) return true;
    while (*p && *p != ',') p++;
    if (*p == 0) return false;
    p++;
  }
}

int32_t parse_int_item(const char** cursor, int32_t* out) {
  const char* cur = *cursor;
  if (cur == nullptr || *cur == 0) return 0;
  // For a lone "-" the parser stops just after the sign, so the check for a missing number
  // compares with this position and not with cur.
  const char* digits = cur + (*cur == '-' ? 1 : 0);
  const char* e;
  auto v = static_cast<int32_t>(static_cast<uint32_t>(parse_signed(cur, &e, 0)));
  // out is written even when the result is 0, whereas the cursor moves only past a number that was
  // read.
  if (out) *out = v;
  if (e == digits) return 0;
  *cursor = e;
  if (*e == ',') {
    (*cursor)++;
    return 2;
  }
  return *e == '-' ? 3 : 1;
}

const char* parse_int_list(const char* text, int32_t slots, int32_t* ints) {
  // With slots 0 the values are only counted, so ints may hold one slot.
  bool count_only = slots == 0;
  // Slot 0 holds the count, which leaves slots - 1 for values.
  int64_t capacity = int64_t{slots} - 1;
  int64_t stored = 0;
  auto store = [&](int32_t v) {
    if (!count_only) ints[1 + stored] = v;
    stored++;
  };
  const char* cur = text;
  while (count_only || stored < capacity) {
    int32_t a;
    int32_t res = parse_int_item(&cur, &a);
    if (res == 0) break;
    if (res == 3) {
      // cur stands on the dash. If no number follows, it stays there and the range's start is not
      // stored.
      const char* after_dash = cur + 1;
      int32_t b;
      int32_t res_b = parse_int_item(&after_dash, &b);
      if (res_b == 0) break;
      cur = after_dash;
      if (b < a) break;  // a range ending below its start ends the list
      // The text 1-3,7 with 5 slots fills ints with 4, 1, 2, 3, 7; with 0 slots this range just
      // adds 3 - 1 + 1. The 64-bit arithmetic keeps wide ranges from overflowing.
      if (count_only) stored += int64_t{b} - a + 1;
      else
        for (int64_t v = a; v <= b && stored < capacity; v++) store(static_cast<int32_t>(v));
      if (res_b != 2) break;
      continue;
    }
    store(a);
    if (res == 1) break;
  }
  ints[0] = static_cast<int32_t>(stored);
  return cur;
}
