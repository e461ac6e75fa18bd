// The command-line lookups and parsers on a line of any bytes, placed so that
// its end meets a guard page: any read past the line, or past the lookups'
// window, faults at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/active_page.h"
#include "base/cmdline.h"
#include "base/console.h"
#include "base/port_accessors.h"
#include "base/serial_setup.h"
#include "image/boot_param_page.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/sim.h"
#include "tests/unit/base/guard_page.h"

namespace {

constexpr size_t window = 0x10000;
constexpr size_t max_line = window - 64;

const char* const words[] = {"abc", "nokaslr", "mem_encrypt=on", "--", "=", "", "earlyprintk", "a"};
const char* const options[] = {"earlyprintk", "console", "abc", "mem", "", "a"};
const int32_t sizes[] = {0, 1, 2, 32, 64};

void lookups(uint64_t line, const char* own_word, bool all) {
  char buf[80];
  for (const char* w : words) {
    int32_t p = cmdline_word_position_at(line, w);
    fuzz_check(p >= 0 && p <= int32_t(window));
    if (!all) break;
  }
  if (all) fuzz_check(cmdline_word_position_at(line, own_word) >= 0);
  for (const char* o : options) {
    for (int32_t size : sizes) {
      std::memset(buf, 0x5a, sizeof buf);
      int32_t n = cmdline_option_value_at(line, o, buf, size);
      fuzz_check(n >= -1 && n <= int32_t(window));
      if (size > 0) fuzz_check(std::memchr(buf, 0, size_t(size)) != nullptr);  // always terminated
      fuzz_check(static_cast<unsigned char>(buf[size]) == 0x5a);                // nothing at or past size
      if (!all) break;
    }
    if (!all) break;
  }
}

void parsers(char* text, size_t len, const char* own_word) {
  const char* end;
  parse_size_suffixed(text, &end);
  fuzz_check(end >= text && end <= text + len);
  fuzz_check(first_non_space(text) <= text + len);
  list_has_item(text, own_word);
  list_has_item(text, "");
  int32_t ints[17];
  const char* rest = parse_int_list(text, 17, ints);
  fuzz_check(rest >= text && rest <= text + len && ints[0] >= 0 && ints[0] <= 16);
  parse_int_list(text, 0, ints);
  const char* cur = text;
  for (int guard = 0; parse_int_item(&cur, nullptr) >= 2; guard++) fuzz_check(guard < int(len) + 1);

  // The splitter consumes the whole text, always moving forward.
  for (char* p = text; *p;) {
    char *param, *value;
    char* next = cmdline_take_param(p, &param, &value);
    fuzz_check(next > p && next <= text + len);
    fuzz_check(param >= text && param <= text + len);
    fuzz_check(value == nullptr || (value >= text && value <= text + len));
    p = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static guarded_region* region = new guarded_region(2 * window);
  static bool machine = (sim_reset(), true);
  (void)machine;
  if (size > max_line) size = max_line;

  // A word taken from the input itself.
  char own_word[9] = {};
  for (size_t i = 0; i < size && i < 8 && data[i] > 0x20; i++) own_word[i] = char(data[i]);

  // 1. NUL-terminated, the NUL being the last byte before the guard page.
  std::vector<uint8_t> terminated(data, data + size);
  terminated.push_back(0);
  uint8_t* line = region->place_at_end(terminated.data(), terminated.size());
  lookups(reinterpret_cast<uint64_t>(line), own_word, true);

  // 2. Unterminated (for a quarter of the inputs, as it scans 64 KiB): the
  // line fills its window, which ends at the guard page.
  if (size && (data[0] & 0x30) == 0x30) {
    size_t misalign = data[0] & 0xf;
    uint8_t* base = region->guard() - window;
    std::memset(base, ' ', window);
    std::memcpy(region->guard() - size, data, size);
    lookups(reinterpret_cast<uint64_t>(base + misalign), own_word, false);
  }

  // 3. The parsers on a private NUL-terminated copy, also ending at the guard.
  char* text = reinterpret_cast<char*>(region->place_at_end(terminated.data(), terminated.size()));
  parsers(text, size, own_word);

  // 4. Serial set-up from this line: it touches only the registers of the
  // port it chose, never a port number cut to 16 bits or wrapped past 0xffff.
  region->place_at_end(terminated.data(), terminated.size());
  static boot_param_page page;
  page = {};
  page.boot_protocol_header.cmdline_address_low = uint32_t(reinterpret_cast<uint64_t>(line));
  page.cmdline_address_high = uint32_t(reinterpret_cast<uint64_t>(line) >> 32);
  active_boot_param_page = reinterpret_cast<uint64_t>(&page);
  port_accessors_install_defaults();
  console_serial_port = 0;
  sim.port_log.clear();
  serial_console_from_cmdline();
  fuzz_check(console_serial_port >= 0 && console_serial_port <= 0xfffa);
  fuzz_check(sim.port_log.empty() || console_serial_port != 0);
  for (const auto& a : sim.port_log) fuzz_check(a.port >= console_serial_port && a.port <= console_serial_port + 5);
  return 0;
}
