// SEV start-up against the simulated SEV machine: the scenario table of
// guests, blobs, VMPLs and hypervisor answers, then the status checks, the
// mapping of the SNP data, the encryption-bit check and the SNP probe.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/active_page.h"
#include "paging/exceptions.h"
#include "tests/unit/ccguest/sev_fixture.h"
#include "tests/unit/paging/page_walk.h"

extern "C" {
// The name follows the GNU linker's --wrap convention for boot_error(const char*). Throwing keeps
// the [[noreturn]] promise and carries the message out of the start-up code, so a row can compare
// it through outcome::error.
[[noreturn]] void __wrap__Z10boot_errorPKc(const char* message) { throw boot_error_seen{message}; }
}

namespace {

// Shared by the replacement ident_map_add below and the mapping test. power_on empties it, and a
// test that checks a second call must clear it itself in between.
std::vector<std::pair<uint64_t, uint64_t>> ident_map_calls;

}  // namespace

// Records the requested range in call order and maps nothing, so code under test gets no usable
// mapping from this call.
extern "C" void __wrap__Z13ident_map_addmm(uint64_t start, uint64_t end) { ident_map_calls.push_back({start, end}); }

namespace {

constexpr uint32_t msr_ghcb_number = 0xc0010130;
constexpr uint64_t firmware_ghcb = 0x7f3e000;  // the firmware's GHCB, registered in the MSR
// The three status bits together give 0x7. The rows use the smaller values 0x1 for plain SEV and
// 0x3 for SEV-ES, and 0x5 for the SNP bit without the SEV-ES bit.
constexpr uint64_t snp = sev_status_sev | sev_status_es | sev_status_snp;
const char not_cpuid[] = "SEV-SNP support indicated by CC blob, but not CPUID.";
const char not_status[] = "SEV-SNP supported indicated by CC blob, but not SEV status MSR.";

// Where a guest's blob address is found. Both none and null_page leave the page without one;
// null_page also makes the scenario loop hand a null page to sev_boot_setup.
enum class blob_at { none, node, efi, zero_node_first, null_page };

struct guest {
  low32_arena arena{1 << 20};
  snp_firmware fw;
  boot_param_page* page;

  // Members are built before this body runs, in declaration order, so the arena and the firmware
  // records are ready when the page and its links are made. The 51 goes to the firmware table and
  // is separate from the simulated processor's own value, which power_on sets.
  explicit guest(blob_at where, uint32_t table_enc_bit = 51) : fw(table_enc_bit) {
    page = arena.alloc<boot_param_page>();
    page->cc_blob_location = 0xdeadbeef;  // cleared first in every case
    active_boot_param_page = addr_of(page);
    switch (where) {
      case blob_at::node: add_node(addr_of(fw.blob)); break;
      case blob_at::efi:
        set_efi_handoff(page, "EL64",
                        make_efi_tables(arena, true, {{efi_cc_blob_table_guid, addr_of(fw.blob)}}));
        break;
      // Two blob nodes, the first holding address 0 and the second a good blob. The row that uses
      // it expects no blob at all: the search stops at the first node of that type and does not go
      // on to the second.
      case blob_at::zero_node_first:
        add_node(0);
        add_node(addr_of(fw.blob));
        break;
      default: break;
    }
  }
  // Null when the list is empty, so the rows that write through the result must build their guest
  // with blob_at::node.
  boot_data_node* first_node() const {
    uint64_t head;
    std::memcpy(&head, &page->boot_protocol_header.boot_data_list, 8);
    return reinterpret_cast<boot_data_node*>(head);
  }
  // Appends at the tail. link starts at the list head inside the page and moves to each node's
  // next_node until it reads 0, so an empty list needs no case of its own. A later call walks
  // through the nodes added before and ends only if the last one's link is 0. The address is 32
  // bits wide, so a blob above 4 GiB cannot be given this way.
  void add_node(uint32_t blob) {
    boot_data_node* node = snp_firmware::blob_node(arena, blob);
    // The links are packed fields: read and written by copy.
    auto* link = reinterpret_cast<uint8_t*>(page) + offsetof(boot_param_page, boot_protocol_header.boot_data_list);
    uint64_t next;
    while (std::memcpy(&next, link, 8), next) link = reinterpret_cast<uint8_t*>(next) + offsetof(boot_data_node, next_node);
    uint64_t a = addr_of(node);
    std::memcpy(link, &a, 8);
  }
};

// Must run before a test changes any simulator or start-up state, because it resets both. sev_eax
// and sev_ebx are the processor's answer for leaf 0x8000001F: bit 1 of EAX is SEV, the low bits of
// EBX are the encryption bit's number and bit 31 of EBX is the touch rule.
void power_on(uint64_t status, uint32_t sev_eax = 0xf, uint32_t sev_ebx = 51) {
  sim_sev_reset(status, sev_eax, sev_ebx);
  sev_globals_reset();
  // Bit 0 is the SNP feature and bit 5 the one an SVSM guest needs. The rows drop one at a time:
  // 0x20 lacks the first, 0x1 the second.
  sim_sev.hv_features = 0x21;
  sim.msrs[msr_ghcb_number] = firmware_ghcb;
  ident_map_calls.clear();
  idt_install_initial();
}

// The requests other than the CPUID fetches of the #VC handler.
std::vector<uint64_t> own_requests() {
  std::vector<uint64_t> out;
  // The low twelve bits of a GHCB MSR request are its code and the bits above carry arguments. The
  // mask therefore drops CPUID requests (0x004) whatever leaf they ask for, while 0x002, 0x080 and
  // a termination such as 0x20100 stay, in order.
  for (uint64_t r : sim_sev.requests)
    if ((r & 0xfff) != 0x004) out.push_back(r);
  return out;
}

size_t status_reads() { return size_t(std::count(sim.msr_reads.begin(), sim.msr_reads.end(), msr_sev_status)); }

// One row of the table. The rows use designated initialisers, which C++20 accepts only in
// declaration order, so moving a field breaks them. A field left out means a normal return, no
// encryption mask, no SVSM and no recorded blob. tweak runs after power-on and after the guest is
// built, just before the call; check runs after the common comparisons.
struct scenario {
  const char* name;
  uint64_t status;
  blob_at blob = blob_at::none;
  uint32_t vmpl = 0;
  uint32_t sev_eax = 0xf, sev_ebx = 51;
  std::function<void(guest&)> tweak = nullptr;
  outcome expect = {};
  uint64_t mask = 0;
  uint8_t svsm = 0;
  bool blob_recorded = false;
  std::function<void(guest&)> check = nullptr;
};

TEST(sev_boot_setup, scenarios) {
  // outcome::term takes the reason set first and the reason code second. The rows do not depend on
  // each other, since each one starts from its own power_on and guest.
  const scenario rows[] = {
      {.name = "no SEV leaf", .status = 0, .sev_eax = 0},
      {.name = "leaf without the SEV bit", .status = 0, .sev_eax = 0x1},
      {.name = "SEV", .status = 0x1, .mask = 1ull << 51,
       .check = [](guest&) { EXPECT_TRUE(sim_sev.requests.empty()); }},
      {.name = "SEV-ES", .status = 0x3, .mask = 1ull << 51,
       .check = [](guest&) {
         EXPECT_EQ(ghcb_protocol_version, 2);
         EXPECT_EQ(own_requests(), std::vector<uint64_t>{0x002});
       }},
      {.name = "SEV-ES, hypervisor speaks version 1 only", .status = 0x3,
       .tweak = [](guest&) { sim_sev.hv_min = sim_sev.hv_max = 1; }, .mask = 1ull << 51,
       .check = [](guest&) { EXPECT_EQ(ghcb_protocol_version, 1); }},
      {.name = "SEV-ES, negotiation refused", .status = 0x3, .tweak = [](guest&) { sim_sev.hv_max = 0; },
       .expect = outcome::term(0, 1)},
      {.name = "SNP without a blob", .status = snp, .mask = 1ull << 51,
       .check = [](guest&) {
         // The version is negotiated first (0x002) and the hypervisor features are asked for
         // second (0x080). Without a blob neither RMPADJUST nor the CPUID table copy takes place.
         EXPECT_EQ(own_requests(), (std::vector<uint64_t>{0x002, 0x080}));
         EXPECT_TRUE(sim_sev.rmpadjust_pages.empty());
         EXPECT_EQ(snp_cpuid_page_copy.entry_count, 0u);
       }},
      {.name = "SNP without a page", .status = snp, .blob = blob_at::null_page, .mask = 1ull << 51},
      {.name = "SNP at VMPL 0, blob from a boot data node", .status = snp, .blob = blob_at::node,
       .tweak = [](guest& g) { g.fw.set_secrets(0, 0x123, 0); },  // never read at VMPL 0
       .mask = 1ull << 51, .blob_recorded = true,
       .check = [](guest& g) {
         // RMPADJUST on the GHCB page serves as the test for VMPL 0: it succeeds here, so one call
         // settles the question and the secrets page with its bad address is not consulted.
         EXPECT_EQ(sim_sev.rmpadjust_pages, std::vector<uint64_t>{addr_of(ghcb_page)});
         EXPECT_EQ(std::memcmp(&snp_cpuid_page_copy, g.fw.cpuid, sizeof snp_cpuid_page_copy), 0);
         // Bit 28 of EAX in leaf 0x8000001F tells of an SVSM. At VMPL 0 the copy stays byte for
         // byte what the firmware gave; the SVSM row below expects the bit to be set in the copy.
         EXPECT_EQ(snp_cpuid_page_copy.entries[2].out_eax & (1u << 28), 0u);
         // The maxima come from the EAX values of leaves 0, 0x40000000 and 0x80000000 in the
         // table. The hypervisor maximum stays 0 because this table has no entry for it.
         EXPECT_EQ(snp_cpuid_max_std, 0x10u);
         EXPECT_EQ(snp_cpuid_max_ext, 0x80000021u);
         EXPECT_EQ(snp_cpuid_max_hyp, 0u);
       }},
      {.name = "SNP, blob from the EFI configuration table", .status = snp, .blob = blob_at::efi,
       .mask = 1ull << 51, .blob_recorded = true},
      {.name = "first blob node holds 0: no blob", .status = snp, .blob = blob_at::zero_node_first,
       .mask = 1ull << 51, .check = [](guest&) { EXPECT_TRUE(sim_sev.rmpadjust_pages.empty()); }},
      // A loader's node too short for the address: read past its end, the
      // bytes after it would name the blob.
      {.name = "first blob node without payload: no blob", .status = snp, .blob = blob_at::node,
       .tweak = [](guest& g) { g.first_node()->node_data_bytes = 0; }, .mask = 1ull << 51,
       .check = [](guest&) { EXPECT_TRUE(sim_sev.rmpadjust_pages.empty()); }},
      {.name = "first blob node with 3 payload bytes: no blob", .status = snp, .blob = blob_at::node,
       .tweak = [](guest& g) { g.first_node()->node_data_bytes = 3; }, .mask = 1ull << 51,
       .check = [](guest&) { EXPECT_TRUE(sim_sev.rmpadjust_pages.empty()); }},
      {.name = "the table's encryption bit counts once it is in place", .status = snp, .blob = blob_at::node,
       .tweak = [](guest& g) { g.fw.cpuid->entries[2].out_ebx = 47; }, .mask = 1ull << 47, .blob_recorded = true},
      {.name = "SNP under an SVSM", .status = snp, .blob = blob_at::node, .vmpl = 1, .mask = 1ull << 51,
       .svsm = 1, .blob_recorded = true,
       .check = [](guest& g) {
         EXPECT_EQ(svsm_caa_address, addr_of(g.fw.calling_area));
         // The firmware's 0x1000f with bit 28 added in the copy. The addition must hit this leaf
         // alone, which the next line checks on leaf 0.
         EXPECT_EQ(snp_cpuid_page_copy.entries[2].out_eax, 0x1000fu | (1u << 28));
         EXPECT_EQ(snp_cpuid_page_copy.entries[0].out_eax, 0x10u) << "only leaf 0x8000001F gets the bit";
       }},
      {.name = "bad blob magic", .status = snp, .blob = blob_at::node,
       .tweak = [](guest& g) { g.fw.blob->blob_magic = 0x45444d42; }, .expect = outcome::term(0, 2)},
      {.name = "CPUID page address 0", .status = snp, .blob = blob_at::node,
       .tweak = [](guest& g) { g.fw.blob->cpuid_page_address = 0; }, .expect = outcome::term(1, 4)},
      {.name = "CPUID page length 0xFFF", .status = snp, .blob = blob_at::node,
       .tweak = [](guest& g) { g.fw.blob->cpuid_page_length = 0xfff; }, .expect = outcome::term(1, 4)},
      {.name = "CPUID page entry count 0", .status = snp, .blob = blob_at::node,
       .tweak = [](guest& g) { g.fw.cpuid->entry_count = 0; }, .expect = outcome::term(1, 4)},
      {.name = "CPUID page entry count 65", .status = snp, .blob = blob_at::node,
       .tweak = [](guest& g) { g.fw.cpuid->entry_count = 65; }, .expect = outcome::term(1, 4)},
      {.name = "secrets page address 0", .status = snp, .blob = blob_at::node, .vmpl = 1,
       .tweak = [](guest& g) { g.fw.blob->secrets_page_address = 0; }, .expect = outcome::term(1, 6)},
      {.name = "secrets page length 0x2000", .status = snp, .blob = blob_at::node, .vmpl = 1,
       .tweak = [](guest& g) { g.fw.blob->secrets_page_length = 0x2000; }, .expect = outcome::term(1, 6)},
      {.name = "SVSM size 0", .status = snp, .blob = blob_at::node, .vmpl = 1,
       .tweak = [](guest& g) { g.fw.set_secrets(0, addr_of(g.fw.calling_area), 1); }, .expect = outcome::term(1, 7)},
      {.name = "guest VMPL 0 in the secrets page", .status = snp, .blob = blob_at::node, .vmpl = 1,
       .tweak = [](guest& g) { g.fw.set_secrets(0x200000, addr_of(g.fw.calling_area), 0); },
       .expect = outcome::term(1, 8)},
      {.name = "calling area not page aligned", .status = snp, .blob = blob_at::node, .vmpl = 1,
       .tweak = [](guest& g) { g.fw.set_secrets(0x200000, addr_of(g.fw.calling_area) + 0x800, 2); },
       .expect = outcome::term(1, 9), .svsm = 2},
      {.name = "SVSM without hypervisor feature 5", .status = snp, .blob = blob_at::node, .vmpl = 1,
       .tweak = [](guest&) { sim_sev.hv_features = 0x1; }, .expect = outcome::term(1, 3), .svsm = 1,
       .blob_recorded = true},
      {.name = "SNP with protocol version 1", .status = snp,
       .tweak = [](guest&) { sim_sev.hv_min = sim_sev.hv_max = 1; }, .expect = outcome::term(0, 2)},
      {.name = "hypervisor without the SNP feature", .status = snp,
       .tweak = [](guest&) { sim_sev.hv_features = 0x20; }, .expect = outcome::term(0, 2)},
      {.name = "features answered with a wrong code", .status = snp,
       .tweak = [](guest&) {
         sim_sev.answer = [](uint64_t r) -> std::optional<uint64_t> {
           // The features are good (0x21) but the code in the low twelve bits is 0x082 where a
           // features response carries 0x081. The start-up must check the code before it uses the
           // value. Returning nullopt leaves other requests to the simulator's normal answer.
           if (r == 0x080) return (0x21ull << 12) | 0x082;
           return std::nullopt;
         };
       },
       .expect = outcome::term(0, 2)},
      {.name = "SNP without SEV-ES", .status = 0x5, .expect = outcome::term(0, 2),
       .check = [](guest&) { EXPECT_EQ(own_requests(), std::vector<uint64_t>{0x20100}) << "no negotiation"; }},
      {.name = "blob, but the status shows no SNP", .status = 0x3, .blob = blob_at::node,
       .expect = outcome::error(not_status),
       .check = [](guest&) {
         // The mismatch is reported before any negotiation, RMPADJUST or table copy, so a
         // maintainer who moves the check later will fail these three lines.
         EXPECT_TRUE(sim_sev.rmpadjust_pages.empty());
         EXPECT_TRUE(own_requests().empty());
         EXPECT_EQ(snp_cpuid_page_copy.entry_count, 0u);
       }},
      {.name = "blob on a plain SEV guest", .status = 0x1, .blob = blob_at::node,
       .expect = outcome::error(not_status)},
      // The first-stage #VC handler refuses an answer without SEV before the
      // start-up could report it.
      {.name = "blob, but its table denies SEV", .status = snp, .blob = blob_at::node,
       .tweak = [](guest& g) { g.fw.cpuid->entries[2].out_eax = 0x1; }, .expect = outcome::term(0, 0),
       .blob_recorded = true},
      {.name = "GHCB page in a 2 MiB RMP entry: asked again on the CPUID page", .status = snp,
       .blob = blob_at::node,
       .tweak = [](guest&) { sim_sev.rmp[addr_of(ghcb_page) >> 12].covered_2m = true; }, .mask = 1ull << 51,
       .blob_recorded = true,
       .check = [](guest& g) {
         // When the GHCB page lies in a 2 MiB RMP entry, RMPADJUST on it gives no verdict on the
         // VMPL. The question is repeated on the CPUID page, and its success means VMPL 0, so the
         // SVSM level stays 0.
         EXPECT_EQ(sim_sev.rmpadjust_pages, (std::vector<uint64_t>{addr_of(ghcb_page), addr_of(g.fw.cpuid)}));
       }},
      {.name = "RMPADJUST fails for another reason", .status = snp, .blob = blob_at::node,
       .tweak = [](guest&) { sim_sev.rmp[addr_of(ghcb_page) >> 12].assigned = false; },
       .expect = outcome::term(0, 0)},
      {.name = "blob above 4 GiB", .status = snp, .blob = blob_at::none,
       .tweak = [](guest& g) {
         // The EFI table holds a 64-bit address, so it can name a blob past 4 GiB. The guest must
         // end instead of recording a truncated address: cc_blob_location is expected to be 0
         // afterwards.
         set_efi_handoff(g.page, "EL64",
                         make_efi_tables(g.arena, true, {{efi_cc_blob_table_guid, 0x100000000ull +
                                                                                                addr_of(g.fw.blob)}}));
       },
       .expect = outcome::term(0, 2)},
      {.name = "entry32 found a bit, CPUID now denies SEV", .status = 0x1, .sev_eax = 0x1,
       .tweak = [](guest&) { sev_status_word = 1; }, .expect = outcome::halt()},
      {.name = "entry32 found a bit, the status MSR shows no SEV", .status = 0,
       .tweak = [](guest&) { sev_status_word = 1; }, .expect = outcome::halt()},
      {.name = "entry32's bit confirmed", .status = 0x1, .tweak = [](guest&) { sev_status_word = 1; },
       .mask = 1ull << 51},
      {.name = "encryption bit 31", .status = 0x1, .sev_ebx = 31, .expect = outcome::halt()},
      {.name = "encryption bit 52", .status = 0x1, .sev_ebx = 52, .expect = outcome::halt()},
      {.name = "encryption bit 32", .status = 0x1, .sev_ebx = 32, .mask = 1ull << 32},
      {.name = "an earlier probe's SVSM state gives way to VMPL 0", .status = snp, .blob = blob_at::node,
       .tweak = [](guest&) {
         // Stale values as an earlier probe leaves them. The features lack bit 5, so if the old
         // level were still believed the guest would end as in the row without that feature; the
         // start-up must clear both values first.
         svsm_vmpl = 0xff;
         svsm_caa_address = 0x1234000;
         sim_sev.hv_features = 0x1;
       },
       .mask = 1ull << 51, .blob_recorded = true, .check = [](guest&) { EXPECT_EQ(svsm_caa_address, 0u); }},
  };
  for (const scenario& row : rows) {
    SCOPED_TRACE(row.name);
    power_on(row.status, row.sev_eax, row.sev_ebx);
    sim_sev.vmpl = row.vmpl;
    // Built after power_on, because the reset gives back the low memory in which the firmware
    // records live.
    guest g(row.blob);
    if (row.tweak) row.tweak(g);
    outcome got = run_guest([&] { sev_boot_setup(row.blob == blob_at::null_page ? nullptr : g.page); });
    EXPECT_EQ(got, row.expect);
    // Compared for guests that ended as well: those rows expect 0, so the mask may be stored only
    // after the checks have passed.
    EXPECT_EQ(mem_encrypt_mask, row.mask);
    // Also compared after a failure. The row with the misaligned calling area expects 2 together
    // with term(1, 9), because the level is stored before the alignment is checked.
    EXPECT_EQ(svsm_vmpl, row.svsm);
    if (row.blob != blob_at::null_page)
      EXPECT_EQ(g.page->cc_blob_location, row.blob_recorded ? addr_of(g.fw.blob) : 0u);
    // Without the SEV bit in CPUID the status MSR is not taken over, and an ended guest may have
    // stopped before storing it, so neither is compared.
    if (got.kind == outcome::returned && (row.sev_eax & 0x2)) EXPECT_EQ(sev_status_word, row.status);
    if (row.check) row.check(g);
  }
}

// On the EFI road the firmware's own #VC handling answers CPUID and its GHCB
// stays registered in the MSR: the start-up's own requests must leave it so.
void firmware_cpuid(exception_regs* frame, uint64_t) {
  hw_cpuid_regs r = sim_cpuid_truth(uint32_t(frame->rax), uint32_t(frame->rcx));
  frame->rax = r.eax, frame->rbx = r.ebx, frame->rcx = r.ecx, frame->rdx = r.edx;
  // CPUID is two bytes long (0F A2). Without the step the guest would return to the same
  // instruction and trap again.
  frame->rip += 2;
}

TEST(sev_boot_setup, firmware_ghcb_stays_registered_on_the_efi_road) {
  for (uint64_t status : {uint64_t(0x3), snp}) {
    power_on(status);
    // Set after power_on so that it replaces the gate's normal first-stage handler. With CPUID
    // answered here, the requests counted at the end are the start-up's own, which shows that the
    // MSR was used and then put back.
    sim_sev.vc_stage1 = firmware_cpuid;
    guest g(blob_at::none);
    sev_boot_setup(g.page);
    EXPECT_EQ(mem_encrypt_mask, 1ull << 51);
    EXPECT_EQ(sim.msrs[msr_ghcb_number], firmware_ghcb);
    EXPECT_FALSE(sim_sev.requests.empty());
  }
}

TEST(sev_boot_setup, no_sev_leaves_every_global_at_its_image_value) {
  for (uint32_t sev_eax : {0u, 0x1u}) {
    // The status MSR says SEV while CPUID denies it. CPUID is asked first, so the MSR must not
    // even be read, and the blob in the page must go unused.
    power_on(0x1, sev_eax, 51);
    guest g(blob_at::node);
    sev_boot_setup(g.page);
    EXPECT_EQ(sev_status_word, 0u);
    EXPECT_EQ(mem_encrypt_mask, 0u);
    EXPECT_EQ(validated_page_touch, 0);
    EXPECT_EQ(g.page->cc_blob_location, 0u);
    EXPECT_EQ(snp_cpuid_page_copy.entry_count, 0u);
    EXPECT_EQ(snp_cpuid_max_std | snp_cpuid_max_hyp | snp_cpuid_max_ext, 0u);
    EXPECT_EQ(svsm_vmpl, 0);
    EXPECT_EQ(svsm_caa_address, 0u);
    EXPECT_EQ(ghcb_protocol_version, 0);
    EXPECT_EQ(status_reads(), 0u);
    EXPECT_TRUE(own_requests().empty()) << "only the CPUID answers";
    EXPECT_TRUE(sim_sev.rmpadjust_pages.empty());
  }
}

TEST(sev_boot_setup, an_encrypted_state_guest_whose_cpuid_denies_sev_is_ended) {
  // CPUID is a #VC here: the first-stage handler checks the answers the
  // start-up relies on.
  for (uint32_t sev_eax : {0u, 0x1u}) {
    power_on(0x7, sev_eax, 51);
    guest g(blob_at::node);
    EXPECT_EQ(run_guest([&] { sev_boot_setup(g.page); }), outcome::term(0, 0)) << sev_eax;
    EXPECT_EQ(sev_status_word, 0u);
    EXPECT_EQ(mem_encrypt_mask, 0u);
  }
}

TEST(sev_boot_setup, touch_rule_follows_ebx_bit_31) {
  for (bool no_touch : {false, true}) {
    // The flag shares EBX with the bit number, so 0x80000033 must still give bit 51 and not spoil
    // the shift.
    power_on(0x1, 0xf, 51 | (no_touch ? 0x80000000u : 0));
    sev_boot_setup(nullptr);
    EXPECT_EQ(validated_page_touch, no_touch ? 0 : 1);
    EXPECT_EQ(mem_encrypt_mask, 1ull << 51);
  }
}

TEST(sev_boot_setup, copies_a_full_table_and_takes_the_last_maximum) {
  power_on(snp);
  guest g(blob_at::node);
  // Keeps the first three entries, among them entries[2], which is leaf 0x8000001F. The loop below
  // then fills the table to 64, the largest count accepted; 65 is refused in the scenarios.
  g.fw.cpuid->entry_count = 3;
  g.fw.add_leaf(0, 0x20);  // a second entry for leaf 0: it wins
  g.fw.add_leaf(0x40000000, 0x40000010);
  while (g.fw.cpuid->entry_count < 64) g.fw.add_leaf(0x7, 0x99);
  // Past the last entry: never looked at.
  snp_cpuid_max_hyp = 0x55;
  sev_boot_setup(g.page);
  EXPECT_EQ(snp_cpuid_max_std, 0x20u);
  EXPECT_EQ(snp_cpuid_max_hyp, 0x40000010u);
  // 0xc10 is the whole table: a 16-byte header and 64 entries of 48 bytes, 0x10 + 64 * 0x30.
  EXPECT_EQ(std::memcmp(&snp_cpuid_page_copy, g.fw.cpuid, 0xc10), 0);
  EXPECT_EQ(mem_encrypt_mask, 1ull << 51);
}

TEST(sev_status_checks, unsupported_snp_bits) {
  // Bits count only when SNP is on. 0xb and 0x8000000000000003 have high or unknown bits but no
  // SNP, so they give 0; 0x1f gives 0x18, the two bits above the three SEV ones; 0x824b87 holds
  // just tolerated bits.
  struct {
    uint64_t status, bits;
  } cases[] = {{0x7, 0}, {0xb, 0}, {0x10007, 0x10000}, {0x80000007, 0x80000000}, {0x824b87, 0},
               {0x8000000000000007, 0x8000000000000000}, {0x8000000000000003, 0}, {0x1f, 0x18}};
  for (const auto& c : cases)
    EXPECT_EQ(snp_unsupported_status_bits(c.status), c.bits) << std::hex << c.status;
}

TEST(sev_status_checks, status_probe) {
  power_on(0x10001, 0x1, 51 | 0x80000000u);
  // A marker value. The probe must leave it alone when CPUID denies SEV, even though EBX has bit
  // 31 set.
  validated_page_touch = 7;
  EXPECT_EQ(sev_status_probe(), 0u) << "no SEV bit in CPUID";
  EXPECT_EQ(validated_page_touch, 7);
  EXPECT_EQ(status_reads(), 0u);
  power_on(0x10007, 0xf, 51);
  EXPECT_EQ(sev_status_probe(), 0x10007u);
  EXPECT_EQ(validated_page_touch, 1);
}

class enforce_status : public ::testing::Test {
 protected:
  // Puts in place by hand what the start-up would have stored: an SNP guest with the unsupported
  // bit 16 and a negotiated version 2.
  void SetUp() override {
    power_on(snp);
    sev_status_word = snp | 0x10000;
    ghcb_protocol_version = 2;
  }
};

TEST_F(enforce_status, tolerated_bits_or_no_snp_return) {
  // In turn plain SNP, SNP with tolerated bits, and the unsupported bit 16 on a guest without SNP.
  for (uint64_t status : {snp, uint64_t(snp | 0x824b80), uint64_t(0x10003)}) {
    sev_status_word = status;
    EXPECT_EQ(run_guest(snp_enforce_supported_status), outcome{}) << std::hex << status;
  }
  EXPECT_TRUE(sim_sev.requests.empty());
}

TEST_F(enforce_status, reports_the_bits_through_the_ghcb) {
  ghcb_page_ptr = addr_of(ghcb_page);
  sim_sev.registered_ghcbs.push_back(addr_of(ghcb_page));
  sim_sev.ghcb.strict = true;
  // Fills the page with stale bytes, so the zero and exact values checked below must have been
  // written by the report itself.
  std::memset(ghcb_page, 0xee, sizeof ghcb_page);
  // The exception is caught here and not through run_guest because the test needs the details in
  // it, such as the offending bits in ghcb_info2.
  try {
    snp_enforce_supported_status();
    ADD_FAILURE() << "returned";
  } catch (const sim_guest_terminated& t) {
    EXPECT_TRUE(t.through_ghcb);
    EXPECT_EQ(t.set, 0u);
    EXPECT_EQ(t.code, 2u);
    EXPECT_EQ(t.ghcb_info2, 0x10000u);
  }
  EXPECT_EQ(sim.msrs[msr_ghcb_number], addr_of(ghcb_page));
  uint64_t valid[2], code;
  std::memcpy(valid, ghcb_page + 0x3f0, 16);
  std::memcpy(&code, ghcb_page + 0x390, 8);
  EXPECT_EQ(code, 0x8000fffeu);
  EXPECT_EQ(valid[0], 0u);
  // The valid bitmap at 0x3f0 has one bit for each 8 bytes of the page. The exit code at 0x390 is
  // bit 0x390 / 8 = 0x72, or bit 50 of the second word, and the two exit info fields follow it,
  // hence three ones from there.
  EXPECT_EQ(valid[1], 7ull << (0x72 - 64)) << "exactly the three exit fields";
  // Usage and version as at every exit: a hypervisor that checks them takes the report.
  uint32_t usage;
  uint16_t version;
  std::memcpy(&usage, ghcb_page + 0xffc, 4);
  std::memcpy(&version, ghcb_page + 0xffa, 2);
  EXPECT_EQ(usage, 0u);
  EXPECT_EQ(version, 2u);
  EXPECT_TRUE(sim_sev.ghcb.violations.empty()) << sim_sev.ghcb.violations.front();
}

TEST_F(enforce_status, without_a_usable_ghcb_the_guest_terminates_through_the_msr) {
  ghcb_protocol_version = 1;
  EXPECT_EQ(run_guest(snp_enforce_supported_status), outcome::term(0, 2));
  ghcb_protocol_version = 2;
  EXPECT_EQ(run_guest(snp_enforce_supported_status), outcome::term(0, 2)) << "the page cannot be set up";
}

// A page table that maps the 2 MiB page holding encryption_test_word with
// the given encryption bit, and the reads through it as the memory
// controller would answer them.
struct enc_tables {
  low32_arena arena{1 << 16};
  uint64_t top;
  enc_tables(uint64_t table_mask) {
    auto* pml4 = arena.alloc<uint64_t>(4096, 4096);
    auto* pdpt = arena.alloc<uint64_t>(4096, 4096);
    auto* pd = arena.alloc<uint64_t>(4096, 4096);
    uint64_t va = addr_of(&encryption_test_word);
    pml4[0] = addr_of(pdpt) | 0x3;
    pdpt[(va >> 30) & 511] = addr_of(pd) | 0x3;
    // Flags 0x83 are present, writable and large page, so this entry maps 2 MiB itself. For an
    // address 0x40345678 both indexes are 1 and the base is 0x40200000. Only this leaf carries the
    // mask under test. The walk starts from pml4[0], so the test word must lie below 512 GiB.
    pd[(va >> 21) & 511] = (va & ~0x1fffffull) | 0x83 | table_mask;
    top = addr_of(pml4);
  }
};

void use_encryption_model(uint64_t true_mask) {
  sim_sev.read_via_cr3 = [true_mask](uint64_t top, const volatile uint64_t* address) -> uint64_t {
    walk_result w = page_walk(top, false, addr_of(const_cast<uint64_t*>(address)), true_mask);
    if (w.kind != walk_result::mapped) throw sim_fault{"read through tables: " + w.describe()};
    bool encrypted = (w.entries[w.level] & true_mask) != 0;
    // The pattern is not zero, so a read without the right bit differs from the stored word
    // whatever random value was written.
    return encrypted ? *address : *address ^ 0x5a5a5a5a5a5a5a5aull;  // read without the key
  };
}

class verify_bit : public ::testing::Test {
 protected:
  void SetUp() override {
    power_on(snp);
    sev_status_word = snp;
    mem_encrypt_mask = 1ull << 51;
    sim.cr4 = 0x6b0;  // PGE among others
    use_encryption_model(1ull << 51);
  }
};

TEST_F(verify_bit, right_bit_passes_and_puts_cr4_back) {
  enc_tables t(1ull << 51);
  sim.rdrand_values = {{false, 0}, {false, 0}, {true, 0x1122334455667788}};
  EXPECT_EQ(verify_encryption_bit(t.top), t.top);
  EXPECT_EQ(encryption_test_word, 0x1122334455667788u);
  EXPECT_EQ(sim_sev.read_via_cr3_tables, std::vector<uint64_t>{t.top});
  // CR4 0x6b0 loses bit 7 (PGE), which gives 0x630, and then gets it back. Clearing PGE flushes
  // global TLB entries, so the test read goes through the new tables.
  EXPECT_EQ(sim.cr_writes, (std::vector<std::pair<int, uint64_t>>{{4, 0x630}, {4, 0x6b0}}));
  EXPECT_EQ(sim.cr4, 0x6b0u);
}

TEST_F(verify_bit, wrong_or_missing_bit_halts_on_the_fixed_stack) {
  for (uint64_t table_mask : {1ull << 47, 0ull}) {
    SCOPED_TRACE(table_mask);
    // Cleared for each mask, so the second round cannot pass on the value the first one left.
    sim_sev.halt_stack.reset();
    enc_tables t(table_mask);
    sim.rdrand_values = {{true, 0x0123456789abcdef}};
    EXPECT_EQ(run_guest([&] { verify_encryption_bit(t.top); }), outcome::halt());
    EXPECT_EQ(sim_sev.halt_stack, 0xfffffffffffff000ull);
  }
}

TEST_F(verify_bit, randomness_is_checked_and_bounded) {
  enc_tables t(1ull << 51);
  // The eleventh value would succeed but must not be reached: after ten failures the guest halts,
  // before any read through the tables.
  sim.rdrand_values.assign(10, {false, 0});
  sim.rdrand_values.push_back({true, 1});
  EXPECT_EQ(run_guest([&] { verify_encryption_bit(t.top); }), outcome::halt()) << "ten failures in a row";
  EXPECT_TRUE(sim_sev.read_via_cr3_tables.empty());
  // ECX 0x80002001 has bit 30 clear, so CPUID offers no RDRAND. The queued value must then remain
  // unused.
  sim_set_cpuid(1, 0, {0x00a20f12, 0x800, 0x80002001, 0x078bfbff});
  sim.rdrand_values = {{true, 1}};
  EXPECT_EQ(run_guest([&] { verify_encryption_bit(t.top); }), outcome::halt()) << "no RDRAND in CPUID";
  EXPECT_EQ(sim.rdrand_values.size(), 1u) << "RDRAND was not executed";
}

TEST_F(verify_bit, nothing_to_check_without_encryption) {
  for (auto [status, mask] : {std::pair<uint64_t, uint64_t>{0, 1ull << 51}, {snp, 0}}) {
    sev_status_word = status;
    mem_encrypt_mask = mask;
    sim.rdrand_values = {{true, 1}};
    EXPECT_EQ(verify_encryption_bit(0x1000), 0x1000u);
    EXPECT_EQ(sim.rdrand_values.size(), 1u);
    EXPECT_TRUE(sim.cr_writes.empty());
  }
}

TEST_F(verify_bit, snp_data_mapped_before_the_check) {
  guest g(blob_at::node);
  // Stands in for the start-up, which would have recorded the blob here. The expected list starts
  // with the 0x28 bytes of the blob and then takes one page for the CPUID table.
  g.page->cc_blob_location = uint32_t(addr_of(g.fw.blob));
  g.fw.blob->cpuid_page_length = 0x40000000;  // claims a gigabyte: one page is mapped
  enc_tables t(1ull << 51);
  sim.rdrand_values = {{true, 5}};
  EXPECT_EQ(sev_map_cc_data_and_verify(t.top), t.top);
  uint64_t blob = addr_of(g.fw.blob), cpuid = addr_of(g.fw.cpuid);
  EXPECT_EQ(ident_map_calls,
            (std::vector<std::pair<uint64_t, uint64_t>>{{blob, blob + 0x28}, {cpuid, cpuid + 0x1000}}));
  EXPECT_EQ(sim_sev.read_via_cr3_tables.size(), 1u);
  // Without SNP, or without a recorded blob, only the check runs.
  ident_map_calls.clear();
  // The first call has a blob but no SNP, the second SNP but no blob. Each consumes one random
  // value, so the queue is refilled, and each adds one read, which brings the total to three.
  sev_status_word = 0x3;
  sim.rdrand_values = {{true, 5}};
  sev_map_cc_data_and_verify(t.top);
  g.page->cc_blob_location = 0;
  sev_status_word = snp;
  sim.rdrand_values = {{true, 5}};
  sev_map_cc_data_and_verify(t.top);
  EXPECT_TRUE(ident_map_calls.empty());
  EXPECT_EQ(sim_sev.read_via_cr3_tables.size(), 3u);
}

TEST(snp_probe, caches_only_a_true_answer) {
  power_on(0x3);
  EXPECT_FALSE(snp_probe_active());
  EXPECT_FALSE(snp_probe_active());
  EXPECT_EQ(status_reads(), 2u) << "a false answer probes again";
  sim.msrs[0xc0010131] = snp;
  EXPECT_TRUE(snp_probe_active());
  size_t cpuid = sim.cpuid_log.size(), msrs = sim.msr_reads.size();
  // The MSR now denies SNP, yet the cached answer must hold without another CPUID or MSR read.
  sim.msrs[0xc0010131] = 0;
  EXPECT_TRUE(snp_probe_active());
  EXPECT_EQ(sim.cpuid_log.size(), cpuid);
  EXPECT_EQ(sim.msr_reads.size(), msrs);
}

TEST(snp_probe, calling_area_msr_believed_only_from_the_table_or_the_firmware_road) {
  struct {
    const char* name;
    bool table, firmware_road;
    uint8_t vmpl;
  } cases[] = {{"hypervisor's word alone", false, false, 0},
               {"copied table", true, false, 0xff},
               {"firmware road", false, true, 0xff}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    power_on(snp, 0xf | (1u << 28));
    sim.msrs[0xc001f000] = 0x5555000;
    if (c.table) {
      snp_cpuid_page_copy.entry_count = 2;
      snp_cpuid_page_copy.entries[0] = {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0, 0};
      snp_cpuid_page_copy.entries[1] = {0x8000001f, 0, 0, 0, 0xf | (1u << 28), 51, 0, 0, 0};
    }
    // Any pointer that is not null marks the firmware road. It is put back to null at the end of
    // the round, or it would vouch for the calling area in later cases.
    if (c.firmware_road) efi_firmware_systab = &sim;
    EXPECT_TRUE(snp_probe_active());
    EXPECT_EQ(svsm_vmpl, c.vmpl);
    EXPECT_EQ(svsm_caa_address, c.vmpl ? 0x5555000u : 0u);
    efi_firmware_systab = nullptr;
  }
  // A VMPL already known from the secrets page stays.
  power_on(snp, 0xf | (1u << 28));
  // A level that is already set must not be overwritten with 0xff, nor its calling area with the
  // MSR's value.
  svsm_vmpl = 2;
  svsm_caa_address = 0x6000;
  EXPECT_TRUE(snp_probe_active());
  EXPECT_EQ(svsm_vmpl, 2);
  EXPECT_EQ(svsm_caa_address, 0x6000u);
  EXPECT_EQ(snp_cpuid_copy_address(), addr_of(&snp_cpuid_page_copy));
}

}  // namespace
