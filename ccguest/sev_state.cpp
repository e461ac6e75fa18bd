#include "ccguest/sev_state.h"

// Explicitly in initialised data: a zero value would otherwise land in the
// zero-initialised data that the relocated image clears.
extern "C" {
__attribute__((section(".data.boot_state"))) uint64_t sev_status_word = 0;
__attribute__((section(".data.boot_state"))) uint64_t mem_encrypt_mask = 0;
}
