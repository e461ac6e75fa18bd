// The first-stage #VC handler against the simulated hypervisor's MSR
// protocol: what it answers, and every way it refuses.
#include <gtest/gtest.h>

#include "ccguest/vc.h"
#include "hw/hw.h"
#include "paging/exceptions.h"
#include "tests/unit/ccguest/sev_fixture.h"

namespace {

const uint8_t cpuid_insn[] = {0x0f, 0xa2, 0x90};
const uint8_t rdtsc_insn[] = {0x0f, 0x31, 0x90};

constexpr uint64_t junk_upper = 0xdead'beef'0000'0000ull;

class vc_stage1_test : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_sev_reset(sev_status_sev | sev_status_es);
    sev_globals_reset();
  }

  // A frame as the stub builds it for CPUID(leaf, subleaf), with junk in the
  // upper halves that the handler must not keep.
  static exception_regs cpuid_frame(uint32_t leaf, uint32_t subleaf, const uint8_t* at = cpuid_insn) {
    exception_regs f{};
    f.rax = junk_upper | leaf;
    f.rcx = junk_upper | subleaf;
    f.rbx = f.rdx = ~0ull;
    f.rsi = 0x5151, f.rdi = 0x7171, f.r8 = 0x88;
    f.rip = reinterpret_cast<uint64_t>(at);
    f.error_code = 0x72;
    return f;
  }
};

TEST_F(vc_stage1_test, answers_from_the_msr_protocol_zero_extended_and_steps_over_cpuid) {
  sim_set_cpuid(0, 0, {0x10, 0x68747541, 0x444d4163, 0x69746e65});
  sim_set_cpuid(0x80000000, 0, {0x80000021, 0xfedcba98, 0x87654321, 0x12345678});
  sim_set_cpuid(0x8000001f, 0, {0x0001000f, 0x00000133, 0x1fd, 0});
  sim_set_cpuid(0x40000000, 0, {0x40000001, 0x4b4d564b, 0x564b4d56, 0x4d});
  struct {
    uint32_t leaf;
    hw_cpuid_regs want;
  } cases[] = {
      {0, {0x10, 0x68747541, 0x444d4163, 0x69746e65}},
      {0x80000000, {0x80000021, 0xfedcba98, 0x87654321, 0x12345678}},
      {0x8000001f, {0x0001000f, 0x00000133, 0x1fd, 0}},
      {0x40000000, {0x40000001, 0x4b4d564b, 0x564b4d56, 0x4d}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "leaf 0x" << std::hex << c.leaf);
    sim_sev.requests.clear();
    exception_regs f = cpuid_frame(c.leaf, 0);
    EXPECT_EQ(run_guest([&] { vc_handler_stage1(&f, 0x72); }), outcome{});
    EXPECT_EQ(f.rax, c.want.eax);
    EXPECT_EQ(f.rbx, c.want.ebx);
    EXPECT_EQ(f.rcx, c.want.ecx);
    EXPECT_EQ(f.rdx, c.want.edx);
    EXPECT_EQ(f.rip, reinterpret_cast<uint64_t>(cpuid_insn) + 2);
    EXPECT_EQ(f.rsi, 0x5151u);
    EXPECT_EQ(f.rdi, 0x7171u);
    EXPECT_EQ(f.r8, 0x88u);
    // One MSR request per register, for the low half of the leaf only.
    std::vector<uint64_t> want;
    for (uint64_t reg = 0; reg < 4; reg++) want.push_back((uint64_t(c.leaf) << 32) | (reg << 30) | 0x004);
    EXPECT_EQ(sim_sev.requests, want);
  }
}

TEST_F(vc_stage1_test, terminates_on_anything_but_a_sound_cpuid) {
  struct {
    const char* what;
    const uint8_t* insn;
    uint64_t exit_code;
    uint32_t leaf, subleaf;
    std::function<void()> machine;
  } cases[] = {
      {"bytes of RDTSC at RIP", rdtsc_insn, 0x72, 0, 0, [] {}},
      {"exit code of RDTSC", cpuid_insn, 0x6e, 0, 0, [] {}},
      {"exit code of port I/O", cpuid_insn, 0x7b, 0, 0, [] {}},
      {"exit code with junk above the low byte", cpuid_insn, 0x100000072, 0, 0, [] {}},
      {"highest extended leaf below the SEV leaf", cpuid_insn, 0x72, 0x80000000, 0,
       [] { sim_set_cpuid(0x80000000, 0, {0x8000001e, 0, 0, 0}); }},
      {"SEV leaf without the SEV bit", cpuid_insn, 0x72, 0x8000001f, 0,
       [] { sim_set_cpuid(0x8000001f, 0, {0x0000000d, 51, 0, 0}); }},
      {"a sub-leaf the MSR protocol cannot send", cpuid_insn, 0x72, 0xd, 1, [] {}},
      {"a wrong MSR response code", cpuid_insn, 0x72, 1, 0,
       [] { sim_sev.answer = [](uint64_t) { return std::optional<uint64_t>(0x007); }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_sev_reset(sev_status_sev | sev_status_es);
    c.machine();
    exception_regs f = cpuid_frame(c.leaf, c.subleaf, c.insn);
    uint64_t rip = f.rip;
    EXPECT_EQ(run_guest([&] { vc_handler_stage1(&f, c.exit_code); }), outcome::term(0, 0));
    EXPECT_EQ(f.rip, rip);
  }
}

TEST_F(vc_stage1_test, sanity_checks_accept_the_boundary_values) {
  sim_set_cpuid(0x80000000, 0, {0x8000001f, 0, 0, 0});
  sim_set_cpuid(0x8000001f, 0, {0x00000002, 0, 0, 0});
  for (uint32_t leaf : {0x80000000u, 0x8000001fu}) {
    SCOPED_TRACE(testing::Message() << "leaf 0x" << std::hex << leaf);
    exception_regs f = cpuid_frame(leaf, 0);
    EXPECT_EQ(run_guest([&] { vc_handler_stage1(&f, 0x72); }), outcome{});
    EXPECT_EQ(f.rip, reinterpret_cast<uint64_t>(cpuid_insn) + 2);
  }
  // A sub-leaf of a leaf without sub-leaves is no reason to refuse.
  sim_set_cpuid(0x80000008, 0, {0x3030, 0, 0, 0});
  exception_regs f = cpuid_frame(0x80000008, 3);
  EXPECT_EQ(run_guest([&] { vc_handler_stage1(&f, 0x72); }), outcome{});
  EXPECT_EQ(f.rax, 0x3030u);
}

// CPUID in the guest raises #VC through gate 29 of the image's initial table
// and reaches this handler, as during the start-up checks.
TEST_F(vc_stage1_test, cpuid_in_the_guest_goes_through_the_initial_table) {
  idt_install_initial();
  hw_cpuid_regs r{};
  EXPECT_EQ(run_guest([&] { r = hw_cpuid(0x8000001f, 0); }), outcome{});
  EXPECT_EQ(r.eax, 0x0000000fu);
  EXPECT_EQ(r.ebx, 51u);
  EXPECT_EQ(run_guest([&] { r = hw_cpuid(0x80000000, 0); }), outcome{});
  EXPECT_EQ(r.eax, 0x80000021u);
  EXPECT_EQ(sim_sev.vc_count, 2u);

  // A hypervisor hiding SEV from a guest that runs encrypted ends the guest.
  sim_set_cpuid(0x8000001f, 0, {0x0000000c, 51, 0, 0});
  EXPECT_EQ(run_guest([&] { hw_cpuid(0x8000001f, 0); }), outcome::term(0, 0));
  EXPECT_EQ(sim_sev.terminations, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
}

}  // namespace
