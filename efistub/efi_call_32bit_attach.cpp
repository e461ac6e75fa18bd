// Until the 32-bit call gate exists no boot runs in mixed mode; a call that
// got here anyway is refused like an absent service.
#include "efistub/efi_call.h"

extern "C" __attribute__((weak)) uint32_t efi_call_32bit(uint64_t, uint64_t, uint64_t, uint64_t,
                                                         uint64_t, uint64_t, uint64_t, uint64_t,
                                                         uint64_t) {
  return efi_unsupported_32;
}
