// The GHCB page's set-up and teardown seen through the page tables and the
// RMP, the one exit routine's classification, and CPUID through an exit.
#include "ccguest/ghcb.h"
#include "ccguest/opcode_attr.h"
#include "tests/unit/ccguest/ghcb_fixture.h"

// Drives the GHCB page code on a simulated SEV machine and checks what it leaves in the page
// tables, the RMP and the page itself. The linker-wrapped boot_error throws, so a path that must
// not return unwinds into run_guest, which reports it as an outcome to compare. Tests share global
// state (sim, sim_sev, ghcb_page, ghcb_page_ptr), and the order is boot_as, then ghcb_page_setup,
// then exits or teardown. The exit tests script the simulated hypervisor's answer first, then
// check the returned class and which output fields changed.
extern "C" [[noreturn]] void __wrap__Z10boot_errorPKc(const char* message) { throw boot_error_seen{message}; }

namespace {

// Takes a byte offset into the page, not a field index; eight bytes must remain after it. The
// memcpy avoids alignment and aliasing trouble.
uint64_t field(uint32_t offset) {
  uint64_t v;
  std::memcpy(&v, ghcb_page + offset, 8);
  return v;
}

class ghcb_lifecycle : public sev_guest_test, public testing::WithParamInterface<uint64_t> {};

TEST_P(ghcb_lifecycle, set_up_shares_the_page_and_teardown_takes_it_back) {
  bool snp = GetParam() == sev_snp;
  boot_as(GetParam());
  // Dirty the page and empty the decoder tables, so that the zero bytes and the non-null pointer
  // checked below can only come from the set-up.
  std::memset(ghcb_page, 0xa5, sizeof ghcb_page);
  std::memset(opattr_escape_tables, 0, sizeof opattr_escape_tables);
  ASSERT_EQ(run_guest([] { EXPECT_TRUE(ghcb_page_setup()); }), outcome{});

  walk_result w = walk(page());
  ASSERT_EQ(w.kind, walk_result::mapped) << w.describe();
  EXPECT_EQ(w.level, 1);
  // Entries are indexed by level, so entries[1] is the 4 KiB leaf. A clear encryption bit there
  // makes the page readable by the hypervisor.
  EXPECT_EQ(w.entries[1] & enc_bit, 0u) << "mapped shared";
  EXPECT_NE(walk(page() + 0x1000).entries[1] & enc_bit, 0u) << "the next page stays private";
  EXPECT_EQ(ghcb_page_ptr, page());
  for (uint8_t b : ghcb_page) ASSERT_EQ(b, 0);
  EXPECT_NE(opattr_escape_tables[1][0], nullptr) << "decoder tables ready";
  if (snp) {
    // The RMP is indexed by page frame number, hence the shift by 12.
    EXPECT_FALSE(sim_sev.rmp[page() >> 12].assigned);
    EXPECT_EQ(sim_sev.registered_ghcbs, std::vector<uint64_t>{page()});
    EXPECT_EQ(sim_sev.pvalidates, std::vector<uint64_t>{page()}) << "rescinded before it was shared";
  } else {
    EXPECT_TRUE(sim_sev.registered_ghcbs.empty());
    EXPECT_TRUE(sim_sev.page_state_changes.empty());
  }

  ASSERT_EQ(run_guest(ghcb_page_teardown), outcome{});
  EXPECT_EQ(ghcb_page_ptr, 0u);
  w = walk(page());
  // Teardown leaves the page unmapped, so a late access faults; the leaf can still be read and
  // shows the encryption bit restored.
  EXPECT_EQ(w.kind, walk_result::not_present);
  EXPECT_NE(w.entries[1] & enc_bit, 0u) << "encrypted again";
  if (snp) {
    EXPECT_TRUE(sim_sev.rmp[page() >> 12].assigned);
    EXPECT_TRUE(sim_sev.rmp[page() >> 12].validated);
  }
  // With ghcb_page_ptr already zero, a repeat must add neither control register writes nor page
  // state changes.
  size_t writes = sim.cr_writes.size(), changes = sim_sev.page_state_changes.size();
  ASSERT_EQ(run_guest(ghcb_page_teardown), outcome{});
  EXPECT_EQ(sim.cr_writes.size(), writes) << "a second teardown does nothing";
  EXPECT_EQ(sim_sev.page_state_changes.size(), changes);
}

INSTANTIATE_TEST_SUITE_P(modes, ghcb_lifecycle, testing::Values(sev_es, sev_snp));

TEST_F(sev_guest_test, teardown_failures_stop_the_boot) {
  boot_as(sev_snp, {}, false);
  ASSERT_TRUE(ghcb_page_setup());
  // The randomness check comes before any release, so the pointer and the shared mapping survive
  // this failure and teardown can be tried again below.
  EXPECT_EQ(run_guest(ghcb_page_teardown),
            outcome::error("RDRAND instruction not supported - no trusted source of randomness available\n"));
  EXPECT_EQ(ghcb_page_ptr, page()) << "nothing released without RDRAND";
  EXPECT_EQ(walk(page()).entries[1] & enc_bit, 0u);

  // Bit 30 is RDRAND's place in CPUID leaf 1 ECX; setting it takes the next teardown past the
  // check that stopped the first.
  cpu_probe_result.cap_words[4] = 1u << 30;
  // The page's 2 MiB lost its table: the encryption bit cannot be set.
  auto* pd = reinterpret_cast<uint64_t*>(walk(page()).entries[3] & 0x7fffffffff000ull);
  // The index is the address in 2 MiB units, modulo 512: a page at 0x600000 would use entry 3.
  pd[(page() >> 21) & 511] = 0;
  EXPECT_EQ(run_guest(ghcb_page_teardown), outcome::error("Can't map GHCB page encrypted"));
  // Unlike after the RDRAND failure, the pointer is already cleared when the remap fails.
  EXPECT_EQ(ghcb_page_ptr, 0u);
}

TEST_F(sev_guest_test, set_up_fails_when_the_page_cannot_be_remapped) {
  boot_as(sev_es);
  // Without a top-level table the remap has nothing to walk. Set-up reports this by returning
  // false, not through boot_error, so no run_guest is needed.
  boot_top_table = 0;
  EXPECT_FALSE(ghcb_page_setup());
  EXPECT_EQ(ghcb_page_ptr, 0u);
}

// The rows probe both edges of the 4 KiB range, and bit 40 catches a comparison that drops high
// address bits. Running them with the pointer zero and set shows that the answer depends on the
// address alone.
TEST(ghcb_page_address, holds_for_the_page_alone_in_use_or_not) {
  uint64_t p = addr_of(ghcb_page);
  struct row {
    uint64_t address;
    bool inside;
  } rows[] = {{p, true}, {p + 0xfff, true}, {p + 0x1000, false}, {p - 1, false}, {p | (1ull << 40), false}};
  for (uint64_t ptr : {uint64_t{0}, p}) {
    ghcb_page_ptr = ptr;
    for (const row& r : rows) EXPECT_EQ(is_ghcb_page(r.address), r.inside) << std::hex << r.address;
  }
  ghcb_page_ptr = 0;
}

class ghcb_exits : public sev_guest_test {
 protected:
  void SetUp() override {
    sev_guest_test::SetUp();
    boot_as(sev_snp);
    ASSERT_TRUE(ghcb_page_setup());
    sim_sev.ghcb.strict = true;
  }
  // A CPUID exit as the stage-2 handler makes it.
  int cpuid_exit(vc_context* ctx) {
    // Clearing comes first because the values and valid bits written next must be the ones this
    // exit hands over.
    ghcb_clear_inputs(ghcb_page);
    for (uint32_t off : {ghcb_rax_offset, ghcb_rcx_offset, ghcb_xcr0_offset}) {
      ghcb_put(ghcb_page, off, 0);
      ghcb_mark_valid(ghcb_page, off);
    }
    return ghcb_exit_call(ghcb_page, ctx, ghcb_exit_cpuid, 0, 0);
  }
};

TEST_F(ghcb_exits, the_answer_is_classified) {
  constexpr uint64_t none = 0x5a5a;
  // In info2, bits 0-7 are the vector, 8-10 the type, 11 says an error code is present, 31 marks
  // the event valid, and the upper half is the code. So 0x0000000580000b0d gives vector 13, type 3
  // and code 5, which returns 4.
  struct row {
    uint64_t info1, info2;
    int result;
    uint64_t vector, error;
  } rows[] = {
      {0x100000000ull, 0, 0, none, none},                 // the low half alone counts
      {1, 0x80000b0e, 2, none, none},                     // #PF is not reflected
      {1, 0x8000030d, 4, 13, none},                       // #GP without an error code
      {1, 0x0000000580000b0dull, 4, 13, 5},               // #GP with error code 5
      {1, 0x80000306, 4, 6, none},                        // #UD
      {1, 0x0000030d, 2, none, none},                     // event not valid
      {1, 0x8000020d, 2, none, none},                     // an NMI-type event
      {2, 0, 2, none, none},                              // refused
      {0xffffffff, 0x8000030d, 2, none, none},            // out of range
  };
  for (const row& r : rows) {
    sim_sev.ghcb.result = {r.info1, r.info2};
    vc_context ctx{};
    // The marker shows whether a field was written: results 0 and 2 must leave both alone, and a
    // #GP without a code must leave the error code alone.
    ctx.exception_vector = ctx.exception_error_code = none;
    EXPECT_EQ(cpuid_exit(&ctx), r.result) << std::hex << r.info1 << " " << r.info2;
    EXPECT_EQ(ctx.exception_vector, r.vector) << std::hex << r.info2;
    EXPECT_EQ(ctx.exception_error_code, r.error) << std::hex << r.info2;
  }
  // The streamed front() is evaluated only when the expectation fails, so it is not called on an
  // empty list.
  EXPECT_TRUE(sim_sev.ghcb.violations.empty()) << sim_sev.ghcb.violations.front();
  uint32_t usage;
  uint16_t version;
  std::memcpy(&usage, ghcb_page + 0xffc, 4);
  std::memcpy(&version, ghcb_page + 0xffa, 2);
  EXPECT_EQ(usage, 0u);
  EXPECT_EQ(version, 2u);
}

TEST_F(ghcb_exits, results_without_their_valid_bits_are_errors) {
  // Success or an exception claimed in fields the hypervisor did not mark.
  sim_sev.ghcb.result_without_valid_bits = true;
  // With valid bits these pairs would return 0 and 4; without them both must return 2 and leave
  // the context untouched.
  for (auto r : {std::pair<uint64_t, uint64_t>{0, 0}, {1, 0x8000030d}}) {
    sim_sev.ghcb.result = r;
    vc_context ctx{};
    EXPECT_EQ(cpuid_exit(&ctx), 2) << r.first;
    EXPECT_EQ(ctx.exception_vector, 0u);
  }
}

TEST_F(ghcb_exits, cpuid_takes_the_low_halves_of_the_answer) {
  sim_set_cpuid(0xd, 1, {0x0000000f, 0x340, 0x1800, 0});
  sim.cr4 |= 1u << 18;
  sim.xcr[0] = 0x7;
  // Junk in the upper halves must not reach the 32-bit results.
  sim_sev.ghcb.junk_upper = 0xdead000000000000ull;
  cpuid_leaf_query q{0xd, 1, 0, 0, 0, 0};
  vc_context ctx{};
  ghcb_cpuid_pair pair{ghcb_page, &ctx};
  ghcb_clear_inputs(ghcb_page);
  ASSERT_EQ(run_guest([&] { EXPECT_EQ(vc_ghcb_cpuid(&pair, &q), 0); }), outcome{});
  EXPECT_EQ(q.eax, 0xfu);
  EXPECT_EQ(q.ebx, 0x340u);
  EXPECT_EQ(q.ecx, 0x1800u);
  EXPECT_EQ(q.edx, 0u);
  EXPECT_TRUE(sim_sev.ghcb.violations.empty()) << sim_sev.ghcb.violations.front();
  // The XCR0 handed over follows CR4.OSXSAVE (the answer leaves the field).
  EXPECT_EQ(field(ghcb_xcr0_offset), 7u);
  // XCR0 still holds 7 in the simulator, so the 1 seen below shows that the register is not
  // consulted while OSXSAVE is clear.
  sim.cr4 &= ~(1u << 18);
  ghcb_clear_inputs(ghcb_page);
  ASSERT_EQ(run_guest([&] { vc_ghcb_cpuid(&pair, &q); }), outcome{});
  EXPECT_EQ(field(ghcb_xcr0_offset), 1u);
}

TEST_F(ghcb_exits, a_hostile_cpuid_answer_ends_in_termination) {
  struct row {
    const char* what;
    std::function<void()> spoil;
  } rows[] = {
      {"RAX not valid", [] { sim_sev.ghcb.drop_valid_bits = {0x3f}; }},
      {"RBX not valid", [] { sim_sev.ghcb.drop_valid_bits = {0x63}; }},
      {"RCX not valid", [] { sim_sev.ghcb.drop_valid_bits = {0x61}; }},
      {"RDX not valid", [] { sim_sev.ghcb.drop_valid_bits = {0x62}; }},
      {"refused", [] { sim_sev.ghcb.result = {2, 0}; }},
      {"event injected", [] { sim_sev.ghcb.result = {1, 0x8000030d}; }},
      {"wrong version", [] { ghcb_protocol_version = 1; }},
  };
  for (const row& r : rows) {
    // Start each row from a fresh hypervisor and version 2, so that one row's spoiling cannot
    // cause the next row's termination.
    sim_sev.ghcb = sim_ghcb_hv{};
    sim_sev.ghcb.strict = true;
    ghcb_protocol_version = 2;
    r.spoil();
    cpuid_leaf_query q{0x80000000, 0, 0x11, 0x22, 0x33, 0x44};
    vc_context ctx{};
    ghcb_cpuid_pair pair{ghcb_page, &ctx};
    ghcb_clear_inputs(ghcb_page);
    EXPECT_EQ(run_guest([&] { vc_ghcb_cpuid(&pair, &q); }), outcome::term(1, 5)) << r.what;
    EXPECT_EQ(q.eax, 0x11u) << r.what << ": nothing taken from a failed exit";
  }
}

}  // namespace
