/*
 * Checks how a memory region is measured through the simulated TCG2 or confidential-computing (CC)
 * protocol. The fixture passes an address, a size and an event number to the stub; the simulated
 * protocol keeps the call's arguments and the event record, which the tests compare with one built
 * by hand. Failures have to produce a warning and hand back their status, and the temporary record
 * must be freed on success and failure alike.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efistub/efi_measure.h"
#include "image/efi_records.h"
#include "tests/sim/sim_efi_measure.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// The packed event record: Size, HeaderSize 14, HeaderVersion 1, the
// register index, EV_EVENT_TAG, then the tagged event.
bytes event_record(uint32_t register_index, uint32_t tag, const std::string& description) {
  // Counts the NUL: "Norvo initrd" has 12 characters, so 13 bytes follow the 26 fixed ones and the
  // record is 39 bytes long.
  uint32_t desc = uint32_t(description.size() + 1);
  bytes r(26 + desc);
  // Copies bytewise because the fields after the 2-byte version, such as the one at offset 10, are
  // not aligned to 4.
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(r.data() + at, &v, 4); };
  put32(0, 26 + desc);
  // The header's own length: 4 for this field, 2 for the version, 4 for the register and 4 for the
  // event type.
  put32(4, 14);
  r[8] = 1;
  r[9] = 0;
  put32(10, register_index);
  put32(14, 6);
  put32(18, tag);
  put32(22, desc);
  std::memcpy(r.data() + 26, description.c_str(), desc);
  return r;
}

class efi_measure : public efi_fw_test {
 protected:
  efi_status measure(uint64_t address, uint64_t size, uint32_t event) {
    efi_status s = 0;
    run([&] { s = efi_measure_region(address, size, event); });
    return s;
  }
};

TEST_P(efi_measure, tcg2_records_byte_for_byte) {
  sim_measurement_protocol tcg2;
  sim_install_tcg2(fw, tcg2);
  // UINT64 arguments beyond 32 bits: in mixed mode the call fills all 8
  // positions, each value split into its halves.
  EXPECT_EQ(measure(0x123456789ab0, 0x1000000fe, measured_event_initrd), EFI_SUCCESS);
  EXPECT_EQ(measure(0x2000, 52, measured_event_load_options), EFI_SUCCESS);

  ASSERT_EQ(tcg2.events.size(), 2u);
  EXPECT_EQ(tcg2.events[0].flags, 0u);
  EXPECT_EQ(tcg2.events[0].address, 0x123456789ab0u);
  EXPECT_EQ(tcg2.events[0].size, 0x1000000feu);
  EXPECT_EQ(tcg2.events[0].record, event_record(9, 0x8f3b22ec, "Norvo initrd"));
  EXPECT_EQ(tcg2.events[0].record.size(), 39u);
  EXPECT_EQ(tcg2.events[1].address, 0x2000u);
  EXPECT_EQ(tcg2.events[1].size, 52u);
  EXPECT_EQ(tcg2.events[1].record, event_record(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  EXPECT_EQ(tcg2.events[1].record.size(), 52u);

  // The record lives in loader-data pool memory for the one call.
  for (const auto& e : fw.trace)
    if (e.name == "AllocatePool") EXPECT_EQ(e.args[0], efi_loader_data);
  EXPECT_TRUE(fw.live_allocations().empty());
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(efi_measure, tcg2_preferred_and_cc_register_from_the_firmware) {
  sim_measurement_protocol cc;
  // Differs from the register 9 that the stub asks about, so the record shows whether the mapped
  // value was used.
  cc.mr_index = 0x3;
  sim_install_cc_measurement(fw, cc);
  EXPECT_EQ(measure(0x5000, 16, measured_event_initrd), EFI_SUCCESS);
  ASSERT_EQ(cc.events.size(), 1u);
  EXPECT_EQ(cc.pcrs_mapped, std::vector<uint64_t>{9});
  EXPECT_EQ(cc.events[0].record, event_record(0x3, 0x8f3b22ec, "Norvo initrd"));
  EXPECT_EQ(cc.events[0].address, 0x5000u);
  EXPECT_EQ(cc.events[0].size, 16u);

  // With TCG2 there as well, CC is not touched.
  sim_measurement_protocol tcg2;
  sim_install_tcg2(fw, tcg2);
  EXPECT_EQ(measure(0x6000, 8, measured_event_load_options), EFI_SUCCESS);
  EXPECT_EQ(tcg2.events.size(), 1u);
  EXPECT_EQ(cc.events.size(), 1u);
  // Not even the register mapping of CC is called once TCG2 is found.
  EXPECT_EQ(cc.pcrs_mapped.size(), 1u);
  EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_P(efi_measure, failures_warn_and_return_their_status) {
  struct row {
    const char* what;
    bool cc;  // else TCG2
    // Statuses injected into the register mapping, the record's allocation and the hash call;
    // EFI_SUCCESS lets that step work.
    efi_status map, pool, hash;
    efi_status want;
  };
  const row rows[] = {
      {"MapPcrToMrIndex", true, EFI_INVALID_PARAMETER, EFI_SUCCESS, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"AllocatePool (CC)", true, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_OUT_OF_RESOURCES},
      {"AllocatePool (TCG2)", false, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_OUT_OF_RESOURCES},
      {"HashLogExtendEvent (TCG2)", false, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"HashLogExtendEvent (CC)", true, EFI_SUCCESS, EFI_SUCCESS, EFI_ABORTED, EFI_ABORTED},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new start for the row: just one protocol is installed, and the first AllocatePool is call
    // 1 again.
    fw.reset(GetParam());
    sim_measurement_protocol p;
    p.map_status = r.map;
    p.hash_status = r.hash;
    if (r.cc)
      sim_install_cc_measurement(fw, p);
    else
      sim_install_tcg2(fw, p);
    if (r.pool != EFI_SUCCESS) fw.bs(efi_bs_allocate_pool).fail_call(1, r.pool);

    EXPECT_EQ(measure(0x7000, 4, measured_event_load_options), r.want);
    char want_text[128];
    std::snprintf(want_text, sizeof want_text,
                  "EFI stub: WARNING: Failed to measure data for event 1: 0x%llx\r\n",
                  static_cast<unsigned long long>(r.want));
    EXPECT_EQ(fw.conout_text, want_text);
    // The simulated protocol logs an event even when it is told to fail the hash call. Failures in
    // the earlier steps never get that far and leave the list empty.
    EXPECT_EQ(p.events.size(), r.hash != EFI_SUCCESS ? 1u : 0u);
    EXPECT_TRUE(fw.live_allocations().empty()) << "the record is freed";
  }
}

TEST_P(efi_measure, no_protocol_is_silent) {
  EXPECT_EQ(measure(0x7000, 4, measured_event_initrd), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.conout_text, "");
  // One lookup for each of the two protocols, and nothing is allocated when both are missing.
  EXPECT_EQ(fw.trace_names(), (std::vector<std::string>{"LocateProtocol", "LocateProtocol"}));
}

EFI_BOTH_WIDTHS(efi_measure);

}  // namespace
