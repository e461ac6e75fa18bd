// The setup sectors' own copy of the boot protocol header and the version
// text. The image builder rewrites the header with every computed value; the
// fields that depend on the protected-mode image stay 0 here.
#include "image/boot_protocol_header.h"
#include "setup16/setup16.h"

extern "C" {

__attribute__((section(".header"), used, aligned(1))) constinit const boot_protocol_header setup16_header = [] {
  boot_protocol_header h = boot_protocol_header_fixed();
  h.setup_sector_count = setup16_sectors_bytes / 512 - 1;
  h.version_text_offset = setup16_version_offset - version_text_base;
  return h;
}();
static_assert(setup16_entry_offset == setup_entry_offset);
static_assert(setup16_version_offset - version_text_base == 0x4300);

// Build data for loaders to show; the image builder writes the build's own.
__attribute__((section(".version"), used)) const char setup16_version_text_default[] = "16-bit setup";

}  // extern "C"
