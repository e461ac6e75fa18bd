#include "ccguest/sev_startup.h"

#include "base/active_page.h"
#include "base/console.h"
#include "base/mem_helpers.h"
#include "ccguest/ghcb.h"
#include "ccguest/ghcb_msr.h"
#include "ccguest/sev_state.h"
#include "image/efi_records.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"
#include "paging/ident_map.h"
#include "placement/efi_handoff.h"

namespace {

constexpr uint32_t leaf_ext_max = 0x80000000;
constexpr uint32_t leaf_hyp_max = 0x40000000;
constexpr uint32_t leaf_sev = 0x8000001f;
constexpr uint32_t sev_eax_sev = 1u << 1;
constexpr uint32_t sev_eax_svsm_caa_msr = 1u << 28;
constexpr uint32_t sev_ebx_no_touch = 1u << 31;
constexpr uint32_t sev_ebx_enc_bit = 0x3f;
// Positions that can be an address bit above 4 GiB (and below the widest
// physical address): anything else would land on a flag or a reserved bit.
constexpr uint32_t enc_bit_lowest = 32;
constexpr uint32_t enc_bit_highest = 51;

constexpr uint32_t leaf_features = 1;
constexpr uint32_t features_ecx_rdrand = 1u << 30;
constexpr uint32_t rdrand_attempts = 10;
constexpr uint64_t cr4_pge = 1u << 7;
constexpr uint64_t verify_halt_stack = 0xfffffffffffff000ull;

constexpr uint32_t page_bytes = 0x1000;
constexpr uint64_t page_offset_mask = 0xfff;
constexpr uint32_t rmp_page_4k = 0;
constexpr uint64_t rmp_target_vmpl1_no_access = 1;

constexpr uint64_t hv_features_check_mask = 0x1fff;
constexpr uint64_t hv_features_snp_answer = (hv_feature_snp << 12) | ghcb_msr_hv_features_resp;

constexpr uint64_t snp_report_info1 = (term_snp_unsupported << 4) | term_set_ghcb;

const char msg_not_cpuid[] = "SEV-SNP support indicated by CC blob, but not CPUID.";
const char msg_not_status[] = "SEV-SNP supported indicated by CC blob, but not SEV status MSR.";

struct sev_leaf {
  bool passed;
  uint32_t eax, ebx;
};

sev_leaf sev_cpuid_test() {
  sev_leaf r{false, 0, 0};
  if (hw_cpuid(leaf_ext_max, 0).eax < leaf_sev) return r;
  hw_cpuid_regs sev = hw_cpuid(leaf_sev, 0);
  r.eax = sev.eax;
  r.ebx = sev.ebx;
  r.passed = (sev.eax & sev_eax_sev) != 0;
  return r;
}

void set_touch_rule(uint32_t ebx) { validated_page_touch = (ebx & sev_ebx_no_touch) ? 0 : 1; }

uint64_t read_u64(const uint8_t* p) {
  uint64_t v;
  mem_copy(&v, p, sizeof v);
  return v;
}

// The CC blob's address from the firmware's configuration table, else from
// the first blob node of the boot data list; 0 when there is none.
uint64_t find_cc_blob(const boot_param_page* page) {
  uint64_t table = 0;
  uint32_t count = 0;
  if (efi_boot_config_table(page, &table, &count) == 0) {
    uint64_t blob = efi_boot_table_by_guid(page, table, count, efi_cc_blob_table_guid.low,
                                           efi_cc_blob_table_guid.high);
    if (blob) return blob;
  }
  const boot_data_node* node = boot_data_find_first(page, cc_blob_ref);
  // A node too short for the address is a loader's mistake, not a blob.
  uint32_t address;
  if (!node || node->node_data_bytes < cc_blob_ref_address_offset + sizeof address) return 0;
  mem_copy(&address, boot_data_payload(node) + cc_blob_ref_address_offset, sizeof address);
  return address;
}

// An encryption bit found by entry32 must not be dropped because the
// hypervisor now says "no SEV": the tables built from here on would lack it.
void refuse_lost_encryption(bool entry32_found_bit) {
  if (entry32_found_bit) hw_halt_forever();
}

// An MSR-protocol request that leaves the MSR as it found it: on the EFI road
// the firmware's GHCB may still be registered there.
uint64_t msr_request_keeping_msr(uint64_t request) {
  uint64_t saved = hw_rdmsr(msr_ghcb);
  uint64_t response = ghcb_msr_exchange(request);
  hw_wrmsr(msr_ghcb, saved);
  return response;
}

bool negotiate_keeping_msr() {
  uint64_t saved = hw_rdmsr(msr_ghcb);
  bool ok = ghcb_msr_negotiate_protocol();
  hw_wrmsr(msr_ghcb, saved);
  return ok;
}

// Below VMPL 0: the SVSM's calling area from the secrets page.
void svsm_setup(const cc_blob* blob, uint32_t entry_count) {
  if (blob->secrets_page_address == 0 || blob->secrets_page_length != page_bytes)
    ghcb_msr_terminate(term_set_boot, term_secrets_page);
  const auto* secrets = hw_phys_as<const uint8_t>(blob->secrets_page_address);
  if (read_u64(secrets + secrets_svsm_size_offset) == 0) ghcb_msr_terminate(term_set_boot, term_svsm_size);
  uint8_t vmpl = secrets[secrets_guest_vmpl_offset];
  if (vmpl == 0) ghcb_msr_terminate(term_set_boot, term_guest_vmpl);
  svsm_vmpl = vmpl;
  uint64_t caa = read_u64(secrets + secrets_svsm_caa_offset);
  if (caa & page_offset_mask) ghcb_msr_terminate(term_set_boot, term_caa_alignment);
  svsm_caa_address = caa;
  // The table then reports the calling-area MSR.
  for (uint32_t i = 0; i < entry_count; i++)
    if (snp_cpuid_page_copy.entries[i].in_leaf == leaf_sev) snp_cpuid_page_copy.entries[i].out_eax |= sev_eax_svsm_caa_msr;
}

// True when RMPADJUST shows that the guest runs below VMPL 0.
bool below_vmpl0(uint64_t cpuid_page) {
  uint32_t rc = hw_rmpadjust(reinterpret_cast<uint64_t>(ghcb_page), rmp_page_4k, rmp_target_vmpl1_no_access);
  // The page may sit in a 2 MiB RMP entry; the CPUID page is placed at launch
  // as a 4 KiB page of its own.
  if (rc == rmp_fail_size_mismatch) rc = hw_rmpadjust(cpuid_page & ~page_offset_mask, rmp_page_4k, rmp_target_vmpl1_no_access);
  if (rc == 0) return false;
  if (rc == rmp_fail_permission) return true;
  ghcb_msr_terminate(term_set_ghcb, term_general);
}

// Checks the blob, copies the CPUID page and finds the SVSM; gives the leaf
// 0x8000001F answer taken once the table is in place.
sev_leaf take_cc_blob(boot_param_page* page, uint64_t address) {
  // cc_blob_location holds 32 bits: a blob above them cannot be handed on.
  if (address >> 32) ghcb_msr_terminate(term_set_ghcb, term_snp_unsupported);
  const auto* blob = hw_phys_as<const cc_blob>(address);
  if (blob->blob_magic != cc_blob_magic_value) ghcb_msr_terminate(term_set_ghcb, term_snp_unsupported);
  uint64_t cpuid_page = blob->cpuid_page_address;
  if (cpuid_page == 0 || blob->cpuid_page_length < page_bytes) ghcb_msr_terminate(term_set_boot, term_cpuid_page);
  uint32_t count = hw_phys_as<const snp_cpuid_page>(cpuid_page)->entry_count;
  if (count < 1 || count > snp_cpuid_entries_max) ghcb_msr_terminate(term_set_boot, term_cpuid_page);

  mem_copy(&snp_cpuid_page_copy, hw_phys(cpuid_page), sizeof snp_cpuid_page_copy);
  for (uint32_t i = 0; i < count; i++) {
    const snp_cpuid_leaf_entry& e = snp_cpuid_page_copy.entries[i];
    if (e.in_leaf == 0) snp_cpuid_max_std = e.out_eax;
    else if (e.in_leaf == leaf_hyp_max) snp_cpuid_max_hyp = e.out_eax;
    else if (e.in_leaf == leaf_ext_max) snp_cpuid_max_ext = e.out_eax;
  }

  if (below_vmpl0(cpuid_page)) svsm_setup(blob, count);

  page->cc_blob_location = uint32_t(address);
  sev_leaf leaf = sev_cpuid_test();
  if (!leaf.passed) boot_error(msg_not_cpuid);
  return leaf;
}

}  // namespace

extern "C" void sev_boot_setup(boot_param_page* page) {
  bool entry32_found_bit = sev_status_word != 0;
  if (page) page->cc_blob_location = 0;
  sev_leaf leaf = sev_cpuid_test();
  if (!leaf.passed) return refuse_lost_encryption(entry32_found_bit);
  set_touch_rule(leaf.ebx);
  // Whatever an earlier probe concluded, the SVSM state is decided here.
  svsm_vmpl = 0;
  svsm_caa_address = 0;

  uint64_t blob = page ? find_cc_blob(page) : 0;
  // The status decides first: without SNP, RMPADJUST and VMGEXIT would fault.
  uint64_t status = hw_rdmsr(msr_sev_status);
  if (blob) {
    if (!(status & sev_status_snp)) boot_error(msg_not_status);
    leaf = take_cc_blob(page, blob);
  } else {
    leaf = sev_cpuid_test();
    if (!leaf.passed) return refuse_lost_encryption(entry32_found_bit);
  }
  set_touch_rule(leaf.ebx);
  sev_status_word = status;
  if (!(status & sev_status_sev)) return refuse_lost_encryption(entry32_found_bit);

  if ((status & sev_status_es) && !negotiate_keeping_msr()) ghcb_msr_terminate(term_set_ghcb, term_negotiation);
  if (status & sev_status_snp) {
    if (ghcb_protocol_version < 2) ghcb_msr_terminate(term_set_ghcb, term_snp_unsupported);
    uint64_t features = msr_request_keeping_msr(ghcb_msr_hv_features_req);
    if ((features & hv_features_check_mask) != hv_features_snp_answer)
      ghcb_msr_terminate(term_set_ghcb, term_snp_unsupported);
    if (svsm_vmpl != 0 && !((features >> 12) & hv_feature_svsm)) ghcb_msr_terminate(term_set_boot, term_svsm_feature);
  }

  uint32_t position = leaf.ebx & sev_ebx_enc_bit;
  if (position < enc_bit_lowest || position > enc_bit_highest) hw_halt_forever();
  mem_encrypt_mask = uint64_t(1) << position;
}

uint64_t sev_status_probe() {
  sev_leaf leaf = sev_cpuid_test();
  if (!leaf.passed) return 0;
  set_touch_rule(leaf.ebx);
  return hw_rdmsr(msr_sev_status);
}

uint64_t snp_unsupported_status_bits(uint64_t status) {
  return (status & sev_status_snp) ? status & ~snp_status_tolerated : 0;
}

extern "C" {

void snp_enforce_supported_status() {
  uint64_t unsupported = snp_unsupported_status_bits(sev_status_word);
  if (!unsupported) return;
  if (ghcb_protocol_version < 2) ghcb_msr_terminate(term_set_ghcb, term_snp_unsupported);
  if (ghcb_page_ptr == 0 && !ghcb_page_setup()) ghcb_msr_terminate(term_set_ghcb, term_snp_unsupported);
  // Through the one exit path, so the report carries usage and version as
  // every other exit does.
  ghcb_clear_inputs(ghcb_page);
  vc_context context{};
  ghcb_exit_call(ghcb_page, &context, ghcb_exit_terminate, snp_report_info1, unsupported);
  hw_halt_forever();
}

uint64_t sev_map_cc_data_and_verify(uint64_t top_table) {
  const auto* page = hw_phys_as<const boot_param_page>(active_boot_param_page);
  if ((sev_status_word & sev_status_snp) && active_boot_param_page && page->cc_blob_location) {
    uint64_t address = page->cc_blob_location;
    ident_map_add(address, address + sizeof(cc_blob));
    const auto* blob = hw_phys_as<const cc_blob>(address);
    uint64_t cpuid_page = blob->cpuid_page_address;
    // The copy takes one page, however long the blob says the page is.
    uint64_t length = blob->cpuid_page_length < page_bytes ? blob->cpuid_page_length : page_bytes;
    ident_map_add(cpuid_page, cpuid_page + length);
  }
  return verify_encryption_bit(top_table);
}

uint64_t verify_encryption_bit(uint64_t top_table) {
  if (mem_encrypt_mask == 0 || sev_status_word == 0) return top_table;
  if (!(hw_cpuid(leaf_features, 0).ecx & features_ecx_rdrand)) hw_halt_forever();
  uint64_t cr4 = hw_read_cr4();
  hw_write_cr4(cr4 & ~cr4_pge);
  uint64_t value = 0;
  bool drawn = false;
  for (uint32_t i = 0; i < rdrand_attempts && !drawn; i++) drawn = hw_rdrand64(&value);
  if (!drawn) hw_halt_forever();
  encryption_test_word = value;
  uint64_t seen = hw_read_via_cr3(top_table, &encryption_test_word);
  hw_write_cr4(cr4);
  // The new tables map this data with the wrong encryption bit.
  if (seen != value) hw_halt_with_stack(verify_halt_stack);
  return top_table;
}

bool snp_probe_active() {
  if (snp_active_cache) return true;
  sev_leaf leaf = sev_cpuid_test();
  if (!leaf.passed) return false;
  set_touch_rule(leaf.ebx);
  if (!(hw_rdmsr(msr_sev_status) & sev_status_snp)) return false;
  snp_active_cache = 1;
  if (svsm_vmpl != 0) return true;
  // Only a CPUID answer from the copied table or from the firmware's own road
  // can be believed about the calling-area MSR.
  bool trusted = snp_cpuid_page_copy.entry_count != 0 || efi_firmware_systab != nullptr;
  if ((leaf.eax & sev_eax_svsm_caa_msr) && trusted) {
    svsm_caa_address = hw_rdmsr(msr_svsm_caa);
    svsm_vmpl = 0xff;
  }
  return true;
}

uint64_t snp_cpuid_copy_address() { return reinterpret_cast<uint64_t>(&snp_cpuid_page_copy); }
}
