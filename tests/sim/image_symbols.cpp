// Host stand-ins for symbols that only the image's own assembly and link
// define. The host never runs them: the code under test only takes their
// addresses (gate targets, the image's first byte).
#include <cstdint>
#include <cstdlib>

#include "image/image_format.h"

extern "C" {
// In a section of its own, placed before all data (host_image_layout.ld).
__attribute__((section(".image.head"))) alignas(4096) uint8_t __image_start[4096];

void page_fault_entry_stub() { std::abort(); }
void nmi_entry_stub() { std::abort(); }
void vc_entry_stub_stage1() { std::abort(); }
void vc_entry_stub_stage2() { std::abort(); }

// Build data of the image (a version and date text there): a fixed text on
// the host, so that values derived from it are known.
const char build_id_text[build_id_text_length + 1] =
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
}

// The kernel layout of a large kernel build, as the driver sizes it.
#include "image/image_format.h"
extern "C" const image_layout_record image_layout = {0x2c30000, 0xa1000, 0x24d4000, 0x1400000};
