// The stub's formatter on any format string and arguments. The harness walks
// the format with the formatter's own grammar to learn which arguments are
// strings, hands those pointers into a pool of fuzzed bytes (or NULL) and
// passes everything else as fuzzed 64-bit words. The output buffer is a heap
// block of exactly the requested size, so a store past it is caught; the
// same format into a large buffer must give the same length and a stored
// text that the small one's is a prefix of.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efistub/efi_format.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr unsigned arg_slots = 10;
constexpr size_t large_size = 1 << 20;

// Marks which argument positions the format reads as string pointers; the
// format is cut where it would read more than arg_slots arguments.
void classify(std::vector<char>& format, bool* is_string) {
  unsigned used = 0;
  for (size_t i = 0; format[i];) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    if (format[i + 1] == '%') {
      i += 2;
      continue;
    }
    size_t start = i++;
    while (strchr("-+ #0", format[i]) && format[i]) ++i;
    unsigned need = 0;
    if (format[i] == '*') {
      ++need;
      ++i;
    } else {
      while (format[i] >= '0' && format[i] <= '9') ++i;
    }
    if (format[i] == '.') {
      ++i;
      if (format[i] == '*') {
        ++need;
        ++i;
      } else {
        while (format[i] >= '0' && format[i] <= '9') ++i;
      }
    }
    for (char q : {'h', 'l'}) {
      if (format[i] == q) {
        ++i;
        if (format[i] == q) ++i;
        break;
      }
    }
    char letter = format[i];
    if (!letter || !strchr("cdiopsuxX", letter)) return;  // the formatter stops here too
    if (used + need + 1 > arg_slots) {
      format[start] = 0;
      return;
    }
    used += need;
    is_string[used++] = letter == 's';
    ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + 8 * arg_slots) return 0;
  size_t out_size = data[0];
  uint64_t words[arg_slots];
  memcpy(words, data + 1, sizeof(words));
  const uint8_t* rest = data + 1 + sizeof(words);
  size_t rest_size = size - 1 - sizeof(words);

  const uint8_t* nul = static_cast<const uint8_t*>(memchr(rest, 0, rest_size));
  size_t format_length = nul ? size_t(nul - rest) : rest_size;
  std::vector<char> format(rest, rest + format_length);
  format.push_back(0);
  format.push_back(0);  // the classifier may look one past a trailing "%"

  // String pool: the bytes after the format, then four zeros, so that a
  // narrow or a UTF-16 walk from any offset up to the third zero meets a
  // terminator inside the pool.
  size_t pool_from = nul ? format_length + 1 : rest_size;
  std::vector<uint8_t> pool(rest + pool_from, rest + rest_size);
  size_t starts = pool.size() + 3;
  pool.insert(pool.end(), 4, 0);

  bool is_string[arg_slots] = {};
  classify(format, is_string);
  uint64_t args[arg_slots];
  for (unsigned i = 0; i < arg_slots; ++i) {
    args[i] = words[i];
    if (is_string[i]) {
      uint64_t offset = words[i] % (starts + 1);
      args[i] = offset == starts ? 0 : uint64_t(uintptr_t(pool.data() + offset));
    }
  }

  auto run = [&](char* buffer, size_t n) {
    return efi_format_text(buffer, n, format.data(), args[0], args[1], args[2], args[3], args[4],
                           args[5], args[6], args[7], args[8], args[9]);
  };
  static char large[large_size];
  int32_t whole = run(large, large_size);
  fuzz_check(whole >= 0);

  char* small = out_size ? new char[out_size] : nullptr;
  int32_t length = run(small, out_size);
  fuzz_check(length == whole);
  if (out_size) {
    size_t end = size_t(length) < out_size - 1 ? size_t(length) : out_size - 1;
    fuzz_check(small[end] == 0);
    // What was stored is the large text up to the first NUL of the small one.
    size_t stored = strnlen(small, end);
    fuzz_check(memcmp(small, large, stored) == 0);
  }
  delete[] small;
  return 0;
}
