#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "cpu_models.h"
#include "extract/cpu_probe.h"
#include "tests/sim/sim.h"

namespace {

struct cpu_probe : ::testing::Test {
  void SetUp() override {
    sim_reset();
    cpu_probe_result = {};
    cpu_probe_done = 0;
    std::fill(std::begin(cpu_vendor_words), std::end(cpu_vendor_words), 0);
  }
  bool queried(uint32_t leaf) {
    return std::any_of(sim.cpuid_log.begin(), sim.cpuid_log.end(), [&](auto& k) { return k.leaf == leaf; });
  }
};

struct probe_case {
  cpu_model cpu;
  uint32_t words[5];  // expected words 0, 1, 4, 6, 16
  int32_t family, model;
  bool leaf1, leaf7, ext1;  // which leaves the probe reads
};

TEST_F(cpu_probe, simulated_processors) {
  const probe_case cases[] = {
      {{"current Intel", "GenuineIntel", 0x1b, 0x000906ea, 0x7ffafbff, 0xbfebfbff, 0x80, 0x80000008, 0x121, 0x2c100800},
       {0xbfebfbff, 0x2c100800, 0x7ffafbff, 0x121, 0x80}, 6, 0x9e, true, true, true},
      {{"current AMD", "AuthenticAMD", 0x10, 0x00a20f12, 0x7ed8320b, 0x178bfbff, 0x0, 0x80000021, 0x75c237ff, 0x2fd3fbff},
       {0x178bfbff, 0x2fd3fbff, 0x7ed8320b, 0x75c237ff, 0}, 0xf, 0x21, true, true, true},
      {{"family 15: the extended family is not added", "GenuineIntel", 5, 0x00120f42, 0, 0x1, 0, 0x80000001, 0, 0},
       {0x1, 0, 0, 0, 0}, 0xf, 0x24, true, false, true},
      {{"family 5: no extended model", "GenuineIntel", 1, 0x000105a3, 0, 0x1, 0, 0, 0, 0},
       {0x1, 0, 0, 0, 0}, 5, 0xa, true, false, false},
      {{"max leaf 6: no leaf 7", "AuthenticAMD", 6, 0x00000611, 0, 0x10, 0xff, 0x80000001, 0, 0},
       {0x10, 0, 0, 0, 0}, 6, 1, true, false, true},
      {{"max leaf 0: the FPU bit only", "GenuineIntel", 0, 0x000906ea, 1, 0xbfebfbff, 0x80, 0x80000008, 1, 2},
       {0x1, 2, 0, 1, 0}, 0, 0, false, false, true},
      {{"max leaf above 0xffff: leaf 1 skipped, leaf 7 read", "GenuineIntel", 0x10000, 0x000906ea, 1, 0xbfebfbff, 0x80,
        0x80000000, 1, 2},
       {0x1, 0, 0, 0, 0x80}, 0, 0, false, true, false},
      {{"extended maximum 0x80000000", "AuthenticAMD", 1, 0x611, 0, 0, 0, 0x80000000, 5, 6},
       {0, 0, 0, 0, 0}, 6, 1, true, false, false},
      {{"extended maximum above 0x8000ffff", "AuthenticAMD", 1, 0x611, 0, 0, 0, 0x80010000, 5, 6},
       {0, 0, 0, 0, 0}, 6, 1, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu.name);
    SetUp();
    install_cpu(c.cpu);
    cpu_profile_probe();
    const int index[5] = {0, 1, 4, 6, 16};
    for (int i = 0; i < 5; i++) EXPECT_EQ(cpu_probe_result.cap_words[index[i]], c.words[i]) << "word " << index[i];
    for (int w = 0; w < cpu_cap_word_count; w++)
      if (std::find(std::begin(index), std::end(index), w) == std::end(index))
        EXPECT_EQ(cpu_probe_result.cap_words[w], 0u) << "word " << w;
    EXPECT_EQ(cpu_probe_result.base_family, c.family);
    EXPECT_EQ(cpu_probe_result.cpu_family, c.family);
    EXPECT_EQ(cpu_probe_result.cpu_model, c.model);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cpu_vendor_words), 12), c.cpu.vendor);
    EXPECT_EQ(queried(1), c.leaf1);
    EXPECT_EQ(queried(7), c.leaf7);
    EXPECT_EQ(queried(0x80000001), c.ext1);
    for (auto& k : sim.cpuid_log) EXPECT_EQ(k.subleaf, 0u);
    EXPECT_EQ(cpu_probe_done, 1);
  }
}

TEST_F(cpu_probe, fpu_probe_and_cr0) {
  struct { uint64_t cr0; hw_fpu_words fpu; bool written; bool fpu_bit; } cases[] = {
      {0x60000010, {0, 0x037f}, false, true},
      {0x6000001c, {0, 0x037f}, true, true},   // EM and TS: both cleared
      {0x60000018, {0, 0x037f}, true, true},   // TS alone
      {0x60000014, {0, 0x037f}, true, true},   // EM alone
      {0x60000010, {0xffff, 0xffff}, false, false},  // no x87 answers
      {0x60000010, {0x0001, 0x037f}, false, false},
      {0x60000010, {0, 0x137f}, false, false},  // control bit 12 set
      {0x60000010, {0, 0x033f}, false, true},
  };
  for (const auto& c : cases) {
    SetUp();
    sim.cr0 = c.cr0;
    sim.fpu = c.fpu;
    install_cpu({"no leaf 1", "GenuineIntel", 0, 0, 0, 0, 0, 0, 0, 0});
    cpu_profile_probe();
    if (c.written) {
      ASSERT_EQ(sim.cr_writes.size(), 1u) << std::hex << c.cr0;
      EXPECT_EQ(sim.cr_writes[0], (std::pair<int, uint64_t>{0, c.cr0 & ~uint64_t{0xc}}));
    } else {
      EXPECT_TRUE(sim.cr_writes.empty()) << std::hex << c.cr0;
    }
    EXPECT_EQ(cpu_probe_result.cap_words[0], c.fpu_bit ? 1u : 0u) << std::hex << c.cr0 << " " << c.fpu.control;
  }
  // Leaf 1 replaces the probe's bit with its EDX.
  SetUp();
  install_cpu({"leaf 1 without FPU bit", "GenuineIntel", 1, 0x611, 0, 0x10, 0, 0, 0, 0});
  cpu_profile_probe();
  EXPECT_EQ(cpu_probe_result.cap_words[0], 0x10u);
}

TEST_F(cpu_probe, flag_queries_probe_once_on_demand) {
  install_cpu({"current Intel", "GenuineIntel", 0x1b, 0x000906ea, 0x7ffafbff, 0xbfebfbff, 0x80, 0x80000008, 0x121,
               0x2c100800});
  EXPECT_TRUE(cpu_profile_has_flag(0x207));  // first query: probes, leaf 7 ECX bit 7
  size_t after_probe = sim.cpuid_log.size();
  EXPECT_TRUE(cpu_profile_has_flag(4));
  EXPECT_TRUE(cpu_profile_has_flag(0x9e));
  EXPECT_FALSE(cpu_profile_has_flag(0x208));
  EXPECT_TRUE(cpu_profile_has_flag(32 + 29));  // long mode
  EXPECT_EQ(sim.cpuid_log.size(), after_probe);
  for (int32_t n : {-1, 704, INT_MAX, INT_MIN}) EXPECT_FALSE(cpu_profile_has_flag(n)) << n;
  EXPECT_FALSE(cpu_profile_has_flag(703));
  cpu_profile_ensure();
  EXPECT_EQ(sim.cpuid_log.size(), after_probe);
}

TEST_F(cpu_probe, a_query_during_the_probe_reads_the_partial_words) {
  // In an SEV-ES guest every CPUID traps, and the #VC handler may ask the
  // profile while the probe is still running.
  install_cpu({"current Intel", "GenuineIntel", 0x1b, 0x000906ea, 0x7ffafbff, 0xbfebfbff, 0x80, 0x80000008, 0x121,
               0x2c100800});
  std::vector<std::pair<uint32_t, bool>> answers;
  sim.cpuid_hook = [&](uint32_t leaf, uint32_t, hw_cpuid_regs&) {
    answers.push_back({leaf, cpu_profile_has_flag(0x9e)});
    if (leaf == 1) answers.push_back({100, cpu_profile_has_flag(0)});  // the FPU bit is already there
    return false;
  };
  cpu_profile_probe();
  sim.cpuid_hook = nullptr;
  EXPECT_EQ(answers, (std::vector<std::pair<uint32_t, bool>>{
                         {0, false}, {1, false}, {100, true}, {7, true}, {0x80000000, true}, {0x80000001, true}}));
  // One probe only: leaf 0 was asked once.
  EXPECT_EQ(std::count_if(sim.cpuid_log.begin(), sim.cpuid_log.end(), [](auto& k) { return k.leaf == 0; }), 1);
}

TEST_F(cpu_probe, cpuid_query_returns_the_four_registers) {
  sim_set_cpuid(0x8000001f, 0, {1, 2, 3, 4});
  uint32_t a, b, c, d;
  cpuid_query(0x8000001f, 0, &a, &b, &c, &d);
  EXPECT_EQ((std::vector<uint32_t>{a, b, c, d}), (std::vector<uint32_t>{1, 2, 3, 4}));
}

}  // namespace
