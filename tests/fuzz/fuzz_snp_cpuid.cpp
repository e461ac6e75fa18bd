// The SNP CPUID page as SEV start-up takes it from the CC blob (the blob's
// checks, the copy, the maxima, the SVSM set-up from the secrets page) and
// as the CPUID lookup answers from the copy. The blob sits in low memory
// that ends at a faulting page, the CPUID and secrets pages in exact-size
// heap memory; the input gives the blob's fields, the page's entries, the
// machine's control registers and the questions asked.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ccguest/ghcb_msr.h"
#include "ccguest/sev_startup.h"
#include "ccguest/sev_state.h"
#include "ccguest/snp_cpuid.h"
#include "image/boot_param_page.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_sev_machine.h"
#include "tests/sim/sim.h"

namespace {

constexpr uint32_t page_bytes = 0x1000;
constexpr uint64_t snp = sev_status_sev | sev_status_snp;
constexpr uint64_t cr4_osxsave = 1u << 18;
constexpr uint64_t cr4_pke = 1u << 22;
constexpr uint32_t leaf_topology = 0xb;
constexpr uint32_t leaf_xsave = 0xd;

// Leaves the lookup adjusts, then some it answers as they stand.
const uint32_t leaves[] = {1, 7, leaf_topology, leaf_xsave, 0x8000001e, 0, 2, 4, 6, 0x1f, 0x21,
                           0x40000000, 0x40000001, 0x80000000, 0x80000001, 0x8000001d, 0x8000001f};

struct question {
  uint32_t fn, subfn;
};

struct live_answers {
  uint32_t fn, subfn;
  uint32_t seed;
  int calls;
};

int live_fetch(void* context, cpuid_leaf_query* q) {
  auto* live = static_cast<live_answers*>(context);
  live->calls++;
  fuzz_check(q->fn == live->fn);
  fuzz_check(q->subfn == (live->fn == leaf_topology ? 0 : live->subfn));
  q->eax = live->seed;
  q->ebx = ~live->seed;
  q->ecx = live->seed * 3;
  q->edx = live->seed ^ 0x5a5a5a5a;
  return 0;
}

bool adjusted(uint32_t fn) { return fn == 1 || fn == 7 || fn == leaf_topology || fn == leaf_xsave || fn == 0x8000001e; }

void ask(const question& qn, uint32_t seed) {
  cpuid_leaf_query q{qn.fn, qn.subfn, 0xdead, 0xdead, 0xdead, 0xdead};
  live_answers live{qn.fn, qn.subfn, seed, 0};
  int rc = cpuid_from_snp_table(live_fetch, &live, &q);
  fuzz_check(q.fn == qn.fn && q.subfn == qn.subfn);
  if (rc == errno_inval) {
    fuzz_check(qn.fn == leaf_xsave && qn.subfn <= 1);
    return;
  }
  fuzz_check(rc == 0 && live.calls <= 1);
  // Inside the standard range the size is always computed.
  if (qn.fn == leaf_xsave && qn.subfn <= 1 && leaf_xsave <= snp_cpuid_max_std)
    fuzz_check(q.ebx >= 0x240 && q.ebx <= 0x100000);
  if (adjusted(qn.fn)) return;
  // Unadjusted: the outputs of an entry for this leaf, or zeros.
  bool zeros = q.eax == 0 && q.ebx == 0 && q.ecx == 0 && q.edx == 0;
  bool from_entry = false;
  uint32_t n = snp_cpuid_page_copy.entry_count;
  for (uint32_t i = 0; i < n && i < snp_cpuid_entries_max; i++) {
    const snp_cpuid_leaf_entry& e = snp_cpuid_page_copy.entries[i];
    from_entry |= e.in_leaf == qn.fn && e.out_eax == q.eax && e.out_ebx == q.ebx && e.out_ecx == q.ecx &&
                  e.out_edx == q.edx;
  }
  fuzz_check(zeros || from_entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  uint8_t flags = uint8_t(in.take(1));
  uint64_t status = snp | ((flags & 1) ? sev_status_es : 0);
  uint64_t features = hv_feature_snp | ((flags & 4) ? hv_feature_svsm : 0);
  if (flags & 0x80) features = in.take(2);
  sev_guest_power_on({status, 0xf, 51, features, (flags & 2) ? 2u : 0u});
  ghcb_protocol_version = 2;  // as entry32's negotiation left it

  // The questions and the machine the answers depend on.
  std::vector<question> questions(in.take(1) % 12);
  for (auto& q : questions) {
    uint8_t pick = uint8_t(in.take(1));
    q.fn = pick < 2 * std::size(leaves) ? leaves[pick % std::size(leaves)] : uint32_t(in.take(4));
    q.subfn = uint32_t(in.take(1));
    if (q.subfn >= 0xf0) q.subfn = uint32_t(in.take(4));
  }
  uint8_t cr4_bits = uint8_t(in.take(1));
  uint64_t xcr0 = in.take(8), xss = in.take(8);

  // The blob and the pages it names.
  auto* blob = reinterpret_cast<cc_blob*>(low_at_end(sizeof(cc_blob)));
  auto* cpuid_page = static_cast<uint8_t*>(std::malloc(page_bytes));
  auto* secrets = static_cast<uint8_t*>(std::malloc(page_bytes));
  std::memset(secrets, 0, page_bytes);
  *blob = {};
  blob->blob_magic = (flags & 0x40) ? uint32_t(in.take(4)) : cc_blob_magic_value;
  blob->secrets_page_address = (flags & 0x20) ? 0 : host_address(secrets);
  blob->secrets_page_length = (in.take(1) & 1) ? uint32_t(in.take(4)) : page_bytes;
  blob->cpuid_page_address = (flags & 0x10) ? 0 : host_address(cpuid_page);
  blob->cpuid_page_length = (in.take(1) & 1) ? uint32_t(in.take(4)) : page_bytes;
  uint64_t svsm_size = in.take(8);
  uint64_t caa = in.take(8);
  if (!(in.take(1) & 1)) caa &= ~uint64_t(0xfff);
  uint8_t vmpl = uint8_t(in.take(1));
  std::memcpy(secrets + secrets_svsm_size_offset, &svsm_size, 8);
  std::memcpy(secrets + secrets_svsm_caa_offset, &caa, 8);
  secrets[secrets_guest_vmpl_offset] = vmpl;
  uint32_t count = uint32_t(in.take(1));
  if (count >= 0xf0) count = uint32_t(in.take(4));
  std::memcpy(cpuid_page, &count, 4);
  in.copy(cpuid_page + 4, page_bytes - 4);

  // The loader's list: one blob node.
  static boot_param_page page;
  std::memset(&page, 0, sizeof page);
  struct {
    boot_data_node node;
    uint32_t address;
  } blob_node{{0, cc_blob_ref, 4}, uint32_t(host_address(blob))};
  page.boot_protocol_header.boot_data_list = host_address(&blob_node);

  sev_run run = sev_guest_boot_setup(&page);
  if (blob->blob_magic != cc_blob_magic_value) {
    fuzz_check(run.kind == sev_run::terminated && run.set == term_set_ghcb && run.code == term_snp_unsupported);
  } else if (!blob->cpuid_page_address || blob->cpuid_page_length < page_bytes || count < 1 ||
             count > snp_cpuid_entries_max) {
    fuzz_check(run.kind == sev_run::terminated && run.set == term_set_boot && run.code == term_cpuid_page);
  } else {
    fuzz_check(run.kind == sev_run::returned || run.kind == sev_run::terminated);
    // The copy is the page's first 0xC10 bytes; below VMPL 0 a start-up
    // that gets past the SVSM's set-up reports the calling-area MSR. Each
    // maximum is the last entry's.
    snp_cpuid_page expected;
    std::memcpy(&expected, cpuid_page, sizeof expected);
    bool reported = run.kind == sev_run::returned && svsm_vmpl != 0;
    for (uint32_t i = 0; i < count; i++) {
      snp_cpuid_leaf_entry& e = expected.entries[i];
      if (e.in_leaf != 0x8000001f) continue;
      uint32_t with_msr = e.out_eax | 1u << 28;
      uint32_t got = snp_cpuid_page_copy.entries[i].out_eax;
      if (reported) fuzz_check(got == with_msr);
      if (svsm_vmpl == 0) fuzz_check(got == e.out_eax);
      fuzz_check(got == e.out_eax || got == with_msr);
      e.out_eax = got;
    }
    fuzz_check(std::memcmp(&snp_cpuid_page_copy, &expected, sizeof expected) == 0);
    uint32_t max[3] = {};
    for (uint32_t i = 0; i < count; i++) {
      const snp_cpuid_leaf_entry& e = snp_cpuid_page_copy.entries[i];
      if (e.in_leaf == 0) max[0] = e.out_eax;
      if (e.in_leaf == 0x40000000) max[1] = e.out_eax;
      if (e.in_leaf == 0x80000000) max[2] = e.out_eax;
    }
    fuzz_check(snp_cpuid_max_std == max[0] && snp_cpuid_max_hyp == max[1] && snp_cpuid_max_ext == max[2]);
    if (run.kind == sev_run::returned) {
      fuzz_check(page.cc_blob_location == uint32_t(host_address(blob)));
      fuzz_check(mem_encrypt_mask == uint64_t(1) << 51);
      if (flags & 2) fuzz_check(svsm_vmpl == vmpl && vmpl != 0 && (svsm_caa_address & 0xfff) == 0);
      else fuzz_check(svsm_vmpl == 0);
      sim.cr4 = ((cr4_bits & 1) ? cr4_osxsave : 0) | ((cr4_bits & 2) ? cr4_pke : 0);
      sim.xcr[0] = xcr0;
      sim.msrs[msr_xss] = xss;
      for (size_t k = 0; k < questions.size(); k++) ask(questions[k], uint32_t(k * 0x01010101u + count));
    }
  }
  std::free(cpuid_page);
  std::free(secrets);
  return 0;
}
