// The firmware's tables that the EFI stub reads before leaving boot services,
// through a small native firmware of its own. The first input byte picks the
// reader:
//   0: the SMBIOS structure walk over a table of exactly its stated length;
//   1: the same walk behind a 2.x entry point in the configuration table,
//      with the product-name lookup on the record found;
//   2: the TPM event-log sizing and copy;
//   3: the unaccepted-memory table handed on by an earlier stage, adopted on
//      the stub's road and on the decompressor's, then used for marking and
//      accepting ranges.
// Buffers are exact-size heap memory (ASan) or, where a 32-bit address must
// reach them, low pages that end at an inaccessible page.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "base/active_page.h"
#include "ccguest/ghcb_msr.h"
#include "ccguest/page_state.h"
#include "ccguest/unaccepted_table.h"
#include "efistub/efi_call.h"
#include "efistub/efi_memmap.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_smbios.h"
#include "efistub/efi_tpm_log.h"
#include "efistub/efi_unaccepted_table.h"
#include "image/boot_param_page.h"
#include "image/efi_records.h"
#include "placement/efi_handoff.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/sim.h"

namespace {

#define EFIAPI __attribute__((ms_abi))

// Low memory below 4 GiB whose end touches a page that faults on any access:
// a record placed with `at_end` has nothing readable behind it.
struct guarded_low {
  static constexpr size_t room = 0x11000;
  uint8_t* base;
  guarded_low() {
    void* m = mmap(nullptr, room + 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) abort();
    base = static_cast<uint8_t*>(m);
    mprotect(base + room, 0x1000, PROT_NONE);
  }
  uint8_t* at_end(size_t n) {
    if (n > room) abort();
    return base + room - n;
  }
};

guarded_low& low() {
  static guarded_low g;
  return g;
}

// --- The firmware ---

std::map<uint64_t, uint64_t> pool;  // address -> bytes
uint64_t pool_limit;                // larger requests fail
std::vector<std::pair<efi_guid, uint64_t>> installed;
std::vector<efi_config_table64> config;

uint64_t EFIAPI allocate_pool(uint64_t, uint64_t size, uint64_t out) {
  if (size > pool_limit) return EFI_OUT_OF_RESOURCES;
  void* p = std::malloc(size ? size : 1);
  std::memset(p, 0xa5, size);
  uint64_t at = uint64_t(uintptr_t(p));
  std::memcpy(reinterpret_cast<void*>(uintptr_t(out)), &at, 8);
  pool[at] = size;
  return EFI_SUCCESS;
}

uint64_t EFIAPI free_pool(uint64_t p) {
  fuzz_check(pool.erase(p) == 1);
  std::free(reinterpret_cast<void*>(uintptr_t(p)));
  return EFI_SUCCESS;
}

bool install_fails;
uint64_t EFIAPI install_configuration_table(uint64_t guid, uint64_t table) {
  if (install_fails) return EFI_OUT_OF_RESOURCES;
  efi_guid g;
  std::memcpy(&g, reinterpret_cast<const void*>(uintptr_t(guid)), sizeof g);
  installed.push_back({g, table});
  return EFI_SUCCESS;
}

// Protocols by GUID: each an array of member pointers.
std::vector<std::pair<efi_guid, const uint64_t*>> protocols;

uint64_t EFIAPI locate_protocol(uint64_t guid, uint64_t, uint64_t out) {
  for (auto& [g, iface] : protocols) {
    if (std::memcmp(&g, reinterpret_cast<const void*>(uintptr_t(guid)), sizeof g) != 0) continue;
    uint64_t a = uint64_t(uintptr_t(iface));
    std::memcpy(reinterpret_cast<void*>(uintptr_t(out)), &a, 8);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

uint64_t EFIAPI output_string(uint64_t, uint64_t text) {
  volatile uint16_t last = 0;
  for (auto* u = reinterpret_cast<const uint16_t*>(uintptr_t(text)); *u != 0; u++) last = *u;
  return EFI_SUCCESS;
}

uint64_t boot_services[3 + efi_bs_slot_count];
uint64_t con_out[2];  // Reset, OutputString
efi_system_table64 systab;

void set_up_firmware() {
  for (auto& [at, bytes] : pool) std::free(reinterpret_cast<void*>(uintptr_t(at)));
  pool.clear();
  pool_limit = 1 << 20;
  installed.clear();
  config.clear();
  protocols.clear();
  install_fails = false;
  boot_services[3 + efi_bs_allocate_pool] = uint64_t(uintptr_t(&allocate_pool));
  boot_services[3 + efi_bs_free_pool] = uint64_t(uintptr_t(&free_pool));
  boot_services[3 + efi_bs_locate_protocol] = uint64_t(uintptr_t(&locate_protocol));
  boot_services[3 + efi_bs_install_configuration_table] = uint64_t(uintptr_t(&install_configuration_table));
  con_out[1] = uint64_t(uintptr_t(&output_string));
  systab.hdr.signature = efi_system_table_signature;
  systab.boot_services = uint64_t(uintptr_t(boot_services));
  systab.con_out = uint64_t(uintptr_t(con_out));
  systab.number_of_table_entries = 0;
  systab.configuration_table = 0;
  efi_firmware_systab = &systab;
  efi_firmware_is_64bit = 1;
}

void add_table(efi_guid_halves guid, const void* table) {
  efi_config_table64 e{};
  std::memcpy(&e.vendor_guid, &guid, sizeof guid);
  e.vendor_table = uint64_t(uintptr_t(table));
  config.push_back(e);
  systab.number_of_table_entries = config.size();
  systab.configuration_table = uint64_t(uintptr_t(config.data()));
}

bool inside(const void* p, const uint8_t* begin, size_t n) {
  auto* q = static_cast<const uint8_t*>(p);
  return q >= begin && q < begin + n;
}

// --- SMBIOS ---

// A record found lies in the table with its formatted area and its whole
// string set, and every string number names a string inside that set.
void check_system_record(const uint8_t* record, const uint8_t* table, uint32_t length) {
  if (!record) return;
  fuzz_check(inside(record, table, length));
  fuzz_check(record[smbios_type_offset] == smbios_type_system_information);
  fuzz_check(record[smbios_length_offset] >= smbios_min_system_record_length);
  const uint8_t* set = record + record[smbios_length_offset];
  fuzz_check(inside(set, table, length));
  for (unsigned n = 0; n < 256; n++) {
    uint8_t number = uint8_t(n);
    const char* s = efi_smbios_nth_string(record, &number);
    if (!s) {
      fuzz_check(n > 1);
      continue;
    }
    size_t k = std::strlen(s);  // ASan: the string ends inside the table
    fuzz_check(inside(s, table, length) && inside(s + k, table, length));
    fuzz_check(reinterpret_cast<const uint8_t*>(s) >= set);
  }
  uint8_t product = record[smbios_system_product_name_offset];
  const char* name = efi_smbios_nth_string(record, record + smbios_system_product_name_offset);
  if (product <= 1) fuzz_check(name != nullptr);
}

void fuzz_smbios_walk(fuzz_input& in) {
  size_t n = in.left;
  auto* table = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  in.copy(table, n);
  check_system_record(smbios_find_system_record(table, uint32_t(n)), table, uint32_t(n));
  std::free(table);
}

uint8_t byte_sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = uint8_t(s + p[i]);
  return s;
}

void fuzz_smbios_legacy(fuzz_input& in) {
  // The entry point: its 31 bytes from the input, the anchors and checksums
  // made right unless the flags keep the input's.
  constexpr size_t ep_bytes = 0x1f;
  auto* ep = static_cast<uint8_t*>(std::malloc(ep_bytes));
  uint8_t flags = uint8_t(in.take(1));
  in.copy(ep, ep_bytes);
  uint16_t length;
  std::memcpy(&length, ep + smbios_ep_table_length_offset, 2);
  uint8_t* table = low().at_end(length);
  in.copy(table, length);
  uint32_t address = uint32_t(uintptr_t(table));
  if (!(flags & 1)) std::memcpy(ep + smbios_ep_table_address_offset, &address, 4);
  if (!(flags & 2)) {
    std::memcpy(ep, "_SM_", 4);
    std::memcpy(ep + smbios_ep_dmi_anchor_offset, "_DMI_", 5);
    ep[smbios_ep_length_offset] = (flags & 4) ? smbios_ep_min_length : smbios_ep_max_length;
  }
  if (!(flags & 8)) {
    ep[0x15] = 0;
    ep[0x15] = uint8_t(-byte_sum(ep + smbios_ep_dmi_anchor_offset, smbios_ep_dmi_checksum_bytes));
    uint8_t l = ep[smbios_ep_length_offset];
    if (l >= smbios_ep_min_length && l <= smbios_ep_max_length) {
      ep[4] = 0;
      ep[4] = uint8_t(-byte_sum(ep, l));
    }
  }
  if (!(flags & 1)) {
    add_table(efi_smbios_table_guid, ep);
    check_system_record(efi_smbios_legacy_system_record(), table, length);
  }
  std::free(ep);
}

// --- TPM event log ---

constexpr size_t log_padding = 4096;  // firmware log areas are larger than their events

// Where the firmware's log and final-events table lie: zeros far beyond any
// event's reach (a digest walk or a final event's stride, up to a few GiB),
// so that sizing an event the log does not hold reads zeros, not the
// harness's own memory. The zero pages cost nothing until written.
struct zero_region {
  static constexpr size_t room = size_t(8) << 30;
  uint8_t* base;
  size_t used = 0;
  zero_region() {
    void* m = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) abort();
    base = static_cast<uint8_t*>(m);
  }
  // Clears what the last use wrote; then n bytes from `from` (or zeros) at the start.
  uint8_t* fill(const uint8_t* from, size_t n) {
    std::memset(base, 0, used);
    if (from) std::memcpy(base, from, n);
    used = n;
    return base;
  }
};

zero_region& log_area() {
  static zero_region r;
  return r;
}
zero_region& final_area() {
  static zero_region r;
  return r;
}

uint64_t log_location, log_last;
int get_event_log_fails;  // bit 0: format 2, bit 1: format 1

uint64_t EFIAPI get_event_log(uint64_t, uint64_t format, uint64_t location, uint64_t last, uint64_t truncated) {
  fuzz_check(format == efi_tcg2_log_format_tcg_1_2 || format == efi_tcg2_log_format_tcg_2);
  if (get_event_log_fails & (format == efi_tcg2_log_format_tcg_2 ? 1 : 2)) return EFI_UNSUPPORTED;
  std::memcpy(reinterpret_cast<void*>(uintptr_t(location)), &log_location, 8);
  std::memcpy(reinterpret_cast<void*>(uintptr_t(last)), &log_last, 8);
  std::memset(reinterpret_cast<void*>(uintptr_t(truncated)), 0, 1);
  return EFI_SUCCESS;
}

uint64_t tcg2[7];
uint64_t cc_measurement[5];

void fuzz_tpm(fuzz_input& in) {
  uint8_t flags = uint8_t(in.take(1));
  size_t header_bytes = size_t(in.take(2));
  size_t last_offset = size_t(in.take(2));
  size_t final_bytes = size_t(in.take(2)) % 2048;
  uint64_t final_count = in.take(4);
  get_event_log_fails = flags & 3;

  // An event sized as a format-2 event reads nothing outside the event and
  // the log header: sized first where any read is harmless, then again in
  // exact-size buffers.
  std::vector<uint8_t> rest(in.p, in.p + in.left);
  size_t split = rest.empty() ? 0 : header_bytes % (rest.size() + 1);
  std::vector<uint8_t> h(rest.begin(), rest.begin() + split);
  h.resize(h.size() + 64);
  uint32_t header_data;
  std::memcpy(&header_data, h.data() + 28, 4);
  if (32 + uint64_t(header_data) <= h.size()) {
    uint8_t* e = log_area().fill(rest.data() + split, rest.size() - split);
    uint64_t size = efi_tcg2_event_size(e, h.data());
    if (size != 0 && size <= rest.size() - split) {
      auto* exact_e = static_cast<uint8_t*>(std::malloc(size));
      auto* exact_h = static_cast<uint8_t*>(std::malloc(32 + header_data));
      std::memcpy(exact_e, e, size);
      std::memcpy(exact_h, h.data(), 32 + header_data);
      fuzz_check(efi_tcg2_event_size(exact_e, exact_h) == size);
      std::free(exact_e);
      std::free(exact_h);
    }
  }

  // The whole copy: a log area with the input's events, the last entry at an
  // offset the input gives, and a final-events table.
  size_t n = in.left;
  uint8_t* area = log_area().fill(in.p, n);
  uint8_t* final_table = final_area().fill(nullptr, 16 + final_bytes);
  std::memcpy(final_table + 8, &final_count, 8);
  // Its events: the log's own events after the header, as far as they go.
  std::memcpy(final_table + 16, area + split, final_bytes < n - split ? final_bytes : n - split);

  log_location = (flags & 4) ? 0 : uint64_t(uintptr_t(area));
  log_last = (flags & 8) ? 0 : uint64_t(uintptr_t(area)) + (n ? last_offset % n : 0);
  if (flags & 16) {
    cc_measurement[efi_cc_get_event_log] = uint64_t(uintptr_t(&get_event_log));
    protocols.push_back({efi_cc_measurement_protocol_guid, cc_measurement});
    add_table(efi_cc_final_events_table_guid, final_table);
  } else {
    tcg2[efi_tcg2_get_event_log] = uint64_t(uintptr_t(&get_event_log));
    protocols.push_back({efi_tcg2_protocol_guid, tcg2});
    add_table(efi_tcg2_final_events_table_guid, final_table);
  }
  install_fails = flags & 32;

  // A firmware's log holds its first event, whose pairs size every later
  // one, and its last entry.
  uint32_t first_data;
  std::memcpy(&first_data, area + 28, 4);
  if (32 + uint64_t(first_data) > n) return;
  uint8_t format = (flags & 16) || !(get_event_log_fails & 1) ? 2 : 1;
  uint64_t expected = log_location ? efi_event_log_bytes(log_location, log_last, format) : 0;
  if (expected > n + log_padding) return;

  efi_install_tpm_event_log();
  if (installed.empty()) {
    fuzz_check(pool.empty());
  } else {
    fuzz_check(installed.size() == 1 && pool.size() == 1);
    fuzz_check(std::memcmp(&installed[0].first, &tpm_log_table_guid, sizeof(efi_guid)) == 0);
    auto* t = reinterpret_cast<const tpm_log_copy_table*>(uintptr_t(installed[0].second));
    fuzz_check(pool.count(installed[0].second) == 1);
    uint64_t bytes = pool[installed[0].second];
    fuzz_check(bytes == uint64_t(t->log_bytes) + 12);
    fuzz_check(t->log_bytes == expected);
    fuzz_check(t->log_format == format);
    fuzz_check(std::memcmp(t->log, area, t->log_bytes) == 0);
    const uint8_t* tail = reinterpret_cast<const uint8_t*>(t) + bytes - 3;
    fuzz_check(tail[0] == 0 && tail[1] == 0 && tail[2] == 0);
    if (format == 1) fuzz_check(t->preboot_final_events_bytes == 0);
  }
}

// --- Unaccepted memory ---

struct accepted_range {
  uint64_t start, end;
};
std::vector<accepted_range> accepted;

bool bit(const unaccepted_memory_table* t, uint64_t i) {
  return (reinterpret_cast<const uint8_t*>(t + 1)[i / 8] >> (i % 8)) & 1;
}

using u128 = unsigned __int128;

// Recording [start, end): every byte of it is accepted at once or lies in a
// marked unit; nothing outside it is accepted; no bit outside it changes.
void record_and_check(unaccepted_memory_table* t, std::vector<uint8_t>& before, uint64_t start, uint64_t end) {
  const uint64_t units = t->bitmap_bytes * 8, unit = t->unit_bytes, base = t->base_address;
  std::memcpy(before.data(), t + 1, t->bitmap_bytes);
  accepted.clear();
  record_unaccepted_range(start, end);
  u128 covered = 0;
  // An empty range is accepted as it stands: nothing.
  for (auto& a : accepted) {
    fuzz_check(a.start <= a.end && (a.start == a.end || (a.start >= start && a.end <= end)));
    covered += a.end - a.start;
  }
  for (uint64_t i = 0; i < units; i++) {
    bool was = (before[i / 8] >> (i % 8)) & 1;
    if (bit(t, i) == was) continue;
    fuzz_check(!was);
    u128 s = u128(base) + u128(i) * unit, e = s + unit;
    fuzz_check(s >= start && e <= end);
    for (auto& a : accepted) fuzz_check(a.start == a.end || e <= a.start || a.end <= s);
    covered += unit;
  }
  // Units already marked may absorb part of the range; otherwise the pieces
  // account for it exactly.
  bool any_marked = false;
  for (uint64_t i = 0; i < units; i++) any_marked |= (before[i / 8] >> (i % 8)) & 1;
  if (!any_marked) fuzz_check(covered == u128(end - start));
}

// Accepting what [start, start + size) overlaps: whole marked units only,
// and afterwards no unit it overlaps is marked.
void accept_and_check(unaccepted_memory_table* t, std::vector<uint8_t>& before, uint64_t start, uint64_t size) {
  const uint64_t units = t->bitmap_bytes * 8, unit = t->unit_bytes, base = t->base_address;
  std::memcpy(before.data(), t + 1, t->bitmap_bytes);
  accepted.clear();
  accept_marked_range(start, size);
  for (auto& a : accepted) {
    fuzz_check(a.start < a.end && a.start >= base && (a.start - base) % unit == 0 && (a.end - base) % unit == 0);
    for (uint64_t i = (a.start - base) / unit; i < (a.end - base) / unit; i++) {
      fuzz_check(i < units && ((before[i / 8] >> (i % 8)) & 1) && !bit(t, i));
      before[i / 8] = uint8_t(before[i / 8] & ~(1u << (i % 8)));
    }
  }
  const uint64_t end = start + size;
  for (uint64_t i = 0; i < units; i++) {
    u128 s = u128(base) + u128(i) * unit, e = s + unit;
    fuzz_check(bit(t, i) == bool((before[i / 8] >> (i % 8)) & 1));
    if (s < end && start < e) fuzz_check(!bit(t, i));
  }
}

void fuzz_unaccepted(fuzz_input& in) {
  unaccepted_memory_table header{};
  uint8_t flags = uint8_t(in.take(1));
  header.table_version = uint32_t(in.take(1) & 1 ? in.take(4) : unaccepted_table_version);
  header.unit_bytes = uint32_t(in.take(4));
  header.base_address = in.take(8);
  header.bitmap_bytes = in.take(8);
  if (flags & 1) header.bitmap_bytes %= 512;
  // The table in the memory it claims: it can be used only when that exists.
  bool usable = header.bitmap_bytes <= 4096;
  size_t bytes = sizeof header + (usable ? header.bitmap_bytes : 0);
  auto* t = static_cast<unaccepted_memory_table*>(std::malloc(bytes));
  std::memcpy(t, &header, sizeof header);
  in.copy(t + 1, bytes - sizeof header);

  bool adopted;
  if (flags & 2) {
    // The decompressor's road: the table through the EFI hand-off block of
    // the boot parameter page.
    static boot_param_page page;
    std::memset(&page, 0, sizeof page);
    active_boot_param_page = uint64_t(uintptr_t(&page));
    add_table(efi_unaccepted_memory_table_guid, t);
    std::memcpy(page.efi_handoff_info.loader_tag, "EL64", 4);
    uint64_t st = uint64_t(uintptr_t(&systab));
    page.efi_handoff_info.systab_low = uint32_t(st);
    page.efi_handoff_info.systab_high = uint32_t(st >> 32);
    try {
      adopted = unaccepted_table_init();
    } catch (const sim_halted&) {
      adopted = false;
    }
  } else {
    add_table(efi_unaccepted_memory_table_guid, t);
    efi_map_snapshot map{};
    map.descriptor_size = sizeof(efi_memory_descriptor);
    adopted = efi_alloc_unaccepted_table(&map) == EFI_SUCCESS;
    fuzz_check(installed.empty() && pool.empty());
  }
  fuzz_check(unaccepted_table_in_use == (adopted ? t : nullptr));
  if (adopted) fuzz_check(!unaccepted_table_refusal(t));

  if (adopted && usable) {
    std::vector<uint8_t> before(t->bitmap_bytes + 1);
    for (int k = 0; k < 8 && in.left; k++) {
      uint64_t start = in.take(8);
      uint64_t length = in.take(8);
      // The ranges of a memory map and of the kernel's output stay inside
      // the address space.
      if (uint64_t(start + length) < start) continue;
      if (in.take(1) & 1) record_and_check(t, before, start, start + length);
      else accept_and_check(t, before, start, length);
    }
  }
  unaccepted_table_in_use = nullptr;
  std::free(t);
}

}  // namespace

void platform_accept_memory(uint64_t start, uint64_t end) { accepted.push_back({start, end}); }

// No memory is accepted for real, and the SNP machinery beneath the
// acceptance is never reached.
extern "C" {
uint32_t hw_pvalidate(uint64_t, uint32_t, uint32_t, bool*) { std::abort(); }
void hw_touch(const volatile void*) { std::abort(); }
uint64_t hw_irq_save() { std::abort(); }
void hw_irq_restore(uint64_t) { std::abort(); }
uint64_t ghcb_msr_exchange(uint64_t) { std::abort(); }
void ghcb_msr_terminate(uint64_t, uint64_t) { std::abort(); }
int svsm_call_via_msr(svsm_request*) { std::abort(); }
}

// Mixed mode is not reached here.
extern "C" uint32_t efi_call_32bit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t) {
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  set_up_firmware();
  fuzz_input in{data + 1, size - 1};
  switch (data[0] % 4) {
    case 0: fuzz_smbios_walk(in); break;
    case 1: fuzz_smbios_legacy(in); break;
    case 2: fuzz_tpm(in); break;
    default: fuzz_unaccepted(in); break;
  }
  return 0;
}
