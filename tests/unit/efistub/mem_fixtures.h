// Firmware stand-ins for the memory tests: a memory map the test writes
// descriptor by descriptor, and a log of page requests answered without
// touching the simulated RAM (so descriptors may lie anywhere).
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "efistub/efi_options.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

// Answers GetMemoryMap from `descs` as firmware does: on a short buffer the
// size needed, the descriptor size and version are written and
// EFI_BUFFER_TOO_SMALL returned; on success the key as well.
struct synthetic_map {
  std::vector<efi_memory_descriptor> descs;
  uint64_t descriptor_size = 48;
  uint32_t descriptor_version = 1;
  uint64_t key = 0x4b1d;

  void attach(sim_efi_firmware& fw) {
    fw.bs(efi_bs_get_memory_map).hook = [this](sim_efi_call& c) -> std::optional<efi_status> {
      const uint64_t need = descs.size() * descriptor_size;
      const uint64_t have = c.get_word(0);
      c.put_word(0, need);
      c.put_word(3, descriptor_size);
      c.put_u32(4, descriptor_version);
      if (have < need) return EFI_BUFFER_TOO_SMALL;
      auto* out = c.ptr<uint8_t>(1);
      for (const auto& d : descs) {
        std::memset(out, 0xa5, descriptor_size);
        std::memcpy(out, &d, sizeof d);
        out += descriptor_size;
      }
      c.put_word(2, key);
      return EFI_SUCCESS;
    };
  }
  void add(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0xf) {
    descs.push_back({type, 0, start, 0, pages, attribute});
  }
};

struct page_request {
  uint64_t type;
  uint64_t memory_type;
  uint64_t pages;
  uint64_t address;  // as passed in
};

// Records every AllocatePages call and answers from `answers` in turn (then
// EFI_SUCCESS) without allocating; the address is left as passed, which is
// what AllocateAddress does on success.
struct page_request_log {
  std::vector<page_request> requests;
  std::vector<efi_status> answers;

  void attach(sim_efi_firmware& fw) {
    fw.bs(efi_bs_allocate_pages).hook = [this](sim_efi_call& c) -> std::optional<efi_status> {
      uint64_t a = 0;
      std::memcpy(&a, c.ptr(3), 8);
      requests.push_back({c[0], c[1], c[2], a});
      return requests.size() <= answers.size() ? answers[requests.size() - 1] : EFI_SUCCESS;
    };
  }
};

// Sets the soft-reservation answer for one test.
struct nosoftreserve_guard {
  explicit nosoftreserve_guard(bool on) { efi_opt_nosoftreserve = on; }
  ~nosoftreserve_guard() { efi_opt_nosoftreserve = 0; }
};
