// #VC (vector 29) entry points of the two stages.
#pragma once

#include <cstdint>

#include "paging/exception_regs.h"

extern "C" {
// Gate targets (assembly); never called from C++.
void vc_entry_stub_stage1();
void vc_entry_stub_stage2();
void vc_handler_stage1(exception_regs* frame, uint64_t exit_code);
void vc_handler_stage2(exception_regs* frame, uint64_t exit_code);
}
