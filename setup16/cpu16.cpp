// Can this processor run the kernel? Probe it, compare with the required
// features and level (x86-64), try the vendor ways of unhiding a feature,
// and say what is missing.
#include "setup16/cpu16.h"

#include "setup16/setup16.h"

extern "C" {
SETUP16_ZERO_DATA setup16_cpu_record setup16_cpu_info;
SETUP16_ZERO_DATA uint32_t setup16_cpu_vendor[3];
SETUP16_ZERO_DATA uint8_t setup16_cpu_probe_done;
SETUP16_ZERO_DATA uint32_t missing_cap_words[setup16_cap_word_count];
SETUP16_ZERO_DATA char setup16_level_name[32];

// fpu msr pae cx8 cmov fxsr sse sse2 in word 0; lm in word 1.
const uint32_t required_cap_words[setup16_cap_word_count] = {0x07008161, 0x20000000};

// {u8 word, u8 bit, NUL-terminated name} back to back, in (word, bit) order;
// the last entry {21, 31, ""} is never passed.
const uint8_t cpu_feature_names[] = {
    0,  0,  'f', 'p', 'u', 0,
    0,  5,  'm', 's', 'r', 0,
    0,  6,  'p', 'a', 'e', 0,
    0,  8,  'c', 'x', '8', 0,
    0,  15, 'c', 'm', 'o', 'v', 0,
    0,  24, 'f', 'x', 's', 'r', 0,
    0,  25, 's', 's', 'e', 0,
    0,  26, 's', 's', 'e', '2', 0,
    1,  29, 'l', 'm', 0,
    3,  20, 'n', 'o', 'p', 'l', 0,
    3,  25, 'c', 'p', 'u', 'i', 'd', 0,
    21, 31, 0,
};
}

namespace {

constexpr int32_t required_level = 64;
constexpr uint32_t cr0_em = 1u << 2, cr0_ts = 1u << 3;
constexpr uint32_t lm_bit = 1u << 29;       // word 1
constexpr uint32_t sse_bits = 0x06000000;   // SSE, SSE2 in word 0
constexpr uint32_t cx8_bit = 0x00000100;

constexpr uint32_t msr_amd_hwcr_k7 = 0xC0010015;
constexpr uint32_t msr_centaur_fcr = 0x1107;
constexpr uint32_t msr_transmeta_cpuid_mask = 0x80860004;

setup16_cpu_record& info() { return setup16_cpu_info; }

bool vendor_is(const char* name) {
  return setup16_strncmp(reinterpret_cast<const char*>(setup16_cpu_vendor), name, 12) == 0;
}

uint32_t leaf1_edx() {
  setup16_cpuid_regs r;
  setup16_cpuid(1, 0, &r);
  return r.edx;
}

const char* level_name(int32_t level) {
  if (level == 64) return "x86-64";
  setup16_sprintf(setup16_level_name, "i%d86", level == 15 ? 6 : int(level));
  return setup16_level_name;
}

const uint8_t* next_name(const uint8_t* entry) {
  entry += 2;
  while (*entry) entry++;
  return entry + 1;
}

}  // namespace

extern "C" {

void setup16_cpu_probe() {
  if (setup16_cpu_probe_done) return;
  setup16_cpu_probe_done = 1;

  uint32_t cr0 = setup16_read_cr0();
  if (cr0 & (cr0_em | cr0_ts)) setup16_write_cr0(cr0 & ~(cr0_em | cr0_ts));
  uint16_t status, control;
  setup16_fpu_init_words(&status, &control);
  if (status == 0 && (control & 0x103F) == 0x003F) info().cap_words[0] |= 1;

  // A processor without CPUID (EFLAGS.ID fixed) keeps level 4: "i486".
  if (!setup16_has_cpuid()) return;

  setup16_cpuid_regs r;
  setup16_cpuid(0, 0, &r);
  uint32_t max_leaf = r.eax;
  setup16_cpu_vendor[0] = r.ebx;
  setup16_cpu_vendor[1] = r.edx;
  setup16_cpu_vendor[2] = r.ecx;

  if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
    setup16_cpuid(1, 0, &r);
    info().cap_words[4] = r.ecx;
    info().cap_words[0] = r.edx;
    int32_t family = int32_t((r.eax >> 8) & 0xF);
    int32_t model = int32_t((r.eax >> 4) & 0xF);
    if (family >= 6) model += int32_t((r.eax >> 12) & 0xF0);
    info().cpu_level = family;
    info().cpu_family = family;
    info().cpu_model = model;
  }
  if (max_leaf > 6) {
    setup16_cpuid(7, 0, &r);
    info().cap_words[16] = r.ecx;
  }
  setup16_cpuid(0x80000000, 0, &r);
  if (r.eax >= 0x80000001 && r.eax <= 0x8000FFFF) {
    setup16_cpuid(0x80000001, 0, &r);
    info().cap_words[6] = r.ecx;
    info().cap_words[1] = r.edx;
  }
}

uint32_t setup16_missing_features() {
  uint32_t mask = 0;
  for (int i = 0; i < setup16_cap_word_count; i++) {
    missing_cap_words[i] = required_cap_words[i] & ~info().cap_words[i];
    if (missing_cap_words[i]) mask |= 1u << i;
  }
  return mask;
}

int cpu_requirements_check(int32_t* level, int32_t* required, uint32_t** missing) {
  for (uint32_t& w : info().cap_words) w = 0;
  info().cpu_level = 4;

  setup16_cpu_probe();
  uint32_t err = setup16_missing_features();
  if (info().cap_words[1] & lm_bit) info().cpu_level = 64;

  if (err == 1) {
    uint32_t m = missing_cap_words[0];
    if (!(m & ~sse_bits) && vendor_is("AuthenticAMD")) {
      uint64_t v = setup16_rdmsr(msr_amd_hwcr_k7);
      setup16_wrmsr(msr_amd_hwcr_k7, v & ~(uint64_t(1) << 15));  // SSE visible again
      info().cap_words[0] = leaf1_edx();
      err = setup16_missing_features();
    } else if (!(m & ~cx8_bit) && vendor_is("CentaurHauls")) {
      if (info().cpu_model > 5) {
        uint64_t v = setup16_rdmsr(msr_centaur_fcr);
        setup16_wrmsr(msr_centaur_fcr, v | 0x82);  // CX8 on
        info().cap_words[0] |= cx8_bit;
        err = setup16_missing_features();
      }
    } else if (vendor_is("GenuineTMx86")) {
      uint64_t saved = setup16_rdmsr(msr_transmeta_cpuid_mask);
      setup16_wrmsr(msr_transmeta_cpuid_mask, (saved & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFu);
      info().cap_words[0] = leaf1_edx();
      setup16_wrmsr(msr_transmeta_cpuid_mask, saved);
      err = setup16_missing_features();
    }
  }

  if (missing) *missing = err ? missing_cap_words : nullptr;
  if (level) *level = info().cpu_level;
  if (required) *required = required_level;
  return (info().cpu_level < required_level || err) ? -1 : 0;
}

int cpu_requirements_report() {
  int32_t level, required;
  uint32_t* missing;
  cpu_requirements_check(&level, &required, &missing);

  if (level < required) {
    setup16_printf("This kernel requires an %s CPU, ", level_name(required));
    setup16_printf("but only detected an %s CPU.\n", level_name(level));
    return -1;
  }
  if (!missing) return 0;

  setup16_puts("This kernel requires the following features not present on the CPU:\n");
  const uint8_t* entry = cpu_feature_names;
  for (int i = 0; i < setup16_cap_word_count; i++) {
    for (int j = 0; j < 32; j++) {
      // The cursor moves at most one entry per position.
      if (entry[0] < i || (entry[0] == i && entry[1] < j)) entry = next_name(entry);
      if (!(missing[i] & (1u << j))) continue;
      if (entry[0] == i && entry[1] == j && entry[2])
        setup16_printf("%s ", reinterpret_cast<const char*>(entry + 2));
      else
        setup16_printf("%d:%d ", i, j);
    }
  }
  setup16_putchar('\n');
  return -1;
}

}  // extern "C"
