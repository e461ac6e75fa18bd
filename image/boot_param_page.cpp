// The boot parameter page: sanitising and the walk of the boot data list.
#include "image/boot_param_page.h"

#include "base/mem_helpers.h"
#include "hw/hw.h"

// The decompressor's scratch page.
static uint8_t param_scratch_page[boot_param_page_size] __attribute__((aligned(16)));

void boot_param_sanitise_with(boot_param_page* page, uint8_t* scratch_page,
                              const boot_param_keep_span* spans) {
  if (page->stale_header_marker == 0) return;
  auto* bytes = reinterpret_cast<uint8_t*>(page);
  mem_fill(scratch_page, 0, boot_param_page_size);
  for (uint32_t i = 0; i < boot_param_keep_span_count; i++)
    mem_copy(scratch_page + spans[i].span_offset, bytes + spans[i].span_offset, spans[i].span_length);
  mem_copy(bytes, scratch_page, boot_param_page_size);
}

extern "C" void boot_param_sanitise(boot_param_page* page) {
  boot_param_sanitise_with(page, param_scratch_page, boot_param_keep_spans);
}

static const boot_data_node* node_at(uint64_t address) {
  return hw_phys_as<const boot_data_node>(address);
}

// True when `address` is one of the first `count` nodes from `head`. Rewalking
// from the head needs no memory and costs little at the walk's bound.
static bool seen_before(uint64_t head, uint64_t address, uint32_t count) {
  uint64_t at = head;
  for (uint32_t i = 0; i < count; i++) {
    if (at == address) return true;
    at = node_at(at)->next_node;
  }
  return false;
}

uint32_t boot_data_walk(const boot_param_page* page,
                        bool (*visit)(const boot_data_node* node, void* context),
                        void* context) {
  uint64_t head = page->boot_protocol_header.boot_data_list;
  uint64_t at = head;
  uint32_t count = 0;
  while (at != 0 && count < boot_data_walk_limit && !seen_before(head, at, count)) {
    const boot_data_node* node = node_at(at);
    count++;
    if (!visit(node, context)) break;
    at = node->next_node;
  }
  return count;
}

namespace {
struct find_kind {
  uint32_t kind;
  const boot_data_node* found;
};
}  // namespace

const boot_data_node* boot_data_find_first(const boot_param_page* page, uint32_t kind) {
  find_kind search{kind, nullptr};
  boot_data_walk(
      page,
      [](const boot_data_node* node, void* context) {
        auto* s = static_cast<find_kind*>(context);
        if (node->node_kind != s->kind) return true;
        s->found = node;
        return false;
      },
      &search);
  return search.found;
}
