#include "efistub/efi_measure.h"

#include "base/mem_helpers.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_tables.h"
#include "image/efi_records.h"

const measured_event_spec measured_event_specs[measured_event_count] = {
    {9, 0x8f3b22ec, 13, "Norvo initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// The event record, then the tagged event {taggedEventID,
// taggedEventDataSize, taggedEventData}.
constexpr uint16_t record_header_version = 1;
constexpr uint32_t ev_event_tag = 6;
constexpr size_t tagged_event_fixed_bytes = 8;
constexpr size_t record_fixed_bytes = sizeof(efi_tcg2_event) + tagged_event_fixed_bytes;

// One call serves both protocols: the member stands at the same place.
static_assert(int(efi_tcg2_hash_log_extend_event) == int(efi_cc_hash_log_extend_event));

void put32(uint8_t* p, uint32_t v) { mem_copy(p, &v, 4); }

efi_status warn(uint32_t event, efi_status status) {
  efi_log_printf(EFI_LOG_MARK "4WARNING: Failed to measure data for event %d: 0x%lx\n",
                 int32_t(event), status);
  return status;
}

}  // namespace

efi_status efi_measure_region(uint64_t address, uint64_t size, uint32_t event) {
  const measured_event_spec& spec = measured_event_specs[event];
  uint32_t register_index = spec.pcr_number;
  uint64_t protocol = efi_locate_protocol(efi_tcg2_protocol_guid);
  if (protocol == 0) {
    protocol = efi_locate_protocol(efi_cc_measurement_protocol_guid);
    if (protocol == 0) return EFI_UNSUPPORTED;
    register_index = 0;
    efi_status s = efi_protocol_call(protocol, efi_cc_map_pcr_to_mr_index,
                                     efi_word(spec.pcr_number), efi_ptr(&register_index));
    if (s != EFI_SUCCESS) return warn(event, s);
  }

  uint32_t record_bytes = uint32_t(record_fixed_bytes) + spec.description_bytes;
  uint64_t record = 0;
  efi_status s = efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data),
                             efi_word(record_bytes), efi_out(&record));
  if (s != EFI_SUCCESS) return warn(event, s);

  auto* r = reinterpret_cast<uint8_t*>(uintptr_t(record));
  const efi_tcg2_event head = {
      record_bytes, {sizeof(efi_tcg2_event_header), record_header_version, register_index, ev_event_tag}};
  mem_copy(r, &head, sizeof head);
  put32(r + sizeof head, spec.tag_id);
  put32(r + sizeof head + 4, spec.description_bytes);
  mem_copy(r + record_fixed_bytes, spec.description_text, spec.description_bytes);

  s = efi_protocol_call(protocol, efi_tcg2_hash_log_extend_event, efi_u64(0), efi_u64(address),
                        efi_u64(size), efi_word(record));
  if (s != EFI_SUCCESS) warn(event, s);
  efi_bs_call(efi_bs_free_pool, efi_word(record));
  return s;
}
