// The loader's boot data list as the image walks it: nodes of any kind and
// payload length in exact-size heap memory, linked in any order (loops
// included). Checked against the list as built: the walk and the lookup of a
// kind; the slots of the randomiser, which keep clear of every node and of
// the target of every indirect node; and the CC blob that SEV start-up takes
// from the first blob node or from the firmware's configuration table, seen
// through how start-up ends in a guest whose status MSR denies SNP (a blob
// found stops the boot with the status message, no blob lets it go on).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/active_page.h"
#include "ccguest/sev_state.h"
#include "image/boot_param_page.h"
#include "image/efi_records.h"
#include "placement/kaslr_state.h"
#include "placement/slot_store.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_sev_machine.h"

namespace {

constexpr int max_nodes = 12;
const char not_status[] = "SEV-SNP supported indicated by CC blob, but not SEV status MSR.";

uint32_t kind_from(fuzz_input& in) {
  uint32_t k = uint32_t(in.take(1));
  if (k < 0xf0) return k % 9;  // the kinds a loader writes, and one beyond
  return k == 0xf0 ? indirect_node : uint32_t(in.take(4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  uint8_t flags = uint8_t(in.take(1));
  uint32_t wanted = kind_from(in);
  int count = int(in.take(1) % (max_nodes + 1));

  std::vector<boot_data_node*> nodes(count);
  std::vector<int> next(count);
  std::vector<uint32_t> payload(count);
  for (int i = 0; i < count; i++) {
    uint32_t kind = kind_from(in);
    payload[i] = uint32_t(in.take(1) % 41);
    auto* node = static_cast<boot_data_node*>(std::malloc(sizeof(boot_data_node) + payload[i]));
    node->node_kind = kind;
    node->node_data_bytes = payload[i];
    in.copy(node + 1, payload[i]);
    nodes[i] = node;
    next[i] = int(in.take(1) % (count + 1));  // count: the end of the list
  }
  for (int i = 0; i < count; i++) nodes[i]->next_node = next[i] < count ? host_address(nodes[next[i]]) : 0;

  static boot_param_page page;
  std::memset(&page, 0, sizeof page);
  if (count) page.boot_protocol_header.boot_data_list = host_address(nodes[0]);

  // The list as the loader meant it: from node 0 until the end or a node
  // seen before.
  std::vector<int> order;
  std::vector<bool> seen(count);
  for (int i = 0; i < count && !seen[i]; i = next[i]) {
    seen[i] = true;
    order.push_back(i);
  }

  struct visit_log {
    std::vector<const boot_data_node*> visited;
  } log;
  uint32_t walked = boot_data_walk(
      &page,
      [](const boot_data_node* node, void* context) {
        static_cast<visit_log*>(context)->visited.push_back(node);
        return true;
      },
      &log);
  fuzz_check(walked == order.size() && log.visited.size() == order.size());
  for (size_t k = 0; k < order.size(); k++) fuzz_check(log.visited[k] == nodes[order[k]]);

  const boot_data_node* first = nullptr;
  for (int i : order)
    if (nodes[i]->node_kind == wanted) {
      first = nodes[i];
      break;
    }
  fuzz_check(boot_data_find_first(&page, wanted) == first);

  // The randomiser's slots over a region around the nodes: none overlaps a
  // node or the target of an indirect node that holds a whole reference.
  {
    struct range {
      uint64_t a, n;
    };
    std::vector<range> avoided;
    for (int i : order) {
      avoided.push_back({host_address(nodes[i]), sizeof(boot_data_node) + payload[i]});
      if (nodes[i]->node_kind != indirect_node || payload[i] < sizeof(indirect_ref)) continue;
      auto* ref = reinterpret_cast<indirect_ref*>(nodes[i] + 1);
      if (ref->target_kind != indirect_node) avoided.push_back({ref->target_address, ref->target_length});
    }
    std::memset(kaslr_reserved_ranges, 0, sizeof kaslr_reserved_ranges);
    kaslr_fixed_range_count = 0;
    kaslr_gb_pages_left = 0;
    kaslr_slot_run_count = 0;
    kaslr_total_slots = 0;
    kaslr_phys_limit = uint64_t(1) << 52;
    active_boot_param_page = host_address(&page);
    uint64_t around = count ? host_address(nodes[0]) & ~(kaslr_slot_bytes - 1) : 0x1000000;
    uint64_t image_size = (in.take(1) + 1) * 0x100000;
    phys_range region{around - in.take(1) * kaslr_slot_bytes, (in.take(1) + 1) * kaslr_slot_bytes * 4};
    kaslr_process_region(region, 0, image_size);
    for (uint32_t r = 0; r < kaslr_slot_run_count; r++) {
      const slot_run& run = kaslr_slot_runs[r];
      for (uint64_t k = 0; k < run.slot_count; k++) {
        unsigned __int128 s = run.run_start + k * kaslr_slot_bytes, e = s + image_size;
        for (const range& a : avoided)
          fuzz_check(a.n == 0 || e <= a.a || (unsigned __int128)(a.a) + a.n <= s);
      }
    }
  }

  // The CC blob: the configuration table's entry first, when the boot is an
  // EFI boot and the entry is not 0; else the first blob node's address.
  uint64_t expected = 0;
  static efi_system_table64 systab;
  static efi_config_table64 config[2];
  if (flags & 1) {
    std::memset(config, 0, sizeof config);
    std::memcpy(&config[0].vendor_guid, "unrelated table.", 16);
    std::memcpy(&config[1].vendor_guid, &efi_cc_blob_table_guid, 16);
    config[1].vendor_table = (flags & 2) ? in.take(4) : 0;
    systab = {};
    systab.number_of_table_entries = 2;
    systab.configuration_table = host_address(config);
    std::memcpy(page.efi_handoff_info.loader_tag, "EL64", 4);
    uint64_t st = host_address(&systab);
    page.efi_handoff_info.systab_low = uint32_t(st);
    page.efi_handoff_info.systab_high = uint32_t(st >> 32);
    expected = config[1].vendor_table;
    // A loader's EFI tables node names the same configuration table, or none.
    for (int i = 0; i < count; i++) {
      if (nodes[i]->node_kind != efi_tables_ref || payload[i] < efi_tables_ref_table_offset + 8) continue;
      uint8_t* at = reinterpret_cast<uint8_t*>(nodes[i] + 1) + efi_tables_ref_table_offset;
      uint64_t table = (at[0] & 1) ? host_address(config) : 0;
      std::memcpy(at, &table, 8);
    }
  }
  if (expected == 0) {
    for (int i : order)
      if (nodes[i]->node_kind == cc_blob_ref) {
        // A node too short for the address holds none.
        if (payload[i] >= 4) std::memcpy(&expected, nodes[i] + 1, 4);
        break;
      }
  }

  sev_guest_power_on({sev_status_sev, 0xf, 51, 0, 0});
  sev_run run = sev_guest_boot_setup(&page);
  if (expected) {
    fuzz_check(run.kind == sev_run::boot_error && run.message == not_status);
  } else {
    fuzz_check(run.kind == sev_run::returned);
    fuzz_check(page.cc_blob_location == 0 && mem_encrypt_mask == uint64_t(1) << 51);
  }

  for (auto* n : nodes) std::free(n);
  return 0;
}
