// The copy of the firmware's measurement event log that outlives boot
// services, installed as a configuration table for the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

// The configuration table under tpm_log_table_guid (efi_protocols.h): pool
// memory of log_bytes + 12 bytes, the last 3 left zero.
struct __attribute__((packed)) tpm_log_copy_table {
  uint32_t log_bytes;
  uint32_t preboot_final_events_bytes;  // events already in the final-events table
  uint8_t log_format;                   // 1: TCG 1.2 log, 2: crypto-agile log
  uint8_t log[];
};
static_assert(offsetof(tpm_log_copy_table, preboot_final_events_bytes) == 4);
static_assert(offsetof(tpm_log_copy_table, log_format) == 8);
static_assert(offsetof(tpm_log_copy_table, log) == 9);

// Byte size of the crypto-agile event at `event`, with the log's first event
// (the log header event) at `header` giving the digest sizes; 0 when the header
// is not a valid log header event or the event cannot be sized by it.
uint64_t efi_tcg2_event_size(const uint8_t* event, const uint8_t* header);

// Byte size of the log from `location` up to and including the entry at
// `last`: 0 when last is 0; without the last entry when it cannot be sized;
// ~0 when the entry lies before the log's start.
uint64_t efi_event_log_bytes(uint64_t location, uint64_t last, uint8_t format);

// Summed sizes of the events in a final-events table (low 32 bits).
uint32_t efi_final_events_bytes(const uint8_t* table, const uint8_t* header);

// Copies the log of the TCG2 (or, without it, the CC measurement) protocol
// into the table and installs it. Every failure leaves the table out.
void efi_install_tpm_event_log();
