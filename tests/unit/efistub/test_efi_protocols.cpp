/*
 * Checks that the GUID constants have the byte layout the firmware compares, by setting each
 * against its usual text form. One helper turns the text into 16 bytes, and two overloads do the
 * same for the two ways a constant is stored, as a record or as two 64-bit halves. The text helper
 * is first checked against bytes written out by hand, since the table rows depend on it. A second
 * test covers the equality function on halves.
 */
#include "efistub/efi_protocols.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// The UEFI byte order of a GUID written as text: the first three fields
// little-endian, the last two byte by byte.
std::array<uint8_t, 16> guid_bytes(const std::string& text) {
  std::array<uint8_t, 16> out{};
  // Offsets count characters of the dashed text, so the five groups start at 0, 9, 14, 19 and 24.
  // Text in another form, such as with braces, would be read at the wrong places.
  auto hex = [&](size_t at, size_t digits) { return std::stoull(text.substr(at, digits), nullptr, 16); };
  uint32_t d1 = uint32_t(hex(0, 8));
  uint16_t d2 = uint16_t(hex(9, 4)), d3 = uint16_t(hex(14, 4));
  // Copying the integer gives little-endian order because the host is little-endian: 5568e427
  // becomes 27 e4 68 55.
  std::memcpy(&out[0], &d1, 4);
  std::memcpy(&out[4], &d2, 2);
  std::memcpy(&out[6], &d3, 2);
  // The last two groups are plain byte strings, read two digits at a time without swapping. They
  // need separate loops because a dash sits at offset 23.
  for (size_t i = 0; i < 2; ++i) out[8 + i] = uint8_t(hex(19 + 2 * i, 2));
  for (size_t i = 0; i < 6; ++i) out[10 + i] = uint8_t(hex(24 + 2 * i, 2));
  return out;
}

std::array<uint8_t, 16> bytes_of(const efi_guid& g) {
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), &g, 16);
  return out;
}
// The low half holds bytes 0 to 7 and the high half bytes 8 to 15, each as it lies in memory.
// Swapping the two copies would exchange the halves of the GUID.
std::array<uint8_t, 16> bytes_of(const efi_guid_halves& g) {
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), &g.low, 8);
  std::memcpy(out.data() + 8, &g.high, 8);
  return out;
}

TEST(efi_guids, text_form_matches_the_bytes) {
  // The example of the initial RAM disk's vendor node, byte by byte.
  EXPECT_EQ(guid_bytes("5568e427-68fc-4f3d-ac74-ca555231cc68"),
            (std::array<uint8_t, 16>{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52,
                                     0x31, 0xcc, 0x68}));
  // These constants are records, so each row is checked twice: directly, and after conversion to
  // halves. A fault in the conversion then shows apart from a wrong constant.
  struct record_row {
    const char* text;
    const efi_guid& guid;
  } records[] = {
      {"5b1b31a1-9562-11d2-8e3f-00a0c969723b", efi_loaded_image_protocol_guid},
      {"f4560cf6-40ec-4b4a-a192-bf1d57d0b189", efi_memory_attribute_protocol_guid},
      {"4cf5b200-68b8-4ca5-9eec-b23e3f50029a", efi_pci_io_protocol_guid},
      {"9042a9de-23dc-4a38-96fb-7aded080516a", efi_gop_protocol_guid},
      {"bd8c1056-9f36-44ec-92a8-a6337f817986", efi_edid_active_protocol_guid},
      {"1c0c34f6-d380-41fa-a049-8ad06c1a66aa", efi_edid_discovered_protocol_guid},
      {"d3b36f2c-d551-11d4-9a46-0090273fc14d", efi_console_out_device_guid},
      {"964e5b22-6459-11d2-8e39-00a0c969723b", efi_simple_file_system_protocol_guid},
      {"09576e92-6d3f-11d2-8e39-00a0c969723b", efi_file_info_guid},
      {"4006c0c1-fcb3-403e-996d-4a6c8724e06d", efi_load_file2_protocol_guid},
      {"05c99a21-c70f-4ad2-8a5f-35df3343f51e", efi_device_path_from_text_protocol_guid},
      {"607f766c-7455-42be-930b-e4d76db2720f", efi_tcg2_protocol_guid},
      {"96751a3d-72f4-41a6-a794-ed5d0e67ae6b", efi_cc_measurement_protocol_guid},
      {"3152bca5-eade-433d-862e-c01cdc291f44", efi_rng_protocol_guid},
      {"e43176d7-b6e8-4827-b784-7ffdc4b68561", efi_rng_algorithm_raw_guid},
      {"03583ff6-cb36-4940-947e-b9b39f4afaf7", efi_smbios_protocol_guid},
      {"91bd12fe-f6c3-44fb-a5b7-5122ab303ae0", efi_apple_properties_protocol_guid},
      {"c5c5da95-7d5c-45e6-b2f1-3fd52bb10077", efi_apple_set_os_protocol_guid},
      {"c5a010fe-38a7-4531-8a4a-0500d2fd1649", efi_memory_acceptance_protocol_guid},
      {"8be4df61-93ca-11d2-aa0d-00e098032b8c", efi_global_variable_guid},
      {"605dab50-e046-4300-abb6-3dd810dd8b23", efi_shim_lock_guid},
      {"5568e427-68fc-4f3d-ac74-ca555231cc68", efi_initrd_media_guid},
      {"1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b", random_seed_table_guid},
      {"b7799cb0-eca2-4943-9667-1fae07b747fa", tpm_log_table_guid},
  };
  for (const auto& r : records) {
    EXPECT_EQ(bytes_of(r.guid), guid_bytes(r.text)) << r.text;
    EXPECT_EQ(bytes_of(efi_guid_halves_of(r.guid)), guid_bytes(r.text)) << r.text;
  }
  // These constants are already stored as halves, so there is no conversion to check.
  struct halves_row {
    const char* text;
    efi_guid_halves guid;
  } tables[] = {
      {"05ad34ba-6f02-4214-952e-4da0398e2bb9", efi_dxe_services_table_guid},
      {"eb9d2d31-2d88-11d3-9a16-0090273fc14d", efi_smbios_table_guid},
      {"1e2ed096-30e2-4254-bd89-863bbef82325", efi_tcg2_final_events_table_guid},
      {"dd4a4648-2de7-4665-964d-21d9ef5fb446", efi_cc_final_events_table_guid},
      {"8868e871-e4f1-11d3-bc22-0080c73c8881", efi_acpi20_table_guid},
      {"eb9d2d30-2d88-11d3-9a16-0090273fc14d", efi_acpi10_table_guid},
      {"067b1f5f-cf26-44c5-8554-93d777912d42", efi_cc_blob_table_guid},
      {"d5d1de3c-105c-44f9-9ea9-bcef98120031", efi_unaccepted_memory_table_guid},
  };
  for (const auto& t : tables) EXPECT_EQ(bytes_of(t.guid), guid_bytes(t.text)) << t.text;
}

TEST(efi_guids, equality_needs_both_halves) {
  const efi_guid_halves a = efi_guid_halves_of(efi_rng_protocol_guid);
  EXPECT_TRUE(efi_guid_equal(a, efi_guid_halves_of(efi_rng_protocol_guid)));
  // Flipping one bit in one half must be enough to make them differ. The bits chosen are the top
  // one of the high half and the bottom one of the low half, so a comparison that skips a half or
  // drops the upper 32 bits of the high one fails.
  EXPECT_FALSE(efi_guid_equal(a, {a.low, a.high ^ (1ull << 63)}));
  EXPECT_FALSE(efi_guid_equal(a, {a.low ^ 1, a.high}));
}

}  // namespace
