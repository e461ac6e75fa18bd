// The fixture of every firmware-facing test: each TEST_P runs twice, against
// the simulated firmware's 64-bit face and its 32-bit (mixed-mode) face.
// See tests/sim/sim_efi.h for what the firmware offers.
#pragma once

#include <gtest/gtest.h>

#include "tests/sim/sim.h"
#include "tests/sim/sim_efi.h"

class efi_fw_test : public ::testing::TestWithParam<efi_width> {
 protected:
  sim_efi_firmware& fw = sim_efi;

  void SetUp() override {
    sim_reset();
    fw.reset(GetParam());
    sim_efi_attach();
  }
  void TearDown() override {
    // Later tests without the fixture see plain 64-bit firmware state.
    efi_firmware_is_64bit = 1;
    efi_firmware_systab = nullptr;
  }
  bool mixed() const { return GetParam() == efi_width::mixed32; }
  // Runs code under test as the firmware would: below 4 GiB in mixed mode.
  void run(const std::function<void()>& f) { fw.run(f); }
};

inline std::string efi_width_name(const ::testing::TestParamInfo<efi_width>& info) {
  return info.param == efi_width::native64 ? "native64" : "mixed32";
}

// Instantiates a suite derived from efi_fw_test in both widths.
#define EFI_BOTH_WIDTHS(suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(efi_width::native64, efi_width::mixed32), \
                           efi_width_name)
