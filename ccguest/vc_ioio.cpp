// Exit information of a port I/O exit, from the decoded instruction.
#include "ccguest/ghcb.h"
#include "ccguest/vc.h"

bool vc_ioio_exit_info(x86dec_record* insn, const exception_regs* frame, uint64_t* info) {
  uint64_t v = 0;
  bool from_dx = true;
  bool byte_data = false;
  switch (uint32_t(insn->opcode.value())) {
    case 0x6c: v = ioio_in | ioio_string, byte_data = true; break;
    case 0x6d: v = ioio_in | ioio_string; break;
    case 0x6e: v = ioio_string | ioio_segment_ds, byte_data = true; break;
    case 0x6f: v = ioio_string | ioio_segment_ds; break;
    case 0xe4: v = ioio_in, from_dx = false, byte_data = true; break;
    case 0xe5: v = ioio_in, from_dx = false; break;
    case 0xe6: from_dx = false, byte_data = true; break;
    case 0xe7: from_dx = false; break;
    case 0xec: v = ioio_in, byte_data = true; break;
    case 0xed: v = ioio_in; break;
    case 0xee: byte_data = true; break;
    case 0xef: break;
    default: return false;
  }
  uint64_t port = from_dx ? (frame->rdx & 0xffff) : insn->imm1.bytes[0];
  v |= port << 16;
  // REX.W (operand size 8) still moves 32 bits: ports have no wider access.
  v |= byte_data ? ioio_data8 : insn->operand_size == 2 ? ioio_data16 : ioio_data32;
  if (insn->address_size == 2) v |= ioio_addr16;
  if (insn->address_size == 4) v |= ioio_addr32;
  if (insn->address_size == 8) v |= ioio_addr64;

  if (x86dec_has_rep_prefix(insn)) v |= ioio_rep;
  *info = v;
  return true;
}

uint64_t vc_string_io_count(uint64_t rcx, bool rep, uint32_t element_bytes) {
  if (!rep) return 1;
  // As much as the GHCB shared buffer holds.
  uint64_t fits = ghcb_shared_buffer_bytes / element_bytes;
  return rcx < fits ? rcx : fits;
}

uint64_t vc_in_result(uint64_t rax, uint64_t answer, uint32_t data_bits) {
  if (data_bits == 8) return (rax & ~uint64_t(0xff)) | (answer & 0xff);
  if (data_bits == 16) return (rax & ~uint64_t(0xffff)) | (answer & 0xffff);
  // A 32-bit register write clears the upper half.
  return answer & 0xffffffff;
}
