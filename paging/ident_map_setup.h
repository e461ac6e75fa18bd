// Set-up of the decompressor's identity map, once, from the relocated image.
#pragma once

#include <cstdint>

struct boot_param_page;

extern "C" {
// The image's first byte (link offset 0), a symbol of the image's link: the
// entry placed there sits above this folder.
extern const uint8_t __image_start[];

// Builds the tables, loads them and returns through the SNP status check.
void ident_map_setup(boot_param_page* page);
}
