// The 64-bit road of an encrypted-state guest on the host, in the order the
// image runs it: the start-up with the first-stage #VC gate, the complete
// gates, the identity map with its encryption-bit check and status
// enforcement, then the extraction driver with a real kernel payload, its
// console through the second-stage handler and the GHCB page it sets up,
// memory acceptance, and the teardown before the kernel. The hypervisor is
// strict: any protocol fault fails the road.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/console.h"
#include "ccguest/vc.h"
#include "ccguest/unaccepted_table.h"
#include "extract/decomp_heap.h"
#include "extract/decompressor_main.h"
#include "extract/kernel_loader.h"
#include "image/boot_param_page.h"
#include "image/image_format.h"
#include "paging/exceptions.h"
#include "paging/ident_map_setup.h"
#include "tests/unit/ccguest/ghcb_fixture.h"
#include "tests/unit/extract/fixture_files.h"

extern "C" [[noreturn]] void __wrap__Z10boot_errorPKc(const char* message) { throw boot_error_seen{message}; }

// The address choice is the placement tests' business: here the kernel goes
// to the output region.
void choose_load_addresses(const uint8_t*, uint64_t, uint64_t*, uint64_t, uint64_t*) {}

namespace {

constexpr uint64_t window = 0x3000000;
constexpr uint64_t unit = unaccepted_unit_bytes;

enum class road { sev_es, snp_vmpl0, snp_svsm };

std::string road_name(const testing::TestParamInfo<road>& info) {
  switch (info.param) {
    case road::sev_es: return "sev_es";
    case road::snp_vmpl0: return "snp_vmpl0";
    case road::snp_svsm: return "snp_under_an_svsm";
  }
  return "?";
}

class sev_road : public sev_guest_test, public testing::WithParamInterface<road> {
 protected:
  low32_arena arena{1 << 20};
  boot_param_page* bp = nullptr;
  std::vector<uint8_t> payload;
  std::map<std::string, uint64_t> values;
  void* raw = nullptr;
  uint8_t* out = nullptr;
  unaccepted_memory_table* table = nullptr;
  std::optional<snp_firmware> fw;

  void SetUp() override {
    sev_guest_test::SetUp();
    payload = read_bytes(std::string(MINI_KERNEL_DIR) + "/mini_kernel_a.payload");
    values = read_values(std::string(MINI_KERNEL_DIR) + "/mini_kernel_a.values.txt");
    ASSERT_FALSE(payload.empty());
    host_image_payload = {payload.data(), uint32_t(payload.size()), uint32_t(values.at("decompressed_size")),
                          uint32_t(values.at("reloc_bound"))};
    raw = mmap(nullptr, window + unit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(raw, MAP_FAILED);
    out = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(raw) + unit - 1) & ~(unit - 1));
    decomp_heap_start = decomp_heap_end = decomp_heap_next = 0;
    decomp_heap_live_count = 0;
    ignored_nmi_count = 0;
    // The image's table descriptor as linked (a finished road releases it).
    decomp_idt64_desc = {idt_gate_count * sizeof(idt_gate64) - 1, 0};
    std::memset(decomp_idt64, 0, sizeof decomp_idt64);
    saved_table_ = unaccepted_table_in_use;
    unaccepted_table_in_use = nullptr;
  }
  void TearDown() override {
    unaccepted_table_in_use = saved_table_;
    host_image_payload = {};
    munmap(raw, window + unit);
    sev_guest_test::TearDown();
  }
  uint64_t output() const { return reinterpret_cast<uint64_t>(out); }
  bool snp() const { return GetParam() != road::sev_es; }

  // Power-on as the loader leaves the machine at entry64: a page with the
  // command line, under SNP the CC blob in a boot data node and the firmware's
  // table of unaccepted memory covering the output region.
  void power_on() {
    sim_sev_reset(snp() ? sev_snp : sev_es);
    fw.emplace();  // its records in low memory, which the reset gives back
    sim_sev.ghcb.strict = true;
    sim_sev.hv_features = 0x21;
    sim_sev.vmpl = GetParam() == road::snp_svsm ? 1 : 0;
    if (GetParam() != road::snp_svsm) fw->set_secrets(0, 0, 0);
    for (uint64_t i = 1; i <= 16; i++) sim.rdrand_values.push_back({true, 0x0123456789abcdefull * i});
    cpu_probe_done = 0;
    cpu_probe_result = {};
    bp = arena.alloc<boot_param_page>();
    bp->screen_block = {};
    bp->screen_block.text_columns = 80;
    bp->screen_block.text_rows = 25;
    bp->screen_block.text_mode = 3;
    auto* cmdline = reinterpret_cast<char*>(arena.alloc(64, 8));
    std::snprintf(cmdline, 64, "earlyprintk=serial,ttyS0,115200");
    bp->boot_protocol_header.cmdline_address_low = uint32_t(addr_of(cmdline));
    if (!snp()) return;
    // The table answers leaf 1 as the processor would, RDRAND included.
    fw->add_leaf(1, 0x00a20f12, 0x00000800);
    fw->cpuid->entries[fw->cpuid->entry_count - 1].out_ecx = 0x80002001u | (1u << 30);
    fw->cpuid->entries[fw->cpuid->entry_count - 1].out_edx = 0x078bfbff;
    bp->boot_protocol_header.boot_data_list = addr_of(snp_firmware::blob_node(arena, uint32_t(addr_of(fw->blob))));
    // Every unit of the window is still unaccepted; its frames are not
    // validated in the RMP.
    table = reinterpret_cast<unaccepted_memory_table*>(arena.alloc(sizeof(unaccepted_memory_table) + 8, 8));
    *table = {unaccepted_table_version, uint32_t(unit), output(), 8};
    unaccepted_bitmap(table)[0] = (uint64_t(1) << (window / unit)) - 1;
    for (uint64_t a = output(); a < output() + window; a += 0x1000) sim_sev.rmp[a >> 12] = {true, false, false};
    set_efi_handoff(bp, "EL64", make_efi_tables(arena, true, {{efi_unaccepted_memory_table_guid, addr_of(table)}}));
  }

  // A loader's top table in CR3, as at entry64.
  void loader_tables() {
    auto* top = arena.alloc(0x1000, 0x1000);
    std::memset(top, 0, 0x1000);
    sim.cr3 = addr_of(top);
  }

 private:
  unaccepted_memory_table* saved_table_ = nullptr;
};

TEST_P(sev_road, from_the_start_up_to_the_kernel_entry) {
  power_on();
  loader_tables();
  ignored_nmi_count = 2;
  uint64_t entry = 0;
  outcome o = run_guest([&] {
    idt_install_initial();
    sev_boot_setup(bp);
    idt_install_complete();
    ident_map_setup(bp);
    entry = decompressor_main(bp, output());
  });
  ASSERT_EQ(o, outcome{});
  for (const std::string& v : sim_sev.ghcb.violations) ADD_FAILURE() << "protocol violation: " << v;
  EXPECT_TRUE(sim_sev.terminations.empty());

  // The start-up's verdict.
  EXPECT_EQ(sev_status_word, snp() ? sev_snp : sev_es);
  EXPECT_EQ(mem_encrypt_mask, enc_bit);
  EXPECT_EQ(svsm_vmpl, GetParam() == road::snp_svsm ? 1 : 0);
  if (snp()) EXPECT_EQ(bp->cc_blob_location, addr_of(fw->blob));

  // The kernel, unpacked where it was sent.
  EXPECT_EQ(entry, output() + values.at("entry_offset"));
  EXPECT_EQ(decomp_heap_live_count, 0);

  // Console text went through the second-stage handler's port exits, the
  // NMI report too, before the gates were released.
  std::string serial = sim_uart_at(0x3f8)->transmitted;
  EXPECT_NE(serial.find("Spurious early NMIs ignored: 2\r\n"), std::string::npos) << serial;
  size_t uart_outs = 0;
  for (const sim_ioio_exit& e : sim_sev.ioio_exits) uart_outs += !(e.info1 & 1) && (e.info1 >> 16) == 0x3f8;
  EXPECT_GE(uart_outs, serial.size());
  EXPECT_NE(std::find(sim_sev.ghcb.exit_codes.begin(), sim_sev.ghcb.exit_codes.end(), 0x7bu),
            sim_sev.ghcb.exit_codes.end());
  EXPECT_EQ(sim.idtr.limit, 0) << "gates released";

  // The identity map carries the encryption bit; the GHCB page was shared
  // for the boot and is private and unmapped again for the kernel.
  walk_result p = walk(reinterpret_cast<uint64_t>(bp));
  ASSERT_EQ(p.kind, walk_result::mapped) << p.describe();
  EXPECT_NE(p.entries[p.level] & enc_bit, 0u) << p.describe();
  EXPECT_EQ(ghcb_page_ptr, 0u);
  walk_result g = walk(page());
  EXPECT_EQ(g.kind, walk_result::not_present) << g.describe();
  EXPECT_NE(g.entries[1] & enc_bit, 0u);

  if (!snp()) {
    EXPECT_TRUE(sim_sev.pvalidates.empty());
    EXPECT_TRUE(sim_sev.registered_ghcbs.empty());
    return;
  }
  EXPECT_EQ(sim_sev.registered_ghcbs, std::vector<uint64_t>{page()});
  EXPECT_TRUE(sim_sev.rmp[page() >> 12].assigned);
  EXPECT_TRUE(sim_sev.rmp[page() >> 12].validated);
  // Acceptance: every frame of the kernel's units validated and their bits
  // cleared; the units beyond stay as they were.
  uint64_t span = (std::max<uint64_t>(values.at("decompressed_size"), image_layout.mem_span) + unit - 1) & ~(unit - 1);
  uint64_t units = span / unit;
  for (uint64_t a = output(); a < output() + span; a += 0x1000) {
    const sim_rmp_frame& f = sim_sev.rmp[a >> 12];
    ASSERT_TRUE(f.assigned && f.validated) << "frame 0x" << std::hex << a;
  }
  EXPECT_FALSE(sim_sev.rmp[(output() + span) >> 12].validated);
  EXPECT_EQ(unaccepted_bitmap(table)[0], ((uint64_t(1) << (window / unit)) - 1) & ~((uint64_t(1) << units) - 1));
  size_t svsm_pvalidates = 0;
  for (const hw_svsm_regs& r : sim_sev.svsm.calls) svsm_pvalidates += r.rax == 1;
  if (GetParam() == road::snp_svsm)
    EXPECT_EQ(svsm_pvalidates, sim_sev.pvalidates.size()) << "below VMPL 0 every validation goes through the SVSM";
  else
    EXPECT_EQ(svsm_pvalidates, 0u);
}

INSTANTIATE_TEST_SUITE_P(modes, sev_road, testing::Values(road::sev_es, road::snp_vmpl0, road::snp_svsm), road_name);

}  // namespace
