/*
 * Measures the firmware's event log, copies it into pool memory and publishes the copy as a
 * configuration table. The installer asks one of two protocols for the log's start and the address
 * of its last entry, and efi_event_log_bytes turns these into a length. Crypto-agile events have
 * no fixed size, so efi_tcg2_event_size walks their digests using the sizes listed in the log's
 * first event. The same sizing is applied to the separate final-events table, whose total is
 * stored beside the log. All of this needs boot services to be still running.
 */
#include "efistub/efi_tpm_log.h"

#include "base/mem_helpers.h"
#include "efistub/efi_call.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_tables.h"
#include "image/efi_records.h"

namespace {

constexpr uint32_t ev_no_action = 3;
constexpr size_t pcr_event_bytes = 32;           // a format-1 event without its data
constexpr size_t header_signature_offset = 32;   // from the log's start
constexpr size_t header_algorithms_offset = 56;  // numberOfAlgorithms
constexpr size_t header_pairs_offset = 60;       // {algorithmId, digestSize} pairs
// The log header event's data holds 28 bytes before its pairs.
constexpr uint32_t header_fixed_bytes = 28;

// The 15 characters and the NUL fill the 16 bytes, so the comparison below covers the terminator
// too.
constexpr char header_signature[16] = "Spec ID Event03";

// Copies bytes instead of dereferencing, because digests of varying size leave later fields at any
// alignment.
uint32_t read32(const uint8_t* p) {
  uint32_t v;
  mem_copy(&v, p, 4);
  return v;
}
uint16_t read16(const uint8_t* p) {
  uint16_t v;
  mem_copy(&v, p, 2);
  return v;
}

// Number of {algorithmId, digestSize} pairs of a valid log header event, else 0.
uint32_t header_event_algorithms(const uint8_t* h) {
  static constexpr uint8_t zero_digest[20] = {};
  if (read32(h + offsetof(efi_tcg_pcr_event, pcr_index)) != 0) return 0;
  if (read32(h + offsetof(efi_tcg_pcr_event, event_type)) != ev_no_action) return 0;
  if (bytes_differ(h + offsetof(efi_tcg_pcr_event, digest), zero_digest, sizeof zero_digest) != 0) return 0;
  const uint32_t data_bytes = read32(h + offsetof(efi_tcg_pcr_event, event_size));
  // The signature and the count must lie inside the event's data.
  if (data_bytes < header_fixed_bytes) return 0;
  if (bytes_differ(h + header_signature_offset, header_signature, sizeof header_signature) != 0) return 0;
  // The count is compared by dividing the space, since multiplying a huge count by 4 could wrap.
  // With 37 data bytes, (37 - 28) / 4 allows 2 pairs.
  const uint32_t n = read32(h + header_algorithms_offset);
  // Every pair the count announces must lie inside the data as well.
  if (n > (data_bytes - header_fixed_bytes) / 4) return 0;
  return n;
}

uint64_t pcr_event_size(const uint8_t* e) {
  return pcr_event_bytes + read32(e + offsetof(efi_tcg_pcr_event, event_size));
}

}  // namespace

// An event is a 12-byte head (PCR index, type, digest count), the digests with a 2-byte algorithm
// number before each, a 4-byte data length and the data. With digests of 20 and 32 bytes and 10
// bytes of data, walked reaches 22 + 34 = 56 and the size is 12 + 56 + 4 + 10 = 82.
uint64_t efi_tcg2_event_size(const uint8_t* event, const uint8_t* header) {
  const uint32_t algorithms = header_event_algorithms(header);
  if (algorithms == 0) return 0;
  const uint32_t count = read32(event + 8);
  // Requiring equal counts also bounds the walk by a number already checked against the header's
  // data.
  if (count != algorithms) return 0;

  uint64_t walked = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Digests are matched by algorithm number, so their order may differ from the header's. An
    // algorithm the header does not list has no known size and ends the sizing.
    const uint16_t alg = read16(event + 12 + walked);
    uint32_t j = 0;
    while (j < algorithms && read16(header + header_pairs_offset + 4 * j) != alg) ++j;
    if (j == algorithms) return 0;
    walked += 2 + read16(header + header_pairs_offset + 4 * j + 2);
  }
  const uint32_t type = read32(event + 4);
  const uint32_t data_bytes = read32(event + 12 + walked);
  if (type == 0 && data_bytes == 0) return 0;
  return 12 + walked + 4 + data_bytes;
}

uint64_t efi_event_log_bytes(uint64_t location, uint64_t last, uint8_t format) {
  if (last == 0) return 0;
  // This value exceeds the size limit in efi_install_tpm_event_log, so no copy is attempted.
  if (last < location) return ~uint64_t(0);
  const auto* log = reinterpret_cast<const uint8_t*>(uintptr_t(location));
  const auto* entry = reinterpret_cast<const uint8_t*>(uintptr_t(last));
  // The log header event itself is a format-1 event, also in a format-2 log.
  const uint64_t size = (format == efi_tcg2_log_format_tcg_1_2 || last == location)
                            ? pcr_event_size(entry)
                            : efi_tcg2_event_size(entry, log);
  // `last` is where the final entry starts, so that entry's own size is added: a log at 0x1000
  // with an 82-byte last entry at 0x1400 has 1024 + 82 = 1106 bytes.
  return (last - location) + size;
}

uint32_t efi_final_events_bytes(const uint8_t* table, const uint8_t* header) {
  uint64_t number;
  mem_copy(&number, table + offsetof(efi_tcg2_final_events_table, number_of_events), 8);
  // The count is taken as signed, so a low half of 0x80000000 or more gives no iterations and a
  // sum of 0.
  const int32_t count = int32_t(uint32_t(number));
  uint64_t sum = 0;
  const uint8_t* event = table + sizeof(efi_tcg2_final_events_table);
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t size = efi_tcg2_event_size(event, header);
    // The next event starts where this one ends; without a size the walk cannot go on, and the sum
    // so far is kept.
    if (size == 0) break;
    sum += size;
    event += size;
  }
  return uint32_t(sum);
}

void efi_install_tpm_event_log() {
  uint64_t location = 0, last = 0;
  uint64_t truncated = 0;  // a BOOLEAN; not used
  uint8_t format = efi_tcg2_log_format_tcg_2;
  efi_guid_halves final_guid{};
  // GetEventLog(protocol, format, &location, &last entry, &truncated): the two
  // addresses are UINT64 in both widths.
  auto get_event_log = [&](uint64_t protocol, unsigned member, uint32_t f) {
    // Cleared before each request so that addresses left by a first attempt cannot pass for the
    // result of the second.
    location = 0;
    last = 0;
    return efi_protocol_call(protocol, member, efi_word(f), efi_ptr(&location), efi_ptr(&last),
                             efi_ptr(&truncated));
  };

  uint64_t protocol = efi_locate_protocol(efi_tcg2_protocol_guid);
  if (protocol != 0) {
    efi_status s = get_event_log(protocol, efi_tcg2_get_event_log, efi_tcg2_log_format_tcg_2);
    // Success with a zero address counts as having no crypto-agile log, and the older format is
    // requested instead. That path leaves final_guid zero, which is harmless because the lookup
    // below is made for format 2 alone.
    if (s == EFI_SUCCESS && location != 0) {
      final_guid = efi_tcg2_final_events_table_guid;
    } else {
      format = efi_tcg2_log_format_tcg_1_2;
      if (get_event_log(protocol, efi_tcg2_get_event_log, efi_tcg2_log_format_tcg_1_2) != EFI_SUCCESS) return;
    }
  } else {
    protocol = efi_locate_protocol(efi_cc_measurement_protocol_guid);
    if (protocol == 0) return;
    if (get_event_log(protocol, efi_cc_get_event_log, efi_tcg2_log_format_tcg_2) != EFI_SUCCESS) return;
    final_guid = efi_cc_final_events_table_guid;
  }
  if (location == 0) return;

  // A log without a last entry has length 0 and still gets a table, with no log data. The limit
  // below works out at 0xfffffff3 bytes, so adding 12 stays within 32 bits.
  const uint64_t log_bytes = efi_event_log_bytes(location, last, format);
  // The size field is 32 bits, and so is an allocation size in mixed mode.
  if (log_bytes > 0xffffffffu - sizeof(tpm_log_copy_table) - 3) return;

  uint32_t final_bytes = 0;
  if (format == efi_tcg2_log_format_tcg_2) {
    const uint64_t final_table = efi_table_by_guid(final_guid);
    if (final_table != 0)
      final_bytes = efi_final_events_bytes(reinterpret_cast<const uint8_t*>(uintptr_t(final_table)),
                                           reinterpret_cast<const uint8_t*>(uintptr_t(location)));
  }

  // 9 bytes of table header plus the 3 trailing zero bytes.
  const uint64_t alloc_bytes = log_bytes + 12;
  uint64_t address = 0;
  // ACPI reclaim memory is not handed back with boot services memory, so the kernel can still read
  // the copy.
  if (efi_bs_call(efi_bs_allocate_pool, efi_word(efi_acpi_reclaim_memory), efi_word(alloc_bytes),
                  efi_out(&address)) != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Unable to allocate memory for event log\n");
    return;
  }
  auto* table = reinterpret_cast<tpm_log_copy_table*>(uintptr_t(address));
  mem_fill(table, 0, alloc_bytes);
  table->log_bytes = uint32_t(log_bytes);
  table->preboot_final_events_bytes = final_bytes;
  table->log_format = format;
  mem_copy(table->log, reinterpret_cast<const void*>(uintptr_t(location)), log_bytes);

  efi_guid table_guid = tpm_log_table_guid;
  if (efi_bs_call(efi_bs_install_configuration_table, efi_ptr(&table_guid), efi_word(address)) != EFI_SUCCESS)
    efi_bs_call(efi_bs_free_pool, efi_word(address));
}
