#include "extract/cpu_probe.h"

#include "hw/hw.h"

cpu_probe_record cpu_probe_result;
uint8_t cpu_probe_done;
uint32_t cpu_vendor_words[3];

namespace {

constexpr uint64_t cr0_em = 1u << 2;
constexpr uint64_t cr0_ts = 1u << 3;
constexpr uint16_t fpu_control_mask = 0x103f;
constexpr uint16_t fpu_control_after_init = 0x003f;

constexpr uint32_t leaf_features = 1;
constexpr uint32_t leaf_structured = 7;
constexpr uint32_t leaf_ext_max = 0x80000000;
constexpr uint32_t leaf_ext_features = 0x80000001;
constexpr uint32_t basic_leaf_limit = 0xffff;
constexpr uint32_t ext_leaf_limit = 0x8000ffff;

constexpr int word_1_edx = 0, word_ext_edx = 1, word_1_ecx = 4, word_ext_ecx = 6, word_7_ecx = 16;

hw_cpuid_regs cpuid(uint32_t leaf) { return hw_cpuid(leaf, 0); }

}  // namespace

void cpu_profile_probe() {
  // First: a #VC-driven query during the CPUIDs below reads what is filled so
  // far and never starts a second probe.
  cpu_probe_done = 1;
  cpu_probe_record& r = cpu_probe_result;

  uint64_t cr0 = hw_read_cr0();
  if (cr0 & (cr0_em | cr0_ts)) hw_write_cr0(cr0 & ~(cr0_em | cr0_ts));
  hw_fpu_words fpu = hw_fpu_probe();
  if (fpu.status == 0 && (fpu.control & fpu_control_mask) == fpu_control_after_init) r.cap_words[word_1_edx] |= 1;

  hw_cpuid_regs l0 = cpuid(0);
  uint32_t max_leaf = l0.eax;
  cpu_vendor_words[0] = l0.ebx;
  cpu_vendor_words[1] = l0.edx;
  cpu_vendor_words[2] = l0.ecx;

  if (max_leaf >= leaf_features && max_leaf <= basic_leaf_limit) {
    hw_cpuid_regs l1 = cpuid(leaf_features);
    r.cap_words[word_1_ecx] = l1.ecx;
    r.cap_words[word_1_edx] = l1.edx;
    int32_t family = static_cast<int32_t>((l1.eax >> 8) & 0xf);
    int32_t model = static_cast<int32_t>((l1.eax >> 4) & 0xf);
    if (family >= 6) model += static_cast<int32_t>((l1.eax >> 12) & 0xf0);
    r.base_family = family;
    r.cpu_family = family;
    r.cpu_model = model;
  }
  if (max_leaf > 6) r.cap_words[word_7_ecx] = cpuid(leaf_structured).ecx;

  uint32_t ext_max = cpuid(leaf_ext_max).eax;
  if (ext_max >= leaf_ext_features && ext_max <= ext_leaf_limit) {
    hw_cpuid_regs e1 = cpuid(leaf_ext_features);
    r.cap_words[word_ext_ecx] = e1.ecx;
    r.cap_words[word_ext_edx] = e1.edx;
  }
}

void cpu_profile_ensure() {
  if (!cpu_probe_done) cpu_profile_probe();
}

bool cpu_profile_has_flag(int32_t feature) {
  if (feature < 0 || feature >= cpu_cap_word_count * 32) return false;
  cpu_profile_ensure();
  return (cpu_probe_result.cap_words[feature >> 5] >> (feature & 31)) & 1;
}

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  hw_cpuid_regs r = hw_cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}
