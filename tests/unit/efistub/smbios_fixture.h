// SMBIOS records, structure tables and 2.x entry points for tests, and a
// simulated SMBIOS protocol.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efistub/efi_protocols.h"
#include "tests/sim/sim_efi.h"

namespace smbios_fixture {

using bytes = std::vector<uint8_t>;

// A record: header, `formatted` (the area after the 4-byte header), strings.
inline bytes record(uint8_t type, const bytes& formatted, const std::vector<std::string>& strings,
                    int length_byte = -1) {
  bytes r{type, uint8_t(length_byte >= 0 ? length_byte : 4 + formatted.size()), 0x34, 0x12};
  r.insert(r.end(), formatted.begin(), formatted.end());
  for (const auto& s : strings) {
    r.insert(r.end(), s.begin(), s.end());
    r.push_back(0);
  }
  if (strings.empty()) r.push_back(0);
  r.push_back(0);
  return r;
}

// A system-information record naming its maker (string 1) and product (2).
inline bytes system_record(const std::string& product) {
  return record(1, {1, 2, 0, 0}, {"Apple Inc.", product});
}

inline bytes join(const std::vector<bytes>& parts) {
  bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Exactly-sized pool memory (bytes past it are out of bounds for ASan).
inline uint64_t place(sim_efi_firmware& fw, const bytes& b) {
  uint64_t at = 0;
  fw.allocate_pool(efi_runtime_services_data, b.size(), at);
  std::memcpy(reinterpret_cast<void*>(at), b.data(), b.size());
  fw.tag(at, "smbios");
  return at;
}

inline uint8_t checksum_of(const uint8_t* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + p[i]);
  return uint8_t(-sum);
}

// A 2.x entry point for a table; `length` is its length byte.
inline bytes entry_point(uint32_t table, uint16_t table_length, uint8_t length = 0x1f) {
  bytes ep(0x1f, 0);
  std::memcpy(ep.data(), "_SM_", 4);
  ep[5] = length;
  ep[6] = 2;
  ep[7] = 8;
  std::memcpy(ep.data() + 0x10, "_DMI_", 5);
  std::memcpy(ep.data() + 0x16, &table_length, 2);
  std::memcpy(ep.data() + 0x18, &table, 4);
  ep[0x1c] = 3;
  ep[0x1e] = 0x28;
  ep[0x15] = checksum_of(ep.data() + 0x10, 15);
  ep[4] = checksum_of(ep.data(), length);
  return ep;
}

// Places the table and its entry point and lists the entry point in the
// configuration table; returns the table's address.
inline uint64_t install_legacy_table(sim_efi_firmware& fw, const bytes& table) {
  uint64_t at = place(fw, table);
  fw.add_config_table(efi_smbios_table_guid, place(fw, entry_point(uint32_t(at), uint16_t(table.size()))));
  return at;
}

// An SMBIOS protocol whose GetNext answers `record` (0: EFI_NOT_FOUND).
struct protocol {
  uint64_t record = 0;
  std::vector<std::vector<uint64_t>> calls;  // handle, type, producer
};
inline void install_protocol(sim_efi_firmware& fw, protocol& p) {
  sim_efi_record r;
  r.fn("SMBIOS.Add", "wwpp")
      .fn("SMBIOS.UpdateString", "wppp")
      .fn("SMBIOS.Remove", "ww")
      .fn("SMBIOS.GetNext", "wppop", [&p](sim_efi_call& c) -> efi_status {
        p.calls.push_back({*c.ptr<uint16_t>(1), *c.ptr<uint8_t>(2), c[4]});
        if (!p.record) return EFI_NOT_FOUND;
        c.put_word(3, p.record);
        return EFI_SUCCESS;
      })
      .u8(3)
      .u8(0);
  fw.install_protocol(efi_smbios_protocol_guid, fw.build(r));
}

}  // namespace smbios_fixture
