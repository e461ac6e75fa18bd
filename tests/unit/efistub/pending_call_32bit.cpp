// Until the simulated firmware provides the 32-bit call, none is made here.
#include <cstdlib>

#include "efistub/efi_call.h"

extern "C" uint32_t efi_call_32bit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
  std::abort();
}
