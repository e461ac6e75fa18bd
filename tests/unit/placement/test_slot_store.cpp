#include <algorithm>
#include <random>
#include <vector>

#include "placement/slot_store.h"
#include "tests/unit/placement/placement_fixture.h"


namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t far_base = 64 * GiB;  // away from every host address of the fixtures

struct slot_store : placement_test {
  void SetUp() override {
    placement_test::SetUp();
    kaslr_phys_limit = 1ull << 46;
  }
  std::vector<slot_run> runs() const { return {kaslr_slot_runs, kaslr_slot_runs + kaslr_slot_run_count}; }
};


using runs_t = std::vector<slot_run>;

TEST_F(slot_store, region_size_against_image_size) {
  kaslr_process_region({far_base, 54 * MiB - 1}, 0, 54 * MiB);
  EXPECT_EQ(runs(), runs_t{});
  kaslr_process_region({far_base, 54 * MiB}, 0, 54 * MiB);
  EXPECT_EQ(runs(), (runs_t{{far_base, 1}}));
  kaslr_process_region({far_base + GiB, 58 * MiB - 1}, 0, 54 * MiB);  // 2 MiB + 1 short of 3 slots
  EXPECT_EQ(runs().back(), (slot_run{far_base + GiB, 2}));
  EXPECT_EQ(kaslr_total_slots, 3u);
}

TEST_F(slot_store, minimum_and_limit_clip_before_avoided_ranges) {
  kaslr_phys_limit = far_base + 100 * MiB;
  // An avoided range below the minimum must not matter once the region is clipped.
  kaslr_reserved_ranges[0] = {far_base, 10 * MiB};
  kaslr_process_region({far_base, GiB}, far_base + 9 * MiB, 20 * MiB);
  // s = 9 MiB rounds to 10 MiB (the avoided range ends there), e = 100 MiB.
  EXPECT_EQ(runs(), (runs_t{{far_base + 10 * MiB, 36}}));
}

TEST_F(slot_store, the_page_splits_a_region) {
  uint64_t pg = far_base + 40 * MiB + 0x3000;
  kaslr_reserved_ranges[3] = {pg, 4096};
  kaslr_process_region({far_base, 100 * MiB}, 0, 40 * MiB);
  // Before the page: [0, 40 MiB + 12 KiB) holds one start; after it, from 42 MiB.
  EXPECT_EQ(runs(), (runs_t{{far_base, 1}, {far_base + 42 * MiB, 10}}));

  placement_globals_reset();
  kaslr_phys_limit = 1ull << 46;
  kaslr_reserved_ranges[3] = {far_base + 30 * MiB, 4096};
  kaslr_process_region({far_base, 100 * MiB}, 0, 40 * MiB);
  EXPECT_EQ(runs(), (runs_t{{far_base + 32 * MiB, 15}}));  // the image does not fit before it
}

TEST_F(slot_store, equal_starts_take_the_first_and_a_size_zero_range_splits) {
  // Two ranges with one start: the first in order (a short one) decides where
  // the search goes on, the longer one is then found again and skipped.
  kaslr_reserved_ranges[0] = {far_base + 20 * MiB, 2 * MiB};
  kaslr_reserved_ranges[5] = {far_base + 20 * MiB, 10 * MiB};
  kaslr_reserved_ranges[6] = {far_base + 50 * MiB, 0};  // strictly inside: splits
  kaslr_reserved_ranges[7] = {far_base + 70 * MiB, 0};  // at the piece start later: no split
  kaslr_process_region({far_base, 70 * MiB}, 0, 10 * MiB);
  EXPECT_EQ(runs(), (runs_t{{far_base, 6}, {far_base + 30 * MiB, 6}, {far_base + 50 * MiB, 6}}));
}

TEST_F(slot_store, boot_data_nodes_and_indirect_targets) {
  // Nodes live in host memory; the region is laid around them.
  auto* plain = add_node(0x80000001, 8 * MiB - 16);  // avoided only as itself
  auto* indirect = add_node(0x80000000, 24, sizeof(indirect_ref));
  auto* self_ref = add_node(0x80000000, 24, sizeof(indirect_ref));
  auto* ref = reinterpret_cast<indirect_ref*>(indirect + 1);
  ref->target_kind = 5;
  ref->target_address = far_base + 10 * MiB;
  ref->target_length = 4 * MiB;
  auto* ref2 = reinterpret_cast<indirect_ref*>(self_ref + 1);
  ref2->target_kind = 0x80000000;  // not allowed: the target is ignored
  ref2->target_address = far_base + 40 * MiB;
  ref2->target_length = 4 * MiB;
  // A kind-0x80000001 node is no indirect node even if its payload looks like one.
  auto* lookalike = add_node(0x80000001, 24, sizeof(indirect_ref));
  auto* ref3 = reinterpret_cast<indirect_ref*>(lookalike + 1);
  ref3->target_kind = 5;
  ref3->target_address = far_base + 60 * MiB;
  ref3->target_length = 4 * MiB;
  // An indirect node too short for its reference: whatever lies behind it is no target.
  auto* short_node = add_node(0x80000000, 16, sizeof(indirect_ref));
  auto* ref4 = reinterpret_cast<indirect_ref*>(short_node + 1);
  ref4->target_kind = 5;
  ref4->target_address = far_base + 70 * MiB;
  ref4->target_length = 4 * MiB;

  kaslr_process_region({far_base, 80 * MiB}, 0, 2 * MiB);
  EXPECT_EQ(runs(), (runs_t{{far_base, 5}, {far_base + 14 * MiB, 33}}));

  // Around the plain node: its 8 MiB extent is avoided.
  placement_globals_reset();
  kaslr_phys_limit = 1ull << 46;
  uint64_t n = addr_of(plain);
  uint64_t lo = (n & ~(2 * MiB - 1)) - 16 * MiB;
  kaslr_process_region({lo, 64 * MiB}, 0, 2 * MiB);
  uint64_t after = (n + 8 * MiB + 2 * MiB - 1) & ~(2 * MiB - 1);
  EXPECT_EQ(runs(), (runs_t{{lo, 8}, {after, ((lo + 62 * MiB - after) >> 21) + 1}}));
}

TEST_F(slot_store, keeps_one_gib_pages_from_the_first_pieces) {
  kaslr_gb_pages_left = 2;
  kaslr_process_region({GiB - 512 * MiB, 3 * GiB + 512 * MiB}, 0, 256 * MiB);
  EXPECT_EQ(runs(), (runs_t{{GiB - 512 * MiB, 129}, {3 * GiB, 385}}));
  EXPECT_EQ(kaslr_gb_pages_left, 0u);

  // The head is dropped when the image does not fit before the first GiB.
  placement_globals_reset();
  kaslr_phys_limit = 1ull << 46;
  kaslr_gb_pages_left = 2;
  kaslr_process_region({GiB - 512 * MiB, 3 * GiB + 512 * MiB}, 0, 600 * MiB);
  EXPECT_EQ(runs(), (runs_t{{3 * GiB, 213}}));

  // More pages asked than the piece holds: all are kept, the rest carries on.
  placement_globals_reset();
  kaslr_phys_limit = 1ull << 46;
  kaslr_gb_pages_left = 5;
  kaslr_process_region({4 * GiB, 2 * GiB + 100 * MiB}, 0, 54 * MiB);
  EXPECT_EQ(runs(), (runs_t{{6 * GiB, 24}}));
  EXPECT_EQ(kaslr_gb_pages_left, 3u);
  kaslr_process_region({16 * GiB + 2 * MiB, GiB}, 0, 54 * MiB);  // no whole GiB: simple
  EXPECT_EQ(kaslr_gb_pages_left, 3u);
  EXPECT_EQ(runs().back(), (slot_run{16 * GiB + 2 * MiB, 486}));
}

TEST_F(slot_store, stops_at_one_hundred_runs) {
  // Avoided 4 KiB pages every 4 MiB cut a region into many pieces.
  for (int i = 0; i < 8; i++) kaslr_reserved_ranges[i] = {far_base + (i + 1) * 4 * MiB, 4096};
  int calls = 0;
  bool full = false;
  for (uint64_t r = 0; !full && r < 200; r++) {
    full = kaslr_process_region({far_base + r * GiB, 36 * MiB}, 0, 2 * MiB);
    calls++;
    if (kaslr_slot_run_count < 100) EXPECT_FALSE(full);
  }
  EXPECT_TRUE(full);
  EXPECT_EQ(kaslr_slot_run_count, 100u);
  // Region 0 makes 9 pieces, every later one a single run.
  EXPECT_EQ(calls, 92);
  uint64_t total = kaslr_total_slots;
  EXPECT_TRUE(kaslr_process_region({far_base + 40 * GiB, GiB}, 0, 2 * MiB));
  EXPECT_EQ(kaslr_slot_run_count, 100u);
  EXPECT_EQ(kaslr_total_slots, total);
}

TEST_F(slot_store, fixed_ranges_restrict_each_region) {
  kaslr_fixed_ranges[0] = {far_base + 100 * MiB, 50 * MiB};
  kaslr_fixed_ranges[1] = {far_base - GiB, 4 * MiB};  // outside the region
  kaslr_fixed_ranges[2] = {far_base + 10 * MiB, 20 * MiB};
  kaslr_fixed_range_count = 3;
  EXPECT_FALSE(kaslr_process_region({far_base, 200 * MiB}, 0, 8 * MiB));
  // In fixed-range order, not address order.
  EXPECT_EQ(runs(), (runs_t{{far_base + 100 * MiB, 22}, {far_base + 10 * MiB, 7}}));

  placement_globals_reset();
  kaslr_phys_limit = 1ull << 46;
  kaslr_fixed_ranges[0] = {far_base, GiB};
  kaslr_fixed_range_count = -1;
  EXPECT_FALSE(kaslr_process_region({far_base, 200 * MiB}, 0, 8 * MiB));
  EXPECT_EQ(kaslr_slot_run_count, 0u);
}

// Ends past 2^64 saturate, so a huge size still avoids everything above its
// start, and nothing makes the search go backwards or loop.
TEST_F(slot_store, sizes_that_pass_two_to_the_64) {
  struct {
    const char* what;
    phys_range avoided;
    phys_range region;
    runs_t expected;
  } cases[] = {
      {"memmap size wraps", {far_base + 100 * MiB, UINT64_MAX - 50 * MiB}, {far_base, GiB}, {{far_base, 24}}},
      {"range ends exactly at 2^64", {far_base + 100 * MiB, 0 - (far_base + 100 * MiB)}, {far_base, GiB}, {{far_base, 24}}},
      {"region size wraps", {0, 0}, {far_base, UINT64_MAX}, {{far_base, 486}}},
      {"region at the top", {0, 0}, {UINT64_MAX - 3 * MiB, UINT64_MAX}, {}},
  };
  for (auto& c : cases) {
    placement_globals_reset();
    kaslr_phys_limit = far_base + GiB;
    kaslr_reserved_ranges[4] = c.avoided;
    kaslr_process_region(c.region, 0, 54 * MiB);
    EXPECT_EQ(runs(), c.expected) << c.what;
  }

  // A limit at the very top and a range whose rounded-up end would wrap.
  placement_globals_reset();
  kaslr_phys_limit = UINT64_MAX;
  kaslr_reserved_ranges[1] = {UINT64_MAX - 5 * MiB, 5 * MiB};
  kaslr_process_region({UINT64_MAX - 64 * MiB, 64 * MiB}, 0, 2 * MiB);
  EXPECT_EQ(runs(), (runs_t{{(UINT64_MAX - 64 * MiB + 1) & ~(2 * MiB - 1), 29}}));

  // An indirect target whose length wraps.
  placement_globals_reset();
  kaslr_phys_limit = 1ull << 46;
  auto* node = add_node(0x80000000, 24, sizeof(indirect_ref));
  auto* ref = reinterpret_cast<indirect_ref*>(node + 1);
  ref->target_kind = 1;
  ref->target_address = far_base + 8 * MiB;
  ref->target_length = UINT64_MAX;
  kaslr_process_region({far_base, GiB}, 0, 2 * MiB);
  EXPECT_EQ(runs(), (runs_t{{far_base, 4}}));
}

TEST_F(slot_store, a_looping_node_list_ends) {
  auto* a = add_node(2, 0);
  auto* b = add_node(2, 0);
  b->next_node = addr_of(a);  // a -> b -> a ...
  kaslr_process_region({far_base, 64 * MiB}, 0, 2 * MiB);
  EXPECT_EQ(runs(), (runs_t{{far_base, 32}}));
}

// ---- Property: the runs hold exactly the starts a brute-force search finds.

struct world {
  uint64_t image_size, minimum, limit, gb_pages;
  std::vector<phys_range> regions;
  std::vector<phys_range> fixed;  // empty: none
  std::vector<phys_range> candidates;  // every avoided range, as the store sees them
};

using u128 = unsigned __int128;

// Overlap of {a, n} with [s, e), ends taken exactly (no 64-bit wrap).
bool overlaps(const phys_range& c, u128 s, u128 e) {
  u128 a = c.range_start;
  return a < e && s < a + c.range_size;
}

// Free pieces of one window, in address order: gaps between avoided ranges,
// start rounded up to 2 MiB, long enough for the image.
std::vector<std::pair<u128, u128>> pieces_of(const world& w, u128 lo, u128 hi) {
  std::vector<phys_range> c;
  for (auto& r : w.candidates)
    if (overlaps(r, lo, hi)) c.push_back(r);
  std::sort(c.begin(), c.end(), [](auto& x, auto& y) { return x.range_start < y.range_start; });
  std::vector<std::pair<u128, u128>> out;
  u128 cur = lo;
  auto emit = [&](u128 from, u128 to) {
    u128 s = (from + 2 * MiB - 1) & ~u128(2 * MiB - 1);
    if (to >= s && to - s >= w.image_size) out.push_back({s, to});
  };
  for (auto& r : c) {
    u128 a = r.range_start, b = a + r.range_size;
    if (a > cur) emit(cur, a);
    if (b > cur) cur = b;
    if (r.range_size == 0 && a > cur) cur = a;
  }
  if (hi > cur) emit(cur, hi);
  return out;
}

// Expected slot starts, in store order, and the GiB pages left over.
std::vector<uint64_t> oracle(const world& w, uint64_t& gb_left) {
  std::vector<uint64_t> slots;
  gb_left = w.gb_pages;
  auto window = [&](u128 lo, u128 hi) {
    u128 s = lo > w.minimum ? lo : u128(w.minimum);
    u128 e = hi < w.limit ? hi : u128(w.limit);
    if (w.gb_pages == 0) {
      // Every 2 MiB start whose whole image lies in the window and touches no avoided range.
      for (u128 p = (s + 2 * MiB - 1) & ~u128(2 * MiB - 1); p + w.image_size <= e; p += 2 * MiB) {
        bool free = true;
        for (auto& c : w.candidates) free = free && !overlaps(c, p, p + w.image_size);
        if (free) slots.push_back(uint64_t(p));
      }
      return;
    }
    for (auto [ps, pe] : pieces_of(w, s, e)) {
      // The first whole GiB pages of the piece stay free while pages are wanted.
      u128 g0 = (ps + GiB - 1) & ~u128(GiB - 1), g1 = pe & ~u128(GiB - 1);
      uint64_t keep = g0 < g1 ? std::min<uint64_t>(gb_left, uint64_t((g1 - g0) >> 30)) : 0;
      gb_left -= keep;
      u128 kept_end = g0 + u128(keep) * GiB;
      for (u128 p = ps; p + w.image_size <= pe; p += 2 * MiB)
        if (keep == 0 || p + w.image_size <= g0 || p >= kept_end) slots.push_back(uint64_t(p));
    }
  };
  for (auto& r : w.regions) {
    u128 rs = r.range_start, re = rs + r.range_size;
    if (re > UINT64_MAX) re = UINT64_MAX;
    if (w.fixed.empty()) {
      window(rs, re);
      continue;
    }
    for (auto& f : w.fixed) {
      u128 fs = f.range_start, fe = fs + f.range_size;
      if (fs < re && rs < fe) window(std::max(fs, rs), std::min(fe, re));
    }
  }
  return slots;
}

struct slot_store_property : slot_store {};

TEST_F(slot_store_property, runs_match_brute_force_search) {
  // Nodes live in host memory at arena addresses; the world is laid around them.
  std::vector<boot_data_node*> pool;
  for (int i = 0; i < 6; i++) pool.push_back(reinterpret_cast<boot_data_node*>(arena.alloc(64, 4096)));
  uint64_t anchor = addr_of(pool[0]) & ~(GiB - 1);
  uint64_t w0 = anchor >= GiB ? anchor - GiB : 0;
  uint64_t span = 8 * GiB;

  int compared = 0;
  for (uint32_t seed = 1; seed <= 1000; seed++) {
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return n ? rng() % n : 0; };
    auto addr = [&] { return w0 + pick(span); };
    auto size = [&] {
      switch (pick(8)) {
        case 0: return uint64_t(0);
        case 1: return UINT64_MAX - pick(64 * MiB);  // wraps past 2^64
        case 2: return pick(4096) + 1;
        case 3: return pick(GiB);
        default: return pick(64 * MiB);
      }
    };

    placement_globals_reset();
    page->boot_protocol_header.boot_data_list = 0;
    world w;
    w.image_size = pick(3) == 0 ? (pick(40) + 1) * MiB + pick(2 * MiB) : (pick(27) + 1) * 2 * MiB;
    w.minimum = pick(3) == 0 ? 0 : addr();
    w.limit = w0 + pick(span + GiB);
    w.gb_pages = pick(2) ? pick(4) : 0;
    for (int i = 0; i < 8; i++) {
      if (pick(3)) continue;
      kaslr_reserved_ranges[i] = {addr(), size()};
    }
    for (auto& r : kaslr_reserved_ranges) w.candidates.push_back(r);
    int nodes = int(pick(7));
    for (int i = 0; i < nodes; i++) {
      boot_data_node* n = pool[i];
      std::memset(n, 0, 64);
      n->node_kind = pick(2) ? 0x80000000u : uint32_t(pick(3) ? 0x80000001u : 1u + pick(7));
      n->node_data_bytes = uint32_t(pick(3) ? pick(1 << 24) : 24);
      auto* ref = reinterpret_cast<indirect_ref*>(n + 1);
      ref->target_kind = pick(4) == 0 ? 0x80000000u : uint32_t(pick(8));
      ref->target_address = addr();
      ref->target_length = size();
      n->next_node = page->boot_protocol_header.boot_data_list;  // pushed at the head: list order is reversed
      page->boot_protocol_header.boot_data_list = addr_of(n);
    }
    for (uint64_t a = page->boot_protocol_header.boot_data_list; a; a = reinterpret_cast<boot_data_node*>(a)->next_node) {
      auto* n = reinterpret_cast<boot_data_node*>(a);
      w.candidates.push_back({a, 16 + uint64_t(n->node_data_bytes)});
      auto* ref = reinterpret_cast<indirect_ref*>(n + 1);
      if (n->node_kind == 0x80000000u && ref->target_kind != 0x80000000u)
        w.candidates.push_back({ref->target_address, ref->target_length});
    }
    int fixed = pick(3) == 0 ? int(pick(4)) + 1 : 0;
    for (int i = 0; i < fixed; i++) w.fixed.push_back({addr(), pick(5 * GiB) + 1});
    int regions = int(pick(4)) + 1;
    for (int i = 0; i < regions; i++) w.regions.push_back({addr(), pick(8) == 0 ? UINT64_MAX : pick(6 * GiB)});

    kaslr_phys_limit = w.limit;
    kaslr_gb_pages_left = w.gb_pages;
    for (size_t i = 0; i < w.fixed.size(); i++) kaslr_fixed_ranges[i] = w.fixed[i];
    kaslr_fixed_range_count = int32_t(w.fixed.size());
    bool full = false;
    for (auto& r : w.regions)
      if ((full = kaslr_process_region(r, w.minimum, w.image_size))) break;

    std::vector<uint64_t> got;
    uint64_t total = 0;
    for (const slot_run& r : runs()) {
      EXPECT_EQ(r.run_start % (2 * MiB), 0u) << "seed " << seed;
      for (uint64_t i = 0; i < r.slot_count; i++) got.push_back(r.run_start + i * 2 * MiB);
      total += r.slot_count;
    }
    EXPECT_EQ(kaslr_total_slots, total) << "seed " << seed;
    uint64_t gb_left = 0;
    std::vector<uint64_t> expected = oracle(w, gb_left);
    if (full) {
      // The store stopped early: what it holds must still be right.
      std::vector<uint64_t> e = expected, g = got;
      std::sort(e.begin(), e.end());
      std::sort(g.begin(), g.end());
      EXPECT_TRUE(std::includes(e.begin(), e.end(), g.begin(), g.end())) << "seed " << seed;
      continue;
    }
    EXPECT_EQ(got, expected) << "seed " << seed;
    EXPECT_EQ(kaslr_gb_pages_left, gb_left) << "seed " << seed;
    compared++;
  }
  EXPECT_GT(compared, 800);
}

}  // namespace
