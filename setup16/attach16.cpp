// Steps of the main sequence whose Parts come later. Each behaves as its Part
// does on a machine that offers nothing.
#include "setup16/setup16.h"

extern "C" {

// No disk answers the extensions check: no records, no signatures.
void edd_disk_probe() {}

// No video card: the text state stays as the page holds it.
void video_mode_chooser() {}

}  // extern "C"
