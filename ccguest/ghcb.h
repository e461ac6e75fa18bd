// The GHCB page as the exception handlers see it.
#pragma once

#include <cstdint>

extern "C" {
extern uint8_t ghcb_page[4096];
// True when address lies in the GHCB page (whether or not it is in use).
bool is_ghcb_page(uint64_t address);
// Gives the GHCB page back to encrypted use before the kernel starts.
void ghcb_page_teardown();
}
