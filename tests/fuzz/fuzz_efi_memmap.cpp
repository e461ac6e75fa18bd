// The firmware's memory map on its two roads: into the page's E820 table
// (with the overflow node and the unaccepted-memory marks) and into the
// kernel's randomised slot. A small native firmware of its own answers
// GetMemoryMap with the input's descriptors, descriptor sizes and growth
// between the two reads; pool memory is exact-size host memory, so a read past
// the map, a write past the overflow node or the unaccepted bitmap faults
// under ASan. Checked beyond faults: the E820 entries cover exactly the bytes
// of the descriptors, none is left mergeable, and the overflow node holds
// what it says; a placed slot is aligned, inside one free descriptor and the
// requested range, and is the one an exact count picks.
//
// First input byte: bit 0 picks the road (0 E820, 1 slot). Then the road's
// parameters, then GetMemoryMap's answers, then the descriptor bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "ccguest/platform_accept.h"
#include "ccguest/unaccepted_table.h"
#include "efistub/efi_call.h"
#include "efistub/efi_exit_boot.h"
#include "efistub/efi_memmap.h"
#include "efistub/efi_options.h"
#include "efistub/efi_pci_dma.h"
#include "efistub/efi_random_slot.h"
#include "efistub/efi_stub.h"
#include "image/boot_param_page.h"
#include "image/efi_records.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

#define EFIAPI __attribute__((ms_abi))

using u128 = unsigned __int128;

// The firmware's side.
std::map<uint64_t, uint64_t> pool;  // address -> bytes
std::vector<uint8_t> map_bytes;     // what the second read returns
uint64_t first_size;                // what the first read asks for
uint64_t first_descriptor_size, second_descriptor_size;
unsigned map_reads;
struct page_request {
  uint64_t type, memory_type, pages, address;
};
std::vector<page_request> page_requests;
efi_status page_answer;
uint64_t installed_table;

void put64(uint64_t at, uint64_t v) { std::memcpy(reinterpret_cast<void*>(uintptr_t(at)), &v, 8); }
uint64_t get64(uint64_t at) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(uintptr_t(at)), 8);
  return v;
}

uint64_t EFIAPI get_memory_map(uint64_t size, uint64_t buffer, uint64_t key, uint64_t descriptor_size,
                               uint64_t version) {
  fuzz_check(size && key && descriptor_size && version);
  ++map_reads;
  put64(key, 0x1234 + map_reads);
  uint32_t v = 1;
  std::memcpy(reinterpret_cast<void*>(uintptr_t(version)), &v, 4);
  if (map_reads == 1) {
    put64(descriptor_size, first_descriptor_size);
    put64(size, first_size);
    return EFI_BUFFER_TOO_SMALL;
  }
  put64(descriptor_size, second_descriptor_size);
  if (get64(size) < map_bytes.size() || !buffer) {
    put64(size, map_bytes.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  fuzz_check(pool.count(buffer - sizeof(efi_map_snapshot)) == 1);
  if (!map_bytes.empty()) std::memcpy(reinterpret_cast<void*>(uintptr_t(buffer)), map_bytes.data(), map_bytes.size());
  put64(size, map_bytes.size());
  return EFI_SUCCESS;
}

uint64_t EFIAPI allocate_pool(uint64_t, uint64_t size, uint64_t out) {
  if (size > (64u << 20)) return EFI_OUT_OF_RESOURCES;
  void* p = std::malloc(size ? size : 1);
  uint64_t at = uint64_t(uintptr_t(p));
  put64(out, at);
  pool[at] = size;
  return EFI_SUCCESS;
}

uint64_t EFIAPI free_pool(uint64_t p) {
  fuzz_check(pool.erase(p) == 1);
  std::free(reinterpret_cast<void*>(uintptr_t(p)));
  return EFI_SUCCESS;
}

uint64_t EFIAPI allocate_pages(uint64_t type, uint64_t memory_type, uint64_t pages, uint64_t address) {
  page_requests.push_back({type, memory_type, pages, get64(address)});
  return page_answer;
}

uint64_t EFIAPI install_configuration_table(uint64_t guid, uint64_t table) {
  fuzz_check(std::memcmp(reinterpret_cast<const void*>(uintptr_t(guid)), &map_snapshot_table_guid, 16) == 0);
  installed_table = table;
  return EFI_SUCCESS;
}

uint64_t boot_services[3 + efi_bs_slot_count];
efi_system_table64 systab;

void set_up_firmware() {
  boot_services[3 + efi_bs_get_memory_map] = uint64_t(uintptr_t(&get_memory_map));
  boot_services[3 + efi_bs_allocate_pool] = uint64_t(uintptr_t(&allocate_pool));
  boot_services[3 + efi_bs_free_pool] = uint64_t(uintptr_t(&free_pool));
  boot_services[3 + efi_bs_allocate_pages] = uint64_t(uintptr_t(&allocate_pages));
  boot_services[3 + efi_bs_install_configuration_table] = uint64_t(uintptr_t(&install_configuration_table));
  systab.hdr.signature = efi_system_table_signature;
  systab.boot_services = uint64_t(uintptr_t(boot_services));
  efi_firmware_systab = &systab;
  efi_firmware_is_64bit = 1;
  map_reads = 0;
  page_requests.clear();
  installed_table = 0;
}

// The map's answers: the descriptor sizes of the two reads, then the
// descriptor bytes (at most 64 KiB) that the second read returns; the first
// read's size (set by the caller) may be smaller, as when the map grows.
void read_map(fuzz_input& in) {
  first_descriptor_size = in.take(2);
  second_descriptor_size = (in.take(1) & 1) ? in.take(2) : first_descriptor_size;
  size_t n = in.left < 0x10000 ? in.left : 0x10000;
  map_bytes.assign(in.p, in.p + n);
  in.p += n;
  in.left -= n;
}

// Descriptor i of the bytes, read as GetMemoryMap's answer.
efi_memory_descriptor descriptor(const uint8_t* at) {
  efi_memory_descriptor d;
  std::memcpy(&d, at, sizeof d);
  return d;
}

// --- E820 ---------------------------------------------------------------

struct accept_window {
  u128 start, end;
};
std::vector<accept_window> unaccepted_ranges;  // of the final map, exact
bool accepting;

void fuzz_e820(fuzz_input& in) {
  const uint64_t mode = in.take(1);
  efi_opt_nosoftreserve = mode & 1;
  // The overflow node: none, sized as the pre-exit count asks, or any size.
  uint32_t node_bytes = 0;
  const uint32_t pre_count = uint32_t(in.take(2));
  switch ((mode >> 1) & 3) {
    case 1:
      if (pre_count > efi_overflow_free_descriptors)
        node_bytes = sizeof(boot_data_node) + sizeof(e820_range) * (pre_count - efi_overflow_free_descriptors);
      break;
    case 2: node_bytes = pre_count; break;
    default: break;
  }
  // An unaccepted-memory table of the input's shape, when it is one this code
  // can work with.
  unaccepted_memory_table* table = nullptr;
  const uint64_t unit_log = in.take(1), base = in.take(8), bitmap_bytes = in.take(1) * 8;
  if (mode & 8) {
    table = static_cast<unaccepted_memory_table*>(std::calloc(1, sizeof *table + bitmap_bytes));
    table->table_version = unaccepted_table_version;
    table->unit_bytes = uint32_t(1) << (12 + unit_log % 20);
    table->base_address = base & ~uint64_t(table->unit_bytes - 1);
    table->bitmap_bytes = bitmap_bytes;
    if (unaccepted_table_refusal(table)) {
      std::free(table);
      table = nullptr;
    }
  }
  unaccepted_table_in_use = table;
  // What a loader left: a list of one node, or one that loops on itself.
  boot_data_node loader_node{};
  const unsigned list = unsigned(mode >> 4) & 3;
  first_size = in.take(2);
  read_map(in);

  set_up_firmware();
  auto* page = static_cast<boot_param_page*>(std::calloc(1, sizeof(boot_param_page)));
  std::memset(page->e820_ranges, 0xa5, sizeof page->e820_ranges);
  page->e820_count = 0xee;
  if (list) {
    page->boot_protocol_header.boot_data_list = uint64_t(uintptr_t(&loader_node));
    if (list == 2) loader_node.next_node = uint64_t(uintptr_t(&loader_node));
  }

  efi_map_snapshot* snapshot = nullptr;
  if (efi_fetch_memory_map(&snapshot, true) != EFI_SUCCESS) {
    fuzz_check(pool.empty() && installed_table == 0);
    std::free(page);
    std::free(table);
    return;
  }
  fuzz_check(installed_table == uint64_t(uintptr_t(snapshot)));
  fuzz_check(snapshot->descriptor_size >= efi_min_descriptor_size);
  fuzz_check(snapshot->memory_map_size <= snapshot->buffer_size);
  efi_exit_boot_ctx ctx{page, &page->efi_handoff_info};
  fuzz_check(efi_fill_handoff_info(snapshot, &ctx) == EFI_SUCCESS);

  void* node = node_bytes ? std::calloc(1, node_bytes) : nullptr;
  efi_e820_overflow overflow{uint64_t(uintptr_t(node)), node_bytes};

  // What the descriptors hold, for the checks after.
  const uint64_t count = snapshot->memory_map_size / snapshot->descriptor_size;
  uint64_t usable_descriptors = 0;
  uint64_t bytes = 0;  // modulo 2^64, as the entries' lengths add up
  unaccepted_ranges.clear();
  for (uint64_t i = 0; i < count; i++) {
    const efi_memory_descriptor d = descriptor(map_bytes.data() + i * snapshot->descriptor_size);
    if (d.type >= efi_e820_type_count) continue;
    usable_descriptors++;
    // A range past the top ends there; one from 0 a byte short of it.
    const u128 top = u128(1) << 64;
    const u128 listed_end = u128(d.physical_start) + u128(d.number_of_pages) * 4096;
    u128 end = listed_end > top ? top : listed_end;
    if (d.physical_start == 0 && end == top) end--;
    bytes += uint64_t(end - d.physical_start);
    if (d.type == efi_unaccepted_memory) unaccepted_ranges.push_back({d.physical_start, listed_end});
  }

  accepting = true;
  const bool converted = efi_convert_map_to_e820(page, overflow);
  accepting = false;
  if (!converted) {
    // Only a map that cannot fit the page's table can run short of a node.
    fuzz_check(usable_descriptors > e820_range_capacity);
    fuzz_check(!node || node_bytes < sizeof(boot_data_node) + sizeof(e820_range) * count);
  } else {
    fuzz_check(page->e820_count <= e820_range_capacity);
    std::vector<e820_range> entries(page->e820_ranges, page->e820_ranges + page->e820_count);
    bool linked = false;
    for (uint64_t at = page->boot_protocol_header.boot_data_list, k = 0; at && k < 8; k++) {
      if (at == uint64_t(uintptr_t(node))) linked = true;
      at = reinterpret_cast<const boot_data_node*>(uintptr_t(at))->next_node;
    }
    const auto* n = static_cast<const boot_data_node*>(node);
    const bool used = n && node_bytes >= sizeof(boot_data_node) && n->node_kind == e820_overflow;
    // A used node is linked unless the loader's list never ends.
    fuzz_check(linked == (used && list != 2));
    if (used) {
      fuzz_check(page->e820_count == e820_range_capacity && n->next_node == 0);
      fuzz_check(n->node_data_bytes % sizeof(e820_range) == 0 && n->node_data_bytes > 0);
      fuzz_check(sizeof(boot_data_node) + uint64_t(n->node_data_bytes) <= node_bytes);
      const auto* more = reinterpret_cast<const e820_range*>(boot_data_payload(n));
      entries.insert(entries.end(), more, more + n->node_data_bytes / sizeof(e820_range));
    }
    uint64_t covered = 0;
    for (size_t i = 0; i < entries.size(); i++) {
      const e820_range& e = entries[i];
      covered += e.range_length;
      bool known = e.range_type == e820_type_specific_purpose;
      for (uint32_t t : efi_to_e820_type) known |= e.range_type == t;
      fuzz_check(known);
      // Adjacent without wrapping: nothing continues a range that ends at the top.
      if (i)
        fuzz_check(!(entries[i - 1].range_type == e.range_type &&
                     u128(entries[i - 1].range_base) + entries[i - 1].range_length == e.range_base));
    }
    fuzz_check(covered == bytes);
  }
  free_pool(uint64_t(uintptr_t(snapshot)));
  fuzz_check(pool.empty());
  std::free(node);
  std::free(page);
  std::free(table);
  unaccepted_table_in_use = nullptr;
}

// --- slot ---------------------------------------------------------------

bool claimable(const efi_memory_descriptor& d) {
  return d.type == efi_conventional_memory && !(d.attribute & efi_memory_hot_pluggable) &&
         !(!efi_opt_nosoftreserve && (d.attribute & efi_memory_sp));
}

// The slots of one descriptor, counted exactly: aligned starts at or above
// the minimum whose whole extent lies inside the descriptor and at or below
// the maximum.
u128 exact_slots(const efi_memory_descriptor& d, u128 size, u128 alignment, u128 minimum, u128 maximum,
                 u128* first) {
  if (!claimable(d)) return 0;
  u128 lo = d.physical_start > minimum ? u128(d.physical_start) : minimum;
  lo = (lo + alignment - 1) / alignment * alignment;
  u128 end = u128(d.physical_start) + u128(d.number_of_pages) * 4096;
  if (end > maximum + 1) end = maximum + 1;
  *first = lo;
  if (lo + size > end) return 0;
  return (end - size - lo) / alignment + 1;
}

void fuzz_slot(fuzz_input& in) {
  const uint64_t mode = in.take(1);
  efi_opt_nosoftreserve = mode & 1;
  page_answer = (mode & 2) ? EFI_NOT_FOUND : EFI_SUCCESS;
  const uint64_t size = in.take(5) + 1;
  const uint64_t alignment = uint64_t(1) << (in.take(1) % 48);
  const uint32_t seed = uint32_t(in.take(4));
  const uint32_t memory_type = uint32_t(in.take(1) % 16);
  const uint64_t minima[] = {0, 0x1000000, in.take(8), in.take(4)};
  const uint64_t minimum = minima[(mode >> 2) & 3];
  const uint64_t maxima[] = {~uint64_t(0), 0xffffffff, in.take(8), in.take(5)};
  const uint64_t maximum = maxima[(mode >> 4) & 3];
  first_size = in.take(2);
  read_map(in);

  set_up_firmware();
  uint64_t out = 0xdead;
  const efi_status status =
      efi_place_at_random_slot(size, alignment, &out, seed, memory_type, minimum, maximum);
  fuzz_check(pool.empty());
  if (map_reads < 2 || first_descriptor_size < efi_min_descriptor_size ||
      second_descriptor_size < efi_min_descriptor_size || map_bytes.size() > first_size + 32 * first_descriptor_size) {
    // No snapshot: nothing is placed.
    fuzz_check(status != EFI_SUCCESS && page_requests.empty() && out == 0xdead);
    return;
  }

  const u128 a = alignment < 4096 ? 4096 : alignment;
  const u128 lowest = minimum ? minimum : a;
  const u128 s = (u128(size) + 4095) / 4096 * 4096;
  const uint64_t d_size = second_descriptor_size;
  const uint64_t count = map_bytes.size() / d_size;
  u128 total = 0, reliable = 0;
  for (uint64_t i = 0; i < count; i++) {
    const efi_memory_descriptor d = descriptor(map_bytes.data() + i * d_size);
    u128 first;
    const u128 n = exact_slots(d, s, a, lowest, maximum, &first);
    total += n;
    if (d.attribute & efi_memory_more_reliable) reliable += n;
  }
  const bool only_reliable = reliable > 0;
  if (only_reliable) total = reliable;

  if (total == 0) {
    fuzz_check(status == EFI_OUT_OF_RESOURCES && page_requests.empty() && out == 0xdead);
    return;
  }
  fuzz_check(page_requests.size() == 1);
  const page_request& r = page_requests[0];
  fuzz_check(r.type == efi_allocate_address && r.memory_type == memory_type && u128(r.pages) * 4096 == s);
  fuzz_check(status == page_answer);
  fuzz_check(status == EFI_SUCCESS ? out == r.address : out == 0xdead);

  // The slot lies whole inside one free descriptor and the range asked for.
  const u128 target = r.address;
  fuzz_check(target % a == 0 && target >= lowest && target + s - 1 <= maximum);
  bool inside = false;
  for (uint64_t i = 0; i < count && !inside; i++) {
    const efi_memory_descriptor d = descriptor(map_bytes.data() + i * d_size);
    if (!claimable(d) || (only_reliable && !(d.attribute & efi_memory_more_reliable))) continue;
    inside = d.physical_start <= target && target + s <= u128(d.physical_start) + u128(d.number_of_pages) * 4096;
  }
  fuzz_check(inside);

  // While the count fits 32 bits the seed's pick is exact: that slot.
  if (total >> 32) return;
  uint64_t pick = uint64_t((u128(seed) * total) >> 32);
  for (uint64_t i = 0; i < count; i++) {
    const efi_memory_descriptor d = descriptor(map_bytes.data() + i * d_size);
    if (only_reliable && !(d.attribute & efi_memory_more_reliable)) continue;
    u128 first;
    const u128 n = exact_slots(d, s, a, lowest, maximum, &first);
    if (pick >= n) {
      pick -= uint64_t(n);
      continue;
    }
    fuzz_check(target == first + u128(pick) * a);
    return;
  }
  fuzz_check(false);
}

}  // namespace

// The platform's acceptance, during the conversion: only ranges of the map's
// unaccepted descriptors, never an inverted one.
void platform_accept_memory(uint64_t start, uint64_t end) {
  fuzz_check(accepting && start <= end);
  bool inside = false;
  for (const accept_window& w : unaccepted_ranges) inside |= w.start <= start && end <= w.end;
  fuzz_check(inside);
}

// Pieces of the stub that neither road reaches.
void efi_quiesce_pci_dma() { std::abort(); }
bool efi_vendor_is(uint64_t, const char16_t*) { std::abort(); }

// Mixed mode is not reached here.
extern "C" uint32_t efi_call_32bit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_input in{data + 1, size - 1};
  if (data[0] & 1) fuzz_slot(in);
  else fuzz_e820(in);
  return 0;
}
