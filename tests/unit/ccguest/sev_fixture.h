// Shared pieces of the SEV tests: how a run ended, the SEV globals back at their image values, and the
// firmware records (CC blob, CPUID page, secrets page) below 4 GiB.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ccguest/ghcb.h"
#include "ccguest/ghcb_msr.h"
#include "ccguest/sev_startup.h"
#include "ccguest/sev_state.h"
#include "image/efi_records.h"
#include "tests/sim/sim_sev.h"
#include "tests/unit/placement/firmware_fixtures.h"

// boot_error, caught (the test binary wraps it).
struct boot_error_seen {
  std::string message;
};

struct outcome {
  enum kind_t { returned, terminated, boot_error, halted, fault } kind = returned;
  uint64_t set = 0, code = 0;
  std::string message;

  static outcome term(uint64_t s, uint64_t c) { return {terminated, s, c, ""}; }
  static outcome error(const std::string& m) { return {boot_error, 0, 0, m}; }
  static outcome halt() { return {halted, 0, 0, ""}; }
  bool operator==(const outcome& o) const {
    return kind == o.kind && set == o.set && code == o.code && message == o.message;
  }
};

inline void PrintTo(const outcome& o, std::ostream* os) {
  const char* names[] = {"returned", "terminated", "boot_error", "halted", "fault"};
  *os << names[o.kind];
  if (o.kind == outcome::terminated) *os << " (" << o.set << ", " << o.code << ")";
  if (!o.message.empty()) *os << " \"" << o.message << "\"";
}

inline outcome run_guest(const std::function<void()>& body) {
  try {
    body();
  } catch (const sim_guest_terminated& t) {
    return outcome::term(t.set, t.code);
  } catch (const boot_error_seen& e) {
    return outcome::error(e.message);
  } catch (const sim_halted&) {
    return outcome::halt();
  } catch (const sim_fault& f) {
    return {outcome::fault, 0, 0, f.why};
  }
  return {};
}

inline void sev_globals_reset() {
  sev_status_word = 0;
  mem_encrypt_mask = 0;
  validated_page_touch = 0;
  std::memset(&snp_cpuid_page_copy, 0, sizeof snp_cpuid_page_copy);
  snp_cpuid_max_std = snp_cpuid_max_hyp = snp_cpuid_max_ext = 0;
  svsm_vmpl = 0;
  svsm_caa_address = 0;
  encryption_test_word = 0;
  snp_active_cache = 0;
  ghcb_protocol_version = 0;
  ghcb_page_ptr = 0;
  efi_firmware_systab = nullptr;
}

// A CC blob with its CPUID and secrets pages, as SNP firmware hands them over.
struct snp_firmware {
  cc_blob* blob;
  snp_cpuid_page* cpuid;
  uint8_t* secrets;
  uint8_t* calling_area;

  snp_firmware(uint32_t table_enc_bit = 51) {
    blob = reinterpret_cast<cc_blob*>(sim_low_alloc(sizeof(cc_blob), 16));
    cpuid = reinterpret_cast<snp_cpuid_page*>(sim_low_alloc(0x1000));
    secrets = sim_low_alloc(0x1000);
    calling_area = sim_low_alloc(0x1000);
    blob->blob_magic = cc_blob_magic_value;
    blob->secrets_page_address = addr_of(secrets);
    blob->secrets_page_length = 0x1000;
    blob->cpuid_page_address = addr_of(cpuid);
    blob->cpuid_page_length = 0x1000;
    cpuid->entry_count = 0;
    add_leaf(0, 0x10);
    add_leaf(0x80000000, 0x80000021);
    add_leaf(0x8000001f, 0x1000f, table_enc_bit);
    set_secrets(0x200000, addr_of(calling_area), 1);
  }
  void add_leaf(uint32_t leaf, uint32_t eax, uint32_t ebx = 0) {
    snp_cpuid_leaf_entry& e = cpuid->entries[cpuid->entry_count++];
    std::memset(&e, 0, sizeof e);
    e.in_leaf = leaf;
    e.out_eax = eax;
    e.out_ebx = ebx;
  }
  void set_secrets(uint64_t svsm_size, uint64_t caa, uint8_t vmpl) {
    std::memcpy(secrets + secrets_svsm_size_offset, &svsm_size, 8);
    std::memcpy(secrets + secrets_svsm_caa_offset, &caa, 8);
    secrets[secrets_guest_vmpl_offset] = vmpl;
  }
  // A loader's boot data node that points at a blob (its address in 32 bits),
  // not yet linked into a list.
  static boot_data_node* blob_node(low32_arena& arena, uint32_t blob_address) {
    auto* node = arena.alloc<boot_data_node>(sizeof(boot_data_node) + 4, 8);
    node->node_kind = cc_blob_ref;
    node->node_data_bytes = 4;
    std::memcpy(node + 1, &blob_address, 4);
    return node;
  }
};
