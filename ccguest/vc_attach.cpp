// Stand-in until the second-stage #VC handler is built. A guest without SEV-ES never
// raises #VC; if one arrives anyway nothing can emulate the instruction, so
// the boot stops here rather than return into it.
#include "ccguest/vc.h"

#include "hw/hw.h"

extern "C" {
void vc_handler_stage2(exception_regs*, uint64_t) { hw_halt_forever(); }
}
