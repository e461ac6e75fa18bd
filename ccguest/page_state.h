// SNP page-state changes of single 4 KiB pages, and acceptance of memory the
// firmware left unaccepted.
#pragma once

#include <cstddef>
#include <cstdint>

// How a page's state is to change, and the SVSM calling area to use.
struct page_state_desc {
  uint32_t op;  // psc_op_private or psc_op_shared
  uint64_t calling_area;
  uint64_t calling_area_phys;
};

constexpr uint32_t psc_op_private = 1;
constexpr uint32_t psc_op_shared = 2;

// The SVSM core-protocol PVALIDATE request inside the calling area.
constexpr uint64_t svsm_core_pvalidate = 1;
constexpr uint32_t svsm_pvalidate_request_offset = 0x08;
constexpr uint32_t svsm_pvalidate_entry_offset = 0x10;
constexpr uint32_t svsm_pvalidate_one_entry = 1;  // one entry, next index 0
constexpr uint64_t svsm_pvalidate_validate_bit = 1u << 2;

extern "C" {
void snp_make_page_shared(uint64_t page);
void snp_make_page_private(uint64_t page);
}

void snp_page_state_change(uint64_t virt, uint64_t phys, const page_state_desc* desc);
void svsm_pvalidate_page(uint64_t phys, bool validate, uint64_t calling_area, uint64_t calling_area_phys);
// Validates every 4 KiB page that [start, end) touches.
void snp_accept_range(uint64_t start, uint64_t end);

