// Page-state changes of single pages (order, answers, validation, the SVSM
// path), accepting ranges, and finding the unaccepted-memory table.
#include "base/active_page.h"
#include "ccguest/page_state.h"
#include "ccguest/platform_accept.h"
#include "ccguest/unaccepted_table.h"
#include "paging/exceptions.h"
#include "tests/unit/ccguest/ghcb_fixture.h"

namespace {

// Drives the guest's page-state code against a simulated SEV processor and hypervisor, then
// compares what the simulation recorded with exact expected lists. Each fixture boots a chosen SEV
// status. Guest calls that may terminate, report an error or fault run inside run_guest, which
// turns the ending into an outcome value. The simulation's RMP, request log and PVALIDATE log are
// shared state that accumulates within a test, so later checks either count earlier entries or
// clear them first. The table tests instead build EFI tables in low memory and watch one global
// pointer.
constexpr uint64_t ghcb_msr_value = 0x7654000;  // a registered GHCB, kept across changes

class page_state : public sev_guest_test {
 protected:
  void SetUp() override {
    sev_guest_test::SetUp();
    boot_as(sev_snp);
    p = addr_of(sim_low_alloc(0x1000));
    sim.msrs[0xc0010130] = ghcb_msr_value;
  }
  // Picks page-state change requests out of the log by their low 12 bits, 0x014 in the GHCB MSR
  // protocol, and keeps their order. Other requests that went through the MSR are left out.
  std::vector<uint64_t> psc_requests() {
    std::vector<uint64_t> r;
    for (uint64_t v : sim_sev.requests)
      if ((v & 0xfff) == 0x014) r.push_back(v);
    return r;
  }
  uint64_t p = 0;
};

TEST_F(page_state, shared_rescinds_first_private_validates_after) {
  // The rescind has to come before the request: once the hypervisor takes the page back its frame
  // is unassigned, and PVALIDATE on such a frame ends in term(1, 2), as a later test shows.
  ASSERT_EQ(run_guest([&] { snp_make_page_shared(p); }), outcome{});
  EXPECT_EQ(sim_sev.pvalidates, std::vector<uint64_t>{p});
  // The operation sits from bit 52 up (1 private, 2 shared), the page address below it. For a page
  // at 0x5000, sharing sends 0x0020000000005014.
  EXPECT_EQ(psc_requests(), std::vector<uint64_t>{(2ull << 52) | p | 0x014});
  EXPECT_FALSE(sim_sev.rmp[p >> 12].assigned);
  // The request travels in the same MSR that holds the registered GHCB address, so the change must
  // save that value and put it back.
  EXPECT_EQ(sim.msrs[0xc0010130], ghcb_msr_value);
  EXPECT_TRUE(sim_sev.touches.empty());

  ASSERT_EQ(run_guest([&] { snp_make_page_private(p); }), outcome{});
  EXPECT_EQ(psc_requests().back(), (1ull << 52) | p | 0x014);
  EXPECT_EQ(sim_sev.pvalidates, (std::vector<uint64_t>{p, p}));
  EXPECT_TRUE(sim_sev.rmp[p >> 12].assigned && sim_sev.rmp[p >> 12].validated);
  // The touch reaches the first and the last byte of the page, and only after validation, since a
  // private page that is not validated cannot be accessed.
  EXPECT_EQ(sim_sev.touches, (std::vector<uint64_t>{p, p + 0xfff}));
  EXPECT_EQ(sim.msrs[0xc0010130], ghcb_msr_value);

  validated_page_touch = 0;
  snp_make_page_shared(p);
  snp_make_page_private(p);
  // Still the two touches from the first round trip; the log was not cleared.
  EXPECT_EQ(sim_sev.touches.size(), 2u) << "no touch when the processor needs none";
}

TEST_F(page_state, without_snp_nothing_changes) {
  for (uint64_t status : {uint64_t{0}, uint64_t{1}, sev_es}) {
    sev_status_word = status;
    snp_make_page_shared(p);
    snp_make_page_private(p);
  }
  EXPECT_TRUE(sim_sev.requests.empty());
  EXPECT_TRUE(sim_sev.pvalidates.empty());
}

TEST_F(page_state, the_hypervisor_answer_must_be_exact) {
  // All twelve low bits and the upper half count: 0x115 shares its low byte with 0x015 and is
  // still refused, and any bit from 32 up is an error.
  struct row {
    uint64_t answer;
    bool accepted;
  } rows[] = {
      {0x015, true},
      {0x015 | (0xfffffull << 12), true},  // bits 31:12 carry nothing
      {0x015 | (1ull << 32), false},       // an error code
      {0x013, false},
      {0x115, false},
  };
  for (const row& r : rows) {
    sim_sev.answer = [&](uint64_t req) -> std::optional<uint64_t> {
      if ((req & 0xfff) == 0x014) return r.answer;
      return std::nullopt;
    };
    // Set again for each row, because an accepted row leaves the frame validated and validating it
    // a second time would give term(1, 2).
    sim_sev.rmp[p >> 12] = {true, false, false};  // as the change leaves it
    outcome o = run_guest([&] { snp_make_page_private(p); });
    // Code 1 stands for a refused page-state change, code 2 for a failed validation, so the two
    // failures stay distinguishable.
    EXPECT_EQ(o, r.accepted ? outcome{} : outcome::term(1, 1)) << std::hex << r.answer;
  }
}

TEST_F(page_state, a_failed_validation_terminates) {
  struct row {
    const char* what;
    sim_rmp_frame frame;
    bool share;
  } rows[] = {
      {"rescind of a page that is not validated (carry)", {true, false, false}, true},
      {"rescind of a page that is not assigned", {false, false, false}, true},
      {"4 KiB request inside a 2 MiB entry", {true, true, true}, true},
  };
  for (const row& r : rows) {
    sim_sev.rmp[p >> 12] = r.frame;
    EXPECT_EQ(run_guest([&] { r.share ? snp_make_page_shared(p) : snp_make_page_private(p); }), outcome::term(1, 2))
        << r.what;
  }
  // Validating a page the hypervisor left validated reports no change.
  sim_sev.answer = [](uint64_t req) -> std::optional<uint64_t> {
    return (req & 0xfff) == 0x014 ? std::optional<uint64_t>(0x015) : std::nullopt;
  };
  // The frame is already validated, so PVALIDATE succeeds but sets carry for "RMP not changed".
  // That must count as a failure, not as a harmless repeat.
  sim_sev.rmp[p >> 12] = {true, true, false};
  EXPECT_EQ(run_guest([&] { snp_make_page_private(p); }), outcome::term(1, 2));
  EXPECT_TRUE(sim_sev.touches.empty()) << "no touch of a page that failed validation";
}

// Puts the guest at VMPL 1, where it cannot execute PVALIDATE itself and has to ask the SVSM
// through the calling area.
class svsm_page_state : public page_state {
 protected:
  void SetUp() override {
    page_state::SetUp();
    caa = sim_low_alloc(0x1000);
    svsm_vmpl = 1;
    svsm_caa_address = addr_of(caa);
  }
  uint8_t* caa = nullptr;
};

TEST_F(svsm_page_state, validation_goes_through_the_svsm) {
  // Each of the three scripted results makes the guest try again, and the next attempt succeeds: 3
  // + 1 = 4 calls.
  sim_sev.svsm.results = {0x80000000, 0x80000007, 0x80000000};  // busy, then taken
  ASSERT_EQ(run_guest([&] { snp_make_page_private(p); }), outcome{});
  ASSERT_EQ(sim_sev.svsm.calls.size(), 4u);
  for (const hw_svsm_regs& r : sim_sev.svsm.calls) {
    // The SVSM returns its result in RAX, so the call number has to be loaded again for every
    // retry.
    EXPECT_EQ(r.rax, 1u);
    EXPECT_EQ(r.rcx, addr_of(caa) + 8);
  }
  // The request starts 8 bytes into the calling area: a header whose value 1 means one entry, a
  // reserved word, then the entry at 0x10. In the entry, bit 2 asks for validation and the low two
  // bits, zero here, select a 4 KiB page.
  uint32_t header, reserved;
  uint64_t entry;
  std::memcpy(&header, caa + 8, 4);
  std::memcpy(&reserved, caa + 0xc, 4);
  std::memcpy(&entry, caa + 0x10, 8);
  EXPECT_EQ(header, 1u);
  EXPECT_EQ(reserved, 0xa5a5a5a5u) << "not written";
  EXPECT_EQ(entry, p | 4);
  EXPECT_TRUE(sim_sev.rmp[p >> 12].validated);
  // One flag per call: interrupts are off during all four attempts, retries included.
  EXPECT_EQ(sim_sev.svsm_interrupts, std::vector<bool>(4, false));
  EXPECT_TRUE(sim_sev.interrupts_enabled) << "enabled again";
  EXPECT_EQ(sim.msrs[0xc0010130], ghcb_msr_value);

  // Sharing rescinds through the SVSM with the validate bit clear.
  ASSERT_EQ(run_guest([&] { snp_make_page_shared(p); }), outcome{});
  std::memcpy(&entry, caa + 0x10, 8);
  EXPECT_EQ(entry, p);
  EXPECT_FALSE(sim_sev.rmp[p >> 12].assigned);

  // Interrupts that were off stay off.
  sim_sev.interrupts_enabled = false;
  // The step before left the page shared, so this is a real change that goes through the SVSM
  // again.
  ASSERT_EQ(run_guest([&] { snp_make_page_private(p); }), outcome{});
  EXPECT_FALSE(sim_sev.interrupts_enabled);
}

TEST_F(svsm_page_state, an_svsm_failure_terminates) {
  for (uint64_t result : {uint64_t{0x80001001}, uint64_t{1}}) {
    sim_sev.svsm.results = {result};
    EXPECT_EQ(run_guest([&] { snp_make_page_private(p); }), outcome::term(1, 2)) << std::hex << result;
  }
  // If the call is still marked pending after the exit, the SVSM never took it, and the returned
  // registers say nothing about the page.
  sim_sev.svsm.leave_pending = true;
  EXPECT_EQ(run_guest([&] { snp_make_page_private(p); }), outcome::term(1, 2)) << "call not taken";
}

TEST_F(page_state, accepting_a_range_validates_each_page_it_touches) {
  validated_page_touch = 0;  // the pages below are not host memory
  // The hypervisor's side is not the point here (and frames past the
  // physical address width have no RMP entry): every change succeeds.
  sim_sev.answer = [](uint64_t req) -> std::optional<uint64_t> {
    return (req & 0xfff) == 0x014 ? std::optional<uint64_t>(0x015) : std::nullopt;
  };
  // The start is rounded down before stepping: from 0x100800, unrounded steps would reach
  // 0x101800, the end, and miss page 0x101000. The last row guards against wrap-around:
  // 0xfffffffffffff000 + 0x1000 is 0, which is below the end again, so a plain "address < end"
  // loop would not stop.
  struct row {
    uint64_t start, end;
    std::vector<uint64_t> pages;
  } rows[] = {
      {0x100000, 0x100800, {0x100000}},
      {0x100000, 0x102000, {0x100000, 0x101000}},
      {0x100800, 0x101800, {0x100000, 0x101000}},  // unaligned start: its page is included
      {0x100000, 0x100000, {}},
      {0x102000, 0x100000, {}},
      {0xffffffffffffe000ull, 0xffffffffffffffffull, {0xffffffffffffe000ull, 0xfffffffffffff000ull}},
  };
  for (const row& r : rows) {
    sim_sev.pvalidates.clear();
    sim_sev.page_state_changes.clear();
    // The canned answer does not assign frames, so they are prepared as assigned and not yet
    // validated.
    for (uint64_t a : r.pages) sim_sev.rmp[a >> 12] = {true, false, false};
    ASSERT_EQ(run_guest([&] { snp_accept_range(r.start, r.end); }), outcome{}) << std::hex << r.start;
    EXPECT_EQ(sim_sev.pvalidates, r.pages) << std::hex << r.start << "-" << r.end;
    size_t changes = 0;
    // Counts only changes to private, operation 1, so a stray change to shared would show up as a
    // missing one.
    for (uint64_t v : sim_sev.requests) changes += (v & 0xfff) == 0x014 && (v >> 52) == 1;
    EXPECT_EQ(changes, r.pages.size());
    sim_sev.requests.clear();
  }
}

TEST_F(page_state, platform_acceptance_needs_snp) {
  validated_page_touch = 0;
  snp_active_cache = 1;
  ASSERT_EQ(run_guest([] { platform_accept_memory(0x200000, 0x202000); }), outcome{});
  EXPECT_EQ(sim_sev.pvalidates, (std::vector<uint64_t>{0x200000, 0x201000}));

  snp_active_cache = 0;
  boot_as(0);  // a plain processor: the SEV leaf without SNP in the status
  // Without SNP, acceptance must end in an error and not return quietly, since the caller would go
  // on to use memory that was never accepted.
  EXPECT_EQ(run_guest([] { platform_accept_memory(0x200000, 0x202000); }),
            outcome::error("Cannot accept memory: unknown platform\n"));
  EXPECT_TRUE(sim_sev.pvalidates.empty());
}

// A private page made shared and back while the translation of its shared
// state is still cached: the touch must see the new, private translation.
TEST_F(page_state, the_touch_comes_after_the_translation_is_flushed) {
  boot_as(sev_snp, {p});
  sim_sev.stale_translations = true;
  ASSERT_EQ(page_clear_enc_bit(p), 0);
  sim_tlb_fill(p);  // the page in use while shared
  // Setting the bit must update the entry, flush, and only then validate and touch; the cached
  // shared translation would otherwise serve the touch.
  ASSERT_EQ(run_guest([&] { EXPECT_EQ(page_set_enc_bit(p), 0); }), outcome{});
  EXPECT_EQ(sim_sev.touches, (std::vector<uint64_t>{p, p + 0xfff}));

  // The model itself: the same change without the flush is an RMP fault.
  ASSERT_EQ(page_clear_enc_bit(p), 0);
  sim_tlb_fill(p);
  // Edits the last-level entry by hand to leave out the flush. The mask strips the flags from the
  // directory entry to give the table's address; the index is the page number modulo 512, so a
  // page at 0x203000 uses entry 3.
  auto* pt = reinterpret_cast<uint64_t*>(walk(p).entries[2] & 0x7fffffffff000ull);
  pt[(p >> 12) & 511] |= enc_bit;
  outcome o = run_guest([&] { snp_make_page_private(p); });
  EXPECT_EQ(o.kind, outcome::fault);
  EXPECT_EQ(o.message, "shared access to a private page");
}

class unaccepted_table : public sev_guest_test {
 protected:
  void SetUp() override {
    sev_guest_test::SetUp();
    boot_as(sev_snp);
    // Warnings reach the serial port through the second-stage #VC handler.
    idt_install_complete();
    page = arena.alloc<boot_param_page>();
    active_boot_param_page = addr_of(page);
    // The global outlives the fixture while the tables die with its arena, so the old value is
    // restored in TearDown.
    saved_ = unaccepted_table_in_use;
    unaccepted_table_in_use = nullptr;
  }
  void TearDown() override {
    unaccepted_table_in_use = saved_;
    sev_guest_test::TearDown();
  }
  // A table of 2 MiB units from 0 with one bitmap word, unless told otherwise.
  uint64_t table(uint32_t version, uint32_t unit = 0x200000, uint64_t base = 0, uint64_t bitmap_bytes = 8) {
    // Room for the 24-byte header and one bitmap word, whatever bitmap_bytes claims. Oversized
    // claims must therefore be rejected from the header alone.
    auto* t = arena.alloc<unaccepted_memory_table>(24 + 8, 8);
    *t = {version, unit, base, bitmap_bytes};
    return addr_of(t);
  }
  // The 32-bit EFI tables can only hold addresses below 4 GiB, so everything they point to is
  // allocated there.
  low32_arena arena{1 << 16};
  boot_param_page* page = nullptr;
  unaccepted_memory_table* saved_ = nullptr;
};

TEST_F(unaccepted_table, is_found_through_the_configuration_table) {
  for (bool wide : {true, false}) {
    uint64_t t = table(1);
    // The wanted entry comes second, so the search has to step over a GUID that does not match.
    set_efi_handoff(page, wide ? "EL64" : "EL32",
                    make_efi_tables(arena, wide, {{efi_cc_blob_table_guid, 0x1000},
                                                  {efi_unaccepted_memory_table_guid, t}}));
    unaccepted_table_in_use = nullptr;
    EXPECT_TRUE(unaccepted_table_init()) << wide;
    EXPECT_EQ(reinterpret_cast<uint64_t>(unaccepted_table_in_use), t);
  }
}

TEST_F(unaccepted_table, other_outcomes) {
  // A legacy boot: no table, no message.
  EXPECT_FALSE(unaccepted_table_init());
  EXPECT_EQ(serial(), "");

  // An EFI signature with a null system table only warns and returns false, so the boot continues.
  set_efi_handoff(page, "EL64", 0);
  EXPECT_FALSE(unaccepted_table_init());
  EXPECT_NE(serial().find("EFI config table not found."), std::string::npos) << serial();

  set_efi_handoff(page, "EL64", make_efi_tables(arena, true, {{efi_cc_blob_table_guid, 0x1000}}));
  EXPECT_FALSE(unaccepted_table_init()) << "no unaccepted-memory entry";
  EXPECT_EQ(unaccepted_table_in_use, nullptr);

  // An unknown version is fatal, unlike a missing table: unaccepted memory exists but its
  // description cannot be read.
  set_efi_handoff(page, "EL64", make_efi_tables(arena, true, {{efi_unaccepted_memory_table_guid, table(2)}}));
  EXPECT_EQ(run_guest([] { unaccepted_table_init(); }),
            outcome::error("Unknown version of unaccepted memory table\n"));
  EXPECT_EQ(unaccepted_table_in_use, nullptr);
}

TEST_F(unaccepted_table, a_table_the_acceptance_cannot_work_with_ends_the_boot) {
  // Each row breaks one rule. In the fourth, (2^29 + 1) bytes of 8 bits describe 2^32 + 8 units.
  // In the last, 64 units of 2 MiB need 128 MiB, but only 2 MiB remain above the base.
  struct row {
    const char* name;
    uint32_t unit;
    uint64_t base, bitmap_bytes;
  };
  const row rows[] = {
      {"no unit", 0, 0, 8},
      {"unit not a power of two", 0x300000, 0, 8},
      {"base inside a unit", 0x200000, 0x1000, 8},
      {"more units than 32-bit indices reach", 0x1000, 0, (uint64_t(1) << 29) + 1},
      {"window past the address space", 0x200000, 0xffffffffffe00000ull, 8},
  };
  for (const row& r : rows) {
    set_efi_handoff(page, "EL64",
                    make_efi_tables(arena, true, {{efi_unaccepted_memory_table_guid, table(1, r.unit, r.base, r.bitmap_bytes)}}));
    unaccepted_table_in_use = nullptr;
    EXPECT_EQ(run_guest([] { unaccepted_table_init(); }), outcome::error("Unsupported unaccepted memory table\n"))
        << r.name;
    // The pointer may be set only after every check has passed, so a rejected table is never left
    // in use.
    EXPECT_EQ(unaccepted_table_in_use, nullptr) << r.name;
  }
}

}  // namespace
