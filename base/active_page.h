// The boot parameter page in use. The console and the command-line lookup are
// its lowest readers, so the state lives here; the page's layout is a record
// (image/boot_param_page.h).
#pragma once

#include <cstdint>

extern "C" {
// Physical address of the page in use (0 until the first road stores it).
// Written before the self-move and read after it, so it lives in initialised
// data.
extern uint64_t active_boot_param_page;
}
