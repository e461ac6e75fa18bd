// Shared set-up of the placement tests: the subsystem's globals back at their
// boot values, a fresh simulated machine, a boot parameter page, and host
// memory below 4 GiB for firmware tables with 32-bit pointers.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

#include "base/active_page.h"
#include "base/console.h"
#include "base/port_accessors.h"
#include "image/boot_param_page.h"
#include "placement/kaslr_state.h"
#include "placement/slot_store.h"
#include "tests/sim/sim.h"

// Bump allocator over one MAP_32BIT mapping, so that every address fits a u32.
class low32_arena {
 public:
  explicit low32_arena(size_t bytes = 4 << 20) : size_(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("MAP_32BIT mapping failed");
    base_ = static_cast<uint8_t*>(p);
  }
  ~low32_arena() { munmap(base_, size_); }
  low32_arena(const low32_arena&) = delete;
  low32_arena& operator=(const low32_arena&) = delete;

  template <typename T = uint8_t>
  T* alloc(size_t bytes = sizeof(T), size_t align = 16) {
    used_ = (used_ + align - 1) & ~(align - 1);
    if (used_ + bytes > size_) throw std::runtime_error("low32_arena exhausted");
    T* p = reinterpret_cast<T*>(base_ + used_);
    std::memset(p, 0, bytes);
    used_ += bytes;
    return p;
  }
  static uint32_t addr32(const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    if (a >> 32) throw std::runtime_error("fixture above 4 GiB");
    return uint32_t(a);
  }

 private:
  uint8_t* base_;
  size_t size_;
  size_t used_ = 0;
};

inline bool operator==(const slot_run& a, const slot_run& b) {
  return a.run_start == b.run_start && a.slot_count == b.slot_count;
}
inline void PrintTo(const slot_run& r, std::ostream* os) {
  *os << "{0x" << std::hex << r.run_start << ", " << std::dec << r.slot_count << "}";
}
inline bool operator==(const phys_range& a, const phys_range& b) {
  return a.range_start == b.range_start && a.range_size == b.range_size;
}
inline void PrintTo(const phys_range& r, std::ostream* os) {
  *os << "{0x" << std::hex << r.range_start << ", 0x" << r.range_size << "}";
}

inline uint64_t addr_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The subsystem's globals as the image starts them (zero-initialised data).
inline void placement_globals_reset() {
  std::memset(kaslr_reserved_ranges, 0, sizeof kaslr_reserved_ranges);
  kaslr_phys_limit = 0;
  kaslr_gb_pages_left = 0;
  std::memset(kaslr_fixed_ranges, 0, sizeof kaslr_fixed_ranges);
  kaslr_fixed_range_count = 0;
  std::memset(kaslr_slot_runs, 0, sizeof kaslr_slot_runs);
  kaslr_slot_run_count = 0;
  kaslr_total_slots = 0;
  port_accessors = {};
  console_serial_port = 0;
  screen_columns = screen_rows = 0;
}

struct placement_test : ::testing::Test {
  low32_arena arena;
  boot_param_page* page = nullptr;

  void SetUp() override {
    sim_reset();
    placement_globals_reset();
    page = arena.alloc<boot_param_page>();
    active_boot_param_page = addr_of(page);
  }
  void TearDown() override {
    active_boot_param_page = 0;
    placement_globals_reset();
  }

  // A command line in host memory below 4 GiB, named by the page.
  void set_cmdline(const char* text) {
    char* line = arena.alloc<char>(std::strlen(text) + 1, 1);
    std::memcpy(line, text, std::strlen(text) + 1);
    page->boot_protocol_header.cmdline_address_low = low32_arena::addr32(line);
    page->cmdline_address_high = 0;
  }
  // Console output on the simulated COM1, as the decompressor sets it up.
  void serial_console() {
    port_accessors_install_defaults();
    console_serial_port = 0x3f8;
  }
  std::string serial_text() const { return sim.uarts.at(0x3f8).transmitted; }

  // Appends a boot data node with the given payload size at the end of the list.
  boot_data_node* add_node(uint32_t kind, uint32_t data_bytes, size_t allocated_payload = 0) {
    auto* node = reinterpret_cast<boot_data_node*>(arena.alloc(sizeof(boot_data_node) + allocated_payload));
    node->node_kind = kind;
    node->node_data_bytes = data_bytes;
    if (page->boot_protocol_header.boot_data_list == 0) {
      page->boot_protocol_header.boot_data_list = addr_of(node);
      return node;
    }
    auto* last = reinterpret_cast<boot_data_node*>(page->boot_protocol_header.boot_data_list);
    while (last->next_node) last = reinterpret_cast<boot_data_node*>(last->next_node);
    last->next_node = addr_of(node);
    return node;
  }
};
