// What the stub left for the kernel as seed material and as the copy of the
// measurement log: the seed table's size and bytes, the log copy's header and
// then the log itself as hex lines, for the host to parse with a tool of its
// own. The layouts are written once more here, as a kernel reads them.
#include "tk.h"

namespace {

constexpr unsigned hex_line_bytes = 32;
// Large enough for any log a firmware of this kind keeps; a larger one is
// reported but not written out.
constexpr uint32_t max_dump_bytes = 1u << 20;

void put_hex_line(const uint8_t* p, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  char line[2 * hex_line_bytes + 1];
  for (unsigned i = 0; i < n; ++i) {
    line[2 * i] = digits[p[i] >> 4];
    line[2 * i + 1] = digits[p[i] & 15];
  }
  line[2 * n] = 0;
  tk_puts(line);
}

void dump(const char* key, const uint8_t* p, uint32_t n) {
  for (uint32_t at = 0; at < n; at += hex_line_bytes) {
    unsigned k = n - at < hex_line_bytes ? n - at : hex_line_bytes;
    tk_print("testkernel: %s=", key);
    put_hex_line(p + at, k);
    tk_puts("\r\n");
  }
}

}  // namespace

void tk_report_seed_and_tpm_log(uint64_t seed_table, uint64_t log_table) {
  if (seed_table == 0) {
    tk_fact("seed", "none");
  } else if (auto* head = static_cast<const uint32_t*>(tk_reach(seed_table, 4))) {
    uint32_t n = *head;
    tk_fact("seed", "%u", n);
    auto* bytes = static_cast<const uint8_t*>(n <= max_dump_bytes ? tk_reach(seed_table + 4, n) : nullptr);
    if (bytes) dump("seed.hex", bytes, n);
  } else {
    tk_fail("seed table", "table at %x cannot be mapped", seed_table);
  }

  if (log_table == 0) return tk_fact("tpmlog", "none");
  auto* head = static_cast<const uint8_t*>(tk_reach(log_table, 9));
  if (!head) return tk_fail("tpm log table", "table at %x cannot be mapped", log_table);
  uint32_t log_bytes, final_bytes;
  memcpy(&log_bytes, head, 4);
  memcpy(&final_bytes, head + 4, 4);
  tk_fact("tpmlog", "%u", log_bytes);
  tk_fact("tpmlog.format", "%u", head[8]);
  tk_fact("tpmlog.final", "%u", final_bytes);
  if (log_bytes > max_dump_bytes) return;
  auto* log = static_cast<const uint8_t*>(tk_reach(log_table + 9, log_bytes + 3));
  if (!log) return tk_fail("tpm log table", "log at %x cannot be mapped", log_table + 9);
  dump("tpmlog.hex", log, log_bytes);
  // The allocation's last three bytes stay zero.
  if (log[log_bytes] | log[log_bytes + 1] | log[log_bytes + 2])
    tk_fail("tpm log table", "the bytes after the log are not zero");
}
