// The instruction decoder on any bytes, in both modes and at every buffer
// length, with the buffer ending at a guard page: a read past its end faults
// at once. Each result must be one of the three codes with a length that
// fits the buffer, and the step functions must give the driver's record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ccguest/opcode_attr.h"
#include "ccguest/x86_decoder.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/unit/base/guard_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static guarded_region region(4096);
  opattr_tables_init();
  size_t n = size > 16 ? 16 : size;
  const uint8_t* at = region.place_at_end(data, n);
  for (int mode : {0, 1}) {
    for (int length = 0; length <= int(n); ++length) {
      const uint8_t* buf = at + (n - size_t(length));
      x86dec_record r;
      int rc = x86dec_decode(&r, buf, length, mode);
      fuzz_check(rc == 0 || rc == x86dec_err_invalid || rc == x86dec_err_too_short);
      fuzz_check(r.next >= r.start && r.next <= r.end && r.end - r.start <= x86dec_max_length);
      if (rc == 0) {
        fuzz_check(r.length >= 1 && r.length <= length && r.length <= x86dec_max_length);
        // The stepwise path reaches the same record.
        x86dec_record s;
        x86dec_init(&s, buf, length, mode);
        fuzz_check(x86dec_compute_length(&s) == 0);
        fuzz_check(std::memcmp(&s, &r, sizeof r) == 0);
        x86dec_has_rep_prefix(&s);
        x86dec_is_rip_relative(&s);
      }
    }
  }
  return 0;
}
