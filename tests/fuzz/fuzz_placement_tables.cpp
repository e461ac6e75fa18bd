// Fuzz target over the placement code's outside input: the ACPI tables the
// RSDP search and the SRAT walk read (firmware), and the ranges the slot store
// works from (boot parameter page, boot data nodes, command line, SRAT).
// First input byte even: ACPI; odd: slot store. Hangs are caught by the
// per-input timeout, faults by the sanitizers, wrong slots by the checks here.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/active_page.h"
#include "base/port_accessors.h"
#include "image/boot_param_page.h"
#include "placement/acpi_tables.h"
#include "placement/kaslr_state.h"
#include "placement/slot_store.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/sim.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

// One mapping below 4 GiB for everything a 32-bit table pointer must reach.
struct arena {
  uint8_t* base = nullptr;
  size_t size = 4 * MiB, used = 0;
  arena() {
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) abort();
    base = static_cast<uint8_t*>(m);
  }
  uint8_t* alloc(size_t n) {
    used = (used + 15) & ~size_t(15);
    if (used + n > size) abort();
    uint8_t* r = base + used;
    std::memset(r, 0, n);
    used += n;
    return r;
  }
};

arena& mem() {
  static arena a;
  return a;
}

uint32_t addr32(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

void reset(boot_param_page*& page) {
  mem().used = 0;
  sim_reset();
  port_accessors = {};
  std::memset(kaslr_reserved_ranges, 0, sizeof kaslr_reserved_ranges);
  std::memset(kaslr_fixed_ranges, 0, sizeof kaslr_fixed_ranges);
  kaslr_fixed_range_count = 0;
  kaslr_phys_limit = kaslr_gb_pages_left = 0;
  kaslr_slot_run_count = 0;
  kaslr_total_slots = 0;
  page = reinterpret_cast<boot_param_page*>(mem().alloc(sizeof(boot_param_page)));
  active_boot_param_page = reinterpret_cast<uintptr_t>(page);
}

uint8_t sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = uint8_t(s + p[i]);
  return s;
}

// A table whose stated length never passes the memory behind it.
uint8_t* table(const char* signature, fuzz_input& in, size_t max_body) {
  size_t body = size_t(in.take(2)) % (max_body + 1);
  uint8_t* t = mem().alloc(sizeof(acpi_table_header) + body + 64);
  std::memcpy(t, signature, 4);
  uint32_t length = uint32_t(sizeof(acpi_table_header) + body);
  if (in.take(1) & 1) length = uint32_t(in.take(2)) % (length + 1);  // shorter than it is
  std::memcpy(t + 4, &length, 4);
  in.copy(t + sizeof(acpi_table_header), body);
  return t;
}

void fuzz_acpi(fuzz_input& in) {
  boot_param_page* page;
  reset(page);
  // The BIOS areas the RSDP search reads.
  uint16_t ebda = uint16_t(in.take(2));
  std::memcpy(sim.low_memory.data() + 0x40e, &ebda, 2);
  size_t planted = size_t(in.take(2)) % 512;
  uint64_t at = 0xe0000 + (in.take(2) % 0x2000) * 16;
  in.copy(sim.low_memory.data() + at, planted);
  uint64_t found = acpi_rsdp_locate();
  if (found != 0 && (found & 15)) abort();

  // RSDP -> RSDT/XSDT -> SRAT, with the contents from the input.
  uint8_t* srat = table("SRAT", in, 8192);
  uint8_t* other = table("APIC", in, 64);
  auto* rsdt = table("RSDT", in, 64);
  auto* xsdt = table("XSDT", in, 64);
  uint32_t pick = uint32_t(in.take(1));
  auto fill = [&](uint8_t* t, int entry_bytes) {
    uint32_t length;
    std::memcpy(&length, t + 4, 4);
    for (uint32_t off = 36; off + entry_bytes <= length; off += entry_bytes) {
      uint64_t target = (pick >>= 1, pick & 1) ? addr32(srat) : addr32(other);
      if ((in.take(1) & 3) == 0) target = 0;
      std::memcpy(t + off, &target, entry_bytes);
    }
  };
  fill(rsdt, 4);
  fill(xsdt, 8);
  uint8_t* rsdp = mem().alloc(36);
  std::memcpy(rsdp, "RSD PTR ", 8);
  rsdp[15] = uint8_t(in.take(1) % 4);
  uint32_t r32 = (in.take(1) & 7) ? addr32(rsdt) : 0;
  uint64_t x64 = (in.take(1) & 1) ? addr32(xsdt) : 0;
  std::memcpy(rsdp + 16, &r32, 4);
  std::memcpy(rsdp + 24, &x64, 8);
  rsdp[8] = uint8_t(-sum(rsdp, 20));
  page->rsdp_address = reinterpret_cast<uintptr_t>(rsdp);

  int32_t n = srat_collect_fixed_regions();
  if (n < 0 || n >= kaslr_fixed_range_capacity) abort();
  for (int32_t i = 0; i < n; i++)
    if (kaslr_fixed_ranges[i].range_size == 0) abort();
}

using u128 = unsigned __int128;

void fuzz_slots(fuzz_input& in) {
  boot_param_page* page;
  reset(page);
  uint64_t image_size = (in.take(4) & 0x7fffffff) + 1;
  uint64_t minimum = in.take(8);
  kaslr_phys_limit = in.take(8);
  kaslr_gb_pages_left = in.take(1) % 8;
  struct range {
    uint64_t a, n;
  } avoided[8 + 16];
  int avoided_count = 0;
  for (auto& r : kaslr_reserved_ranges) {
    r = {in.take(8), in.take(8)};
    avoided[avoided_count++] = {r.range_start, r.range_size};
  }
  // Boot data nodes in host memory; some indirect, the list possibly looping.
  int nodes = int(in.take(1) % 8);
  boot_data_node* made[8];
  for (int i = 0; i < nodes; i++) {
    auto* node = reinterpret_cast<boot_data_node*>(mem().alloc(sizeof(boot_data_node) + sizeof(indirect_ref)));
    node->node_kind = (in.take(1) & 1) ? indirect_node : uint32_t(in.take(4));
    node->node_data_bytes = uint32_t(in.take(4));
    auto* ref = reinterpret_cast<indirect_ref*>(node + 1);
    ref->target_kind = uint32_t(in.take(4));
    ref->target_length = in.take(8);
    ref->target_address = in.take(8);
    made[i] = node;
    if (i) made[i - 1]->next_node = reinterpret_cast<uintptr_t>(node);
  }
  if (nodes) {
    page->boot_protocol_header.boot_data_list = reinterpret_cast<uintptr_t>(made[0]);
    if (in.take(1) & 1) made[nodes - 1]->next_node = reinterpret_cast<uintptr_t>(made[in.take(1) % nodes]);
  }
  uint64_t seen = 0;
  for (uint64_t a = page->boot_protocol_header.boot_data_list; a && seen < uint64_t(nodes); seen++) {
    auto* node = reinterpret_cast<boot_data_node*>(a);
    avoided[avoided_count++] = {a, 16 + uint64_t(node->node_data_bytes)};
    auto* ref = reinterpret_cast<indirect_ref*>(node + 1);
    if (node->node_kind == indirect_node && node->node_data_bytes >= sizeof(indirect_ref) &&
        ref->target_kind != indirect_node)
      avoided[avoided_count++] = {ref->target_address, ref->target_length};
    a = node->next_node;
  }
  kaslr_fixed_range_count = int32_t(in.take(1) % 5);
  for (int32_t i = 0; i < kaslr_fixed_range_count; i++) kaslr_fixed_ranges[i] = {in.take(8), in.take(8)};

  int regions = int(in.take(1) % 16) + 1;
  phys_range region[16];
  for (int i = 0; i < regions; i++) {
    region[i] = {in.take(8), in.take(8)};
    if (kaslr_process_region(region[i], minimum, image_size)) break;
  }

  // Every slot: aligned, in a region (and fixed memory, when there is any),
  // at or above the minimum, below the limit, clear of every avoided range.
  u128 total = 0;
  for (uint32_t r = 0; r < kaslr_slot_run_count; r++) {
    const slot_run& run = kaslr_slot_runs[r];
    total += run.slot_count;
    for (uint64_t k = 0; k < run.slot_count; k += (run.slot_count > 64 ? run.slot_count / 64 : 1)) {
      u128 s = u128(run.run_start) + u128(k) * kaslr_slot_bytes, e = s + image_size;
      if (s % kaslr_slot_bytes || s < minimum || e > kaslr_phys_limit) abort();
      bool in_region = false;
      for (int i = 0; i < regions; i++) {
        u128 rs = region[i].range_start, re = rs + region[i].range_size;
        in_region |= rs <= s && e <= re;
      }
      if (!in_region) abort();
      if (kaslr_fixed_range_count > 0) {
        bool in_fixed = false;
        for (int32_t i = 0; i < kaslr_fixed_range_count; i++) {
          u128 fs = kaslr_fixed_ranges[i].range_start, fe = fs + kaslr_fixed_ranges[i].range_size;
          in_fixed |= fs <= s && e <= fe;
        }
        if (!in_fixed) abort();
      }
      for (int i = 0; i < avoided_count; i++)
        if (u128(avoided[i].a) < e && s < u128(avoided[i].a) + avoided[i].n) abort();
    }
  }
  if (total != kaslr_total_slots) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_input in{data + 1, size - 1};
  if (data[0] & 1) fuzz_slots(in);
  else fuzz_acpi(in);
  return 0;
}
