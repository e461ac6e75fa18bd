// The two 64-bit UEFI entries run under the Unicorn emulator in 64-bit mode,
// with a driver that records what it was handed: the conventions they
// convert between, the stack they align, the status the image entry passes
// back to the firmware and the zero-initialised data the hand-off entry
// clears.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr uint64_t code_at = 0x10000;
constexpr uint64_t image_entry_jump = code_at + 0, handoff_entry_jump = code_at + 8;
constexpr uint64_t bss_start = 0x20000, bss_end = 0x23000;  // up to page_table_area
constexpr uint64_t log_at = 0x30000;
constexpr uint64_t return_to = 0x40000;
constexpr uint64_t stack_top = 0x80000;

struct driver_log {
  uint64_t rdi, rsi, rdx, rsp;
  uint64_t answer;
  uint64_t memset_dest, memset_bytes;
};

struct run_result {
  uint64_t rax, rdi, rsi, rsp;
  bool halted;
  driver_log seen;
  std::vector<uint8_t> data;  // bss_start - 0x1000 .. bss_end + 0x1000
};

void on_instruction(uc_engine* uc, uint64_t address, uint32_t, void* halted) {
  uint8_t op = 0;
  if (uc_mem_read(uc, address, &op, 1) == UC_ERR_OK && op == 0xf4) {
    *static_cast<bool*>(halted) = true;
    uc_emu_stop(uc);
  }
}

struct regs {
  uint64_t rcx = 0, rdx = 0, rdi = 0, rsi = 0;
};

run_result run_entry(uint64_t entry, regs in, uint64_t rsp_mod16, uint64_t answer) {
  std::ifstream f(EFI_ENTRY_PROBE_BIN, std::ios::binary);
  const std::vector<uint8_t> code{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  EXPECT_FALSE(code.empty()) << EFI_ENTRY_PROBE_BIN;
  uc_engine* uc;
  EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), UC_ERR_OK);
  uc_mem_map(uc, 0, 0x100000, UC_PROT_ALL);
  uc_mem_write(uc, code_at, code.data(), code.size());
  std::vector<uint8_t> fill(bss_end - bss_start + 0x2000, 0xbb);
  std::fill(fill.begin() + 0x1000, fill.end() - 0x1000, 0xaa);
  uc_mem_write(uc, bss_start - 0x1000, fill.data(), fill.size());
  driver_log log{};
  log.answer = answer;
  uc_mem_write(uc, log_at, &log, sizeof log);
  bool halted = false;
  uc_hook hook;
  uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_instruction), &halted, 1, 0);
  // Entered by a call: the return address on top, RSP mod 16 as asked.
  uint64_t rsp = stack_top - 0x100 + rsp_mod16;
  uc_mem_write(uc, rsp, &return_to, 8);
  uc_reg_write(uc, UC_X86_REG_RSP, &rsp);
  uc_reg_write(uc, UC_X86_REG_RCX, &in.rcx);
  uc_reg_write(uc, UC_X86_REG_RDX, &in.rdx);
  uc_reg_write(uc, UC_X86_REG_RDI, &in.rdi);
  uc_reg_write(uc, UC_X86_REG_RSI, &in.rsi);
  uc_err err = uc_emu_start(uc, entry, return_to, 0, 100000);
  EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err);
  run_result r{};
  uc_reg_read(uc, UC_X86_REG_RAX, &r.rax);
  uc_reg_read(uc, UC_X86_REG_RDI, &r.rdi);
  uc_reg_read(uc, UC_X86_REG_RSI, &r.rsi);
  uc_reg_read(uc, UC_X86_REG_RSP, &r.rsp);
  r.rsp -= rsp;  // relative to the entry's stack pointer
  r.halted = halted;
  uc_mem_read(uc, log_at, &r.seen, sizeof r.seen);
  r.data.resize(fill.size());
  uc_mem_read(uc, bss_start - 0x1000, r.data.data(), r.data.size());
  uc_close(uc);
  return r;
}

constexpr uint64_t efi_invalid_parameter = 0x8000000000000002;

TEST(efi_image_entry, hands_the_firmwares_arguments_on_and_its_status_back) {
  for (uint64_t mod : {8u, 0u}) {  // 8: as UEFI calls; 0: a misaligned caller
    SCOPED_TRACE(mod);
    run_result r = run_entry(image_entry_jump, {.rcx = 0x4a4d, .rdx = 0x5157, .rdi = 0xd1d1d1d1, .rsi = 0x51515151},
                             mod, efi_invalid_parameter);
    EXPECT_FALSE(r.halted);
    EXPECT_EQ(r.rax, efi_invalid_parameter);
    EXPECT_EQ(r.rsp, 8u) << "returned to its caller";
    // RDI and RSI belong to the firmware under its convention.
    EXPECT_EQ(r.rdi, 0xd1d1d1d1u);
    EXPECT_EQ(r.rsi, 0x51515151u);
    EXPECT_EQ(r.seen.rdi, 0x4a4du);
    EXPECT_EQ(r.seen.rsi, 0x5157u);
    EXPECT_EQ(r.seen.rdx, 0u) << "no page";
    EXPECT_EQ(r.seen.rsp % 16, 8u) << "16-byte aligned at the call";
    EXPECT_EQ(r.seen.memset_bytes, 0u) << "the firmware's loader zero-filled the data";
  }
}

TEST(efi_handoff_entry64, clears_the_zero_initialised_data_then_enters_the_driver_with_the_page) {
  for (uint64_t mod : {8u, 0u}) {
    SCOPED_TRACE(mod);
    run_result r = run_entry(handoff_entry_jump, {.rdx = 0x7000, .rdi = 0x4a4d, .rsi = 0x5157}, mod,
                             efi_invalid_parameter);
    EXPECT_TRUE(r.halted) << "a refused system table ends in a halt";
    EXPECT_EQ(r.seen.rdi, 0x4a4du);
    EXPECT_EQ(r.seen.rsi, 0x5157u);
    EXPECT_EQ(r.seen.rdx, 0x7000u);
    EXPECT_EQ(r.seen.rsp % 16, 8u);
    EXPECT_EQ(r.seen.memset_dest, bss_start);
    EXPECT_EQ(r.seen.memset_bytes, bss_end - bss_start);
    for (size_t i = 0; i < r.data.size(); ++i) {
      uint8_t want = (i < 0x1000 || i >= r.data.size() - 0x1000) ? 0xbb : 0x00;
      ASSERT_EQ(r.data[i], want) << "at 0x" << std::hex << (bss_start - 0x1000 + i);
    }
  }
}

}  // namespace
