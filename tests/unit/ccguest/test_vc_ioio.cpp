// Port I/O exit information built from real encodings run through the
// decoder: every opcode of the table, the prefixes that change it and the
// ones that must not.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ccguest/opcode_attr.h"
#include "ccguest/vc.h"

namespace {

// Each constant is one part of the expected exit information, and a case is the OR of its parts:
// for 66 6F, str, d16, a64, ds and dx_port make 0x03f80e24. A case names one data size and one
// address size; in the table below, ds goes only with the OUTS forms, never with INS.
constexpr uint64_t in = 1, str = 4, rep = 8, d8 = 0x10, d16 = 0x20, d32 = 0x40, a16 = 0x80, a32 = 0x100,
                   a64 = 0x200, ds = 3u << 10;
constexpr uint64_t dx_port = 0x3f8ull << 16;

struct decoded {
  x86dec_record rec;
  uint8_t buf[15];
};

// Decodes `bytes` as 64-bit code, which the last decoder argument of 1 selects. The table set-up
// runs on every call, so no test depends on another having run first. The input may be at most 15
// bytes, the size of the buffer, and the return type is void because the ASSERT macros leave with
// a plain return.
void decode(decoded& d, const std::vector<uint8_t>& bytes) {
  opattr_tables_init();
  std::memset(d.buf, 0x90, sizeof d.buf);
  std::memcpy(d.buf, bytes.data(), bytes.size());
  ASSERT_EQ(x86dec_decode(&d.rec, d.buf, 15, 1), 0);
  // The NOP padding decodes too, so success alone would not show a decoder that stopped early or
  // ran on into it; the length does.
  ASSERT_EQ(d.rec.length, bytes.size());
}

TEST(vc_ioio_exit_info, every_opcode_with_its_prefixes) {
  struct {
    std::vector<uint8_t> bytes;
    uint64_t want;
  } cases[] = {
      {{0x6c}, in | str | d8 | a64 | dx_port},
      {{0x6d}, in | str | d32 | a64 | dx_port},
      {{0x66, 0x6d}, in | str | d16 | a64 | dx_port},
      {{0x6e}, str | d8 | a64 | ds | dx_port},
      {{0x6f}, str | d32 | a64 | ds | dx_port},
      {{0x66, 0x6f}, str | d16 | a64 | ds | dx_port},
      {{0xe4, 0x80}, in | d8 | a64 | 0x80ull << 16},
      {{0xe5, 0x71}, in | d32 | a64 | 0x71ull << 16},
      {{0x66, 0xe5, 0xff}, in | d16 | a64 | 0xffull << 16},
      {{0xe6, 0x43}, d8 | a64 | 0x43ull << 16},
      {{0xe7, 0x00}, d32 | a64},
      {{0x66, 0xe7, 0x61}, d16 | a64 | 0x61ull << 16},
      {{0xec}, in | d8 | a64 | dx_port},
      {{0xed}, in | d32 | a64 | dx_port},
      {{0x66, 0xed}, in | d16 | a64 | dx_port},
      {{0xee}, d8 | a64 | dx_port},
      {{0xef}, d32 | a64 | dx_port},
      {{0x66, 0xef}, d16 | a64 | dx_port},
      // REX.W cannot widen a port access.
      {{0x48, 0xef}, d32 | a64 | dx_port},
      {{0x48, 0xe5, 0x10}, in | d32 | a64 | 0x10ull << 16},
      {{0x48, 0x6d}, in | str | d32 | a64 | dx_port},
      // Repeat prefixes, also on the non-string forms.
      {{0xf3, 0x6c}, in | str | rep | d8 | a64 | dx_port},
      {{0xf2, 0x6f}, str | rep | d32 | a64 | ds | dx_port},
      {{0x66, 0xf3, 0x6f}, str | rep | d16 | a64 | ds | dx_port},
      {{0xf3, 0xee}, rep | d8 | a64 | dx_port},
      {{0xf2, 0xe4, 0x60}, in | rep | d8 | a64 | 0x60ull << 16},
      // Address size from the 67 prefix.
      {{0x67, 0xf3, 0x6e}, str | rep | d8 | a32 | ds | dx_port},
      {{0x67, 0x6d}, in | str | d32 | a32 | dx_port},
      // Segment overrides do not move the segment field.
      {{0x2e, 0x6e}, str | d8 | a64 | ds | dx_port},
      {{0x26, 0xf3, 0x6f}, str | rep | d32 | a64 | ds | dx_port},
      {{0x64, 0x6c}, in | str | d8 | a64 | dx_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first byte 0x" << std::hex << int(c.bytes[0]) << " length "
                                    << c.bytes.size());
    decoded d;
    decode(d, c.bytes);
    exception_regs frame{};
    // The immediate forms get this RDX as well, so E4 80 must report port 0x80 while DX holds
    // 0x3f8.
    frame.rdx = 0xabcd'0000'1234'03f8ull;  // only DX is the port
    // Starts non-zero so that bits merely ORed into the old value would show: E7 00 must give
    // exactly 0x240.
    uint64_t info = 0xffff;
    ASSERT_TRUE(vc_ioio_exit_info(&d.rec, &frame, &info));
    EXPECT_EQ(info, c.want) << std::hex << info << " want " << c.want;
    // Taking the port from EDX would shift 0x123403f8 left by 16 and spill into these bits.
    EXPECT_EQ(info >> 32, 0u);
  }
}

TEST(vc_ioio_exit_info, address_size_16_from_a_32_bit_decode) {
  // Only 32-bit code can have 16-bit addresses; the field follows the decoder.
  decoded d;
  std::memset(d.buf, 0x90, sizeof d.buf);
  // In 32-bit code the 67 prefix turns the default 32-bit address size into 16. The steps of
  // decode() are written out here because it decodes as 64-bit code; the expected value is
  // 0x800095.
  d.buf[0] = 0x67, d.buf[1] = 0x6c;
  opattr_tables_init();
  ASSERT_EQ(x86dec_decode(&d.rec, d.buf, 15, 0), 0);
  exception_regs frame{};
  frame.rdx = 0x80;
  uint64_t info = 0;
  ASSERT_TRUE(vc_ioio_exit_info(&d.rec, &frame, &info));
  EXPECT_EQ(info, in | str | d8 | a16 | 0x80ull << 16);
}

TEST(vc_ioio_exit_info, other_instructions_are_refused) {
  // CPUID, RDTSC, NOP, RDTSCP and REP MOVSB. The last is a repeated string instruction without a
  // port, so neither the prefix nor the string form may be enough to be accepted.
  const std::vector<uint8_t> others[] = {{0x0f, 0xa2}, {0x0f, 0x31}, {0x90}, {0x0f, 0x01, 0xf9}, {0xf3, 0xa4}};
  for (const auto& bytes : others) {
    // The modulo keeps the index inside the one-byte NOP, where 1 % 1 is 0 and the same byte is
    // printed twice.
    SCOPED_TRACE(testing::Message() << "first bytes 0x" << std::hex << int(bytes[0]) << " " << int(bytes[1 % bytes.size()]));
    decoded d;
    decode(d, bytes);
    exception_regs frame{};
    uint64_t info = 0x1234;
    EXPECT_FALSE(vc_ioio_exit_info(&d.rec, &frame, &info));
    EXPECT_EQ(info, 0x1234u);
  }
}

}  // namespace

namespace {

// With a repeat prefix the count is the smaller of RCX and 2032 divided by the element size, so
// 4-byte elements stop at 508. Without one it is 1 whatever RCX holds, even 0. The value
// 0x100000000 has a zero low half, so a count cut to ECX would give 0 instead of 508.
TEST(vc_string_io_count, a_shared_buffer_at_most_over_all_of_rcx) {
  struct {
    uint64_t rcx;
    bool rep;
    uint32_t bytes;
    uint64_t want;
  } cases[] = {
      {5000, true, 1, 2032},  {2968, true, 1, 2032},         {936, true, 1, 936},
      {5000, true, 2, 1016},  {5000, true, 4, 508},          {3, true, 2, 3},
      {0, true, 1, 0},        {0x100000000ull, true, 4, 508}, {~0ull, true, 1, 2032},
      {2032, true, 1, 2032},  {2033, true, 1, 2032},         {7, false, 1, 1},
      {0, false, 4, 1},       {0x100000000ull, false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rcx " << c.rcx << " rep " << c.rep << " element " << c.bytes);
    EXPECT_EQ(vc_string_io_count(c.rcx, c.rep, c.bytes), c.want);
  }
}

TEST(vc_in_result, narrow_reads_keep_the_rest_of_rax_and_32_bits_zero_extend) {
  constexpr uint64_t rax = 0x1122334455667788ull;
  struct {
    uint64_t answer;
    uint32_t bits;
    uint64_t want;
  } cases[] = {
      {0xab, 8, 0x11223344556677abull},
      {0xffffffffffffffabull, 8, 0x11223344556677abull},  // junk above the data size
      {0xcdef, 16, 0x112233445566cdefull},
      {0xffff0000cdefull, 16, 0x112233445566cdefull},
      {0x89abcdef, 32, 0x89abcdefull},
      {0xdead000089abcdefull, 32, 0x89abcdefull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits");
    EXPECT_EQ(vc_in_result(rax, c.answer, c.bits), c.want);
  }
}

}  // namespace
