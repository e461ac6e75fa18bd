/*
 * Installs a random-number protocol whose answers come from `p`; the GetRNG handler holds `p` by
 * reference, so `p` must outlive the firmware's calls to it.
 */
#include "tests/sim/sim_efi_rng.h"

#include <cstring>

#include "efistub/efi_protocols.h"

void sim_install_rng(sim_efi_firmware& fw, sim_rng_protocol& p) {
  sim_efi_record r;
  r.fn("RNG.GetInfo", "pop").fn("RNG.GetRNG", "ppwp", [&p](sim_efi_call& c) {
    bool raw = false;
    if (c[1] != 0) {
      efi_guid g;
      std::memcpy(&g, c.ptr(1), sizeof g);
      raw = std::memcmp(&g, &efi_rng_algorithm_raw_guid, sizeof g) == 0;
    }
    p.calls.push_back({raw, c[1] == 0, c[2]});
    efi_status s = (raw && p.raw_status) ? *p.raw_status : p.status;
    auto* out = c.ptr<uint8_t>(3);
    if (s == EFI_SUCCESS) {
      // `next` runs on from call to call: 4 bytes starting at 1 leave it at 5, and 0xff wraps to
      // 0.
      for (uint64_t i = 0; i < c[2]; ++i) out[i] = p.next++;
    } else if (p.scribble_on_failure && out != nullptr) {
      std::memset(out, 0xee, c[2]);
    }
    return s;
  });
  p.iface = fw.build(r);
  fw.install_protocol(efi_rng_protocol_guid, p.iface);
}
