// The CPU requirements check on simulated processors: the verdict, the exact
// text, and the MSR accesses of the vendor fixes.
#include "setup16/cpu16.h"
#include "tests/unit/setup16/setup16_fixture.h"

namespace {

// Checks the processor requirements by changing a simulated qemu64 model, running the setup's
// check and comparing the verdict, the printed text and the logged MSR traffic. The constants are
// feature bits that the table rows remove from the model's CPUID words. Further tests look at the
// profile that the probe stores, and at the main sequence halting on an unfit processor. SetUp has
// to run before each new model, because a finished probe isn't repeated.
constexpr uint32_t cmov = 1u << 15, cx8 = 1u << 8, sse_pair = 0x06000000, pae = 1u << 6, fxsr = 1u << 24;
constexpr uint32_t lm = 1u << 29;

struct cpu_row {
  const char* what;
  std::function<void(sim_cpu_model&)> cpu;
  // Kept apart from cpu because it writes to sim, which the loop resets and loads with the model
  // first.
  std::function<void()> machine;  // MSR values, CPUID presence
  int result;
  const char* text;
  std::vector<uint32_t> msr_reads;
  // Address and value in order. Both logs are compared whole, so one access too many fails the
  // row.
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
};

const char* const level_fail_686 = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n";

class setup16_cpu : public setup16_machine {};

TEST_F(setup16_cpu, requirement_check_on_simulated_processors) {
  // The MSR rows show that a fix changes its own bits and keeps the rest, the upper half included.
  // AMD clears bit 15: 0x1000F8000 becomes 0x1000F0000. Centaur sets bits 1 and 7: 0x100000001
  // becomes 0x100000083. Transmeta sets bit 15 for the time of a CPUID read and then writes the
  // old value back, hence two writes. When long mode is missing as well, no fix is tried.
  const cpu_row rows[] = {
      {"qemu64", [](sim_cpu_model&) {}, [] {}, 0, "", {}, {}},
      {"family 6 without long mode", [](sim_cpu_model& c) { c.family = 6, c.ext1_edx = 0; }, [] {}, -1,
       level_fail_686, {}, {}},
      {"family 15 without long mode is named i686", [](sim_cpu_model& c) { c.ext1_edx = 0; }, [] {}, -1,
       level_fail_686, {}, {}},
      {"family 5", [](sim_cpu_model& c) { c.family = 5, c.max_ext = 0x80000000; }, [] {}, -1,
       "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n", {}, {}},
      {"maximum leaf 0", [](sim_cpu_model& c) { c.max_leaf = 0, c.max_ext = 0; }, [] {}, -1,
       "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n", {}, {}},
      {"no CPUID at all", [](sim_cpu_model&) {}, [] { sim.cpuid_instruction = false; }, -1,
       "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n", {}, {}},
      {"long mode without CMOV", [](sim_cpu_model& c) { c.leaf1_edx &= ~cmov; }, [] {}, -1,
       "This kernel requires the following features not present on the CPU:\r\ncmov \r\n", {}, {}},
      {"long mode without PAE and FXSR",
       [](sim_cpu_model& c) { c.vendor = "GenuineIntel", c.leaf1_edx &= ~(pae | fxsr); }, [] {}, -1,
       "This kernel requires the following features not present on the CPU:\r\npae fxsr \r\n", {}, {}},
      {"AMD with SSE hidden behind its MSR", [](sim_cpu_model&) {},
       [] { sim.msrs[0xC0010015] = 0x1000F8000ull; }, 0, "", {0xC0010015}, {{0xC0010015, 0x1000F0000ull}}},
      {"AMD whose SSE stays missing", [](sim_cpu_model& c) { c.leaf1_edx &= ~sse_pair; },
       [] { sim.msrs[0xC0010015] = 0; }, -1,
       "This kernel requires the following features not present on the CPU:\r\nsse sse2 \r\n", {0xC0010015},
       {{0xC0010015, 0}}},
      {"Centaur model 5 without CX8: no MSR access",
       [](sim_cpu_model& c) { c.vendor = "CentaurHauls", c.family = 6, c.model = 5; }, [] {}, -1,
       "This kernel requires the following features not present on the CPU:\r\ncx8 \r\n", {}, {}},
      {"Centaur model 6: CX8 switched on",
       [](sim_cpu_model& c) { c.vendor = "CentaurHauls", c.family = 6, c.model = 6; },
       [] { sim.msrs[0x1107] = 0x100000001ull; }, 0, "", {0x1107}, {{0x1107, 0x100000083ull}}},
      {"Transmeta with CMOV masked",
       [](sim_cpu_model& c) { c.vendor = "GenuineTMx86", c.family = 6, c.model = 2; },
       [] { sim.msrs[0x80860004] = 0x12345678FFFF7FFFull; }, 0, "", {0x80860004},
       {{0x80860004, 0x12345678FFFFFFFFull}, {0x80860004, 0x12345678FFFF7FFFull}}},
      {"words 0 and 1 short: no vendor case, level lines only",
       [](sim_cpu_model& c) { c.family = 6, c.ext1_edx &= ~lm; },
       [] { sim.msrs[0xC0010015] = 1u << 15; }, -1, level_fail_686, {}, {}},
  };
  for (const auto& r : rows) {
    SetUp();
    // The unmodified model passes, so a failing verdict comes from what the row changed.
    sim_cpu_model cpu = sim_cpu_qemu64();
    r.cpu(cpu);
    sim_set_cpu(cpu);
    r.machine();
    setup16_fill_port_hooks();
    EXPECT_EQ(cpu_requirements_report(), r.result) << r.what;
    EXPECT_EQ(sim.bios.teletype, r.text) << r.what;
    EXPECT_EQ(sim.msr_reads, r.msr_reads) << r.what;
    EXPECT_EQ(sim.msr_writes, r.msr_writes) << r.what;
  }
}

TEST_F(setup16_cpu, probe_records_the_profile_once) {
  sim_cpu_model cpu = sim_cpu_qemu64();
  cpu.family = 6;
  cpu.model = 0x3A;  // extended model 3 counts from family 6 on
  sim_set_cpu(cpu);
  int32_t level = 0, required = 0;
  // Starts as a non-null value that is never dereferenced, so the null check below proves that the
  // check wrote the pointer.
  uint32_t* missing = reinterpret_cast<uint32_t*>(1);
  EXPECT_EQ(cpu_requirements_check(&level, &required, &missing), 0);
  EXPECT_EQ(level, 64);
  EXPECT_EQ(required, 64);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(setup16_cpu_info.cpu_family, 6);
  // The extended model is shifted up by four bits and joined to the base model: 0x30 + 0x0A.
  EXPECT_EQ(setup16_cpu_info.cpu_model, 0x3A);
  // Words 0 and 4 hold EDX and ECX of leaf 1, words 1 and 6 those of the extended leaf. The order
  // is fixed, since other code finds a feature by its word number.
  EXPECT_EQ(setup16_cpu_info.cap_words[0], cpu.leaf1_edx);
  EXPECT_EQ(setup16_cpu_info.cap_words[4], cpu.leaf1_ecx);
  EXPECT_EQ(setup16_cpu_info.cap_words[1], cpu.ext1_edx);
  EXPECT_EQ(setup16_cpu_info.cap_words[6], cpu.ext1_ecx);
  // The vendor is 12 bytes with no terminator to rely on, so the length is given.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(setup16_cpu_vendor), 12), "AuthenticAMD");
  size_t cpuids = sim.cpuid_log.size();
  setup16_cpu_probe();
  // The second probe must not issue a single CPUID, as the stored profile is reused.
  EXPECT_EQ(sim.cpuid_log.size(), cpuids);

  // The FPU probe's bit stands in for leaf 1 when there is none.
  SetUp();
  cpu.max_leaf = 0;
  sim_set_cpu(cpu);
  setup16_cpu_probe();
  EXPECT_EQ(setup16_cpu_info.cap_words[0], 1u);
  SetUp();
  // All ones in both words is what remains when no FPU answers the probe.
  sim.fpu = {0xFFFF, 0xFFFF};
  sim.cr0 |= 0x0C;  // EM and TS
  cpu.max_leaf = 0;
  sim_set_cpu(cpu);
  setup16_cpu_probe();
  EXPECT_EQ(setup16_cpu_info.cap_words[0], 0u);
  // EM and TS must be cleared even if no FPU is found, as either bit makes FPU instructions trap.
  EXPECT_EQ(sim.cr0 & 0x0C, 0u);
}

TEST_F(setup16_cpu, unfit_processor_stops_the_main_sequence) {
  sim_cpu_model cpu = sim_cpu_qemu64();
  cpu.ext1_edx = 0;
  sim_set_cpu(cpu);
  // The simulated halt is an exception, which lets the test go on after code that never returns.
  EXPECT_THROW(setup16_main(), sim_halted);
  EXPECT_EQ(sim.bios.teletype, std::string(level_fail_686) +
                                   "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
  EXPECT_TRUE(calls_of(0x15).empty());  // nothing after the check
}

}  // namespace
