// Simulated TCG2 and CC measurement protocols for the simulated firmware:
// HashLogExtendEvent records each event (the record's bytes as handed over,
// the data's address, size and the flags); the CC protocol's MapPcrToMrIndex
// answers a chosen register index. GetCapability and GetEventLog are left
// unfilled (a call fails the test) unless a test fills them.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/sim/sim_efi.h"

// 607f766c-7455-42be-930b-e4d76db2720f
constexpr efi_guid_halves sim_tcg2_protocol_guid =
    efi_guid_of(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
// 96751a3d-72f4-41a6-a794-ed5d0e67ae6b
constexpr efi_guid_halves sim_cc_measurement_protocol_guid =
    efi_guid_of(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);

struct sim_measured_event {
  uint64_t flags, address, size;
  std::vector<uint8_t> record;  // Size bytes, as the caller laid them out
};

struct sim_measurement_protocol {
  uint64_t iface = 0;
  std::vector<sim_measured_event> events;
  efi_status hash_status = EFI_SUCCESS;  // answered by HashLogExtendEvent
  // CC only: what MapPcrToMrIndex writes and answers, and the PCRs asked for.
  uint32_t mr_index = 0;
  efi_status map_status = EFI_SUCCESS;
  std::vector<uint64_t> pcrs_mapped;
};

// Builds the protocol ("TCG2." or "CC." functions) and installs it on a new
// handle. The record must outlive the firmware's use of it.
void sim_install_tcg2(sim_efi_firmware& fw, sim_measurement_protocol& p);
void sim_install_cc_measurement(sim_efi_firmware& fw, sim_measurement_protocol& p);
