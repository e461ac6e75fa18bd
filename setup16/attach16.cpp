// Steps of the main sequence whose Parts come later. Each behaves as its Part
// does on a machine that offers nothing.
#include "setup16/options16.h"
#include "setup16/setup16.h"

extern "C" {

// No disk answers the extensions check: no records, no signatures.
void edd_disk_probe() {}

// No video card: the text state stays as the page holds it.
void video_mode_chooser() {}

}  // extern "C"

// Until the option lookups exist the line holds none of the setup's options.
extern "C" {
SETUP16_ZERO_DATA uint32_t setup16_serial_base;
int setup16_cmdline_value(const char*, char*, int) { return -1; }
int setup16_cmdline_word(const char*) { return 0; }
void setup16_serial_console() {}

// A processor that reports no shortfall.
int cpu_requirements_report() { return 0; }

// A BIOS that answers no memory query: the page's memory fields stay 0.
void memory_size_probe() {}
}
