// The one way the setup reaches the BIOS: a register block in, INT n, the
// register block out. The block is the image that PUSHAD, four segment pushes
// and PUSHFD leave on the stack, so the call routine moves it in one copy.
#pragma once

#include <cstddef>
#include <cstdint>

struct bios_reg_block {
  uint32_t edi;
  uint32_t esi;
  uint32_t ebp;
  uint32_t unused_esp;  // neither loaded nor meaningful
  uint32_t ebx;
  uint32_t edx;
  uint32_t ecx;
  uint32_t eax;
  uint16_t gs;
  uint16_t fs;
  uint16_t es;
  uint16_t ds;
  uint32_t eflags;
} __attribute__((packed));
static_assert(offsetof(bios_reg_block, edi) == 0);
static_assert(offsetof(bios_reg_block, esi) == 4);
static_assert(offsetof(bios_reg_block, ebp) == 8);
static_assert(offsetof(bios_reg_block, unused_esp) == 12);
static_assert(offsetof(bios_reg_block, ebx) == 16);
static_assert(offsetof(bios_reg_block, edx) == 20);
static_assert(offsetof(bios_reg_block, ecx) == 24);
static_assert(offsetof(bios_reg_block, eax) == 28);
static_assert(offsetof(bios_reg_block, gs) == 32);
static_assert(offsetof(bios_reg_block, fs) == 34);
static_assert(offsetof(bios_reg_block, es) == 36);
static_assert(offsetof(bios_reg_block, ds) == 38);
static_assert(offsetof(bios_reg_block, eflags) == 40);
static_assert(sizeof(bios_reg_block) == 44);

constexpr uint32_t bios_flag_carry = 0x0001;
constexpr uint32_t bios_flag_zero = 0x0040;

// Byte and word views of the register images.
inline uint8_t bios_lo8(uint32_t r) { return uint8_t(r); }
inline uint8_t bios_hi8(uint32_t r) { return uint8_t(r >> 8); }
inline uint16_t bios_lo16(uint32_t r) { return uint16_t(r); }
inline bool bios_carry(const bios_reg_block& r) { return r.eflags & bios_flag_carry; }
// A word of a record the BIOS filled in (little-endian, maybe unaligned).
inline uint16_t bios_get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

extern "C" {
// All bytes 0, EFLAGS = carry (a BIOS that touches nothing reads as failure),
// DS = ES = current DS, FS and GS as they are.
void bios_regs_init(bios_reg_block* block);
// Loads every register from `in`, executes INT n and stores every register
// into `out` unless it is NULL. The caller's general registers, FS, GS and
// EFLAGS survive; DS and ES equal CS afterwards.
void bios_interrupt_call(uint8_t n, const bios_reg_block* in, bios_reg_block* out);
}
