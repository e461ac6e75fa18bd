// #VC (vector 29) entry points of the two stages.
#pragma once

#include <cstdint>

#include "ccguest/x86_decoder.h"
#include "paging/exception_regs.h"

extern "C" {
// Gate targets (assembly); never called from C++.
void vc_entry_stub_stage1();
void vc_entry_stub_stage2();
void vc_handler_stage1(exception_regs* frame, uint64_t exit_code);
void vc_handler_stage2(exception_regs* frame, uint64_t exit_code);
}

struct vc_context;
// Decodes the instruction at the frame's RIP into the context: 0, or 3 when
// it does not decode.
extern "C" int vc_decode_faulting_instruction(vc_context* context);

// Bits of the port I/O exit information.
constexpr uint64_t ioio_in = 1u << 0;
constexpr uint64_t ioio_string = 1u << 2;
constexpr uint64_t ioio_rep = 1u << 3;
constexpr uint64_t ioio_data8 = 1u << 4;
constexpr uint64_t ioio_data16 = 1u << 5;
constexpr uint64_t ioio_data32 = 1u << 6;
constexpr uint64_t ioio_addr16 = 1u << 7;
constexpr uint64_t ioio_addr32 = 1u << 8;
constexpr uint64_t ioio_addr64 = 1u << 9;
constexpr uint64_t ioio_segment_ds = 3u << 10;

// Port I/O exit information (SW_EXITINFO1) of a decoded IN, OUT, INS or OUTS;
// false for any other instruction. Segment overrides are not followed.
bool vc_ioio_exit_info(x86dec_record* insn, const exception_regs* frame, uint64_t* info);

// Elements one string I/O exit moves: all of RCX (64 bits) up to a full
// shared buffer with a repeat prefix, else one.
uint64_t vc_string_io_count(uint64_t rcx, bool rep, uint32_t element_bytes);

// RAX after IN of `data_bits` bits: 8 and 16 replace only their low part.
uint64_t vc_in_result(uint64_t rax, uint64_t answer, uint32_t data_bits);
