// Set-up of the decompressor's identity map, once, from the relocated image.
#pragma once

#include <cstdint>

struct boot_param_page;

extern "C" {
// The image's first byte (the 32-bit entry, link offset 0).
extern const uint8_t entry32[];

// Builds the tables, loads them and returns through the SNP status check.
void ident_map_setup(boot_param_page* page);
}
