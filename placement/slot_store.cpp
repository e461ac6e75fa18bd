#include "placement/slot_store.h"

#include "base/active_page.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"

slot_run kaslr_slot_runs[kaslr_slot_run_capacity];
uint32_t kaslr_slot_run_count;
uint64_t kaslr_total_slots;

namespace {

constexpr uint64_t one_gib = 1ull << 30;

// Range ends saturate: a size that would pass 2^64 must not wrap the end below
// the start and so make the range look as if it avoided nothing.
uint64_t end_of(uint64_t start, uint64_t size) {
  uint64_t end;
  return __builtin_add_overflow(start, size, &end) ? UINT64_MAX : end;
}

// Rounds up to a power of two; false when the result would pass 2^64.
bool round_up(uint64_t value, uint64_t align, uint64_t* out) {
  uint64_t bumped;
  if (__builtin_add_overflow(value, align - 1, &bumped)) return false;
  *out = bumped & ~(align - 1);
  return true;
}

bool store_full() { return kaslr_slot_run_count >= kaslr_slot_run_capacity; }

void append_run(uint64_t start, uint64_t length, uint64_t image_size) {
  if (store_full()) return;
  uint64_t count = ((length - image_size) >> 21) + 1;
  kaslr_slot_runs[kaslr_slot_run_count++] = {start, count};
  kaslr_total_slots += count;
}

// The avoided range with the lowest start that overlaps [s, e); among equal
// starts the first offered wins.
struct lowest_overlap {
  uint64_t s, e;
  bool found = false;
  phys_range best{};

  void offer(uint64_t start, uint64_t size) {
    if (start < e && s < end_of(start, size) && (!found || start < best.range_start)) {
      best = {start, size};
      found = true;
    }
  }
};

bool offer_node(const boot_data_node* node, void* context) {
  auto& search = *static_cast<lowest_overlap*>(context);
  search.offer(reinterpret_cast<uintptr_t>(node), uint64_t(sizeof(boot_data_node)) + node->node_data_bytes);
  // An indirect node too short for its reference refers to nothing.
  if (node->node_kind == indirect_node && node->node_data_bytes >= sizeof(indirect_ref)) {
    const auto* ref = reinterpret_cast<const indirect_ref*>(boot_data_payload(node));
    if (ref->target_kind != indirect_node) search.offer(ref->target_address, ref->target_length);
  }
  return true;
}

void offer_avoided_ranges(lowest_overlap& search) {
  for (const phys_range& r : kaslr_reserved_ranges) search.offer(r.range_start, r.range_size);
  boot_data_walk(hw_phys_as<const boot_param_page>(active_boot_param_page), offer_node, &search);
}

}  // namespace

void kaslr_store_region_slots(phys_range piece, uint64_t image_size) {
  uint64_t start = piece.range_start;
  uint64_t end = start + piece.range_size;
  uint64_t k = kaslr_gb_pages_left;
  uint64_t g0 = 0;
  uint64_t g1 = end & ~(one_gib - 1);
  if (k == 0 || !round_up(start, one_gib, &g0) || g0 >= g1) {
    append_run(start, piece.range_size, image_size);
    return;
  }
  if (g0 - start >= image_size) append_run(start, g0 - start, image_size);
  uint64_t whole = (g1 - g0) >> 30;
  uint64_t tail;
  if (k < whole) {
    tail = g0 + k * one_gib;
    kaslr_gb_pages_left = 0;
  } else {
    tail = g1;
    kaslr_gb_pages_left = k - whole;
  }
  if (end - tail >= image_size) append_run(tail, end - tail, image_size);
}

void kaslr_scan_region(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
  if (store_full()) return;
  uint64_t s = start > minimum ? start : minimum;
  uint64_t e = end_of(start, size);
  if (e > kaslr_phys_limit) e = kaslr_phys_limit;
  for (;;) {
    if (!round_up(s, kaslr_slot_bytes, &s)) return;
    if (e < s || e - s < image_size) return;
    lowest_overlap search{s, e};
    offer_avoided_ranges(search);
    if (!search.found) {
      kaslr_store_region_slots({s, e - s}, image_size);
      return;
    }
    uint64_t best = search.best.range_start;
    if (best >= s && best - s >= image_size) kaslr_store_region_slots({s, best - s}, image_size);
    if (store_full()) return;
    // The best range overlaps [s, e), so its (saturated) end lies beyond s:
    // the search only moves forward.
    s = end_of(best, search.best.range_size);
  }
}

bool kaslr_process_region(phys_range region, uint64_t minimum, uint64_t image_size) {
  int32_t fixed = kaslr_fixed_range_count;
  if (fixed == 0) {
    kaslr_scan_region(region.range_start, region.range_size, minimum, image_size);
    return store_full();
  }
  if (fixed > kaslr_fixed_range_capacity) fixed = kaslr_fixed_range_capacity;
  uint64_t region_end = end_of(region.range_start, region.range_size);
  for (int32_t i = 0; i < fixed; i++) {
    const phys_range& f = kaslr_fixed_ranges[i];
    uint64_t f_end = end_of(f.range_start, f.range_size);
    if (f.range_start < region_end && region.range_start < f_end) {
      uint64_t lo = f.range_start > region.range_start ? f.range_start : region.range_start;
      uint64_t hi = f_end < region_end ? f_end : region_end;
      kaslr_scan_region(lo, hi - lo, minimum, image_size);
      if (store_full()) return true;
    }
  }
  return false;
}
