// CPUID answers from the copied SNP CPUID table: matching, the ranges, the
// live and control-register corrections, the XSAVE sizes, and the host CPU
// as an independent judge of the standard-format size.
#include <cpuid.h>

#include "ccguest/snp_cpuid.h"
#include "tests/unit/ccguest/sev_fixture.h"

namespace {

// CR4 bit positions. The lookup mirrors them into CPUID: bit 18 shows up as leaf 1 ECX bit 27, and
// bit 22 as leaf 7 ECX bit 4, so 0xba becomes 0xaa when PKE is clear and 0x41 becomes 0x51 when it
// is set.
constexpr uint64_t osxsave = 1u << 18, pke = 1u << 22;

// Holds the leaf and sub-leaf of each live query in call order. Tests compare the whole list, so
// an extra, missing or reordered query fails.
struct live_log {
  std::vector<std::pair<uint32_t, uint32_t>> asked;
};

// The live answer: an APIC ID of 0xAB, the APIC bit, and marks elsewhere.
int recording_fetch(void* ctx, cpuid_leaf_query* q) {
  static_cast<live_log*>(ctx)->asked.push_back({q->fn, q->subfn});
  // Each register carries more than a correction may take. Leaf 1 may use only the top byte of EBX
  // (0xab) and EDX bit 9 (0x200); bit 14 of EDX and the low 0x22 must not leak into the answer.
  // Leaf 0x8000001E instead takes the low byte 0x22.
  q->eax = 0x1111, q->ebx = 0xab000022, q->ecx = 0x3333, q->edx = 0x4200 | 0x200;
  return 0;
}

snp_cpuid_leaf_entry entry(uint32_t leaf, uint32_t sub, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                           uint64_t xcr0 = 0, uint64_t xss = 0) {
  snp_cpuid_leaf_entry e{};
  e.in_leaf = leaf, e.in_subleaf = sub, e.in_xcr0 = xcr0, e.in_xss = xss;
  e.out_eax = a, e.out_ebx = b, e.out_ecx = c, e.out_edx = d;
  return e;
}

class snp_cpuid : public ::testing::Test {
 protected:
  // The table copy and its three maxima are globals, so they are reset both before and after each
  // test to keep one table from reaching the next test.
  void SetUp() override {
    sim_reset();
    sev_globals_reset();
  }
  void TearDown() override { sev_globals_reset(); }
  static void table(const std::vector<snp_cpuid_leaf_entry>& entries, uint32_t std = 0x1f,
                    uint32_t hyp = 0, uint32_t ext = 0x80000021) {
    // Clears entries left by a longer earlier table. The vector must fit the fixed entries array,
    // as the loop does not check.
    std::memset(&snp_cpuid_page_copy, 0, sizeof snp_cpuid_page_copy);
    snp_cpuid_page_copy.entry_count = uint32_t(entries.size());
    for (size_t i = 0; i < entries.size(); i++) snp_cpuid_page_copy.entries[i] = entries[i];
    // The maxima are set directly, not read from a leaf 0 entry, so a row can leave leaf 0 out and
    // still be in range.
    snp_cpuid_max_std = std, snp_cpuid_max_hyp = hyp, snp_cpuid_max_ext = ext;
  }
};

// One question with the register state it is asked under. The four expected registers count only
// when result is 0; the live list counts for refusals too.
struct lookup_case {
  const char* what;
  std::vector<snp_cpuid_leaf_entry> entries;
  uint32_t fn, subfn;
  uint64_t cr4, xcr0, xss;
  int result;
  uint32_t eax, ebx, ecx, edx;
  std::vector<std::pair<uint32_t, uint32_t>> live;
};

// AVX state: 0x100 bytes at offset 0x240, just after the 512-byte legacy area and 64-byte header.
// With it enabled, the standard size is 0x240 + 0x100 = 0x340.
const snp_cpuid_leaf_entry d2 = entry(0xd, 2, 0x100, 0x240, 0, 0);

TEST_F(snp_cpuid, lookup_cases) {
  // Compacted sizes start at 0x240 and add each enabled component: 0x100 for AVX gives 0x340, and
  // 0x10 for component 11 gives 0x350, but only when EAX bit 3 (XSAVES) lets XSS count. In the
  // standard refusal row, 0xfffffff0 + 0x100 passes 32 bits. In the first 0xD.0 row ECX shows
  // which entry matched, 0x340 rather than 0x988, since EBX is recomputed.
  const lookup_case cases[] = {
      {"missing leaf inside the standard range reads as zeros", {entry(0, 0, 0x1f, 1, 2, 3)}, 6, 0, 0, 0, 0,
       0, 0, 0, 0, 0, {}},
      {"above the standard maximum: zeros, no corrections", {entry(0, 0, 0x1f, 1, 2, 3)}, 0x21, 0, osxsave, 0, 0,
       0, 0, 0, 0, 0, {}},
      {"missing leaf 1 still gets the live APIC ID and OSXSAVE", {entry(0, 0, 0x1f, 1, 2, 3)}, 1, 0, osxsave, 0,
       0, 0, 0, 0xab000000, 1u << 27, 0x200, {{1, 0}}},
      {"leaf 1: live APIC fields, table OSXSAVE kept with CR4 clear",
       {entry(1, 0, 0xa20f12, 0x00000800, 1u << 27, 0x078bf9ff)}, 1, 0, 0, 0, 0, 0, 0xa20f12, 0xab000800,
       1u << 27, 0x078bfbff, {{1, 0}}},
      {"leaf 7.1 matches only its own sub-leaf; OSPKE set from CR4",
       {entry(7, 0, 1, 2, 0xba, 4), entry(7, 1, 5, 6, 0x41, 8)}, 7, 1, pke, 0, 0, 0, 5, 6, 0x51, 8, {}},
      {"leaf 7.0: OSPKE cleared with CR4.PKE clear", {entry(7, 0, 1, 2, 0xba, 4)}, 7, 0, 0, 0, 0, 0, 1, 2, 0xaa,
       4, {}},
      {"leaf 2 ignores the sub-leaf", {entry(2, 0, 0x11, 0x22, 0x33, 0x44)}, 2, 5, 0, 0, 0, 0, 0x11, 0x22, 0x33,
       0x44, {}},
      {"0xD.0: the entry for XCR0 7 is passed over for the one for 3; size over x87+SSE+AVX",
       {entry(0xd, 0, 0x7, 0x999, 0x988, 0, 7), entry(0xd, 0, 0x7, 0x340, 0x340, 0, 3), d2}, 0xd, 0, osxsave, 7,
       0, 0, 0x7, 0x340, 0x340, 0, {}},
      {"0xD.0 with an enabled component missing", {entry(0xd, 0, 0x7, 0x340, 0x340, 0, 1)}, 0xd, 0, osxsave, 7,
       0, -22, 0, 0, 0, 0, {}},
      {"0xD.0 with OSXSAVE clear counts x87 alone", {entry(0xd, 0, 0x7, 0x340, 0x340, 0, 1), d2}, 0xd, 0, 0, 7, 0,
       0, 0x7, 0x240, 0x340, 0, {}},
      {"0xD.1 XSAVES: compacted over XCR0 and XSS",
       {entry(0xd, 1, 0xf, 0, 0, 0, 3), d2, entry(0xd, 11, 0x10, 0, 1, 0)}, 0xd, 1, osxsave, 7, 1u << 11, 0, 0xf,
       0x350, 0, 0, {}},
      {"0xD.1 XSAVEC alone: XSS is not counted", {entry(0xd, 1, 0x2, 0, 0, 0, 1), d2, entry(0xd, 11, 0x10, 0, 1, 0)},
       0xd, 1, osxsave, 7, 1u << 11, 0, 0x2, 0x340, 0, 0, {}},
      {"0xD.1 with neither compacted form", {entry(0xd, 1, 0x1, 0, 0, 0, 1), d2}, 0xd, 1, osxsave, 7, 0, -22, 0,
       0, 0, 0, {}},
      {"0xD.1: a component's first entry is the one counted",
       {entry(0xd, 1, 0x2, 0, 0, 0, 1), d2, entry(0xd, 2, 0x200, 0x240, 0, 0)}, 0xd, 1, osxsave, 7, 0, 0, 0x2,
       0x340, 0, 0, {}},
      {"0xD.1 entry for a non-zero XSS is passed over (zeros: no compacted form)",
       {entry(0xd, 1, 0x2, 9, 0, 0, 1, 0x800), d2}, 0xd, 1, 0, 1, 0, -22, 0, 0, 0, 0, {}},
      {"0xD.2 is taken as it is", {entry(0xd, 2, 0x100, 0x240, 0, 0)}, 0xd, 2, osxsave, 7, 0, 0, 0x100, 0x240, 0,
       0, {}},
      {"standard size beyond 32 bits is refused", {entry(0xd, 0, 7, 0, 0, 0, 3), entry(0xd, 2, 0x100, 0xfffffff0, 0, 0)},
       0xd, 0, osxsave, 7, 0, -22, 0, 0, 0, 0, {}},
      {"compacted size beyond any real area is refused",
       {entry(0xd, 1, 2, 0, 0, 0, 3), entry(0xd, 2, 0xffffffff, 0, 0, 0), entry(0xd, 9, 0xffffffff, 0, 0, 0)},
       0xd, 1, osxsave, 0x207, 0, -22, 0, 0, 0, 0, {}},
      {"0xB.1 asks for sub-leaf 0 and takes EDX", {entry(0xb, 1, 1, 2, 0x201, 3)}, 0xb, 1, 0, 0, 0, 0, 1, 2, 0x201,
       0x4200 | 0x200, {{0xb, 0}}},
      {"0x8000001E: live EAX and the low bytes of EBX and ECX",
       {entry(0x8000001e, 0, 0xeeee, 0x1234ff00, 0x5678ff00, 0x77)}, 0x8000001e, 0, 0, 0, 0, 0, 0x1111,
       0x1234ff22, 0x5678ff33, 0x77, {{0x8000001e, 0}}},
      {"hypervisor range: present below its maximum", {entry(0, 0, 0x1f, 1, 2, 3)}, 0x40000003, 0, 0, 0, 0, 0, 0, 0,
       0, 0, {}},
      {"extended leaf above the extended maximum", {entry(0, 0, 0x1f, 1, 2, 3)}, 0x80000022, 0, 0, 0, 0, 0, 0, 0, 0,
       0, {}},
  };
  for (const lookup_case& c : cases) {
    table(c.entries, 0x1f, 0x40000005);
    // All rows share one fixture instance, so every row sets all three registers; otherwise it
    // would inherit the previous row's values.
    sim.cr4 = c.cr4;
    sim.xcr[0] = c.xcr0;
    sim.msrs[msr_xss] = c.xss;
    live_log log;
    // The 0xdead filler makes an expected zero meaningful: the lookup must have written it.
    cpuid_leaf_query q{c.fn, c.subfn, 0xdead, 0xdead, 0xdead, 0xdead};
    EXPECT_EQ(cpuid_from_snp_table(recording_fetch, &log, &q), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(q.eax, c.eax) << c.what;
      EXPECT_EQ(q.ebx, c.ebx) << c.what;
      EXPECT_EQ(q.ecx, c.ecx) << c.what;
      EXPECT_EQ(q.edx, c.edx) << c.what;
    }
    EXPECT_EQ(log.asked, c.live) << c.what;
  }
}

// An empty table has its own result, distinct from the -22 of a refused size. The maxima still put
// leaf 1 in range, so the entry count alone decides this, and neither the registers nor the live
// source may be touched.
TEST_F(snp_cpuid, an_empty_table_leaves_the_question_to_the_caller) {
  table({});
  live_log log;
  cpuid_leaf_query q{1, 0, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(cpuid_from_snp_table(recording_fetch, &log, &q), -95);
  EXPECT_EQ(q.eax, 0x11u);
  EXPECT_EQ(q.edx, 0x44u);
  EXPECT_TRUE(log.asked.empty());
}

// XGETBV faults unless the OS has set CR4.OSXSAVE, so call this only after leaf 1 ECX bit 27 has
// been seen set.
uint64_t host_xcr0() {
  uint32_t lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return uint64_t(hi) << 32 | lo;
}

// A table made from the host's own answers: the standard-format size our
// lookup computes for the host's XCR0 is what the host reports.
TEST_F(snp_cpuid, standard_size_agrees_with_the_host_processor) {
  unsigned a, b, c, d;
  __cpuid(0, a, b, c, d);
  // Saved now because the next query overwrites a.
  unsigned max_std = a;
  __cpuid(1, a, b, c, d);
  if (max_std < 0xd || !(c & (1u << 27))) GTEST_SKIP() << "no XSAVE enabled on this host";
  uint64_t xcr0 = host_xcr0();
  std::vector<snp_cpuid_leaf_entry> entries;
  __cpuid_count(0xd, 0, a, b, c, d);
  // For sub-leaf 0, EBX is the size for the features enabled in XCR0 now, while ECX covers all
  // supported ones. It is kept here because the loop reuses b.
  unsigned host_ebx = b;
  // EBX goes into the table as 0, so the lookup cannot pass by echoing the host's number; it has
  // to compute the size.
  entries.push_back(entry(0xd, 0, a, 0, c, d, 3));
  // Starts at 2 because x87 and SSE live in the legacy area already within the 0x240 base, and
  // sub-leaf 1 describes features, not a component.
  for (uint32_t n = 2; n < 64; n++) {
    if (!((xcr0 >> n) & 1)) continue;
    __cpuid_count(0xd, n, a, b, c, d);
    entries.push_back(entry(0xd, n, a, b, c, d));
  }
  table(entries, max_std);
  // With this bit clear the lookup would count x87 alone and return 0x240 whatever XCR0 holds.
  sim.cr4 = osxsave;
  sim.xcr[0] = xcr0;
  live_log log;
  cpuid_leaf_query q{0xd, 0, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_from_snp_table(recording_fetch, &log, &q), 0);
  EXPECT_EQ(q.ebx, host_ebx) << "XCR0 " << std::hex << xcr0;
}

}  // namespace
