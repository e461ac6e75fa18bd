/*
 * Records what a caller asks to have measured and answers with statuses the test chose; it
 * computes no hash. Both protocols share one handler, as their event calls take the same arguments
 * in the same order.
 */
#include "tests/sim/sim_efi_measure.h"

#include <cstring>

namespace {

sim_efi_handler hash_handler(sim_measurement_protocol& p) {
  return [&p](sim_efi_call& c) {
    sim_measured_event e{c[1], c[2], c[3], {}};
    const auto* record = c.ptr<uint8_t>(4);
    if (record != nullptr) {
      // The record starts with its own total length, these 4 bytes included. A null record is
      // still logged, with no bytes.
      uint32_t size;
      std::memcpy(&size, record, 4);
      e.record.assign(record, record + size);
    }
    p.events.push_back(std::move(e));
    return p.hash_status;
  };
}

}  // namespace

void sim_install_tcg2(sim_efi_firmware& fw, sim_measurement_protocol& p) {
  sim_efi_record r;
  r.fn("TCG2.GetCapability", "pp")
      .fn("TCG2.GetEventLog", "pwppp")
      .fn("TCG2.HashLogExtendEvent", "puuup", hash_handler(p));
  p.iface = fw.build(r);
  fw.install_protocol(sim_tcg2_protocol_guid, p.iface);
}

void sim_install_cc_measurement(sim_efi_firmware& fw, sim_measurement_protocol& p) {
  sim_efi_record r;
  r.fn("CC.GetCapability", "pp")
      .fn("CC.GetEventLog", "pwppp")
      .fn("CC.HashLogExtendEvent", "puuup", hash_handler(p))
      .fn("CC.MapPcrToMrIndex", "pwp", [&p](sim_efi_call& c) {
        p.pcrs_mapped.push_back(c[1]);
        // On a failure status the caller's variable is left untouched.
        if (p.map_status == EFI_SUCCESS) c.put_u32(2, p.mr_index);
        return p.map_status;
      });
  p.iface = fw.build(r);
  fw.install_protocol(sim_cc_measurement_protocol_guid, p.iface);
}
