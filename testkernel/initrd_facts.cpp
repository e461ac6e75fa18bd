// Facts about the initial RAM disk that the page announces: its size and
// its CRC-32 (the reflected 0xEDB88320 polynomial, as zlib computes it), for
// the host to compare with the files it handed over.
#include "image/boot_param_page.h"
#include "tk.h"

namespace {

uint32_t crc_table[256];

uint32_t crc32_of(const uint8_t* p, uint64_t n) {
  if (!crc_table[1]) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      crc_table[i] = c;
    }
  }
  uint32_t c = 0xffffffffu;
  while (n--) c = crc_table[(c ^ *p++) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

}  // namespace

void tk_report_initrd(const boot_param_page* p) {
  const uint64_t a = uint64_t(p->initrd_address_high) << 32 | p->boot_protocol_header.initrd_address_low;
  const uint64_t n = uint64_t(p->initrd_size_high) << 32 | p->boot_protocol_header.initrd_size_low;
  tk_fact("initrd_size", "%x", n);
  if (!n) return;
  const auto* bytes = static_cast<const uint8_t*>(tk_reach(a, n));
  if (!bytes) return tk_fail("initrd_crc32", "[%x, +%x) cannot be mapped", a, n);
  tk_fact("initrd_crc32", "%x", crc32_of(bytes, n));
}
