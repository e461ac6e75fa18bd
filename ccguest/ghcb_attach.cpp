// Stand-ins until the GHCB page code is built. Without SEV-ES the page is
// never set up, so teardown has nothing to give back; the page itself exists
// in any case and the address test is the real one.
#include "ccguest/ghcb.h"

extern "C" {
alignas(4096) uint8_t ghcb_page[4096];
uint64_t ghcb_page_ptr;

bool is_ghcb_page(uint64_t address) {
  return (address & ~uint64_t(0xfff)) == reinterpret_cast<uint64_t>(ghcb_page);
}

// A machine that offers no GHCB cannot have the page made shared.
__attribute__((weak)) bool ghcb_page_setup() { return false; }

void ghcb_page_teardown() {}
}
