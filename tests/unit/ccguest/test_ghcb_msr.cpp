// The GHCB MSR protocol against the simulated hypervisor, and SVSM calls
// against the simulated SVSM.
#include <gtest/gtest.h>

#include "tests/unit/ccguest/sev_fixture.h"

namespace {

constexpr uint32_t msr_ghcb_number = 0xc0010130;

class ghcb_msr_test : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_sev_reset(sev_status_sev | sev_status_es);
    sev_globals_reset();
  }
};

TEST_F(ghcb_msr_test, negotiation_takes_the_highest_common_version) {
  // The guest speaks versions 1 and 2. It takes the smaller of max and 2, and fails if that is
  // below min or below 1: {5, 1} gives 2, {5, 3} gives nothing.
  struct {
    uint16_t max, min;
    bool ok;
    uint16_t version;
  } cases[] = {
      {2, 2, true, 2}, {5, 1, true, 2}, {1, 1, true, 1}, {1, 0, true, 1}, {2, 0, true, 2},
      {0, 0, false, 0}, {5, 3, false, 0}, {3, 3, false, 0},
      {1, 2, false, 0},  // an empty range: its lowest version lies above the highest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max << " min " << c.min);
    sim_sev_reset(sev_status_sev | sev_status_es);
    // Cleared by hand for each case, because a version left from the case before would spoil the
    // check that a failure leaves 0.
    ghcb_protocol_version = 0;
    sim_sev.hv_max = c.max;
    sim_sev.hv_min = c.min;
    EXPECT_EQ(ghcb_msr_negotiate_protocol(), c.ok);
    EXPECT_EQ(ghcb_protocol_version, c.version);
    EXPECT_EQ(sim_sev.requests, std::vector<uint64_t>{0x002});
  }
  sim_sev_reset(sev_status_sev | sev_status_es);
  ghcb_protocol_version = 0;
  // The offered range, 1 to 2, would be acceptable; the code 0x003 in the low 12 bits is what
  // makes it fail.
  sim_sev.answer = [](uint64_t) { return std::optional<uint64_t>((2ull << 48) | (1ull << 32) | 0x003); };
  EXPECT_FALSE(ghcb_msr_negotiate_protocol()) << "wrong response code";
  EXPECT_EQ(ghcb_protocol_version, 0);
}

TEST_F(ghcb_msr_test, cpuid_fetches_four_registers_and_refuses_subleaves_it_cannot_send) {
  sim_set_cpuid(7, 0, {0x11, 0x22, 0x33, 0x44});
  sim_set_cpuid(0x25, 0, {0x55, 0x66, 0x77, 0x88});
  sim_set_cpuid(0x40000001, 0, {1, 2, 3, 4});
  const uint32_t with_subleaves[] = {0x4,  0x7,  0xb,  0xd,  0xf,  0x10, 0x12, 0x14,
                                     0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x23, 0x24, 0x8000001d};
  for (uint32_t fn : with_subleaves) {
    SCOPED_TRACE(testing::Message() << "leaf 0x" << std::hex << fn);
    sim_sev.requests.clear();
    // Sub-leaf 2 cannot be expressed in the MSR request. The output fields hold markers, so a
    // write to them would show.
    cpuid_leaf_query q{fn, 2, 0xaa, 0xbb, 0xcc, 0xdd};
    // Refused with -22 before anything is sent, so that the caller does not get sub-leaf 0 data
    // for another sub-leaf.
    EXPECT_EQ(ghcb_msr_cpuid(&q), -22);
    EXPECT_TRUE(sim_sev.requests.empty());
    EXPECT_EQ(q.eax, 0xaau);
  }
  // A query goes out when its sub-leaf is 0 or its leaf is not in the list above; the sub-leaf is
  // then left out of the request.
  struct {
    uint32_t fn, subfn;
    hw_cpuid_regs expect;
  } sent[] = {
      {7, 0, {0x11, 0x22, 0x33, 0x44}},
      {0x25, 1, {0x55, 0x66, 0x77, 0x88}},      // beyond the table of leaves with sub-leaves
      {0x40000001, 5, {1, 2, 3, 4}},            // the sub-leaf is not sent
      {0x6, 3, {0, 0, 0, 0}},                    // a leaf without sub-leaves
  };
  for (const auto& c : sent) {
    SCOPED_TRACE(testing::Message() << "leaf 0x" << std::hex << c.fn);
    sim_sev.requests.clear();
    cpuid_leaf_query q{c.fn, c.subfn, 0xaa, 0xbb, 0xcc, 0xdd};
    EXPECT_EQ(ghcb_msr_cpuid(&q), 0);
    // The leaf fills the upper half, the register number bits 31:30, and 0x004 is the request
    // code: EBX of leaf 7 is 0x740000004.
    uint64_t leaf = uint64_t(c.fn) << 32;
    EXPECT_EQ(sim_sev.requests,
              (std::vector<uint64_t>{leaf | 0x004, leaf | 0x40000004, leaf | 0x80000004, leaf | 0xc0000004}));
    EXPECT_EQ(q.eax, c.expect.eax);
    EXPECT_EQ(q.ebx, c.expect.ebx);
    EXPECT_EQ(q.ecx, c.expect.ecx);
    EXPECT_EQ(q.edx, c.expect.edx);
  }
}

TEST_F(ghcb_msr_test, cpuid_stops_at_the_first_wrong_response_code) {
  sim_set_cpuid(7, 0, {0x11, 0x22, 0x33, 0x44});
  sim_sev.answer = [](uint64_t request) -> std::optional<uint64_t> {
    // Register number 1 is EBX, so the EAX fetch still succeeds and the second one gets code 0x006
    // in place of 0x005.
    if (((request >> 30) & 3) == 1) return (0x22ull << 32) | 0x006;
    return std::nullopt;
  };
  cpuid_leaf_query q{7, 0, 0xaa, 0xbb, 0xcc, 0xdd};
  EXPECT_EQ(ghcb_msr_cpuid(&q), -5);
  EXPECT_EQ(sim_sev.requests.size(), 2u);
  // EAX was stored before the failure, so after -5 the query is partly filled and must not be used
  // as a whole.
  EXPECT_EQ(q.eax, 0x11u);
  EXPECT_EQ(q.ebx, 0xbbu);
  EXPECT_EQ(q.ecx, 0xccu);
  EXPECT_EQ(q.edx, 0xddu);
  // Noise in bits 31:12 of a response with the right code is not looked at.
  sim_sev.answer = [](uint64_t) { return std::optional<uint64_t>((0x99ull << 32) | 0xabcde005); };
  EXPECT_EQ(ghcb_msr_cpuid(&q), 0);
  EXPECT_EQ(q.edx, 0x99u);
  // The first-stage callback turns a failure into a termination.
  sim_sev.answer = [](uint64_t) { return std::optional<uint64_t>(0); };
  EXPECT_EQ(run_guest([&] { vc_msr_cpuid_or_terminate(nullptr, &q); }), outcome::term(1, 5));
  // This one fails with -22 and sends no CPUID request, yet ends in the same termination as a bad
  // response.
  cpuid_leaf_query refused{0xd, 1, 0, 0, 0, 0};
  EXPECT_EQ(run_guest([&] { vc_msr_cpuid_or_terminate(nullptr, &refused); }), outcome::term(1, 5));
}

TEST_F(ghcb_msr_test, termination_request_encodings) {
  // The request is 0x100 with the set in bits 15:12 and the code in bits 23:16: set 1, code 9
  // gives 0x91100.
  struct {
    uint64_t set, code, request;
  } cases[] = {
      {0, 0, 0x100}, {0, 2, 0x20100}, {1, 9, 0x91100},
      {1, 0x105, 0x51100},    // the code is cut to 8 bits
      {0x1f, 0xff, 0xfff100},  // the set to 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "set " << c.set << " code 0x" << std::hex << c.code);
    sim_sev.requests.clear();
    EXPECT_EQ(run_guest([&] { ghcb_msr_terminate(c.set, c.code); }), outcome::term(c.set & 0xf, c.code & 0xff));
    EXPECT_EQ(sim_sev.requests, std::vector<uint64_t>{c.request});
  }
  // A hypervisor that comes back finds the guest halted; nothing is re-sent.
  sim_sev.requests.clear();
  sim_sev.return_from_termination = true;
  EXPECT_EQ(run_guest([] { ghcb_msr_terminate(0, 1); }), outcome::halt());
  // The guest stays halted after one request, unlike the 32-bit handler, which sends again after a
  // wake-up.
  EXPECT_EQ(sim_sev.requests.size(), 1u);
}

TEST_F(ghcb_msr_test, registration_must_echo_the_frame_number) {
  const uint64_t page = 0x12345000;
  // The low 12 bits of the address make way for the request code: 0x12345123 is sent as
  // 0x12345012.
  EXPECT_EQ(run_guest([&] { ghcb_msr_register_gpa(page | 0x123); }), outcome{});
  EXPECT_EQ(sim_sev.requests, std::vector<uint64_t>{page | 0x012});
  struct {
    const char* name;
    // A full response, frame number and code together; a mismatch in either part must end the
    // guest with set 1, code 0.
    uint64_t answer;
  } wrong[] = {{"wrong code", page | 0x014}, {"other frame", 0x12346000 | 0x013}, {"no answer", 0}};
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.name);
    sim_sev.answer = [&](uint64_t) { return std::optional<uint64_t>(w.answer); };
    EXPECT_EQ(run_guest([&] { ghcb_msr_register_gpa(page); }), outcome::term(1, 0));
  }
}

TEST_F(ghcb_msr_test, hypervisor_features_need_version_2_and_the_right_code) {
  sim_sev.hv_features = 0x21;
  // Below version 2 the guest must not send this request at all, and reports no features.
  ghcb_protocol_version = 1;
  EXPECT_EQ(ghcb_msr_query_hv_features(), 0u);
  EXPECT_TRUE(sim_sev.requests.empty());
  ghcb_protocol_version = 2;
  EXPECT_EQ(ghcb_msr_query_hv_features(), 0x21u);
  EXPECT_EQ(sim_sev.requests, std::vector<uint64_t>{0x080});
  // The features start at bit 12. The wrong code 0x082 turns valid-looking bits into 0, which a
  // caller cannot tell from a hypervisor without features.
  sim_sev.answer = [](uint64_t) { return std::optional<uint64_t>((0x21ull << 12) | 0x082); };
  EXPECT_EQ(ghcb_msr_query_hv_features(), 0u);
}

class svsm_call_test : public ghcb_msr_test {
 protected:
  uint8_t* calling_area = nullptr;
  svsm_request request{};
  void SetUp() override {
    ghcb_msr_test::SetUp();
    // Resets the simulation a second time to add SNP to the status the base fixture chose.
    sim_sev_reset(sev_status_sev | sev_status_es | sev_status_snp);
    calling_area = sim_low_alloc(0x1000);
    // Byte 0 of the calling area is the pending flag of a call.
    calling_area[0] = 0;
    // The calling area, then RAX, RCX, RDX, R8 and R9, then their five outputs. The inputs differ
    // from each other so that swapped registers show up.
    request = {addr_of(calling_area), 0x10001, 0x2002, 0x3003, 0x4004, 0x5005, 0, 0, 0, 0, 0};
  }
};

TEST_F(svsm_call_test, call_through_the_msr_restores_it_and_hands_registers_both_ways) {
  // The MSR normally holds the registered GHCB address. The call overwrites it with 0x16, so
  // without the restore later GHCB exits would use a wrong value.
  const uint64_t registered_ghcb = 0x7fe000;
  sim.msrs[msr_ghcb_number] = registered_ghcb;
  EXPECT_EQ(svsm_call_via_msr(&request), 0);
  ASSERT_EQ(sim_sev.svsm.calls.size(), 1u);
  const hw_svsm_regs& in = sim_sev.svsm.calls[0];
  EXPECT_EQ(in.rax, 0x10001u);
  EXPECT_EQ(in.rcx, 0x2002u);
  EXPECT_EQ(in.rdx, 0x3003u);
  EXPECT_EQ(in.r8, 0x4004u);
  EXPECT_EQ(in.r9, 0x5005u);
  EXPECT_EQ(sim_sev.svsm.msr_at_call[0], 0x16u);
  EXPECT_EQ(request.out_rax, 0u);
  EXPECT_EQ(request.out_rcx, 0x2002u);
  EXPECT_EQ(request.out_r9, 0x5005u);
  EXPECT_EQ(calling_area[0], 0);
  EXPECT_EQ(sim.msrs[msr_ghcb_number], registered_ghcb);
}

TEST_F(svsm_call_test, results_and_refusals) {
  // Transport errors (pending byte still set, upper half not 0, code other than 0x017) give -22
  // whatever the result is. After them 0x80000000 and 0x80000007 map to -11, and another nonzero
  // result to -22.
  struct {
    const char* name;
    uint64_t result;
    bool leave_pending;
    std::optional<uint64_t> response;
    int expect;
    int mapped;  // the result mapping alone
  } cases[] = {
      {"done", 0, false, std::nullopt, 0, 0},
      {"busy", 0x80000000, false, std::nullopt, -11, -11},
      {"incomplete", 0x80000007, false, std::nullopt, -11, -11},
      {"other result", 0x80000001, false, std::nullopt, -22, -22},
      {"result 1", 1, false, std::nullopt, -22, -22},
      {"call not taken", 0, true, std::nullopt, -22, 0},
      {"error in the upper half", 0, false, 0x100000017ull, -22, 0},
      {"wrong code", 0, false, 0x018ull, -22, 0},
      {"bits 31:12 are not looked at", 0, false, 0xfffff017ull, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_sev.svsm = {};
    sim_sev.svsm.results = {c.result};
    sim_sev.svsm.leave_pending = c.leave_pending;
    sim_sev.svsm.response = c.response;
    sim.msrs[msr_ghcb_number] = 0x5000;
    calling_area[0] = 0;
    EXPECT_EQ(svsm_call_via_msr(&request), c.expect);
    EXPECT_EQ(calling_area[0], 0) << "the pending byte is cleared in every case";
    EXPECT_EQ(sim.msrs[msr_ghcb_number], 0x5000u);
    // Works on the RAX that the call above left in the request. It knows nothing of transport
    // errors, hence 0 for a call that was not taken.
    EXPECT_EQ(svsm_result_to_errno(&request), c.mapped);
  }
}

TEST_F(svsm_call_test, call_through_the_calling_area_exchanges_the_callers_byte) {
  // The test writes the request itself, since this variant leaves the MSR alone; clearing the
  // write log next makes the later emptiness check cover just the call.
  sim.msrs[msr_ghcb_number] = 0x16;
  sim.msr_writes.clear();
  sim_sev.svsm.leave_pending = true;
  uint8_t pending = 0;
  svsm_call_via_caa(&request, &pending);
  // The flag raised for the call was not cleared by the SVSM, and the exchange hands it to the
  // caller while the caller's 0 goes into the area.
  EXPECT_EQ(pending, 1) << "the caller learns the SVSM did not take the call";
  EXPECT_EQ(calling_area[0], 0) << "the calling area gets the caller's byte";
  EXPECT_EQ(request.out_rdx, 0x3003u);
  EXPECT_TRUE(sim.msr_writes.empty());
  sim_sev.svsm.leave_pending = false;
  // Set again for the second call, because a response takes the place of the request in this MSR.
  sim.msrs[msr_ghcb_number] = 0x16;
  pending = 0;
  svsm_call_via_caa(&request, &pending);
  EXPECT_EQ(pending, 0);
}

}  // namespace
