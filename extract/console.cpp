// Placeholder until the console lands: warnings go nowhere, errors halt.
#include "extract/console.h"

#include "hw/hw.h"

void boot_warn(const char*) {}

void boot_error(const char*) { hw_halt_forever(); }
