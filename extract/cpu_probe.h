// The decompressor's CPU profile: one probe of the FPU and a fixed set of
// CPUID feature words, queried one feature bit at a time.
//
// The 32-bit long-mode check lives beside it in cpu_check_long_mode.S; only
// entry32 calls it (flat 32-bit mode, paging off): EAX 0 = the processor can
// run the image, 1 = it cannot. It preserves ESI, EBP and ESP and restores
// EFLAGS.
#pragma once

#include <cstdint>

constexpr int cpu_cap_word_count = 22;

struct cpu_probe_record {
  int32_t base_family;  // CPUID 1 EAX bits 8-11
  int32_t cpu_family;   // the same: the extended family is not added
  int32_t cpu_model;    // bits 4-7, plus the extended model x 16 from family 6 on
  // Feature n is bit n % 32 of word n / 32: word 0 CPUID 1 EDX, 1 CPUID
  // 0x80000001 EDX, 4 CPUID 1 ECX, 6 CPUID 0x80000001 ECX, 16 CPUID 7.0 ECX.
  uint32_t cap_words[cpu_cap_word_count];
};

extern cpu_probe_record cpu_probe_result;
extern uint8_t cpu_probe_done;
// CPUID leaf 0 EBX, EDX, ECX: the vendor text.
extern uint32_t cpu_vendor_words[3];

void cpu_profile_probe();
void cpu_profile_ensure();
// Probes first when no probe has started; numbers outside the words are false.
// Callers ask for 4 (TSC), 0x9e (RDRAND) and 0x207 (shadow stacks).
bool cpu_profile_has_flag(int32_t feature);
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
