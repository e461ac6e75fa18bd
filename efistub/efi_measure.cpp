#include "efistub/efi_measure.h"

#include "base/mem_helpers.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_types.h"

const measured_event_spec measured_event_specs[measured_event_count] = {
    {9, 0x8f3b22ec, 13, "Norvo initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// 607f766c-7455-42be-930b-e4d76db2720f
constexpr efi_guid_halves tcg2_protocol_guid =
    efi_guid_of(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
// 96751a3d-72f4-41a6-a794-ed5d0e67ae6b
constexpr efi_guid_halves cc_measurement_protocol_guid =
    efi_guid_of(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);

// Members of both protocols (interfaces of pointers only).
constexpr unsigned hash_log_extend_event_member = 2;
constexpr unsigned map_pcr_to_mr_index_member = 3;  // CC only

// EFI_TCG2_EVENT / EFI_CC_EVENT, packed: Size, then the header {HeaderSize,
// HeaderVersion, PCRIndex or MrIndex, EventType}, then the tagged event
// {taggedEventID, taggedEventDataSize, taggedEventData}.
constexpr uint32_t record_header_bytes = 14;
constexpr uint16_t record_header_version = 1;
constexpr uint32_t ev_event_tag = 6;
constexpr size_t record_fixed_bytes = 26;

void put32(uint8_t* p, uint32_t v) { mem_copy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { mem_copy(p, &v, 2); }

uint64_t locate(efi_guid_halves guid) {
  uint64_t iface = 0;
  efi_status s = efi_bs_call(efi_bs_locate_protocol, efi_ptr(&guid), efi_word(0), efi_out(&iface));
  return s == EFI_SUCCESS ? iface : 0;
}

efi_status warn(uint32_t event, efi_status status) {
  efi_log_printf(EFI_LOG_MARK "4WARNING: Failed to measure data for event %d: 0x%lx\n",
                 int32_t(event), status);
  return status;
}

}  // namespace

efi_status efi_measure_region(uint64_t address, uint64_t size, uint32_t event) {
  const measured_event_spec& spec = measured_event_specs[event];
  uint32_t register_index = spec.pcr_number;
  uint64_t protocol = locate(tcg2_protocol_guid);
  if (protocol == 0) {
    protocol = locate(cc_measurement_protocol_guid);
    if (protocol == 0) return EFI_UNSUPPORTED;
    register_index = 0;
    efi_status s = efi_protocol_call(protocol, map_pcr_to_mr_index_member,
                                     efi_word(spec.pcr_number), efi_ptr(&register_index));
    if (s != EFI_SUCCESS) return warn(event, s);
  }

  uint32_t record_bytes = uint32_t(record_fixed_bytes) + spec.description_bytes;
  uint64_t record = 0;
  efi_status s = efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data),
                             efi_word(record_bytes), efi_out(&record));
  if (s != EFI_SUCCESS) return warn(event, s);

  auto* r = reinterpret_cast<uint8_t*>(uintptr_t(record));
  put32(r + 0, record_bytes);
  put32(r + 4, record_header_bytes);
  put16(r + 8, record_header_version);
  put32(r + 10, register_index);
  put32(r + 14, ev_event_tag);
  put32(r + 18, spec.tag_id);
  put32(r + 22, spec.description_bytes);
  mem_copy(r + record_fixed_bytes, spec.description_text, spec.description_bytes);

  s = efi_protocol_call(protocol, hash_log_extend_event_member, efi_u64(0), efi_u64(address),
                        efi_u64(size), efi_word(record));
  if (s != EFI_SUCCESS) warn(event, s);
  efi_bs_call(efi_bs_free_pool, efi_word(record));
  return s;
}
