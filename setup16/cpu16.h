// The setup's own CPU probe and requirement check (feature words numbered as
// the decompressor's CPU probe numbers them).
#pragma once

#include <cstdint>

constexpr int setup16_cap_word_count = 22;

struct setup16_cpu_record {
  int32_t cpu_level;  // 4 before the probe, the family after it, 64 with long mode
  int32_t cpu_family;
  int32_t cpu_model;
  uint32_t cap_words[setup16_cap_word_count];
};

extern "C" {
extern setup16_cpu_record setup16_cpu_info;
extern uint32_t setup16_cpu_vendor[3];
extern uint8_t setup16_cpu_probe_done;
extern const uint32_t required_cap_words[setup16_cap_word_count];
extern uint32_t missing_cap_words[setup16_cap_word_count];
extern const uint8_t cpu_feature_names[];

void setup16_cpu_probe();
uint32_t setup16_missing_features();
int cpu_requirements_check(int32_t* level, int32_t* required_level, uint32_t** missing);
}
