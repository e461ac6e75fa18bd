#include "ccguest/snp_cpuid.h"

#include "ccguest/ghcb_msr.h"
#include "ccguest/sev_state.h"
#include "hw/hw.h"

namespace {

constexpr uint32_t leaf_hyp_base = 0x40000000;
constexpr uint32_t leaf_ext_base = 0x80000000;
constexpr uint32_t leaf_features = 1;
constexpr uint32_t leaf_ext_features = 7;
constexpr uint32_t leaf_topology = 0xb;
constexpr uint32_t leaf_xsave = 0xd;
constexpr uint32_t leaf_ext_apic = 0x8000001e;

constexpr uint64_t cr4_osxsave = 1u << 18;
constexpr uint64_t cr4_pke = 1u << 22;
constexpr uint32_t ebx_apic_id = 0xff000000u;
constexpr uint32_t edx_apic = 1u << 9;
constexpr uint32_t ecx_osxsave = 1u << 27;
constexpr uint32_t ecx_ospke = 1u << 4;
constexpr uint32_t xsave_eax_xsavec = 1u << 1;
constexpr uint32_t xsave_eax_xsaves = 1u << 3;

constexpr uint64_t xsave_legacy_and_header = 0x240;
// No XSAVE area comes near this; a larger sum means a corrupt table.
constexpr uint64_t xsave_size_limit = 0x100000;
constexpr uint64_t xcr0_x87_sse = 3;

bool entry_matches(const snp_cpuid_leaf_entry& e, uint32_t fn, uint32_t subfn) {
  if (e.in_leaf != fn) return false;
  if (!cpuid_leaf_has_subleaves(fn)) return true;
  if (e.in_subleaf != subfn) return false;
  if (fn == leaf_xsave && subfn <= 1) return (e.in_xcr0 & ~uint64_t(2)) == 1 && e.in_xss == 0;
  return true;
}

uint32_t entry_count() {
  uint32_t n = snp_cpuid_page_copy.entry_count;
  return n < snp_cpuid_entries_max ? n : snp_cpuid_entries_max;
}

// The XSAVE area size over the enabled components, or -1.
int64_t xsave_size(uint32_t subfn, uint32_t table_eax) {
  uint64_t enabled = cpuid_xcr0_in_use();
  bool compacted = false;
  if (subfn == 1) {
    if (table_eax & xsave_eax_xsaves) {
      compacted = true;
      enabled |= hw_rdmsr(msr_xss);
    } else if (table_eax & xsave_eax_xsavec) {
      compacted = true;
    } else {
      return -1;
    }
  }
  uint64_t size = xsave_legacy_and_header, found = 0;
  uint32_t n = entry_count();
  for (uint32_t i = 0; i < n; i++) {
    const snp_cpuid_leaf_entry& e = snp_cpuid_page_copy.entries[i];
    if (e.in_leaf != leaf_xsave || e.in_subleaf < 2 || e.in_subleaf > 63) continue;
    uint64_t bit = uint64_t(1) << e.in_subleaf;
    if (!(enabled & bit) || (found & bit)) continue;
    found |= bit;
    if (compacted) {
      size += e.out_eax;
    } else {
      uint64_t top = uint64_t(e.out_ebx) + e.out_eax;
      if (top > size) size = top;
    }
  }
  if (found != (enabled & ~xcr0_x87_sse)) return -1;
  if (size > xsave_size_limit) return -1;
  return int64_t(size);
}

void live(cpuid_fetch_fn fetch, void* context, cpuid_leaf_query* out, uint32_t fn, uint32_t subfn) {
  *out = cpuid_leaf_query{fn, subfn, 0, 0, 0, 0};
  fetch(context, out);
}

}  // namespace

uint64_t cpuid_xcr0_in_use() { return (hw_read_cr4() & cr4_osxsave) ? hw_xgetbv(0) : 1; }

int cpuid_from_snp_table(cpuid_fetch_fn fetch, void* context, cpuid_leaf_query* q) {
  uint32_t n = entry_count();
  if (n == 0) return errno_opnotsupp;
  uint32_t fn = q->fn, subfn = q->subfn;
  const snp_cpuid_leaf_entry* match = nullptr;
  for (uint32_t i = 0; i < n && !match; i++)
    if (entry_matches(snp_cpuid_page_copy.entries[i], fn, subfn)) match = &snp_cpuid_page_copy.entries[i];
  if (match) {
    q->eax = match->out_eax, q->ebx = match->out_ebx, q->ecx = match->out_ecx, q->edx = match->out_edx;
  } else {
    q->eax = q->ebx = q->ecx = q->edx = 0;
    // A leaf inside the table's ranges is present with zeros.
    if (fn <= snp_cpuid_max_std) {
    } else if (fn < leaf_hyp_base) {
      return 0;
    } else if (fn <= snp_cpuid_max_hyp) {
    } else if (fn < leaf_ext_base) {
      return 0;
    } else if (fn > snp_cpuid_max_ext) {
      return 0;
    }
  }

  uint64_t cr4 = hw_read_cr4();
  cpuid_leaf_query l;
  switch (fn) {
    case leaf_features:
      live(fetch, context, &l, fn, subfn);
      q->ebx = (q->ebx & ~ebx_apic_id) | (l.ebx & ebx_apic_id);
      q->edx = (q->edx & ~edx_apic) | (l.edx & edx_apic);
      if (cr4 & cr4_osxsave) q->ecx |= ecx_osxsave;
      break;
    case leaf_ext_features:
      q->ecx = (cr4 & cr4_pke) ? (q->ecx | ecx_ospke) : (q->ecx & ~ecx_ospke);
      break;
    case leaf_topology:
      live(fetch, context, &l, fn, 0);
      q->edx = l.edx;
      break;
    case leaf_xsave:
      if (subfn <= 1) {
        int64_t size = xsave_size(subfn, q->eax);
        if (size < 0) return errno_inval;
        q->ebx = uint32_t(size);
      }
      break;
    case leaf_ext_apic:
      live(fetch, context, &l, fn, subfn);
      q->eax = l.eax;
      q->ebx = (q->ebx & ~0xffu) | (l.ebx & 0xff);
      q->ecx = (q->ecx & ~0xffu) | (l.ecx & 0xff);
      break;
    default:
      break;
  }
  return 0;
}
