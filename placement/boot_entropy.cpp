/*
 * Builds a 64-bit random number by hashing the build text and the boot parameter page, then mixing
 * in hardware values. RDRAND and the time-stamp counter are both used where present; the interval
 * timer is read only when neither contributed. active_boot_param_page must be set before the call.
 */
#include "placement/boot_entropy.h"

#include "base/active_page.h"
#include "extract/cpu_probe.h"
#include "base/port_accessors.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"
#include "image/image_format.h"

namespace {

constexpr int32_t cpu_feature_tsc = 4;
constexpr int32_t cpu_feature_rdrand = 0x9e;

constexpr uint16_t pit_counter0_port = 0x40;
constexpr uint16_t pit_command_port = 0x43;
// Read-back: latch count and status of counter 0.
constexpr uint8_t pit_read_back_counter0 = 0xc2;
constexpr uint8_t pit_status_null_count = 0x40;

constexpr uint64_t mix_multiplier = 0x5d6008cbf3848dd3;

// Rotates the hash right by 7 before each little-endian word is XORed in, so word order matters.
// Whole words are read: data must be readable up to the next multiple of 8 bytes.
uint64_t fold_words(uint64_t h, const void* data, uint64_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (uint64_t i = 0; i < bytes; i += 8) {
    uint64_t w = 0;
    for (int b = 0; b < 8; b++) w |= uint64_t(p[i + b]) << (8 * b);
    h = ((h >> 7) | (h << 57)) ^ w;
  }
  return h;
}

// An installed accessor takes precedence over the direct port instruction.
uint8_t pit_read(uint16_t port) {
  return port_accessors.read_byte ? port_accessors.read_byte(port) : port_read_byte(port);
}

void pit_write(uint8_t value, uint16_t port) {
  if (port_accessors.write_byte) port_accessors.write_byte(value, port);
  else port_write_byte(value, port);
}

// The 16-bit count of counter 0, or false when it never stops being null.
bool pit_count(uint64_t* count) {
  for (int i = 0; i < kaslr_pit_read_tries; i++) {
    pit_write(pit_read_back_counter0, pit_command_port);
    // After the read-back command the same port yields the latched status first, then the count's
    // low and high bytes. All three are read even when the count is null, so the next try starts
    // in step.
    uint8_t status = pit_read(pit_counter0_port);
    uint8_t low = pit_read(pit_counter0_port);
    uint8_t high = pit_read(pit_counter0_port);
    if (!(status & pit_status_null_count)) {
      *count = uint64_t(high) << 8 | low;
      return true;
    }
  }
  return false;
}

}  // namespace

uint64_t kaslr_random_u64(const char*) {
  uint64_t h = fold_words(0, build_id_text, build_id_text_length + 1);
  h = fold_words(h, hw_phys(active_boot_param_page), sizeof(boot_param_page));

  bool have_rdrand_value = false;
  if (cpu_profile_has_flag(cpu_feature_rdrand)) {
    for (int i = 0; i < kaslr_rdrand_tries; i++) {
      uint64_t value;
      if (hw_rdrand64(&value)) {
        h ^= value;
        have_rdrand_value = true;
        break;
      }
    }
  }
  bool have_tsc = cpu_profile_has_flag(cpu_feature_tsc);
  if (have_tsc) h ^= hw_rdtsc();
  if (!have_rdrand_value && !have_tsc) {
    uint64_t count;
    if (pit_count(&count)) h ^= count;
  }

  // The low bits of a product depend only on the low bits of h; adding the high half lets the
  // upper bits reach them too.
  unsigned __int128 p = static_cast<unsigned __int128>(h) * mix_multiplier;
  return uint64_t(p) + uint64_t(p >> 64);
}
