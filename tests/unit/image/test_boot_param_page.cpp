#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/boot_param_page.h"

namespace {

// A page whose every byte differs from zero and from its neighbours.
boot_param_page patterned_page(uint8_t marker) {
  boot_param_page page;
  auto* b = reinterpret_cast<uint8_t*>(&page);
  for (uint32_t i = 0; i < sizeof page; i++) b[i] = uint8_t(i * 7 + 1) | 1;
  page.stale_header_marker = marker;
  return page;
}

bool in_kept_span(uint32_t offset) {
  for (const auto& s : boot_param_keep_spans)
    if (offset >= s.span_offset && offset < s.span_offset + s.span_length) return true;
  return false;
}

TEST(boot_param_sanitise, marker_zero_leaves_the_page_untouched) {
  boot_param_page page = patterned_page(0);
  boot_param_page before = page;
  boot_param_sanitise(&page);
  EXPECT_EQ(std::memcmp(&page, &before, sizeof page), 0);
}

TEST(boot_param_sanitise, keeps_exactly_the_spans_and_is_idempotent) {
  for (uint8_t marker : {uint8_t(1), uint8_t(0xff)}) {
    boot_param_page page = patterned_page(marker);
    boot_param_page before = page;
    boot_param_sanitise(&page);
    auto* now = reinterpret_cast<const uint8_t*>(&page);
    auto* was = reinterpret_cast<const uint8_t*>(&before);
    for (uint32_t i = 0; i < sizeof page; i++)
      ASSERT_EQ(now[i], in_kept_span(i) ? was[i] : 0) << "offset 0x" << std::hex << i;
    EXPECT_EQ(page.stale_header_marker, 0);
    EXPECT_EQ(page.rsdp_address, 0u);
    EXPECT_EQ(page.initrd_address_high | page.initrd_size_high | page.cmdline_address_high, 0u);
    EXPECT_EQ(page.kbd_shift_state, 0);
    for (uint8_t e : page.monitor_edid) ASSERT_EQ(e, 0);
    EXPECT_EQ(std::memcmp(&page.boot_protocol_header, &before.boot_protocol_header,
                          sizeof(boot_protocol_header)), 0);
    EXPECT_EQ(std::memcmp(page.e820_ranges, before.e820_ranges, sizeof page.e820_ranges), 0);
    EXPECT_EQ(std::memcmp(page.disk_info_list, before.disk_info_list, sizeof page.disk_info_list), 0);
    EXPECT_EQ(page.cc_blob_location, before.cc_blob_location);

    boot_param_page once = page;
    boot_param_sanitise(&page);
    EXPECT_EQ(std::memcmp(&page, &once, sizeof page), 0) << "a second pass changed the page";
  }
}

// The paging-level switch runs the same steps with its own scratch page and
// its own table copy: both copies must agree row for row, and both forms must
// give the same page.
TEST(boot_param_sanitise, both_table_copies_and_both_forms_agree) {
  static const boot_param_keep_span expected[boot_param_keep_span_count] = {
      {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10}, {0x080, 0x10},
      {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x04},
      {0x1e4, 0x04}, {0x1e8, 0x01}, {0x1e9, 0x01}, {0x1ea, 0x01}, {0x290, 0x40},
      {0x1ec, 0x01}, {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04}};
  EXPECT_EQ(std::memcmp(boot_param_keep_spans, expected, sizeof expected), 0);

  boot_param_page a = patterned_page(2), b = a;
  std::vector<uint8_t> scratch(boot_param_page_size, 0xcc);
  boot_param_sanitise(&a);
  boot_param_sanitise_with(&b, scratch.data(), expected);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

  // The spans do not overlap and stay inside the page.
  for (uint32_t i = 0; i < boot_param_keep_span_count; i++) {
    EXPECT_LE(expected[i].span_offset + expected[i].span_length, boot_param_page_size);
    for (uint32_t j = i + 1; j < boot_param_keep_span_count; j++)
      EXPECT_TRUE(expected[i].span_offset + expected[i].span_length <= expected[j].span_offset ||
                  expected[j].span_offset + expected[j].span_length <= expected[i].span_offset)
          << i << " overlaps " << j;
  }
}

TEST(boot_param_page, composed_values) {
  struct row { uint32_t high, low; uint64_t value; };
  const row rows[] = {{0, 0, 0}, {0, 0x1234, 0x1234}, {1, 0, 0x100000000ull},
                      {0xffffffff, 0xfffffffe, 0xfffffffffffffffeull}};
  for (const row& r : rows) {
    boot_param_page page{};
    page.cmdline_address_high = r.high;
    page.boot_protocol_header.cmdline_address_low = r.low;
    page.initrd_address_high = r.high;
    page.boot_protocol_header.initrd_address_low = r.low;
    page.initrd_size_high = r.high;
    page.boot_protocol_header.initrd_size_low = r.low;
    EXPECT_EQ(boot_param_cmdline_address(&page), r.value);
    EXPECT_EQ(boot_param_initrd_address(&page), r.value);
    EXPECT_EQ(boot_param_initrd_size(&page), r.value);
  }
}

struct node_pool {
  struct alignas(8) slot { boot_data_node node; uint8_t data[16]; };
  std::vector<slot> slots;
  explicit node_pool(size_t n) : slots(n) {}
  uint64_t at(size_t i) { return reinterpret_cast<uintptr_t>(&slots[i].node); }
  // Links nodes in the given order of indices, kinds as given.
  void link(boot_param_page& page, const std::vector<size_t>& order,
            const std::vector<uint32_t>& kinds) {
    page.boot_protocol_header.boot_data_list = order.empty() ? 0 : at(order[0]);
    for (size_t i = 0; i < order.size(); i++) {
      slots[order[i]].node.node_kind = kinds[i];
      slots[order[i]].node.node_data_bytes = 16;
      slots[order[i]].node.next_node = i + 1 < order.size() ? at(order[i + 1]) : 0;
    }
  }
};

std::vector<const boot_data_node*> walk_all(const boot_param_page& page) {
  std::vector<const boot_data_node*> seen;
  uint32_t n = boot_data_walk(
      &page,
      [](const boot_data_node* node, void* ctx) {
        static_cast<std::vector<const boot_data_node*>*>(ctx)->push_back(node);
        return true;
      },
      &seen);
  EXPECT_EQ(n, seen.size());
  return seen;
}

TEST(boot_data_walk, visits_in_list_order_and_stops_on_a_cycle) {
  boot_param_page page{};
  EXPECT_TRUE(walk_all(page).empty());

  node_pool pool(4);
  pool.link(page, {2, 0, 3}, {4, 7, 1});
  auto seen = walk_all(page);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(seen[0]), pool.at(2));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(seen[2]), pool.at(3));

  // A loop back to the second node: every node once, then the walk stops.
  pool.slots[3].node.next_node = pool.at(0);
  EXPECT_EQ(walk_all(page).size(), 3u);
  // A node that points at itself.
  pool.slots[2].node.next_node = pool.at(2);
  EXPECT_EQ(walk_all(page).size(), 1u);
}

TEST(boot_data_walk, stops_after_the_fixed_number_of_nodes) {
  const size_t n = boot_data_walk_limit + 5;
  node_pool pool(n);
  std::vector<size_t> order(n);
  std::vector<uint32_t> kinds(n, 3);
  for (size_t i = 0; i < n; i++) order[i] = i;
  kinds[n - 1] = 7;  // beyond the bound: never found
  boot_param_page page{};
  pool.link(page, order, kinds);
  EXPECT_EQ(walk_all(page).size(), boot_data_walk_limit);
  EXPECT_EQ(boot_data_find_first(&page, 7), nullptr);
}

TEST(boot_data_find_first, takes_the_first_node_of_the_kind) {
  node_pool pool(4);
  boot_param_page page{};
  pool.link(page, {0, 1, 2, 3}, {1, 7, 4, 7});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(boot_data_find_first(&page, 7)), pool.at(1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(boot_data_find_first(&page, 4)), pool.at(2));
  EXPECT_EQ(boot_data_find_first(&page, indirect_node), nullptr);
}

}  // namespace
