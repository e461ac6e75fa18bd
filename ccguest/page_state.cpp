#include "ccguest/page_state.h"

#include "base/mem_helpers.h"
#include "ccguest/ghcb_msr.h"
#include "ccguest/sev_startup.h"
#include "ccguest/sev_state.h"
#include "hw/hw.h"

namespace {

constexpr uint64_t page_bytes = 0x1000;
constexpr uint64_t page_mask = ~(page_bytes - 1);
constexpr uint64_t psc_op_field = 0x00f0000000000000ull;
constexpr uint64_t psc_frame_field = 0x000ffffffffff000ull;
// Response code and error field; bits 31:12 carry nothing.
constexpr uint64_t psc_response_mask = 0xffffffff00000fffull;

void pvalidate_or_terminate(uint64_t virt, bool validate) {
  bool unchanged = false;
  uint32_t rc = hw_pvalidate(virt, 0, validate ? 1 : 0, &unchanged);
  if (rc != 0 || unchanged) ghcb_msr_terminate(term_set_boot, term_pvalidate);
}

void change_validation(uint64_t virt, uint64_t phys, bool validate, const page_state_desc* desc) {
  if (svsm_vmpl == 0)
    pvalidate_or_terminate(virt, validate);
  else
    svsm_pvalidate_page(phys, validate, desc->calling_area, desc->calling_area_phys);
}

void page_state_request(uint64_t phys, uint32_t op) {
  // A registered GHCB's address is in the MSR between exits: keep it.
  uint64_t saved = hw_rdmsr(msr_ghcb);
  uint64_t request = ((uint64_t(op) << 52) & psc_op_field) | (phys & psc_frame_field) | ghcb_msr_psc_req;
  uint64_t response = ghcb_msr_exchange(request);
  if ((response & psc_response_mask) != ghcb_msr_psc_resp) ghcb_msr_terminate(term_set_boot, term_psc);
  hw_wrmsr(msr_ghcb, saved);
}

void change_state(uint64_t page, uint32_t op) {
  if (!(sev_status_word & sev_status_snp)) return;
  page_state_desc desc{op, svsm_caa_address, svsm_caa_address};
  snp_page_state_change(page, page, &desc);
}

}  // namespace

void snp_page_state_change(uint64_t virt, uint64_t phys, const page_state_desc* desc) {
  uint32_t op = desc->op;
  if (op == psc_op_shared) change_validation(virt, phys, false, desc);
  page_state_request(phys, op);
  if (op == psc_op_private) {
    change_validation(virt, phys, true, desc);
    if (validated_page_touch) {
      hw_touch(reinterpret_cast<const volatile void*>(virt));
      hw_touch(reinterpret_cast<const volatile void*>(virt + page_bytes - 1));
    }
  }
}

void svsm_pvalidate_page(uint64_t phys, bool validate, uint64_t calling_area, uint64_t calling_area_phys) {
  svsm_request request{};
  uint64_t flags = hw_irq_save();
  auto* area = hw_phys_as<uint8_t>(calling_area);
  uint32_t header = svsm_pvalidate_one_entry;
  uint64_t entry = (phys & page_mask) | (validate ? svsm_pvalidate_validate_bit : 0);
  mem_copy(area + svsm_pvalidate_request_offset, &header, sizeof header);
  mem_copy(area + svsm_pvalidate_entry_offset, &entry, sizeof entry);
  request.call_area = calling_area;
  request.in_rax = svsm_core_pvalidate;
  request.in_rcx = calling_area_phys + svsm_pvalidate_request_offset;
  int rc;
  do rc = svsm_call_via_msr(&request);
  while (rc == errno_again);
  if (rc != 0) ghcb_msr_terminate(term_set_boot, term_pvalidate);
  hw_irq_restore(flags);
}

void snp_accept_range(uint64_t start, uint64_t end) {
  // Whole pages from the one holding start; counting pages keeps the last
  // page of the address space from wrapping the walk.
  uint64_t first = start & page_mask;
  if (end <= first) return;
  uint64_t span = end - first;
  uint64_t pages = span / page_bytes + (span % page_bytes != 0);
  page_state_desc desc{psc_op_private, svsm_caa_address, svsm_caa_address};
  for (uint64_t i = 0; i < pages; i++) {
    uint64_t a = first + i * page_bytes;
    snp_page_state_change(a, a, &desc);
  }
}

extern "C" {
void snp_make_page_shared(uint64_t page) { change_state(page, psc_op_shared); }
void snp_make_page_private(uint64_t page) { change_state(page, psc_op_private); }
}

