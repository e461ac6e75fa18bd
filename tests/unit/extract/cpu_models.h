// Simulated processors for the CPU probe and the long-mode check: each one is
// a set of CPUID answers installed into the simulated machine.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/sim/sim.h"

struct cpu_model {
  const char* name;
  const char* vendor;  // 12 bytes
  uint32_t max_leaf;
  uint32_t leaf1_eax, leaf1_ecx, leaf1_edx;
  uint32_t leaf7_ecx;
  uint32_t ext_max;
  uint32_t ext1_ecx, ext1_edx;
};

// A processor that has everything the image needs.
constexpr uint32_t long_mode_edx = 1u << 29;
constexpr uint32_t required_edx = 0x07008161;  // FPU MSR PAE CX8 CMOV FXSR SSE SSE2

inline void install_cpu(const cpu_model& m) {
  uint32_t v[3];
  std::memcpy(v, m.vendor, 12);
  // These leaves ignore ECX (any sub-leaf); leaf 7 answers sub-leaf 0 only.
  // Vendor text order: EBX, EDX, ECX.
  constexpr uint32_t any = 0xffffffff;
  sim_set_cpuid(0, any, {m.max_leaf, v[0], v[2], v[1]});
  sim_set_cpuid(1, any, {m.leaf1_eax, 0, m.leaf1_ecx, m.leaf1_edx});
  sim_set_cpuid(7, 0, {0, 0, m.leaf7_ecx, 0});
  sim_set_cpuid(0x80000000, any, {m.ext_max, 0, 0, 0});
  sim_set_cpuid(0x80000001, any, {0, 0, m.ext1_ecx, m.ext1_edx});
}
