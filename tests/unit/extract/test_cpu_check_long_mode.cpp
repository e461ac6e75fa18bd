// The 32-bit long-mode check, run for real under the Unicorn CPU emulator in
// flat 32-bit mode. CPUID, RDMSR and WRMSR are answered by the simulated
// machine, so the same processor models serve the probe's tests.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpu_models.h"
#include "tests/sim/sim.h"

namespace {

constexpr uint32_t code_at = 0x1000;
constexpr uint32_t return_to = 0x3000;
constexpr uint32_t stack_top = 0x8000;
constexpr uint32_t misc_enable = 0x1a0;
constexpr uint64_t xd_disable = 1ull << 34;

std::vector<uint8_t> routine_bytes() {
  std::ifstream f(CPU_CHECK_LONG_MODE_BIN, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

uint32_t reg(uc_engine* uc, int r) {
  uint32_t v = 0;
  uc_reg_read(uc, r, &v);
  return v;
}
void set_reg(uc_engine* uc, int r, uint32_t v) { uc_reg_write(uc, r, &v); }

// CPUID, RDMSR and WRMSR go to the simulated machine; the instruction is then
// skipped.
void on_instruction(uc_engine* uc, uint64_t address, uint32_t, void*) {
  uint8_t op[2];
  if (uc_mem_read(uc, address, op, 2) != UC_ERR_OK || op[0] != 0x0f) return;
  if (op[1] == 0xa2) {
    hw_cpuid_regs r = hw_cpuid(reg(uc, UC_X86_REG_EAX), reg(uc, UC_X86_REG_ECX));
    set_reg(uc, UC_X86_REG_EAX, r.eax);
    set_reg(uc, UC_X86_REG_EBX, r.ebx);
    set_reg(uc, UC_X86_REG_ECX, r.ecx);
    set_reg(uc, UC_X86_REG_EDX, r.edx);
  } else if (op[1] == 0x32) {
    uint64_t v = hw_rdmsr(reg(uc, UC_X86_REG_ECX));
    set_reg(uc, UC_X86_REG_EAX, uint32_t(v));
    set_reg(uc, UC_X86_REG_EDX, uint32_t(v >> 32));
  } else if (op[1] == 0x30) {
    hw_wrmsr(reg(uc, UC_X86_REG_ECX), uint64_t(reg(uc, UC_X86_REG_EDX)) << 32 | reg(uc, UC_X86_REG_EAX));
  } else {
    return;
  }
  set_reg(uc, UC_X86_REG_EIP, uint32_t(address + 2));
}

struct run_result {
  uint32_t eax, esi, ebp, esp, eflags;
};

run_result run_check(uint32_t eflags_before) {
  static const std::vector<uint8_t> code = routine_bytes();
  EXPECT_FALSE(code.empty()) << CPU_CHECK_LONG_MODE_BIN;
  uc_engine* uc;
  EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), UC_ERR_OK);
  uc_mem_map(uc, 0, 0x10000, UC_PROT_ALL);
  uc_mem_write(uc, code_at, code.data(), code.size());
  uc_hook hook;
  uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_instruction), nullptr, 1, 0);
  // A call from entry32: the return address on the stack, the page in ESI.
  uint32_t esp = stack_top - 4;
  uc_mem_write(uc, esp, &return_to, 4);
  set_reg(uc, UC_X86_REG_ESP, esp);
  set_reg(uc, UC_X86_REG_ESI, 0x5e5e5e5e);
  set_reg(uc, UC_X86_REG_EBP, 0xb0b0b0b0);
  set_reg(uc, UC_X86_REG_EAX, 0xdeadbeef);
  set_reg(uc, UC_X86_REG_EFLAGS, eflags_before);
  uc_err err = uc_emu_start(uc, code_at, return_to, 0, 10000);
  EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err);
  EXPECT_EQ(reg(uc, UC_X86_REG_EIP), return_to);
  run_result r{reg(uc, UC_X86_REG_EAX), reg(uc, UC_X86_REG_ESI), reg(uc, UC_X86_REG_EBP), reg(uc, UC_X86_REG_ESP),
               reg(uc, UC_X86_REG_EFLAGS)};
  uc_close(uc);
  return r;
}

const uint32_t all_needed = required_edx | 0x178bfbff;

struct verdict_case {
  cpu_model cpu;
  uint64_t misc_enable_before;
  uint32_t verdict;
  bool msr_read;
  bool msr_written;
};

TEST(cpu_check_long_mode, verdicts_on_simulated_processors) {
  const uint64_t xd = xd_disable | 0x850089;
  const verdict_case cases[] = {
      {{"AMD with long mode", "AuthenticAMD", 0xd, 0x00a20f12, 0, all_needed, 0, 0x80000008, 0, long_mode_edx}, xd, 0,
       false, false},
      {{"only the required bits", "AuthenticAMD", 1, 0x611, 0, required_edx, 0, 0x80000001, 0, long_mode_edx}, 0, 0,
       false, false},
      {{"no long mode", "AuthenticAMD", 0xd, 0x611, 0, all_needed, 0, 0x80000008, 0, 0}, 0, 1, false, false},
      {{"no SSE2", "AuthenticAMD", 0xd, 0x611, 0, all_needed & ~(1u << 26), 0, 0x80000008, 0, long_mode_edx}, 0, 1,
       false, false},
      {{"no CMOV", "AuthenticAMD", 0xd, 0x611, 0, all_needed & ~(1u << 15), 0, 0x80000008, 0, long_mode_edx}, 0, 1,
       false, false},
      {{"no PAE", "AuthenticAMD", 0xd, 0x611, 0, all_needed & ~(1u << 6), 0, 0x80000008, 0, long_mode_edx}, 0, 1,
       false, false},
      {{"no FPU", "AuthenticAMD", 0xd, 0x611, 0, all_needed & ~1u, 0, 0x80000008, 0, long_mode_edx}, 0, 1, false,
       false},
      {{"max leaf 0", "GenuineIntel", 0, 0x906ea, 0, all_needed, 0, 0x80000008, 0, long_mode_edx}, xd, 1, false,
       false},
      {{"extended maximum 0x80000000", "AuthenticAMD", 0xd, 0x611, 0, all_needed, 0, 0x80000000, 0, long_mode_edx}, 0,
       1, false, false},
      {{"Intel family 6 model 0xc", "GenuineIntel", 0xd, 0x000006c0, 0, all_needed, 0, 0x80000008, 0, long_mode_edx},
       xd, 0, false, false},
      {{"Intel family 6 model 0xd", "GenuineIntel", 0xd, 0x000006d0, 0, all_needed, 0, 0x80000008, 0, long_mode_edx},
       xd, 0, true, true},
      {{"Intel model 0xd, bit already clear", "GenuineIntel", 0xd, 0x000006d0, 0, all_needed, 0, 0x80000008, 0,
        long_mode_edx},
       0x850089, 0, true, false},
      {{"Intel family 6 with an extended model", "GenuineIntel", 0xd, 0x00010600, 0, all_needed, 0, 0x80000008, 0,
        long_mode_edx},
       xd, 0, true, true},
      {{"Intel family 15", "GenuineIntel", 0xd, 0x00000f41, 0, all_needed, 0, 0x80000008, 0, long_mode_edx}, xd, 0,
       true, true},
      {{"Intel family 5", "GenuineIntel", 1, 0x00000543, 0, all_needed, 0, 0x80000008, 0, 0}, xd, 1, false, false},
      {{"Intel with the bit set but no long mode", "GenuineIntel", 0xd, 0x000906ea, 0, all_needed, 0, 0x80000008, 0,
        0},
       xd, 1, true, true},
      {{"another vendor, family 15", "AuthenticAMD", 0xd, 0x00000f41, 0, all_needed, 0, 0x80000008, 0, long_mode_edx},
       xd, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu.name);
    sim_reset();
    install_cpu(c.cpu);
    sim.msrs[misc_enable] = c.misc_enable_before;
    // Direction and other flags before the call must come back unchanged.
    run_result r = run_check(0x00000687);
    EXPECT_EQ(r.eax, c.verdict);
    EXPECT_EQ(r.esi, 0x5e5e5e5eu);
    EXPECT_EQ(r.ebp, 0xb0b0b0b0u);
    EXPECT_EQ(r.esp, stack_top);
    EXPECT_EQ(r.eflags & 0xfd7, 0x687u & 0xfd7);
    EXPECT_EQ(!sim.msr_reads.empty(), c.msr_read);
    if (c.msr_written) {
      ASSERT_EQ(sim.msr_writes.size(), 1u);
      EXPECT_EQ(sim.msr_writes[0], (std::pair<uint32_t, uint64_t>{misc_enable, c.misc_enable_before & ~xd_disable}));
    } else {
      EXPECT_TRUE(sim.msr_writes.empty());
    }
    if (c.cpu.max_leaf == 0) EXPECT_EQ(sim.cpuid_log.size(), 1u);  // stops after leaf 0
  }
}

}  // namespace
