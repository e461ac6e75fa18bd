// A simulated EFI_RNG_PROTOCOL for the simulated firmware. GetRNG answers
// `status` (optionally per algorithm), filling the buffer with a counting
// byte pattern that starts at `next` on success, and records every call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/sim/sim_efi.h"

struct sim_rng_call {
  bool raw_algorithm;  // the RAW algorithm's GUID was asked for
  bool default_algorithm;  // NULL algorithm pointer
  uint64_t size;
};

struct sim_rng_protocol {
  uint64_t iface = 0;
  uint8_t next = 1;                       // first byte written by the next success
  efi_status status = EFI_SUCCESS;        // answered for every algorithm ...
  std::optional<efi_status> raw_status;   // ... unless this one is set for RAW
  // Bytes scribbled into the buffer on a failing call (what buggy firmware does).
  bool scribble_on_failure = false;
  std::vector<sim_rng_call> calls;
};

// Builds the protocol ("RNG." functions) and installs it on a new handle.
void sim_install_rng(sim_efi_firmware& fw, sim_rng_protocol& p);
