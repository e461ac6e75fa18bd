// The stub driver against the simulated firmware, in both widths: every
// failure path ends in Exit with what the driver took given back, all but
// the pages whose attributes it had the firmware change; the
// randomisation rules; leaving boot services with its one retry; and a whole
// boot into the kernel with the ledger holding only what the kernel keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/active_page.h"
#include "efistub/efi_display.h"
#include "efistub/efi_initrd.h"
#include "efistub/efi_pci_dma.h"
#include "efistub/efi_random_seed.h"
#include "efistub/efi_tpm_log.h"
#include "efistub/efi_unaccepted_table.h"
#include "efistub/efi_exit_boot.h"
#include "efistub/efi_memmap.h"
#include "efistub/efi_options.h"
#include "efistub/efi_paging_switch.h"
#include "efistub/efi_random_slot.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_stub.h"
#include "extract/kernel_loader.h"
#include "image/boot_param_page.h"
#include "image/image_format.h"
#include "tests/sim/sim_kernel_jump.h"
#include "tests/unit/efistub/efi_fw_fixture.h"
#include "tests/unit/extract/fixture_files.h"

// --- Seams steered by the tests (linked with --wrap) ---
namespace {

// State the __wrap_ functions below read and write. SetUp assigns a fresh value, so counts,
// recorded calls and steering start anew for each test and for each table row that calls SetUp
// again.
struct seams {
  // kaslr_random_u64
  uint64_t kaslr_value = 0x5555aaaa3333cccc;
  // Counts calls so that the nokaslr row can prove the source was left alone, not merely that its
  // value went unused.
  int kaslr_calls = 0;
  // efi_get_rng_bytes: a value written, or none (the protocol absent)
  std::optional<uint64_t> rng_value;
  // Counts refused calls too, so a run without the protocol still shows one attempt.
  int rng_calls = 0;
  // sev_status_probe
  uint64_t sev_status = 0;
  // efi_setup_5level_paging: none, the real one, or a failure
  bool make_trampoline = false;
  // Checked before make_trampoline, so a failure set here wins even when with_trampoline() asked
  // for the real one.
  efi_status trampoline_status = EFI_SUCCESS;
  // efi_obtain_initrd
  efi_status initrd_status = EFI_SUCCESS;
  // All ones marks "not called": the hand-off path passes 0, which a default of 0 could not tell
  // apart from no call.
  uint64_t initrd_loaded_image = ~0ull;
  // While null, the wrapper leaves the caller's table pointer as it was.
  efi_initrd_location_table* initrd_table = nullptr;  // stored through the last argument when set
  // efi_place_at_random_slot: what it was given
  struct placement {
    uint64_t size, alignment;
    uint32_t seed, memory_type;
    uint64_t minimum, maximum;
  };
  // One entry per call, recorded before the real function runs, so a placement that then fails is
  // recorded as well.
  std::vector<placement> placements;
  // unpack_kernel_payload: the virtual address it was given
  std::vector<uint64_t> unpack_virtual;
  // efi_quiesce_pci_dma
  int quiesce_calls = 0;
  // Runs inside the quiesce call, which lets a test change the memory map at exactly that moment.
  std::function<void()> on_quiesce;
} seam;

}  // namespace

extern "C" {
uint64_t __real__Z16kaslr_random_u64PKc(const char*);
// The names are the mangled C++ symbols: 16 is the length of kaslr_random_u64 and PKc its const
// char* parameter. If a wrapped function's signature changes, its symbol changes too, and these
// names must follow or the linker no longer diverts the calls.
uint64_t __wrap__Z16kaslr_random_u64PKc(const char*) {
  seam.kaslr_calls++;
  return seam.kaslr_value;
}
efi_status __wrap__Z17efi_get_rng_bytesmPv(uint64_t size, void* buffer) {
  seam.rng_calls++;
  if (!seam.rng_value) return EFI_NOT_FOUND;
  // Copies at most the eight bytes there are; a larger request keeps its remaining bytes as the
  // caller left them.
  std::memcpy(buffer, &*seam.rng_value, size < 8 ? size : 8);
  return EFI_SUCCESS;
}
uint64_t __wrap__Z16sev_status_probev() { return seam.sev_status; }
efi_status __real__Z23efi_setup_5level_pagingv();
efi_status __wrap__Z23efi_setup_5level_pagingv() {
  // A status other than success returns before the real setup runs, so the simulated failure
  // leaves no trampoline allocated.
  if (seam.trampoline_status != EFI_SUCCESS) return seam.trampoline_status;
  // Without with_trampoline() the step succeeds and does nothing, so tests that are not about five
  // levels have no trampoline in their ledger.
  return seam.make_trampoline ? __real__Z23efi_setup_5level_pagingv() : EFI_SUCCESS;
}
efi_status __wrap__Z17efi_obtain_initrdmmmPP25efi_initrd_location_table(uint64_t loaded_image, uint64_t, uint64_t,
                                                                        efi_initrd_location_table** table) {
  // The two unnamed arguments are ignored; the loaded image address is kept because its being 0 is
  // what marks the hand-off path.
  seam.initrd_loaded_image = loaded_image;
  if (seam.initrd_table) *table = seam.initrd_table;
  return seam.initrd_status;
}
efi_status __real__Z24efi_place_at_random_slotmmPmjjmm(uint64_t, uint64_t, uint64_t*, uint32_t, uint32_t, uint64_t,
                                                       uint64_t);
efi_status __wrap__Z24efi_place_at_random_slotmmPmjjmm(uint64_t size, uint64_t alignment, uint64_t* out,
                                                       uint32_t seed, uint32_t type, uint64_t minimum,
                                                       uint64_t maximum) {
  // Recorded first and then forwarded unchanged: the real slot choice still decides where the
  // kernel goes.
  seam.placements.push_back({size, alignment, seed, type, minimum, maximum});
  return __real__Z24efi_place_at_random_slotmmPmjjmm(size, alignment, out, seed, type, minimum, maximum);
}
void __wrap__Z19efi_quiesce_pci_dmav() {
  seam.quiesce_calls++;
  if (seam.on_quiesce) seam.on_quiesce();
}
int64_t __real__Z21unpack_kernel_payloadmmPFvPKcE(uint64_t, uint64_t, loader_error_callback);
// Records the virtual address and unpacks for real, so the entry point the tests check comes from
// a genuinely loaded kernel.
int64_t __wrap__Z21unpack_kernel_payloadmmPFvPKcE(uint64_t output, uint64_t virt, loader_error_callback cb) {
  seam.unpack_virtual.push_back(virt);
  return __real__Z21unpack_kernel_payloadmmPFvPKcE(output, virt, cb);
}
}

namespace {

// How a run of the driver ended.
struct outcome {
  // returned: efi_stub_entry came back to its caller; exited: the firmware's Exit was called;
  // halted: the driver stopped the machine; entered: the jump to the kernel was made. The last
  // three arrive as exceptions that boot() catches.
  enum kind_t { returned, exited, halted, entered } kind;
  efi_status status = 0;  // returned / exited
  // Set for a run that entered the kernel; 0 otherwise.
  uint64_t entry = 0, page = 0;
};

// The upper bound expected for placement with 64-bit firmware, in other words no bound.
constexpr uint64_t all_ones = ~0ull;

// Fixture for complete runs of the driver: SetUp puts the driver's globals and the payload into a
// known state, the helpers arrange the firmware, and boot() runs the entry point and turns its
// ending into an outcome. Table tests call SetUp and TearDown themselves around each row, so both
// must stand being called repeatedly on one object.
class stub_driver : public efi_fw_test {
 protected:
  // host_image_payload points into this vector. Call use_payload() after anything that may move or
  // resize its storage.
  std::vector<uint8_t> payload;
  std::map<std::string, uint64_t> values;

  void SetUp() override {
    efi_fw_test::SetUp();
    // Must come before a test steers the seams: settings made ahead of SetUp are lost, which is
    // why table rows arrange theirs after it.
    seam = {};
    // The driver keeps its findings and parsed options in globals that outlive a run. Without this
    // reset, a nokaslr or an interface address from one boot would steer the next.
    efi_loaded_image_ptr = efi_dxe_services_ptr = efi_memattr_ptr = 0;
    efi_kaslr_disable_option = nullptr;
    efi_la57_trampoline = 0;
    efi_opt_nokaslr = efi_opt_noinitrd = efi_opt_no5lvl = efi_opt_nochunk = 0;
    efi_opt_nosoftreserve = efi_opt_disable_early_pci_dma = 0;
    efi_opt_mem_encrypt = 0;
    // With this threshold the mem= notice stays off the console; the randomisation rows raise the
    // output with efi=debug to see it.
    efi_print_threshold = 5;
    active_boot_param_page = 0;
    // Read again on each SetUp, so a test that damages the payload in memory does not affect the
    // ones after it.
    payload = read_bytes(std::string(MINI_KERNEL_DIR) + "/mini_kernel_a.payload");
    values = read_values(std::string(MINI_KERNEL_DIR) + "/mini_kernel_a.values.txt");
    ASSERT_FALSE(payload.empty());
    use_payload();
  }
  // Drops the pointers into the payload vector before the fixture, and the vector with it, is
  // destroyed.
  void TearDown() override {
    host_image_payload = {};
    active_boot_param_page = 0;
    efi_fw_test::TearDown();
  }
  uint64_t kernel_bytes() const {
    // Uses the driver's own size rule on the mini kernel's values, so the expected ledger follows
    // if that rule changes. at() throws when the values file lacks the key.
    return efi_kernel_allocation_size(values.at("decompressed_size"), image_layout.mem_span);
  }
  // The real trampoline on a processor with five paging levels (prepared
  // with 64-bit firmware only).
  void with_trampoline() {
    seam.make_trampoline = true;
    // Leaf 0 reports 0xd as the highest leaf, which makes leaf 7 valid to query; bit 16 of ECX in
    // leaf 7 is the processor's flag for five-level paging.
    sim_set_cpuid(0, 0, {0xd, 0, 0, 0});
    sim_set_cpuid(7, 0, {0, 0, 1u << 16, 0});
  }
  // Describes the current vector to the loader. The sizes come from the values file and not from
  // the payload, so damaged bytes leave the announced sizes right.
  void use_payload() {
    host_image_payload = {payload.data(), uint32_t(payload.size()), uint32_t(values.at("decompressed_size")),
                          uint32_t(values.at("reloc_bound"))};
  }

  // This image's LOADED_IMAGE interface on the image handle, with load options.
  void give_load_options(const std::u16string& text) {
    // Empty text becomes a null pointer with size 0, an image started with no options at all.
    uint64_t options = text.empty() ? 0 : fw.low_utf16(text);
    // Fields follow the UEFI layout of EFI_LOADED_IMAGE_PROTOCOL in order; word() marks the
    // pointer-sized ones. The options size is in bytes without a terminator: u"console=ttyS0" has
    // 13 characters and gives 26.
    sim_efi_record r;
    r.u32(0x1000).word(0).word(fw.systab).word(0).word(0).word(0)
        .u32(uint32_t(text.size() * 2)).word(options).word(0).u64(0).u32(efi_loader_code).u32(efi_loader_data)
        .fn("LoadedImage.Unload", "w");
    fw.install_protocol(efi_guid_of(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b),
                        fw.build(r), fw.image_handle);
  }

  // Runs the entry point once. With no page the driver starts as a firmware application and builds
  // its own; with a page it takes the path of a loader that hands one over. A null systab means
  // the simulated firmware's table.
  outcome boot(boot_param_page* page = nullptr, void* systab = nullptr) {
    outcome o{outcome::returned};
    if (!systab) systab = reinterpret_cast<void*>(uintptr_t(fw.systab));
    run([&] {
      // Exit, a halt and the jump to the kernel do not return on real hardware; the simulation
      // throws instead. They are caught inside the callable given to run(), so no exception has to
      // pass through it.
      try {
        o.status = efi_stub_entry(fw.image_handle, systab, page);
      } catch (const sim_efi_exit& e) {
        o = {outcome::exited, e.status};
        // Exit must be given the handle the driver was started with, so each exiting run checks it
        // here.
        EXPECT_EQ(e.image_handle, fw.image_handle);
      } catch (const sim_halted&) {
        o = {outcome::halted};
      } catch (const sim_kernel_entered& k) {
        o = {outcome::entered, 0, k.entry, k.page};
      }
    });
    return o;
  }

  // The console as printed, without the CR of each line end.
  std::string console() const {
    std::string s = fw.conout_text;
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
  }
  // Firmware calls made after the first ExitBootServices call.
  std::vector<std::string> calls_after_first_exit() const {
    std::vector<std::string> names = fw.trace_names(), after;
    auto it = std::find(names.begin(), names.end(), "ExitBootServices");
    if (it != names.end()) after.assign(it + 1, names.end());
    return after;
  }
  // Every E820 entry (the page's and the overflow node's) starts at a
  // descriptor of the final map recorded in the hand-off block and has its
  // type, and together they cover exactly the bytes of its known types.
  void expect_e820_matches_final_map(const boot_param_page& page) const {
    const efi_handoff_info& info = page.efi_handoff_info;
    // The block stores the address in two 32-bit halves, joined here.
    uint64_t map = uint64_t(info.map_high) << 32 | info.map_low;
    std::map<uint64_t, uint32_t> starts;
    uint64_t known_bytes = 0;
    // Steps by the size the firmware reported, not by the size of the struct: descriptors here are
    // 48 bytes while the struct has 40, so struct-sized steps would go astray from the second one
    // on.
    for (uint32_t off = 0; off < info.map_bytes; off += info.map_desc_bytes) {
      const auto* d = reinterpret_cast<const efi_memory_descriptor*>(uintptr_t(map + off));
      // Types above 15 are outside the known range; they are expected to have no E820 entry and do
      // not count towards the bytes.
      if (d->type > 15) continue;
      starts[d->physical_start] = efi_e820_type_of(d->type, d->attribute);
      known_bytes += d->number_of_pages * 4096;
    }
    std::vector<e820_range> all(page.e820_ranges, page.e820_ranges + page.e820_count);
    for (uint64_t n = page.boot_protocol_header.boot_data_list; n;) {
      const auto* node = reinterpret_cast<const boot_data_node*>(uintptr_t(n));
      // Nodes of other kinds on the list are passed over; the entries in an overflow node count
      // exactly like those in the page.
      if (node->node_kind == e820_overflow)
        for (uint32_t off = 0; off < node->node_data_bytes; off += 20) {
          e820_range r;
          // Entries are packed at 20 bytes, so the second one is not aligned for its 64-bit
          // fields; hence a copy and not a cast.
          std::memcpy(&r, boot_data_payload(node) + off, sizeof r);
          all.push_back(r);
        }
      n = node->next_node;
    }
    uint64_t covered = 0;
    for (const e820_range& r : all) {
      // Neighbours of one type may be merged, so an entry can cover several descriptors. Its start
      // is looked up here, and the byte total at the end shows whether anything was dropped or
      // counted twice.
      auto it = starts.find(r.range_base);
      // A failed ASSERT leaves this helper but not the calling test.
      ASSERT_NE(it, starts.end()) << std::hex << r.range_base;
      EXPECT_EQ(it->second, r.range_type) << std::hex << r.range_base;
      covered += r.range_length;
    }
    EXPECT_EQ(covered, known_bytes);
  }

 public:
  // Memory-map entries that the test adds beyond RAM: alternating types, so
  // that they cannot merge into fewer E820 entries.
  void add_unmergeable_ranges(unsigned n) {
    // One page each from 4 GiB up: number 0 is ACPI NVS at 0x100000000, number 1 reserved at
    // 0x100001000, and so on. They touch, so the change of type alone keeps them apart.
    for (unsigned i = 0; i < n; ++i)
      fw.add_memory(i % 2 ? efi_reserved_memory_type : efi_acpi_memory_nvs, 0x100000000ull + i * 0x1000ull, 1);
  }
};

// --- The failure table ---

struct failure_row {
  const char* name;
  // Called after SetUp, the trampoline and the load options and before the boot, so it can
  // override any of them.
  std::function<void(stub_driver&, sim_efi_firmware&)> arrange;
  efi_status status;
  std::string printed;  // the console's text (without CR)
  // The firmware was asked to change attributes of the kernel's code and of
  // the trampoline's (64-bit firmware only): those allocations stay.
  bool keeps_changed_pages = false;
};

const std::string stub_failed = "EFI stub: ERROR: efi_stub_entry() failed!\n";

// Memory types an NX policy of the firmware covers: the kernel's code and
// the trampoline come non-executable.
constexpr uint64_t nx_loader_memory = 1u << efi_loader_code | 1u << efi_loader_data;

// Refuses the attribute call whose range is `bytes` long.
void refuse_length(sim_efi_firmware& fw, const char* member, uint64_t bytes) {
  // Tells the calls apart by length, the third argument after the protocol pointer and the base,
  // because the kernel's address is random. Returning nullopt lets a call go on to the simulated
  // service. bytes is captured by value since the hook outlives this function.
  fw.fn(member).hook = [bytes](sim_efi_call& c) -> std::optional<efi_status> {
    if (c[2] == bytes) return EFI_ACCESS_DENIED;
    return std::nullopt;
  };
}

class stub_failures : public stub_driver {};

// Each row breaks one step of a run that would otherwise reach the kernel, then compares the exit
// status, the console text and the allocations left over.
TEST_P(stub_failures, every_failure_exits_with_its_status_and_gives_back_what_the_stub_took) {
  const std::string protection_failed = "EFI stub: ERROR: Failed to decompress kernel\n" + stub_failed;
  // With 32-bit firmware no trampoline is prepared, so the refusal aimed at it matches no call and
  // no warning is printed.
  const std::string trampoline_warning = mixed() ? "" : "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\n";
  // fail_call() takes the number of the call to fail, so an allocation added early in the driver
  // shifts these rows: the first pool request is the command line, the second the option parser's.
  // The command line row injects EFI_DEVICE_ERROR yet expects EFI_OUT_OF_RESOURCES, as the driver
  // reports its own status there. Status 0x10007 is reported as 0x10000: the low three bits are
  // not among the unsupported features.
  const failure_row rows[] = {
      {"LOADED_IMAGE missing", [](stub_driver&, sim_efi_firmware& fw) { fw.bs(efi_bs_handle_protocol).fail_call(1, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n"},
      {"page allocation", [](stub_driver&, sim_efi_firmware& fw) { fw.bs(efi_bs_allocate_pages).fail_call(1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, ""},
      {"command line allocation", [](stub_driver&, sim_efi_firmware& fw) { fw.bs(efi_bs_allocate_pool).fail_call(1, EFI_DEVICE_ERROR); },
       EFI_OUT_OF_RESOURCES, ""},
      {"SEV-SNP features", [](stub_driver&, sim_efi_firmware&) { seam.sev_status = 0x10007; },
       EFI_UNSUPPORTED, "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x10000\n"},
      {"trampoline", [](stub_driver&, sim_efi_firmware&) { seam.trampoline_status = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: efi_setup_5level_paging() failed!\n" + stub_failed},
      {"options", [](stub_driver&, sim_efi_firmware& fw) { fw.bs(efi_bs_allocate_pool).fail_call(2, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to parse options\n" + stub_failed},
      {"placement",
       [](stub_driver&, sim_efi_firmware& fw) {
         fw.bs(efi_bs_allocate_pages).hook = [](sim_efi_call& c) -> std::optional<efi_status> {
           // Refuses requests for an exact address, which is how the kernel's slot is taken, and
           // lets the driver's other page allocations through.
           if (c[0] == efi_allocate_address) return EFI_NOT_FOUND;
           return std::nullopt;
         };
       },
       EFI_NOT_FOUND, "EFI stub: ERROR: Failed to decompress kernel\n" + stub_failed},
      {"protection: the init code refused read-only",
       [](stub_driver&, sim_efi_firmware& fw) {
         fw.install_memory_attribute_protocol();
         // Only the read-only request for the init code has this length. By then other attribute
         // changes have been made, so the pages are expected to stay.
         refuse_length(fw, "MA.Set", image_layout.init_code_size);
       },
       EFI_ACCESS_DENIED, "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\n" + protection_failed, true},
      {"protection: the core code refused executable",
       [](stub_driver&, sim_efi_firmware& fw) {
         fw.install_memory_attribute_protocol();
         // Clearing execute-never on the core code is refused, and the driver gives up instead of
         // entering code that cannot run.
         refuse_length(fw, "MA.Clear", image_layout.core_code_size);
       },
       EFI_ACCESS_DENIED, "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\n" + protection_failed, true},
      {"initial RAM disk", [](stub_driver&, sim_efi_firmware&) { seam.initrd_status = EFI_LOAD_ERROR; },
       EFI_LOAD_ERROR, stub_failed},
      {"initial RAM disk, code made executable through the attribute protocol",
       [](stub_driver&, sim_efi_firmware& fw) {
         fw.install_memory_attribute_protocol();
         // The RAM disk step comes after the kernel is unpacked and protected, so failing it ends
         // the run with the attribute changes already made.
         seam.initrd_status = EFI_LOAD_ERROR;
       },
       EFI_LOAD_ERROR, stub_failed, true},
      {"initial RAM disk, code unprotected through the DXE services",
       [](stub_driver&, sim_efi_firmware& fw) {
         fw.add_dxe_services();
         // Loader memory now comes non-executable, so the driver has something to change through
         // the DXE services and the pages count as changed.
         fw.nx_memory_types = nx_loader_memory;
         seam.initrd_status = EFI_LOAD_ERROR;
       },
       EFI_LOAD_ERROR, stub_failed, true},
      {"initial RAM disk, DXE services with nothing to unprotect",
       [](stub_driver&, sim_efi_firmware& fw) {
         // No memory type is marked non-executable here, so no attribute is changed and everything
         // is given back, unlike in the row before.
         fw.add_dxe_services();
         seam.initrd_status = EFI_LOAD_ERROR;
       },
       EFI_LOAD_ERROR, stub_failed},
      {"initial RAM disk after a non-executable trampoline",
       [](stub_driver&, sim_efi_firmware& fw) {
         fw.install_memory_attribute_protocol();
         // The driver clears the flag on 0x1000 bytes of the trampoline's 0x2000. A refusal there
         // is just a warning and the boot goes on, so the RAM disk failure is needed to bring this
         // run to an Exit.
         refuse_length(fw, "MA.Clear", 0x1000);
         seam.initrd_status = EFI_LOAD_ERROR;
       },
       EFI_LOAD_ERROR, trampoline_warning + stub_failed, true},
      {"final map installation",
       [](stub_driver&, sim_efi_firmware& fw) { fw.bs(efi_bs_install_configuration_table).fail_call(1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: exit_boot() failed!\n" + stub_failed},
      {"overflow node",
       [](stub_driver& t, sim_efi_firmware& fw) {
         // With these ranges the map no longer fits the page's table with certainty, so the driver
         // asks for an overflow node.
         t.add_unmergeable_ranges(120);
         fw.bs(efi_bs_allocate_pool).hook = [](sim_efi_call& c) -> std::optional<efi_status> {
           // Recognises the node by its size, a 16-byte header and 20 bytes per entry: three
           // entries make 76. The bound of 1000 admits up to 49 entries (996 bytes). Other
           // loader-data pool requests in this row must not fit the pattern, or they would be
           // refused instead.
           if (c[1] > 16 && (c[1] - 16) % 20 == 0 && c[0] == efi_loader_data && c[1] < 1000) return EFI_OUT_OF_RESOURCES;
           return std::nullopt;
         };
       },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: exit_boot() failed!\n" + stub_failed},
  };
  for (const failure_row& row : rows) {
    SCOPED_TRACE(row.name);
    // GoogleTest has already run SetUp once; this second call gives the row a firmware of its own,
    // with no hooks or allocations from the row before.
    SetUp();
    with_trampoline();
    give_load_options(u"console=ttyS0");
    row.arrange(*this, fw);
    outcome o = boot();
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(console(), row.printed);
    // (memory type, bytes) of what is still allocated; the simulated
    // firmware itself fails the test when a page with changed attributes is freed.
    std::multiset<std::pair<uint32_t, uint64_t>> kept, expected;
    for (const sim_efi_alloc& a : fw.live_allocations()) kept.insert({a.memory_type, a.bytes});
    if (row.keeps_changed_pages) {
      expected.insert({efi_loader_code, kernel_bytes()});
      // The trampoline takes two pages and exists with 64-bit firmware only.
      if (!mixed()) expected.insert({efi_loader_data, 0x2000});
    }
    EXPECT_EQ(kept, expected) << ::testing::PrintToString(fw.live_tags());
    // The global must be cleared even in the rows where the trampoline's pages stay allocated.
    EXPECT_EQ(efi_la57_trampoline, 0u);
    // The application ended through Exit while boot services were still running.
    EXPECT_FALSE(fw.exited);
    TearDown();
  }
}

TEST_P(stub_failures, a_failed_decompression_is_reported_and_the_kernel_pages_go_back) {
  give_load_options(u"");
  // The announced sizes stay right, so it is the decompressor that has to notice the damage.
  payload[payload.size() / 2] ^= 0xff;  // inside the frame
  payload[payload.size() / 2 + 1] ^= 0x55;
  use_payload();
  outcome o = boot();
  ASSERT_EQ(o.kind, outcome::exited);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  std::string c = console();
  // rfind with position 0 tests for a prefix; the reason that follows it is left open.
  EXPECT_EQ(c.rfind("EFI stub: WARNING: Decompression failed: ", 0), 0u) << c;
  EXPECT_NE(c.find("\nEFI stub: ERROR: Failed to decompress kernel\n" + std::string(stub_failed)), std::string::npos) << c;
  // Unpacking failed before any attribute was changed, so here the kernel's pages can be freed
  // too.
  EXPECT_TRUE(fw.live_tags().empty()) << ::testing::PrintToString(fw.live_tags());
}

TEST_P(stub_failures, a_system_table_with_a_wrong_signature_is_never_used) {
  auto* copy = fw.low_of<uint8_t>(0x100);
  std::memcpy(copy, reinterpret_cast<void*>(uintptr_t(fw.systab)), mixed() ? sizeof(efi_system_table32) : sizeof(efi_system_table64));
  // The signature is the first eight bytes of the table, so index 7 is its last byte and the rest
  // of the table stays intact.
  copy[7] ^= 0x01;  // one bit of the signature's last byte
  outcome o = boot(nullptr, copy);
  // Exit is reached through the table that was just rejected, so returning the status is the one
  // way left to report it.
  EXPECT_EQ(o.kind, outcome::returned);
  EXPECT_EQ(o.status, EFI_INVALID_PARAMETER);
  // An empty trace shows that no pointer from the rejected table was followed, not even to print.
  EXPECT_TRUE(fw.trace.empty());

  // A loader's page: the hand-off entries halt instead.
  auto* page = fw.low_of<boot_param_page>();
  o = boot(page, copy);
  EXPECT_EQ(o.kind, outcome::halted);
  EXPECT_TRUE(fw.trace.empty());
  EXPECT_EQ(console(), "");
}

TEST_P(stub_failures, on_the_hand_off_path_the_loaders_page_stays_and_loaded_image_is_never_asked) {
  auto* page = fw.low_of<boot_param_page>();
  // A marker: on the path where the driver builds its own page it writes 0x21 here, so finding
  // 0x71 afterwards shows the loader's value was kept.
  page->boot_protocol_header.loader_id = 0x71;
  // Fails late, after the kernel has been placed, so the clean-up has something to free while the
  // loader's page must survive.
  seam.initrd_status = EFI_NOT_READY;
  outcome o = boot(page);
  ASSERT_EQ(o.kind, outcome::exited);
  EXPECT_EQ(o.status, EFI_NOT_READY);
  // 0 and not the all-ones default: the RAM disk step was reached and was told there is no loaded
  // image.
  EXPECT_EQ(seam.initrd_loaded_image, 0u);
  EXPECT_EQ(efi_loaded_image_ptr, 0u);
  auto names = fw.trace_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "HandleProtocol"), 0);
  EXPECT_EQ(page->boot_protocol_header.loader_id, 0x71);
  EXPECT_TRUE(fw.live_tags().empty()) << ::testing::PrintToString(fw.live_tags());
}

EFI_BOTH_WIDTHS(stub_failures);

// --- Randomisation ---

struct random_row {
  const char* name;
  const char16_t* options;
  bool nokaslr;
  // No value means the random number protocol is absent.
  std::optional<uint64_t> rng;
  uint32_t revision;
  const char16_t* vendor;
  // The low 32 bits of the seed choose the physical slot. Zeroing them turns physical
  // randomisation off while the virtual address stays random. The nokaslr row takes another branch
  // and does not use this field.
  bool low_half_zeroed;
  const char* printed;
};

class stub_randomisation : public stub_driver {};

// The seed is the firmware's random value XORed with kaslr_random_u64. 0x0123456789abcdef and
// 0x5555aaaa3333cccc give 0x5476efcdba980123, so placement is given 0xba980123.
TEST_P(stub_randomisation, the_seed_and_the_virtual_address_follow_the_rules) {
  // Major revision in the upper half, minor in the lower: 0x20046. The oldest AMI case below is
  // 0x20000, and 0x20001 already counts as newer.
  constexpr uint32_t new_revision = (2u << 16) | 70;
  // Rows that look alike pin one rule each. The vendor must match in full, so "American Megatrends
  // Inc." is left alone. With both reasons present, just the AMI message appears. In "xmem=1
  // mem=4G" the first match lies inside a word and the later mem= has no effect. At the default
  // threshold the message is missing but the low half is still zeroed.
  const random_row rows[] = {
      {"rng and entropy", u"efi=debug", false, 0x0123456789abcdefull, new_revision, u"EDK II", false, ""},
      {"no rng", u"efi=debug", false, std::nullopt, new_revision, u"EDK II", false, ""},
      {"old AMI", u"efi=debug", false, 0x0123456789abcdefull, 0x20000, u"American Megatrends", true,
       "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n"},
      {"newer AMI", u"efi=debug", false, 0x0123456789abcdefull, 0x20001, u"American Megatrends", false, ""},
      {"AMI-like vendor", u"efi=debug", false, 0x0123456789abcdefull, 0x20000, u"American Megatrends Inc.", false, ""},
      {"mem=", u"efi=debug mem=4G", false, 0x0123456789abcdefull, new_revision, u"EDK II", true,
       "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\n"},
      {"AMI and mem=", u"mem=4G efi=debug", false, 0x0123456789abcdefull, 0x20000, u"American Megatrends", true,
       "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n"},
      {"mem= after a letter first", u"efi=debug xmem=1 mem=4G", false, 0x0123456789abcdefull, new_revision, u"EDK II",
       false, ""},
      {"mem= at the default threshold", u"mem=4G", false, 0x0123456789abcdefull, new_revision, u"EDK II", true, ""},
      {"nokaslr", u"nokaslr efi=debug mem=4G", true, 0x0123456789abcdefull, new_revision, u"EDK II", true, ""},
  };
  for (const random_row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    give_load_options(row.options);
    seam.rng_value = row.rng;
    fw.set_revision(row.revision);
    std::u16string vendor = row.vendor;
    fw.set_vendor(&vendor);
    outcome o = boot();
    ASSERT_EQ(o.kind, outcome::entered);
    auto* page = reinterpret_cast<boot_param_page*>(uintptr_t(o.page));
    ASSERT_EQ(seam.placements.size(), 1u);
    ASSERT_EQ(seam.unpack_virtual.size(), 1u);
    const auto& p = seam.placements[0];
    EXPECT_EQ(p.size, kernel_bytes());
    // 2 MiB alignment; the minimum below is 16 MiB.
    EXPECT_EQ(p.alignment, 0x200000u);
    EXPECT_EQ(p.memory_type, efi_loader_code);
    EXPECT_EQ(p.minimum, 0x1000000u);
    // 32-bit firmware cannot hand out memory above 4 GiB.
    EXPECT_EQ(p.maximum, mixed() ? 0xffffffffull : all_ones);
    // With nokaslr no random source is even asked, the kernel keeps its default virtual address
    // and the page does not claim a randomised load.
    if (row.nokaslr) {
      EXPECT_EQ(seam.rng_calls, 0);
      EXPECT_EQ(seam.kaslr_calls, 0);
      EXPECT_EQ(p.seed, 0u);
      EXPECT_EQ(seam.unpack_virtual[0], 0x1000000u);
      EXPECT_EQ(page->boot_protocol_header.load_flag_bits & load_flag_randomised_load, 0);
    } else {
      EXPECT_EQ(seam.rng_calls, 1);
      EXPECT_EQ(seam.kaslr_calls, 1);
      // An absent protocol contributes 0, so the seed is then kaslr_random_u64's value alone and
      // its low half 0x3333cccc.
      uint64_t seed = row.rng.value_or(0) ^ seam.kaslr_value;
      EXPECT_EQ(p.seed, row.low_half_zeroed ? 0u : uint32_t(seed));
      // Computed from the whole seed even where the low half is zeroed for placement: the virtual
      // address must not depend on that step.
      EXPECT_EQ(seam.unpack_virtual[0], efi_virtual_address_from_seed(seed, image_layout.mem_span));
      // Set also when just the virtual address is random.
      EXPECT_NE(page->boot_protocol_header.load_flag_bits & load_flag_randomised_load, 0);
    }
    EXPECT_EQ(console(), row.printed);
    TearDown();
  }
}

EFI_BOTH_WIDTHS(stub_randomisation);

// --- Leaving boot services ---

class leaving_boot_services : public stub_driver {
 protected:
  boot_param_page* page = nullptr;
  // Holds pointers into page, so SetUp rebuilds it whenever it takes a new page.
  efi_exit_boot_ctx ctx{};
  int callbacks = 0;

  void SetUp() override {
    stub_driver::SetUp();
    page = fw.low_of<boot_param_page>();
    ctx = {page, &page->efi_handoff_info};
    callbacks = 0;
  }
  // Every successful GetMemoryMap from the n-th on is followed by an
  // allocation, so that the key it gave is stale at once.
  void stale_keys_from(unsigned n) {
    // The lambda owns its copy of this counter and is mutable, so the count carries over from call
    // to call. Failed calls, such as one with too small a buffer, are not counted.
    unsigned seen = 0;
    fw.bs(efi_bs_get_memory_map).after = [this, n, seen](sim_efi_call&, efi_status s) mutable {
      if (s != EFI_SUCCESS || ++seen < n) return;
      uint64_t a = 0;
      // Allocating changes the map and so outdates the key just given out. It is called on the
      // simulation directly and not through the service table, so it does not show up in the call
      // lists the tests compare.
      fw.allocate_pool(efi_boot_services_data, 64, a);
    };
  }
  // The callback is a plain function and context already carries the driver's ctx, so the fixture
  // is reached through the static pointer. leave() must set it first.
  static efi_status counting_fill(efi_map_snapshot* snapshot, void* context) {
    auto* self = static_cast<leaving_boot_services*>(current);
    self->callbacks++;
    return efi_fill_handoff_info(snapshot, context);
  }
  static inline leaving_boot_services* current = nullptr;

  efi_status leave() {
    current = this;
    // Starts as a failure, so a run that ends before the assignment cannot pass for success.
    efi_status s = EFI_ABORTED;
    run([&] { s = efi_leave_boot_services(fw.image_handle, &ctx, counting_fill); });
    return s;
  }
  // Finds the final map among the configuration tables by its GUID, compared as two 64-bit halves;
  // null when it is not installed.
  const efi_map_snapshot* installed_snapshot() const {
    for (const auto& [g, table] : fw.config_tables)
      if (g.low == 0x423ad08b800f683full && g.high == 0xb4e26f3c5c9693a2ull)
        return reinterpret_cast<const efi_map_snapshot*>(uintptr_t(table));
    return nullptr;
  }
};

TEST_P(leaving_boot_services, records_the_final_map_and_ends_boot_services) {
  ASSERT_EQ(leave(), EFI_SUCCESS);
  EXPECT_TRUE(fw.exited);
  // The callback runs once per map read, so one call means there was no retry.
  EXPECT_EQ(callbacks, 1);
  const efi_map_snapshot* snap = installed_snapshot();
  ASSERT_NE(snap, nullptr);
  const efi_handoff_info& info = page->efi_handoff_info;
  EXPECT_EQ(std::string(info.loader_tag, 4), mixed() ? "EL32" : "EL64");
  EXPECT_EQ(uint64_t(info.systab_high) << 32 | info.systab_low, fw.systab);
  // The descriptors start 0x28 bytes into the snapshot, right behind its header, and the hand-off
  // block points at them and not at the snapshot.
  EXPECT_EQ(uint64_t(info.map_high) << 32 | info.map_low, uint64_t(uintptr_t(snap)) + 0x28);
  EXPECT_EQ(info.map_bytes, uint32_t(snap->memory_map_size));
  EXPECT_EQ(info.map_desc_bytes, 48u);
  EXPECT_EQ(info.map_desc_version, 1u);
  EXPECT_TRUE(fw.calls_after_exit.empty());
}

TEST_P(leaving_boot_services, a_changed_map_is_read_again_once_into_the_same_buffer) {
  // Only the first read goes stale: the retry's key holds.
  unsigned seen = 0;
  fw.bs(efi_bs_get_memory_map).after = [this, seen](sim_efi_call&, efi_status s) mutable {
    if (s == EFI_SUCCESS && ++seen == 1) {
      uint64_t a = 0;
      fw.allocate_pool(efi_boot_services_data, 64, a);
    }
  };
  ASSERT_EQ(leave(), EFI_SUCCESS);
  EXPECT_TRUE(fw.exited);
  // The block must be filled again for the second map, since its size may have changed.
  EXPECT_EQ(callbacks, 2);
  auto names = fw.trace_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "ExitBootServices"), 2);
  // After a failed ExitBootServices the firmware may already have shut down part of its services,
  // so the retry allocates nothing and makes do with these two calls.
  EXPECT_EQ(calls_after_first_exit(), (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
  // The hand-off block describes the map of the retry, in the installed buffer.
  const efi_map_snapshot* snap = installed_snapshot();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(page->efi_handoff_info.map_bytes, uint32_t(snap->memory_map_size));
  EXPECT_EQ(uint64_t(page->efi_handoff_info.map_high) << 32 | page->efi_handoff_info.map_low,
            uint64_t(uintptr_t(snap)) + 0x28);
}

TEST_P(leaving_boot_services, a_second_change_halts_without_another_service) {
  // From 1 on means the key of the retry goes stale as well.
  stale_keys_from(1);
  // The driver halts and returns no status: after two failed attempts boot services can no longer
  // be relied on to carry out an Exit.
  EXPECT_THROW(leave(), sim_halted);
  EXPECT_FALSE(fw.exited);
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(calls_after_first_exit(), (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
  // Printing would be a firmware call too, so the halt is silent.
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(leaving_boot_services, a_failed_reread_halts_too) {
  // The third GetMemoryMap is the re-read after the stale key. A descriptor
  // size the first fetch would refuse makes it a failed read: the conversion
  // divides by that size and steps through the map with it.
  auto reread_reports = [this](uint64_t descriptor_size) {
    fw.bs(efi_bs_get_memory_map).after = [this, descriptor_size](sim_efi_call& c, efi_status s) {
      if (s != EFI_SUCCESS) return;
      uint64_t a = 0;
      // The second call delivers the map whose key is used for the first exit attempt.
      if (c.fn.calls == 2) fw.allocate_pool(efi_boot_services_data, 64, a);  // only this key goes stale
      // Argument 3 of GetMemoryMap points to the descriptor size, which is overwritten after the
      // service has reported success.
      if (c.fn.calls == 3) c.put_word(3, descriptor_size);
    };
  };
  struct row {
    const char* what;
    std::function<void()> spoil;
  };
  // 39 is one byte less than the 40 a descriptor needs, the largest size that must be refused; 0
  // would lead to a division by zero.
  const row rows[] = {
      {"the re-read fails",
       [this] {
         stale_keys_from(1);
         fw.bs(efi_bs_get_memory_map).fail_call(3, EFI_DEVICE_ERROR);
       }},
      {"the re-read reports descriptor size 0", [&] { reread_reports(0); }},
      {"the re-read reports descriptor size 39", [&] { reread_reports(39); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    r.spoil();
    EXPECT_THROW(leave(), sim_halted);
    // No second ExitBootServices: a map that could not be read has no key to offer.
    EXPECT_EQ(calls_after_first_exit(), (std::vector<std::string>{"GetMemoryMap"}));
    EXPECT_EQ(callbacks, 1) << "the spoilt map is not described";
    EXPECT_EQ(fw.conout_text, "");
  }
}

TEST_P(leaving_boot_services, a_failing_callback_leaves_nothing_installed_or_allocated) {
  current = this;
  efi_status s = EFI_ABORTED;
  run([&] {
    // Fails before the first exit attempt, while boot services still work, so the driver can
    // return the status and clean up instead of halting.
    s = efi_leave_boot_services(fw.image_handle, &ctx, [](efi_map_snapshot*, void*) { return EFI_ABORTED; });
  });
  EXPECT_EQ(s, EFI_ABORTED);
  EXPECT_EQ(installed_snapshot(), nullptr);
  EXPECT_TRUE(fw.live_tags().empty());
  auto names = fw.trace_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "ExitBootServices"), 0);
}

TEST_P(leaving_boot_services, the_pci_quiesce_runs_before_the_map_is_counted) {
  // Disconnecting drivers changes the map: here the quiesce adds 40 entries,
  // which the overflow node must be sized for.
  add_unmergeable_ranges(100);
  seam.on_quiesce = [this] {
    // Starts are two pages apart and ranges one page long; the gaps keep these 40 entries of one
    // type from merging.
    for (unsigned i = 0; i < 40; ++i) fw.add_memory(efi_reserved_memory_type, 0x200000000ull + i * 0x2000ull, 1);
  };
  efi_e820_overflow overflow{};
  efi_status s = EFI_ABORTED;
  run([&] { s = efi_prepare_exit(&overflow); });
  ASSERT_EQ(s, EFI_SUCCESS);
  EXPECT_EQ(seam.quiesce_calls, 0) << "not asked for";
  uint32_t unquiesced = overflow.node_bytes;
  // More than the 16-byte header, so there is room for at least one entry.
  EXPECT_GT(unquiesced, 16u);

  // Given back before the second pass, so that the quiesce is the one difference between the two
  // maps.
  fw.free_pool(overflow.node);
  overflow = {};
  efi_opt_disable_early_pci_dma = 1;
  run([&] { s = efi_prepare_exit(&overflow); });
  ASSERT_EQ(s, EFI_SUCCESS);
  EXPECT_EQ(seam.quiesce_calls, 1);
  // 40 more entries at 20 bytes each make 800 bytes more. Had the map been counted before the
  // quiesce, both sizes would be equal.
  EXPECT_EQ(overflow.node_bytes, unquiesced + 40 * 20) << "the 40 entries of the quiesce were counted";
}

EFI_BOTH_WIDTHS(leaving_boot_services);

// --- A whole boot ---

class stub_boot : public stub_driver {};

TEST_P(stub_boot, enters_the_kernel_with_the_page_and_only_the_kernels_memory_kept) {
  give_load_options(u"console=ttyS0 root=/dev/vda");
  with_trampoline();
  outcome o = boot();
  ASSERT_EQ(o.kind, outcome::entered);
  EXPECT_TRUE(fw.exited);
  EXPECT_TRUE(fw.calls_after_exit.empty()) << ::testing::PrintToString(fw.calls_after_exit);
  // Leaving succeeded at the first attempt.
  EXPECT_TRUE(calls_after_first_exit().empty());
  EXPECT_EQ(console(), "");

  auto* page = reinterpret_cast<boot_param_page*>(uintptr_t(o.page));
  const boot_protocol_header& hdr = page->boot_protocol_header;
  ASSERT_EQ(seam.placements.size(), 1u);
  uint64_t cmdline = uint64_t(page->cmdline_address_high) << 32 | hdr.cmdline_address_low;
  EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(cmdline)), "console=ttyS0 root=/dev/vda");
  // The driver built this page itself, so the header fields checked here are the values it fills
  // in.
  EXPECT_EQ(hdr.loader_id, 0x21);
  EXPECT_EQ(hdr.root_mount_readonly, 1);
  EXPECT_EQ(hdr.video_mode_request, 0xffff);
  EXPECT_EQ(hdr.initrd_address_limit, 0x7fffffffu);
  EXPECT_EQ(page->e801_mem_kib, 0x8000u);
  EXPECT_EQ(std::string(page->efi_handoff_info.loader_tag, 4), mixed() ? "EL32" : "EL64");
  EXPECT_GT(page->e820_count, 0);
  expect_e820_matches_final_map(*page);

  // The ledger: the page, the command line, the kernel, the final map for the
  // kernel and the trampoline it still needs (64-bit firmware only);
  // nothing else.
  std::multiset<std::pair<uint32_t, uint64_t>> kept;  // (memory type, bytes)
  uint64_t kernel_base = 0;
  for (const sim_efi_alloc& a : fw.live_allocations()) {
    // Pool sizes depend on the command line and the map, so they are recorded as 0 and compared by
    // type alone; page allocations are compared by exact size.
    kept.insert({a.memory_type, a.pool ? 0 : a.bytes});
    // The kernel is the one allocation of this type, so its base can be read from the ledger and
    // used to check the entry point.
    if (a.memory_type == efi_loader_code) kernel_base = a.address;
  }
  std::multiset<std::pair<uint32_t, uint64_t>> expected = {
      {efi_loader_data, 0x1000},       // the page
      {efi_loader_data, 0},            // the command line (pool)
      {efi_loader_code, kernel_bytes()},  // the kernel
      {efi_acpi_reclaim_memory, 0},    // the final map (pool)
  };
  if (!mixed()) expected.insert({efi_loader_data, 0x2000});  // the trampoline
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(o.entry, kernel_base + values.at("entry_offset"));
  EXPECT_EQ(o.page, uint64_t(uintptr_t(page)));
  EXPECT_GE(kernel_base, 0x1000000u);
  // The low 21 bits are clear: the base is a multiple of 2 MiB.
  EXPECT_EQ(kernel_base & 0x1fffff, 0u);
}

TEST_P(stub_boot, a_map_beyond_128_entries_hands_the_rest_over_in_a_node) {
  give_load_options(u"");
  // More ranges than the page's 128 entries can hold, whatever the rest of the map looks like.
  add_unmergeable_ranges(140);
  outcome o = boot();
  ASSERT_EQ(o.kind, outcome::entered);
  auto* page = reinterpret_cast<boot_param_page*>(uintptr_t(o.page));
  // The page is filled up before anything goes into the node.
  EXPECT_EQ(page->e820_count, 128);
  uint64_t head = page->boot_protocol_header.boot_data_list;
  ASSERT_NE(head, 0u);
  const auto* node = reinterpret_cast<const boot_data_node*>(uintptr_t(head));
  EXPECT_EQ(node->node_kind, uint32_t(e820_overflow));
  EXPECT_EQ(node->next_node, 0u);
  EXPECT_GT(node->node_data_bytes, 0u);
  EXPECT_EQ(node->node_data_bytes % 20, 0u);
  // Also walks the node, so it shows that nothing is lost or doubled where the table is split.
  expect_e820_matches_final_map(*page);
  EXPECT_TRUE(fw.calls_after_exit.empty());
}

TEST_P(stub_boot, the_hand_off_path_uses_the_loaders_page_and_command_line) {
  auto* page = fw.low_of<boot_param_page>();
  auto* line = static_cast<char*>(fw.low(64));
  std::strcpy(line, "nokaslr quiet");
  page->boot_protocol_header.cmdline_address_low = uint32_t(uintptr_t(line));
  page->secure_boot_mode = secure_boot_mode_enabled;
  // Leftovers from the loader: the driver must build the table from the start, neither appending
  // to these entries nor trusting the count of 77.
  for (auto& r : page->e820_ranges) r = {0xdead0000, 0x1000, 2};
  page->e820_count = 77;
  outcome o = boot(page);
  ASSERT_EQ(o.kind, outcome::entered);
  EXPECT_EQ(o.page, uint64_t(uintptr_t(page)));
  EXPECT_EQ(efi_loaded_image_ptr, 0u);
  EXPECT_EQ(seam.initrd_loaded_image, 0u);
  // The default address, which shows that nokaslr was read from the loader's command line.
  EXPECT_EQ(seam.unpack_virtual, (std::vector<uint64_t>{0x1000000}));
  EXPECT_EQ(page->secure_boot_mode, secure_boot_mode_enabled);  // a loader's value stays
  EXPECT_NE(page->e820_ranges[0].range_base, 0xdead0000u);
  EXPECT_LT(page->e820_count, 77);
  // Only the kernel and the final map were taken.
  std::multiset<uint32_t> types;
  for (const sim_efi_alloc& a : fw.live_allocations()) types.insert(a.memory_type);
  EXPECT_EQ(types, (std::multiset<uint32_t>{efi_loader_code, efi_acpi_reclaim_memory}));
}

TEST_P(stub_boot, the_initrd_table_fills_the_page_fields_only_when_it_has_bytes) {
  // Both halves of address and size; a table with size 0 leaves the
  // loader's values alone.
  struct row {
    uint64_t base, size;
    uint32_t address_low, address_high, size_low, size_high;
  };
  // Base 0x200005000 splits into low 0x5000 and high 0x2, size 0x100001234 into 0x1234 and 0x1. In
  // the last row the size is 0, so the four values written to the page below must come back
  // unchanged.
  const row rows[] = {
      {0x2'0000'5000, 0x1'0000'1234, 0x5000, 0x2, 0x1234, 0x1},
      {0x3000'0000, 0x4'93e1, 0x3000'0000, 0, 0x4'93e1, 0},
      {0x3000'0000, 0, 0x1111, 0x2222, 0x3333, 0x4444},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    // Renews the firmware and the seams without a full SetUp; the payload description set up for
    // the test stays in use.
    fw.reset(GetParam());
    sim_efi_attach();
    seam = {};
    auto* table = fw.low_of<efi_initrd_location_table>();
    *table = {r.base, r.size};
    seam.initrd_table = table;
    auto* page = fw.low_of<boot_param_page>();
    // Four different markers, so a half stored in the wrong field shows up.
    page->boot_protocol_header.initrd_address_low = 0x1111;
    page->initrd_address_high = 0x2222;
    page->boot_protocol_header.initrd_size_low = 0x3333;
    page->initrd_size_high = 0x4444;
    outcome o = boot(page);
    ASSERT_EQ(o.kind, outcome::entered);
    EXPECT_EQ(page->boot_protocol_header.initrd_address_low, r.address_low);
    EXPECT_EQ(page->initrd_address_high, r.address_high);
    EXPECT_EQ(page->boot_protocol_header.initrd_size_low, r.size_low);
    EXPECT_EQ(page->initrd_size_high, r.size_high);
  }
}

TEST_P(stub_boot, specific_purpose_memory_is_reserved_in_e820_unless_nosoftreserve) {
  // 1 MiB of specific-purpose conventional memory below RAM: too small for
  // the kernel, so only the E820 table sees it.
  constexpr uint64_t sp_start = 0x8000000;
  for (const char16_t* options : {u"", u"efi=nosoftreserve"}) {
    SCOPED_TRACE(options[0] ? "nosoftreserve" : "default");
    SetUp();
    give_load_options(options);
    // 0x100 pages are 1 MiB; the specific-purpose attribute is added to the ordinary caching bits.
    fw.add_memory(efi_conventional_memory, sp_start, 0x100, 0xf | efi_memory_sp);
    outcome o = boot();
    ASSERT_EQ(o.kind, outcome::entered);
    auto* page = reinterpret_cast<boot_param_page*>(uintptr_t(o.page));
    const e820_range* sp = nullptr;
    for (unsigned i = 0; i < page->e820_count; ++i)
      if (page->e820_ranges[i].range_base == sp_start) sp = &page->e820_ranges[i];
    ASSERT_NE(sp, nullptr);
    // The same descriptor ends up as plain RAM or as specific-purpose memory, depending on the
    // option alone.
    EXPECT_EQ(sp->range_type, options[0] ? e820_type_ram : e820_type_specific_purpose);
    EXPECT_EQ(sp->range_length, 0x100000u);
    TearDown();
  }
}

TEST_P(stub_boot, dxe_services_and_memory_attributes_are_kept_only_when_sound) {
  struct row {
    const char* name;
    bool dxe_table;
    uint64_t dxe_signature;
    bool memattr_fails;
    bool dxe_kept;
    const char* printed;
  };
  // The wrong signature differs from the sound one in its lowest byte, 0x45 against 0x44, so
  // nearly right must still be rejected.
  const row rows[] = {
      {"none", false, 0, false, false, ""},
      {"sound DXE table", true, 0x565245535f455844, false, true, ""},
      {"DXE table with a wrong signature", true, 0x565245535f455845, false, false,
       "EFI stub: WARNING: Ignoring DXE services table: invalid signature\n"},
      {"memory attributes lookup fails after writing", false, 0, true, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    give_load_options(u"");
    uint64_t dxe = 0;
    if (r.dxe_table) {
      dxe = fw.add_dxe_services();
      *reinterpret_cast<uint64_t*>(uintptr_t(dxe)) = r.dxe_signature;
    }
    if (r.memattr_fails) {
      // Answers lookups of the memory attribute protocol, recognised by the first 32 bits of its
      // GUID, and leaves other lookups to the simulation.
      fw.bs(efi_bs_locate_protocol).hook = [](sim_efi_call& c) -> std::optional<efi_status> {
        const auto* g = c.ptr<const uint32_t>(0);
        if (g && *g == 0xf4560cf6) {
          // Argument 2 of LocateProtocol receives the interface. The driver must go by the status
          // and discard this address, or later steps would call into it.
          c.put_word(2, 0x12345000);  // a firmware that writes and still fails
          return EFI_NOT_FOUND;
        }
        return std::nullopt;
      };
    }
    outcome o = boot();
    ASSERT_EQ(o.kind, outcome::entered);
    // A rejected table is dropped and the boot still reaches the kernel.
    EXPECT_EQ(efi_dxe_services_ptr, r.dxe_kept ? dxe : 0);
    // 0 in each row: none installs the protocol, and the address written by the failing lookup
    // must not remain.
    EXPECT_EQ(efi_memattr_ptr, 0u);
    EXPECT_EQ(console(), r.printed);
    TearDown();
  }
}

EFI_BOTH_WIDTHS(stub_boot);

}  // namespace
