// An SEV guest with the image's identity-mapped page tables in host memory,
// so that page attribute changes, the GHCB page and the RMP can be checked
// together by the independent walker.
#pragma once

#include "ccguest/page_state.h"
#include "extract/cpu_probe.h"
#include "tests/unit/ccguest/sev_fixture.h"
#include "tests/unit/paging/page_walk.h"
#include "tests/unit/paging/paging_fixture.h"

constexpr uint64_t sev_es = 0x3, sev_snp = 0x7;
constexpr uint64_t enc_bit = 1ull << 51;

class sev_guest_test : public paging_test {
 protected:
  void SetUp() override {
    paging_test::SetUp();
    sev_globals_reset();
    saved_probe_done_ = cpu_probe_done;
    saved_probe_ = cpu_probe_result;
  }
  void TearDown() override {
    cpu_probe_done = saved_probe_done_;
    cpu_probe_result = saved_probe_;
    sev_globals_reset();
    paging_test::TearDown();
  }

  // Power-on as `status`, the tables mapping the GHCB page's 2 MiB (and
  // `extra`), the start-up's results in place and the CPU profile loaded.
  void boot_as(uint64_t status, std::initializer_list<uint64_t> extra = {}, bool rdrand = true) {
    sim_sev_reset(status);
    port_accessors_install_defaults();
    console_serial_port = 0x3f8;
    fresh_tables(32, enc_bit);
    auto map = [](uint64_t a) {
      uint64_t base = a & ~(page_2m - 1);
      ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top(), base, base + page_2m), 0);
    };
    map(addr_of(ghcb_page));
    for (uint64_t a : extra) map(a);
    sim.cr3 = boot_top_table;
    sev_status_word = status;
    mem_encrypt_mask = enc_bit;
    ghcb_protocol_version = 2;
    validated_page_touch = 1;
    cpu_probe_done = 1;
    cpu_probe_result.cap_words[4] = rdrand ? 1u << 30 : 0;
    sim_sev.translation_encrypted = [](uint64_t a) { return (walk(a).entries[1] & enc_bit) != 0; };
  }
  static walk_result walk(uint64_t va) { return page_walk(boot_top_table, five(), va, enc_bit); }
  static uint64_t page() { return addr_of(ghcb_page); }

 private:
  uint8_t saved_probe_done_ = 0;
  cpu_probe_record saved_probe_{};
};
