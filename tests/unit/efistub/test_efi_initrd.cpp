/*
 * Runs the stub's initial RAM disk loading against simulated firmware and checks what would reach
 * the kernel. The data comes from a LoadFile2 provider on the vendor media path or, when that path
 * ends in "not found", from the files that "initrd=" words name in the image's options. A test
 * installs the firmware parts it needs, builds a loaded-image record, calls the stub through
 * obtain or load_files, then compares status, memory, console text, measurements and remaining
 * allocations. The stub keeps its options and a cached protocol in globals, so state has to be
 * reset between tests, and loops over rows must reset and attach the firmware before installing
 * anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efistub/efi_initrd.h"
#include "efistub/efi_load_options.h"
#include "efistub/efi_memmap.h"
#include "efistub/efi_options.h"
#include "efistub/efi_printer.h"
#include "tests/sim/sim_efi_files.h"
#include "tests/sim/sim_efi_measure.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

using bytes = sim_bytes;
// As a hard limit this is the highest 64-bit address, in effect no ceiling.
constexpr uint64_t all_ones = ~uint64_t(0);

// The i >> 9 term changes the sequence every 512 bytes. Without it the bytes would repeat after
// 256, and a block copied to the wrong offset could pass: with seed 1, byte 0 is 1 and byte 512 is
// 2.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + seed + (i >> 9));
  return b;
}

// Writes the low byte first whatever the host does, and adds no terminator, since load options are
// bounded by their size.
bytes utf16(const std::u16string& s) {
  bytes b;
  for (char16_t u : s) {
    b.push_back(uint8_t(u));
    b.push_back(uint8_t(u >> 8));
  }
  return b;
}

// The vendor media path of the initial RAM disk, written out from its GUID
// 5568e427-68fc-4f3d-ac74-ca555231cc68.
bytes initrd_media_path() {
  // The first three GUID fields are stored little-endian, so 5568e427 becomes 27 e4 68 55; the
  // last eight bytes keep their written order.
  const bytes guid{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                   0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
  return sim_dp_node(efi_dp_type_media, efi_dp_media_vendor, guid) + sim_dp_end();
}

// Drops the carriage returns of the firmware console, so the expected texts need only line feeds.
std::string messages(const std::string& conout) {
  std::string s;
  for (char c : conout)
    if (c != '\r') s.push_back(c);
  return s;
}

const std::string loaded_from_path = "EFI stub: Loaded initrd from NORVO_EFI_INITRD_MEDIA_GUID device path\n";
const std::string loaded_from_options = "EFI stub: Loaded initrd from command line option\n";
const std::string measured = "EFI stub: Measured initrd data into PCR 9\n";
// The line efi_obtain_initrd prints last when it gives up. A more exact message from the failing
// step, if there is one, stands before it.
std::string load_failed(efi_status s) {
  char b[80];
  std::snprintf(b, sizeof b, "EFI stub: ERROR: Failed to load initrd: 0x%llx\n", (unsigned long long)s);
  return b;
}

// Adds one volume, a measurement protocol and call helpers to the firmware fixture. Neither device
// is present until it is installed: image installs the volume, while a test that wants
// measurements installs tcg2 itself.
class efi_initrd : public efi_fw_test {
 protected:
  sim_efi_volume vol;  // the image's own volume
  sim_measurement_protocol tcg2;

  // The base fixture goes first here and last in TearDown, so the stub's globals are changed while
  // the simulated firmware is in place.
  void SetUp() override {
    efi_fw_test::SetUp();
    reset_state();
    efi_print_threshold = 10;  // information lines print
  }
  void TearDown() override {
    reset_state();
    efi_print_threshold = 5;
    efi_fw_test::TearDown();
  }
  // Clears the globals that a run of the stub leaves behind. The cached device-path-from-text
  // pointer matters most, as it would otherwise refer to a protocol of an earlier simulated
  // firmware.
  static void reset_state() {
    efi_opt_noinitrd = 0;
    efi_opt_nochunk = 0;
    efi_devpath_from_text_ptr = 0;
    efi_load_option_warned_descriptor = 0;
    efi_load_option_warned_workaround = 0;
  }

  // A loaded image whose options are the raw bytes `options`.
  uint64_t image_with(const bytes& options, uint64_t device_handle) {
    // Asks for one byte more than the options, so an empty option text still gets an address. The
    // copy is skipped in that case, because data() of an empty vector may be null.
    uint8_t* at = static_cast<uint8_t*>(fw.low(options.size() + 1, 2));
    if (!options.empty()) std::memcpy(at, options.data(), options.size());
    sim_efi_record li;
    li.u32(0x1000)                 // Revision
        .word(0)                   // ParentHandle
        .word(fw.systab)
        .word(device_handle)
        .word(0)                   // FilePath
        .word(0)                   // Reserved
        .u32(uint32_t(options.size()))
        .word(uint64_t(uintptr_t(at)));
    return fw.build(li);
  }
  // A loaded image on `vol` (installed here) with UTF-16 options.
  uint64_t image(const std::u16string& options) {
    // A non-zero handle marks the volume as installed, so a test may build several images on it.
    // The handle is not cleared by fw.reset, which is why tests that reset in a loop use a local
    // volume instead.
    if (!vol.handle) sim_install_volume(fw, vol);
    return image_with(utf16(options), vol.handle);
  }

  // What the full path returned. A null table with EFI_SUCCESS means that the boot goes on without
  // an initial RAM disk.
  struct outcome {
    efi_status status;
    efi_initrd_location_table* table;
  };
  outcome obtain(uint64_t li, uint64_t soft = 0x7fffffff, uint64_t hard = all_ones) {
    // Starts from a status that none of the tests expect, so a call that never set it cannot pass
    // for a success.
    outcome o{EFI_ABORTED, nullptr};
    run([&] { o.status = efi_obtain_initrd(li, soft, hard, &o.table); });
    return o;
  }
  // The 0xbad start values let a test tell outputs that were set to 0 from outputs that were not
  // written.
  struct files {
    efi_status status;
    uint64_t base = 0xbad, size = 0xbad;
  };
  // Calls the file loader alone, without the provider, the table or the measurement. The caller
  // owns the pages it returns and has to release them. The 14 is the length of the word in bytes,
  // seven units without the terminator.
  files load_files(uint64_t li, uint64_t soft = 0x7fffffff, uint64_t hard = all_ones) {
    static const char16_t word[] = u"initrd=";
    files f{EFI_ABORTED};
    run([&] {
      f.status = efi_load_files_from_cmdline(li, reinterpret_cast<const uint16_t*>(word), 14, soft, hard, &f.base,
                                             &f.size);
    });
    return f;
  }

  // Reads straight from the address, since simulated firmware memory lives in the test's own
  // address space.
  static bytes memory(uint64_t base, uint64_t size) {
    const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(base));
    return bytes(p, p + size);
  }
  // The table installed for the kernel.
  const efi_initrd_location_table* installed() const {
    // Looks the table up by its GUID as a kernel would, so the tests can check that the installed
    // table is the one handed back.
    const efi_guid_halves g = efi_guid_halves_of(efi_initrd_media_guid);
    for (const auto& [tg, t] : fw.config_tables)
      if (efi_guid_equal(tg, g)) return reinterpret_cast<const efi_initrd_location_table*>(uintptr_t(t));
    return nullptr;
  }
  // Nothing is left open or allocated but the block at `base` (loader data)
  // and the table (loader-data pool); pass 0 for either that must not exist.
  void expect_only_kept(uint64_t base, uint64_t size, const void* table) {
    // An allocation that is neither the block nor the table is listed under its own tag, so the
    // failure message names the leak.
    std::vector<std::string> kept;
    for (const auto& a : fw.live_allocations()) {
      if (!a.pool && a.address == base) {
        EXPECT_EQ(a.memory_type, efi_loader_data);
        // Rounds up to whole pages: 5000 bytes need 2 and 12001 need 3.
        EXPECT_EQ(a.pages, (size + 4095) / 4096);
        kept.push_back("block");
      } else if (a.pool && a.address == uint64_t(uintptr_t(table))) {
        EXPECT_EQ(a.memory_type, efi_loader_data);
        // The table is two 64-bit fields, base and size, at both firmware widths.
        EXPECT_EQ(a.bytes, 16u);
        kept.push_back("table");
      } else {
        kept.push_back(a.tag);
      }
    }
    std::vector<std::string> want;
    if (base) want.push_back("block");
    if (table) want.push_back("table");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, want);
    // Looks at the fixture's volume alone; tests that create their own volumes check those handles
    // themselves.
    EXPECT_TRUE(vol.open_handles.empty()) << vol.open_handles.size() << " handles left open";
    EXPECT_TRUE(vol.faults.empty()) << (vol.faults.empty() ? "" : vol.faults[0]);
  }
};

// --- LOAD_FILE2 ---

TEST_P(efi_initrd, provider_on_the_vendor_path_wins_over_options) {
  // Both sources are offered, with data of different sizes, so the table shows which one was used.
  sim_load_file2 lf2;
  lf2.data = pattern(5000, 1);
  sim_install_load_file2(fw, lf2, initrd_media_path());
  sim_install_tcg2(fw, tcg2);
  vol.files[u"a.img"] = pattern(10, 2);
  const uint64_t li = image(u"initrd=a.img");

  const outcome o = obtain(li, 0x7fffffff, all_ones);
  ASSERT_EQ(o.status, EFI_SUCCESS);
  ASSERT_NE(o.table, nullptr);
  EXPECT_EQ(installed(), o.table);
  EXPECT_EQ(o.table->initrd_size, 5000u);
  EXPECT_EQ(memory(o.table->initrd_base, 5000), lf2.data);
  EXPECT_EQ(vol.volumes_opened, 0u);  // the options were never read

  // Probe with no buffer, then the load; both with the path left after the
  // provider's handle (the End node) and BootPolicy FALSE.
  ASSERT_EQ(lf2.calls.size(), 2u);
  // Skips the vendor node, a 4-byte header and a 16-byte GUID, to reach the End node behind it.
  const uint64_t end_node = uint64_t(uintptr_t(initrd_media_device_path)) + 20;
  for (const auto& c : lf2.calls) {
    EXPECT_EQ(c.path, end_node);
    EXPECT_EQ(c.boot_policy, 0u);
  }
  // The probe passes no buffer and size 0 to learn the size. The second call gets the final block,
  // so the data is not copied afterwards.
  EXPECT_EQ(lf2.calls[0].buffer, 0u);
  EXPECT_EQ(lf2.calls[0].size_in, 0u);
  EXPECT_EQ(lf2.calls[1].buffer, o.table->initrd_base);

  // Measured once, before the table went in.
  ASSERT_EQ(tcg2.events.size(), 1u);
  EXPECT_EQ(tcg2.events[0].address, o.table->initrd_base);
  EXPECT_EQ(tcg2.events[0].size, 5000u);
  // The order matters because a measurement made after the table is published would come too late
  // to cover it. Both names are also expected once in the checks around this one.
  auto names = fw.trace_names();
  auto hashed = std::find(names.begin(), names.end(), "TCG2.HashLogExtendEvent");
  auto install = std::find(names.begin(), names.end(), "InstallConfigurationTable");
  EXPECT_LT(hashed - names.begin(), install - names.begin());

  EXPECT_EQ(messages(fw.conout_text), loaded_from_path + measured);
  expect_only_kept(o.table->initrd_base, 5000, o.table);
}

TEST_P(efi_initrd, provider_probe_must_ask_for_a_buffer) {
  // Only EFI_BUFFER_TOO_SMALL lets the load go on; anything else, success
  // and "not found" included, ends the boot with EFI_LOAD_ERROR.
  for (efi_status probe : {EFI_SUCCESS, EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_UNSUPPORTED}) {
    SCOPED_TRACE(probe);
    // Starts from fresh firmware for each status, as the provider and volume of the round before
    // are gone by now.
    fw.reset(GetParam());
    sim_efi_attach();
    fw.conout_text.clear();
    sim_load_file2 lf2;
    lf2.data = pattern(100, 3);
    sim_install_load_file2(fw, lf2, initrd_media_path());
    fw.fn("LoadFile2.LoadFile").hook = [&](sim_efi_call& c) -> std::optional<efi_status> {
      // A usable size is reported in all rounds, so the status alone has to stop the load.
      c.put_word(3, 100);
      return probe;
    };
    sim_efi_volume files;
    files.files[u"a.img"] = pattern(10, 2);
    sim_install_volume(fw, files);
    const outcome o = obtain(image_with(utf16(u"initrd=a.img"), files.handle));
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    EXPECT_EQ(o.table, nullptr);
    // The volume was never opened: a provider that misbehaves does not count as an absent one, and
    // the options are not tried.
    EXPECT_EQ(files.volumes_opened, 0u);
    EXPECT_EQ(messages(fw.conout_text), load_failed(EFI_LOAD_ERROR));
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_TRUE(fw.config_tables.empty());
  }
}

TEST_P(efi_initrd, provider_with_nothing_means_no_initrd) {
  // A probe answering a size of 0 is no initial RAM disk: nothing allocated,
  // no table, and the options are not turned to.
  sim_load_file2 lf2;
  // The provider's data is left empty, which makes its probe report 0 bytes.
  sim_install_load_file2(fw, lf2, initrd_media_path());
  vol.files[u"a.img"] = pattern(10, 2);
  const outcome o = obtain(image(u"initrd=a.img"));
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.table, nullptr);
  // The single call is the probe; no load follows, because there is nothing to allocate a buffer
  // for.
  EXPECT_EQ(lf2.calls.size(), 1u);
  EXPECT_EQ(vol.volumes_opened, 0u);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(fw.conout_text, "");
  expect_only_kept(0, 0, nullptr);
}

TEST_P(efi_initrd, provider_load_answers) {
  // The provider holds 5000 bytes, so the block is 2 pages; reported is what the load then claims
  // to have written.
  struct row {
    const char* what;
    efi_status load_status;
    uint64_t reported;  // the size LoadFile writes back
    efi_status result;
    bool table;
  };
  const row rows[] = {
      // The pages go back with the size they were allocated for, whatever
      // the failed load wrote into the size.
      {"failure, size changed", EFI_DEVICE_ERROR, 1, EFI_LOAD_ERROR, false},
      {"failure, size grown", EFI_DEVICE_ERROR, 3 * 4096, EFI_LOAD_ERROR, false},
      // A size beyond the allocation describes memory the stub does not own.
      {"success above the allocation", EFI_SUCCESS, 9000, EFI_LOAD_ERROR, false},
      // Zero bytes: a table with size 0, no measurement.
      {"success with 0 bytes", EFI_SUCCESS, 0, EFI_SUCCESS, true},
      {"success with fewer bytes", EFI_SUCCESS, 4000, EFI_SUCCESS, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    sim_measurement_protocol tcg;
    sim_install_tcg2(fw, tcg);
    sim_load_file2 lf2;
    lf2.data = pattern(5000, 4);
    sim_install_load_file2(fw, lf2, initrd_media_path());
    fw.fn("LoadFile2.LoadFile").hook = [&](sim_efi_call& c) -> std::optional<efi_status> {
      // Argument 4 is the buffer. It is null in the probe, which has to go through so that the
      // block is allocated before the load is tampered with.
      if (!c[4]) return std::nullopt;  // the probe is answered as usual
      c.put_word(3, r.reported);
      return r.load_status;
    };
    fw.conout_text.clear();
    // No loaded image is given, so there are no options that could hide the provider's failure.
    const outcome o = obtain(0);
    EXPECT_EQ(o.status, r.result);
    if (r.table) {
      ASSERT_NE(o.table, nullptr);
      EXPECT_EQ(installed(), o.table);
      // The table takes the reported size. With 4000 bytes one page would do, yet the allocation
      // checked below keeps the 2 pages made for 5000.
      EXPECT_EQ(o.table->initrd_size, r.reported);
      // An empty range is not measured, though the table is still installed for it.
      EXPECT_EQ(tcg.events.size(), r.reported ? 1u : 0u);
      // The pages stay whole for the kernel.
      expect_only_kept(o.table->initrd_base, 5000, o.table);
      EXPECT_EQ(messages(fw.conout_text), loaded_from_path + (r.reported ? measured : ""));
    } else {
      EXPECT_EQ(o.table, nullptr);
      EXPECT_TRUE(fw.live_allocations().empty());
      EXPECT_TRUE(fw.config_tables.empty());
      EXPECT_TRUE(tcg.events.empty());
      EXPECT_EQ(messages(fw.conout_text), load_failed(r.result));
    }
  }
}

TEST_P(efi_initrd, provider_lookup_and_allocation_failures) {
  // EFI_NOT_FOUND from the lookup or the allocation turns to the option
  // files; any other status ends with that status.
  struct row {
    // One row names the boot service that fails, the status it gives, and whether the option files
    // are then used.
    const char* what;
    efi_boot_service slot;
    efi_status status;
    bool files_loaded;
  };
  const row rows[] = {
      {"locate not found", efi_bs_locate_device_path, EFI_NOT_FOUND, true},
      {"handle not found", efi_bs_handle_protocol, EFI_NOT_FOUND, true},
      {"pages not found", efi_bs_allocate_pages, EFI_NOT_FOUND, true},
      {"locate device error", efi_bs_locate_device_path, EFI_DEVICE_ERROR, false},
      {"handle unsupported", efi_bs_handle_protocol, EFI_UNSUPPORTED, false},
      {"pages out of resources", efi_bs_allocate_pages, EFI_OUT_OF_RESOURCES, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    sim_load_file2 lf2;
    lf2.data = pattern(5000, 4);
    sim_install_load_file2(fw, lf2, initrd_media_path());
    sim_efi_volume files;
    files.files[u"a.img"] = pattern(300, 5);
    sim_install_volume(fw, files);
    const uint64_t li = image_with(utf16(u"initrd=a.img"), files.handle);
    // Armed last, so building the firmware and the image is not affected. It hits the first call
    // of the service, which the provider route makes; the file route's later calls to the same
    // service succeed.
    fw.bs(r.slot).fail_call(1, r.status);
    fw.conout_text.clear();
    const outcome o = obtain(li);
    if (r.files_loaded) {
      ASSERT_EQ(o.status, EFI_SUCCESS);
      ASSERT_NE(o.table, nullptr);
      // The content must be the 300 bytes of the file, not the provider's 5000.
      EXPECT_EQ(memory(o.table->initrd_base, o.table->initrd_size), files.files[u"a.img"]);
      EXPECT_EQ(messages(fw.conout_text), loaded_from_options);
    } else {
      EXPECT_EQ(o.status, r.status);
      EXPECT_EQ(o.table, nullptr);
      EXPECT_EQ(files.volumes_opened, 0u);
      EXPECT_TRUE(fw.live_allocations().empty());
      EXPECT_EQ(messages(fw.conout_text), load_failed(r.status));
    }
  }
}

// The soft limit is for files named in the options. Here it is lower than the hard one, so a
// provider route that honoured it would show up in the recorded limits.
TEST_P(efi_initrd, provider_pages_honour_only_the_hard_limit) {
  sim_load_file2 lf2;
  lf2.data = pattern(5000, 6);
  sim_install_load_file2(fw, lf2, initrd_media_path());
  std::vector<uint64_t> limits;
  fw.bs(efi_bs_allocate_pages).hook = [&](sim_efi_call& c) -> std::optional<efi_status> {
    EXPECT_EQ(c[0], efi_allocate_max_address);
    // On entry the address argument holds the highest address allowed. Returning no status hands
    // the call on to the simulated service.
    limits.push_back(*c.ptr<uint64_t>(3));
    return std::nullopt;
  };
  const outcome o = obtain(0, 0x10ffffff, 0x17ffffff);
  ASSERT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(limits, std::vector<uint64_t>{0x17ffffff});
  // The limit is the last usable address, so the block may end at 0x18000000 exactly.
  EXPECT_LE(o.table->initrd_base + 5000, 0x18000000u);
}

TEST_P(efi_initrd, hand_off_without_provider_loads_nothing) {
  const outcome o = obtain(0);
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.table, nullptr);
  // Without a loaded image there are no options to read, so the provider lookup is the whole
  // trace.
  EXPECT_EQ(fw.trace_names(), std::vector<std::string>{"LocateDevicePath"});
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(efi_initrd, noinitrd_touches_nothing) {
  sim_load_file2 lf2;
  lf2.data = pattern(100, 1);
  sim_install_load_file2(fw, lf2, initrd_media_path());
  efi_opt_noinitrd = 1;
  // A marker value, to prove that the caller's pointer is left as it was instead of being set to
  // null.
  efi_initrd_location_table* table = reinterpret_cast<efi_initrd_location_table*>(0x1234);
  efi_status s = EFI_ABORTED;
  run([&] { s = efi_obtain_initrd(image(u"initrd=a.img"), 0x7fffffff, all_ones, &table); });
  EXPECT_EQ(s, EFI_SUCCESS);
  EXPECT_EQ(table, reinterpret_cast<efi_initrd_location_table*>(0x1234));
  // With the option set, not even the lookup for a provider is made, although one is installed.
  EXPECT_TRUE(fw.trace.empty());
}

TEST_P(efi_initrd, table_failures_release_everything) {
  struct row {
    const char* what;
    efi_boot_service slot;
    efi_status status;
  };
  const row rows[] = {
      {"pool", efi_bs_allocate_pool, EFI_OUT_OF_RESOURCES},
      {"install", efi_bs_install_configuration_table, EFI_OUT_OF_RESOURCES},
  };
  // Runs both sources, as a block that was moved while growing has to be released just like one
  // loaded in a single step.
  for (bool from_files : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (from_files ? " (files)" : " (provider)"));
      fw.reset(GetParam());
      sim_efi_attach();
      sim_load_file2 lf2;
      lf2.data = pattern(5000, 7);
      if (!from_files) sim_install_load_file2(fw, lf2, initrd_media_path());
      sim_efi_volume files;
      files.files[u"a"] = pattern(5000, 8);
      // Two files of 5000 bytes make 10000, which needs 3 pages instead of 2, so the block to
      // release is not the first one allocated.
      files.files[u"b"] = pattern(5000, 9);  // the block grows once
      sim_install_volume(fw, files);
      const uint64_t li = image_with(utf16(u"initrd=a initrd=b"), files.handle);
      fw.bs(r.slot).fail_call(1, r.status);
      fw.conout_text.clear();
      const outcome o = obtain(li);
      EXPECT_EQ(o.status, r.status);
      EXPECT_EQ(o.table, nullptr);
      EXPECT_TRUE(fw.live_allocations().empty()) << fw.live_allocations().size() << " left";
      EXPECT_TRUE(fw.config_tables.empty());
      // The "Loaded" line comes first because the data did arrive; the failure belongs to the
      // later step of allocating or installing the table.
      EXPECT_EQ(messages(fw.conout_text), (from_files ? loaded_from_options : loaded_from_path) + load_failed(r.status));
    }
  }
}

TEST_P(efi_initrd, null_table_pointer_still_installs) {
  sim_load_file2 lf2;
  lf2.data = pattern(64, 1);
  sim_install_load_file2(fw, lf2, initrd_media_path());
  efi_status s = EFI_ABORTED;
  // The result pointer is optional. The kernel finds the data through the configuration table, so
  // that must be installed all the same.
  run([&] { s = efi_obtain_initrd(0, 0x7fffffff, all_ones, nullptr); });
  EXPECT_EQ(s, EFI_SUCCESS);
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(installed()->initrd_size, 64u);
}

// --- Files named by "initrd=" ---

TEST_P(efi_initrd, files_concatenate_in_order) {
  // As a shell passes it: the program path first, then the words. The second
  // file needs more pages: the block moves, and the old one goes back.
  vol.files[u"a.img"] = pattern(5000, 10);
  // The key has the form the stub opens: "/sub/b.img" loses its leading separator and its slash
  // becomes a backslash.
  vol.files[u"sub\\b.img"] = pattern(7001, 11);
  sim_install_tcg2(fw, tcg2);
  const outcome o = obtain(image(u"fs0:\\image.efi efi=debug initrd=\\a.img initrd=/sub/b.img"));
  ASSERT_EQ(o.status, EFI_SUCCESS);
  ASSERT_NE(o.table, nullptr);
  EXPECT_EQ(installed(), o.table);
  // 5000 + 7001 bytes. The second file starts right behind the first with no padding, as the
  // memory comparison below shows.
  EXPECT_EQ(o.table->initrd_size, 12001u);
  EXPECT_EQ(memory(o.table->initrd_base, 12001), vol.files[u"a.img"] + vol.files[u"sub\\b.img"]);
  EXPECT_EQ(vol.opened, (std::vector<std::u16string>{u"a.img", u"sub\\b.img"}));
  EXPECT_EQ(vol.volumes_opened, 2u);  // the root is opened and closed per name
  ASSERT_EQ(tcg2.events.size(), 1u);
  EXPECT_EQ(tcg2.events[0].size, 12001u);
  EXPECT_EQ(messages(fw.conout_text), loaded_from_options + measured);
  expect_only_kept(o.table->initrd_base, 12001, o.table);
  // Two blocks were allocated; the first went back whole.
  unsigned allocations = 0;
  // Adds the comparison result, 0 or 1, for each recorded call.
  for (const auto& e : fw.trace) allocations += e.name == "AllocatePages";
  EXPECT_EQ(allocations, 2u);
}

TEST_P(efi_initrd, option_words_and_names) {
  // The opened column lists the names in the order the volume must see them, after separators are
  // converted.
  struct row {
    const char* what;
    std::u16string text;
    std::vector<std::u16string> opened;
  };
  // 255 units is the longest name the loader takes; what follows is scanned again as ordinary
  // option text.
  const std::u16string n255(255, u'n');
  // Fills the 300-unit row: 255 + 10 for "zzinitrd=b" + 35. The second word is found inside the
  // remainder, and its name runs on through the filler.
  const std::u16string q35(35, u'q');
  const std::vector<row> rows = {
      {"plain", u"initrd=a", {u"a"}},
      {"separators before the name", u"initrd=/\\//sub/a", {u"sub\\a"}},
      {"backslashes inside", u"initrd=\\sub\\a", {u"sub\\a"}},
      // The word is found inside another word too.
      {"glued to a letter", u"xinitrd=a", {u"a"}},
      {"inside a dotted word", u"foo.initrd=a b", {u"a"}},
      {"last seven units", u"a initrd=", {}},
      {"nothing named", u"quiet root=/dev/sda", {}},
      {"tab and CR belong to the name", u"initrd=a\tb\rc d", {u"a\tb\rc"}},
      {"line feed ends a name", u"initrd=a\ninitrd=b", {u"a", u"b"}},
      {"NUL ends a name", std::u16string(u"initrd=a") + u'\0' + u"initrd=b", {u"a", u"b"}},
      {"equals sign in the name", u"initrd==a", {u"=a"}},
      // 300 units: 255 of them make the name, the other 45 are scanned again.
      {"300-unit name", u"initrd=" + n255 + u"zzinitrd=b" + q35, {n255, u"b" + q35}},
      {"name cut at 255 before a space", u"initrd=" + n255 + u" initrd=b", {n255, u"b"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    efi_devpath_from_text_ptr = 0;
    sim_efi_volume v;
    bytes want;
    uint8_t seed = 20;
    for (const auto& name : r.opened) {
      std::u16string path = name;
      std::replace(path.begin(), path.end(), u'/', u'\\');
      // Each file gets its own seed and length, so files joined in the wrong order or cut short do
      // not match.
      v.files[path] = pattern(10 + seed, seed);
      want = want + v.files[path];
      seed++;
    }
    sim_install_volume(fw, v);
    const files f = load_files(image_with(utf16(r.text), v.handle));
    // EFI_NOT_READY is the loader's way of saying that no bytes were named, which the caller does
    // not treat as a failure.
    EXPECT_EQ(f.status, r.opened.empty() ? EFI_NOT_READY : EFI_SUCCESS);
    EXPECT_EQ(v.opened, r.opened);
    EXPECT_EQ(f.size, want.size());
    if (want.empty()) EXPECT_EQ(f.base, 0u);
    else EXPECT_EQ(memory(f.base, f.size), want);
    EXPECT_TRUE(v.open_handles.empty());
    // A successful load leaves the pages to the caller, so they are returned before the check for
    // leaks.
    if (f.size) run([&] { efi_release_pages(f.size, f.base); });
    EXPECT_TRUE(fw.live_allocations().empty());
  }
}

TEST_P(efi_initrd, odd_option_size_and_load_option_records) {
  vol.files[u"a"] = pattern(33, 1);
  sim_install_volume(fw, vol);
  // An odd last byte is dropped; the text before it still counts.
  bytes odd = utf16(u"initrd=a");
  // Makes 17 bytes, eight units and a half.
  odd.push_back('x');
  files f = load_files(image_with(odd, vol.handle));
  EXPECT_EQ(f.status, EFI_SUCCESS);
  EXPECT_EQ(f.size, 33u);
  run([&] { efi_release_pages(f.size, f.base); });

  // A whole boot-manager entry: its OptionalData holds the words.
  bytes entry{1, 0, 0, 0, 4, 0};  // Attributes ACTIVE, FilePathListLength 4
  // The parts follow the record's order: description with its terminator, a path list of just the
  // 4-byte End node, then the option text. The path length given above must match that node, or
  // the text would be looked for in the wrong place.
  entry = entry + utf16(u"B") + bytes{0, 0} + sim_dp_end() + utf16(u"initrd=a");
  // The first load opened the same name, so the list is emptied to show that the second load
  // opened it too.
  vol.opened.clear();
  f = load_files(image_with(entry, vol.handle));
  EXPECT_EQ(f.status, EFI_SUCCESS);
  EXPECT_EQ(vol.opened, std::vector<std::u16string>{u"a"});
  EXPECT_EQ(memory(f.base, f.size), vol.files[u"a"]);
  run([&] { efi_release_pages(f.size, f.base); });
  EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_P(efi_initrd, missing_outputs_are_refused) {
  const uint64_t li = image(u"initrd=a");
  static const char16_t word[] = u"initrd=";
  uint64_t out = 0;
  // Each output is left out in turn, with the other one valid. Both calls must be refused before
  // the firmware is asked for anything, as the empty trace shows.
  run([&] {
    const auto* w = reinterpret_cast<const uint16_t*>(word);
    EXPECT_EQ(efi_load_files_from_cmdline(li, w, 14, 0, all_ones, nullptr, &out), EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_load_files_from_cmdline(li, w, 14, 0, all_ones, &out, nullptr), EFI_INVALID_PARAMETER);
  });
  EXPECT_TRUE(fw.trace.empty());
}

TEST_P(efi_initrd, missing_file_ends_the_boot) {
  vol.files[u"a.img"] = pattern(5000, 1);
  // The middle file is missing, so there is a loaded block to give back and a third name that must
  // not be tried.
  const outcome o = obtain(image(u"initrd=a.img initrd=/gone/x.img initrd=a.img"));
  EXPECT_EQ(o.status, EFI_NOT_FOUND);
  EXPECT_EQ(o.table, nullptr);
  // The message prints the converted name, without the leading separator and with a backslash, as
  // that is what was passed to the volume.
  EXPECT_EQ(messages(fw.conout_text),
            "EFI stub: ERROR: Failed to open file: gone\\x.img\n" + load_failed(EFI_NOT_FOUND));
  EXPECT_EQ(vol.opened.size(), 2u);  // nothing after the missing one
  EXPECT_TRUE(fw.config_tables.empty());
  expect_only_kept(0, 0, nullptr);
}

TEST_P(efi_initrd, only_empty_files_give_no_initrd) {
  vol.files[u"e1"] = {};
  vol.files[u"e2"] = {};
  sim_install_tcg2(fw, tcg2);
  const uint64_t li = image(u"initrd=e1 initrd=e2");
  // The loader is called on its own first, to show the EFI_NOT_READY that efi_obtain_initrd turns
  // into success without a table.
  const files f = load_files(li);
  EXPECT_EQ(f.status, EFI_NOT_READY);
  EXPECT_EQ(f.base, 0u);
  EXPECT_EQ(f.size, 0u);
  // Empty files are opened for their size but not read, and no block is allocated for them.
  EXPECT_TRUE(vol.read_requests.empty());

  const outcome o = obtain(li);
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.table, nullptr);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_TRUE(tcg2.events.empty());
  EXPECT_EQ(fw.conout_text, "");
  expect_only_kept(0, 0, nullptr);
}

TEST_P(efi_initrd, reads_in_chunks_unless_nochunk) {
  // The size of one read request when chunking is on.
  constexpr uint64_t mib = 0x100000;
  struct row {
    const char* what;
    bool nochunk;
    uint64_t read_limit;
    std::vector<uint64_t> asked;
  };
  // Two and a half chunks and one byte, so the last request is neither a full chunk nor a round
  // number.
  const uint64_t size = 2 * mib + mib / 2 + 1;
  const std::vector<row> rows = {
      {"1 MiB requests", false, 0, {mib, mib, mib / 2 + 1}},
      {"one request", true, 0, {size}},
      // Short answers are followed by requests for what is left.
      {"short answers", false, 900000, {}},
      {"short answers, nochunk", true, 1500000, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    // The flag is a global of the stub and is not touched by fw.reset, so each row sets it.
    efi_opt_nochunk = r.nochunk;
    sim_efi_volume v;
    v.files[u"big"] = pattern(size, 3);
    v.read_limit = r.read_limit;
    sim_install_volume(fw, v);
    const files f = load_files(image_with(utf16(u"initrd=big"), v.handle));
    ASSERT_EQ(f.status, EFI_SUCCESS);
    EXPECT_EQ(memory(f.base, f.size), v.files[u"big"]);
    if (r.read_limit == 0) {
      EXPECT_EQ(v.read_requests, r.asked);
    } else {
      // Every request is the rest of the file, at most a chunk.
      uint64_t left = size;
      for (uint64_t asked : v.read_requests) {
        // With 900000 bytes per answer the requests are 1048576, 1048576 and 821441: the file has
        // 2621441 bytes, then 1721441 left, then 821441. Without chunks the request is simply what
        // is left.
        EXPECT_EQ(asked, std::min(left, r.nochunk ? all_ones : mib));
        left -= std::min(asked, r.read_limit);
      }
      EXPECT_EQ(left, 0u);
    }
    run([&] { efi_release_pages(f.size, f.base); });
    EXPECT_TRUE(v.open_handles.empty());
  }
}

TEST_P(efi_initrd, read_faults_release_the_grown_block) {
  // The fault is in the second file, after the block was re-allocated for
  // both: all its pages go back, and nothing is left open.
  struct row {
    const char* what;
    // May replace the answer to a read: it gets the read's number and the byte count to report,
    // and returns no status to let the read go on.
    std::function<std::optional<efi_status>(unsigned n, uint64_t& got)> answer;
    efi_status status;
  };
  const std::vector<row> rows = {
      {"device error", [](unsigned n, uint64_t&) -> std::optional<efi_status> {
         if (n == 2) return EFI_DEVICE_ERROR;
         return std::nullopt;
       }, EFI_DEVICE_ERROR},
      {"success with nothing", [](unsigned n, uint64_t& got) -> std::optional<efi_status> {
         if (n != 2) return std::nullopt;
         // Success with no bytes makes no progress, so a loop that accepted it would ask for the
         // same rest forever.
         got = 0;
         return EFI_SUCCESS;
       }, EFI_LOAD_ERROR},
      {"success with more than asked", [](unsigned, uint64_t& got) -> std::optional<efi_status> {
         // Reports one byte more than was delivered. By the last read at the latest the count is
         // above what was asked for, and accepting it would run past the end of the file's share.
         got += 1;
         return EFI_SUCCESS;
       }, EFI_LOAD_ERROR},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    sim_efi_volume v;
    v.files[u"a"] = pattern(5000, 1);
    v.files[u"b"] = pattern(5000, 2);
    // Makes a 5000-byte file take several reads, so a fault on the second one leaves a partly
    // filled block to release.
    v.read_limit = 2000;
    v.read_hook = [&](const std::u16string& name, unsigned n, uint64_t& got) -> std::optional<efi_status> {
      // The first file is read normally, which is what makes the block grow before the fault.
      if (name != u"b") return std::nullopt;
      return r.answer(n, got);
    };
    sim_install_volume(fw, v);
    fw.conout_text.clear();
    const outcome o = obtain(image_with(utf16(u"initrd=a initrd=b"), v.handle));
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(messages(fw.conout_text), "EFI stub: ERROR: Failed to read file\n" + load_failed(r.status));
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_TRUE(v.open_handles.empty());
    EXPECT_TRUE(v.faults.empty());
  }
}

TEST_P(efi_initrd, file_info_that_does_not_fit) {
  // The volume knows the file under a long name; its info outgrows the record.
  const std::u16string long_name = std::u16string(300, u'L') + u".img";
  vol.files[long_name] = pattern(10, 1);
  // The short name opens the file, but the information reports the long one: 304 units, 608 bytes
  // of name.
  vol.aliases[u"LONG~1.IMG"] = long_name;
  vol.files[u"a"] = pattern(100, 2);
  const outcome o = obtain(image(u"initrd=a initrd=LONG~1.IMG"));
  // The firmware's status is passed on unchanged, and the block that already holds the first file
  // is released.
  EXPECT_EQ(o.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(messages(fw.conout_text), "EFI stub: ERROR: Failed to get file info\n" + load_failed(EFI_BUFFER_TOO_SMALL));
  expect_only_kept(0, 0, nullptr);
}

TEST_P(efi_initrd, block_allocation_limits) {
  struct row {
    const char* what;
    uint64_t soft, hard;
    // Lets a row refuse the first attempt; whether a second one follows is seen in the recorded
    // limits.
    efi_status first;  // answered by the first AllocatePages instead, or SUCCESS
    std::vector<uint64_t> limits;
    efi_status result;
  };
  const std::vector<row> rows = {
      {"soft limit first", 0x13ffffff, 0x1fffffff, EFI_SUCCESS, {0x13ffffff}, EFI_SUCCESS},
      {"hard limit after out of resources", 0x13ffffff, 0x1fffffff, EFI_OUT_OF_RESOURCES,
       {0x13ffffff, 0x1fffffff}, EFI_SUCCESS},
      {"no retry after another failure", 0x13ffffff, 0x1fffffff, EFI_NOT_FOUND, {0x13ffffff}, EFI_NOT_FOUND},
      {"soft not lower: hard only", 0x1fffffff, 0x1fffffff, EFI_SUCCESS, {0x1fffffff}, EFI_SUCCESS},
      {"soft above hard: hard only", 0x7fffffff, 0x1fffffff, EFI_OUT_OF_RESOURCES, {0x1fffffff},
       EFI_OUT_OF_RESOURCES},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    sim_efi_volume v;
    v.files[u"a"] = pattern(6000, 1);
    sim_install_volume(fw, v);
    const uint64_t li = image_with(utf16(u"initrd=a"), v.handle);
    std::vector<uint64_t> limits;
    fw.bs(efi_bs_allocate_pages).hook = [&](sim_efi_call& c) -> std::optional<efi_status> {
      limits.push_back(*c.ptr<uint64_t>(3));
      // Only the first call gets the injected answer, so a retry with the hard limit can succeed.
      if (limits.size() == 1 && r.first != EFI_SUCCESS) return r.first;
      return std::nullopt;
    };
    fw.conout_text.clear();
    const files f = load_files(li, r.soft, r.hard);
    EXPECT_EQ(f.status, r.result);
    EXPECT_EQ(limits, r.limits);
    if (r.result == EFI_SUCCESS) {
      // 6000 bytes take two pages, 8192 bytes. The limit is an inclusive address, hence the + 1.
      EXPECT_LE(f.base + 8192, limits.back() + 1);
      EXPECT_EQ(memory(f.base, f.size), v.files[u"a"]);
      run([&] { efi_release_pages(f.size, f.base); });
    } else {
      // Calling the loader directly leaves out the closing line that efi_obtain_initrd would add.
      EXPECT_EQ(messages(fw.conout_text), "EFI stub: ERROR: Failed to allocate memory for files\n");
    }
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_TRUE(v.open_handles.empty());
  }
}

TEST_P(efi_initrd, file_sizes_that_cannot_be_placed) {
  // A damaged volume: a size that would wrap the total (the old block would
  // seem to have room), and one past the hard limit.
  struct row {
    const char* what;
    uint64_t size_b;
    uint64_t hard;
  };
  // In the first row 5000 + (2^64 - 1 - 4000) wraps to 999, which would seem to fit the two pages
  // already held. In the second it wraps to 99. In the third the sum itself does not wrap, but
  // adding 4095 to round up to pages would.
  const row rows[] = {
      {"total wraps", all_ones - 4000, all_ones},
      {"total wraps to the same page", all_ones - 5000 + 100, all_ones},
      {"page rounding would wrap", all_ones - 5000 - 10, all_ones},
      {"past the hard limit", 0x20000000, 0x1fffffff},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    sim_efi_volume v;
    v.files[u"a"] = pattern(5000, 1);
    v.files[u"b"] = pattern(10, 2);
    // The volume reports this size while the file holds 10 bytes, so a loader that trusted a
    // wrapped total would go on to read.
    v.reported_size[u"b"] = r.size_b;
    sim_install_volume(fw, v);
    fw.conout_text.clear();
    // Passing the same value for both limits rules out a second attempt, so one message is
    // expected.
    const files f = load_files(image_with(utf16(u"initrd=a initrd=b"), v.handle), r.hard, r.hard);
    EXPECT_EQ(f.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(messages(fw.conout_text), "EFI stub: ERROR: Failed to allocate memory for files\n");
    EXPECT_TRUE(v.read_requests.size() <= 1u);  // only a's bytes were read
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_TRUE(v.open_handles.empty());
  }
}

// --- Names that are device-path texts ---

class efi_initrd_paths : public efi_initrd {
 protected:
  // The converter is not installed by default. A test maps the texts it wants converted, and a
  // text without an entry gives no path.
  sim_device_path_from_text dpft;
  sim_efi_volume other;  // a second volume, reached only through a path text
  // Uses the same vendor node as the paths that the tests map, so the firmware finds this volume
  // by the front part of such a path and leaves the file node over.
  bytes other_path = sim_dp_hardware_vendor(0x42) + sim_dp_end();

  void install_other() { sim_install_volume(fw, other, other_path); }
  void map_text(const std::u16string& text, const bytes& path) { dpft.paths[text] = path; }
  // LocateProtocol serves several protocols, so the calls are counted by the GUID their first
  // argument points to.
  unsigned text_protocol_lookups() const {
    unsigned n = 0;
    for (const auto& e : fw.trace)
      n += e.name == "LocateProtocol" &&
           std::memcmp(reinterpret_cast<const void*>(uintptr_t(e.args[0])), &efi_device_path_from_text_protocol_guid,
                       sizeof(efi_guid)) == 0;
    return n;
  }
};

TEST_P(efi_initrd_paths, text_names_a_file_on_another_volume) {
  other.files[u"b.img"] = pattern(3000, 1);
  vol.files[u"a.img"] = pattern(2000, 2);
  install_other();
  sim_install_device_path_from_text(fw, dpft);
  // The converted path has two parts: the vendor node leads to the volume, the file-path node
  // behind it names the file.
  map_text(u"VenHw(42)/\\b.img", sim_dp_hardware_vendor(0x42) + sim_dp_file_path(u"\\b.img") + sim_dp_end());
  const outcome o = obtain(image(u"initrd=VenHw(42)/\\b.img initrd=a.img"));
  ASSERT_EQ(o.status, EFI_SUCCESS);
  // The order follows the option text, although the two files come from different volumes.
  EXPECT_EQ(memory(o.table->initrd_base, o.table->initrd_size), other.files[u"b.img"] + vol.files[u"a.img"]);
  // The file-path node's name is what is opened.
  EXPECT_EQ(other.opened, std::vector<std::u16string>{u"\\b.img"});
  EXPECT_EQ(vol.opened, std::vector<std::u16string>{u"a.img"});
  // Both names were offered as texts; the protocol was looked up once.
  EXPECT_EQ(dpft.texts, (std::vector<std::u16string>{u"VenHw(42)/\\b.img", u"a.img"}));
  EXPECT_EQ(text_protocol_lookups(), 1u);
  EXPECT_TRUE(other.open_handles.empty());
  // The converted paths went back.
  expect_only_kept(o.table->initrd_base, 5000, o.table);
}

TEST_P(efi_initrd_paths, without_the_protocol_each_name_asks_again) {
  vol.files[u"a"] = pattern(10, 1);
  vol.files[u"b"] = pattern(10, 2);
  const files f = load_files(image(u"initrd=a initrd=b"));
  EXPECT_EQ(f.status, EFI_SUCCESS);
  // An absent protocol leaves the cached pointer at 0, so the second name looks it up again; a
  // found one is looked up once.
  EXPECT_EQ(text_protocol_lookups(), 2u);
  EXPECT_EQ(efi_devpath_from_text_ptr, 0u);
  run([&] { efi_release_pages(f.size, f.base); });
}

TEST_P(efi_initrd_paths, path_to_a_volume_but_no_file) {
  install_other();
  sim_install_device_path_from_text(fw, dpft);
  // The text converts to the bare volume path, so what remains behind the volume is the End node,
  // type 7f and subtype ff, which the warning prints.
  map_text(u"VenHw(42)", other_path);
  // A file with the text as its name exists on the image's volume, to show that a path which
  // resolves to a volume does not fall back to it.
  vol.files[u"VenHw(42)"] = pattern(10, 1);  // never reached
  const outcome o = obtain(image(u"initrd=VenHw(42)"));
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  EXPECT_EQ(messages(fw.conout_text),
            "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\n" + load_failed(EFI_LOAD_ERROR));
  EXPECT_EQ(vol.volumes_opened + other.volumes_opened, 0u);
  expect_only_kept(0, 0, nullptr);
}

TEST_P(efi_initrd_paths, unresolved_texts_fall_back_to_the_image_volume) {
  struct row {
    const char* what;
    bool mapped;          // the text converts to a path
    bool volume_exists;   // a file system covers that path
    efi_boot_service fail_slot;
    unsigned fail_at;     // 0: no injected failure
  };
  // Each row breaks the path route one step later: no conversion, no file system, no protocol on
  // the handle. In all of them the name is then opened as plain text on the image's volume.
  const row rows[] = {
      {"text not converted", false, true, efi_bs_slot_count, 0},
      {"no file system on the path", true, false, efi_bs_slot_count, 0},
      {"file system handle refused", true, true, efi_bs_handle_protocol, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    efi_devpath_from_text_ptr = 0;
    sim_device_path_from_text d;
    sim_install_device_path_from_text(fw, d);
    sim_efi_volume o2, own;
    // A file the path route would find, so that using the wrong volume would succeed with other
    // content instead of failing unseen.
    o2.files[u"b"] = pattern(10, 9);
    if (r.volume_exists) sim_install_volume(fw, o2, other_path);
    if (r.mapped) d.paths[u"x/b"] = sim_dp_hardware_vendor(0x42) + sim_dp_file_path(u"b") + sim_dp_end();
    own.files[u"x\\b"] = pattern(20, 1);
    sim_install_volume(fw, own);
    const uint64_t li = image_with(utf16(u"initrd=x/b"), own.handle);
    // Set after the volumes and the image are built, so that the first HandleProtocol call is the
    // one for the named volume.
    if (r.fail_at) fw.bs(r.fail_slot).fail_call(r.fail_at, EFI_UNSUPPORTED);
    const files f = load_files(li);
    ASSERT_EQ(f.status, EFI_SUCCESS);
    EXPECT_EQ(own.opened, std::vector<std::u16string>{u"x\\b"});
    EXPECT_EQ(memory(f.base, f.size), own.files[u"x\\b"]);
    run([&] { efi_release_pages(f.size, f.base); });
    EXPECT_TRUE(fw.live_allocations().empty());
  }
}

TEST_P(efi_initrd_paths, volume_that_will_not_open) {
  // UNSUPPORTED or NOT_FOUND from the named volume: the image's volume with
  // the node's name; another status ends the load.
  for (efi_status s : {EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
    SCOPED_TRACE(s);
    fw.reset(GetParam());
    sim_efi_attach();
    efi_devpath_from_text_ptr = 0;
    sim_device_path_from_text d;
    sim_install_device_path_from_text(fw, d);
    sim_efi_volume o2, own;
    o2.open_volume_status = s;
    sim_install_volume(fw, o2, other_path);
    d.paths[u"t"] = sim_dp_hardware_vendor(0x42) + sim_dp_file_path(u"\\dir\\c") + sim_dp_end();
    // Stored without the leading backslash, while the open request below carries it: a node's name
    // goes to the volume as it stands, unlike a name from the option text.
    own.files[u"dir\\c"] = pattern(20, 1);
    sim_install_volume(fw, own);
    fw.conout_text.clear();
    const files f = load_files(image_with(utf16(u"initrd=t"), own.handle));
    const std::string open_failed = "EFI stub: ERROR: Failed to open volume\n";
    if (s == EFI_DEVICE_ERROR) {
      EXPECT_EQ(f.status, EFI_DEVICE_ERROR);
      EXPECT_TRUE(own.opened.empty());
    } else {
      ASSERT_EQ(f.status, EFI_SUCCESS);
      EXPECT_EQ(own.opened, std::vector<std::u16string>{u"\\dir\\c"});
      EXPECT_EQ(memory(f.base, f.size), own.files[u"dir\\c"]);
      run([&] { efi_release_pages(f.size, f.base); });
    }
    // The message is printed even when the image's volume then serves the file.
    EXPECT_EQ(messages(fw.conout_text), open_failed);
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_TRUE(own.open_handles.empty());
  }
}

TEST_P(efi_initrd_paths, file_path_node_names_that_are_refused) {
  // A node's name is taken only as whole units that end within the 256-unit
  // field: with a terminator of their own or room for one.
  auto node_with = [](const bytes& name) { return sim_dp_node(efi_dp_type_media, efi_dp_media_file_path, name); };
  // The node column is the raw node, so a row can also give a length that no well-formed node has.
  struct row {
    const char* what;
    bytes node;
    efi_status result;
  };
  // The name field holds 256 units, 512 bytes, and one unit is for the terminator. So 255 letters
  // fit with or without their own terminator, 256 do not, and 5 bytes are no whole number of
  // units. A stated length of 2 is less than the 4-byte header.
  const std::vector<row> rows = {
      {"odd length", node_with(utf16(u"ab") + bytes{0}), EFI_LOAD_ERROR},
      {"256 units, no room for the terminator", node_with(utf16(std::u16string(256, u'z'))), EFI_LOAD_ERROR},
      {"length below a header", bytes{efi_dp_type_media, efi_dp_media_file_path, 2, 0}, EFI_LOAD_ERROR},
      // 255 units without a terminator of their own: terminated here.
      {"255 units, unterminated", node_with(utf16(std::u16string(255, u'z'))), EFI_SUCCESS},
      // Terminated as firmware writes it: 512 bytes, the whole name field.
      {"255 units and their terminator", node_with(utf16(std::u16string(255, u'z') + u'\0')), EFI_SUCCESS},
      {"256 units and their terminator", node_with(utf16(std::u16string(256, u'z') + u'\0')), EFI_LOAD_ERROR},
      {"empty name", node_with({}), EFI_NOT_FOUND},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fw.reset(GetParam());
    sim_efi_attach();
    efi_devpath_from_text_ptr = 0;
    sim_device_path_from_text d;
    sim_install_device_path_from_text(fw, d);
    sim_efi_volume o2;
    o2.files[std::u16string(255, u'z')] = pattern(10, 1);
    sim_install_volume(fw, o2, other_path);
    d.paths[u"t"] = sim_dp_hardware_vendor(0x42) + r.node + sim_dp_end();
    fw.conout_text.clear();
    // The image has no device handle, so no fallback volume can serve the name; a success must
    // come through the node.
    const files f = load_files(image_with(utf16(u"initrd=t"), 0));
    EXPECT_EQ(f.status, r.result);
    if (r.result == EFI_SUCCESS) {
      // Both accepted rows open the same 255 letters, so a terminator in the node does not become
      // part of the name.
      EXPECT_EQ(o2.opened, std::vector<std::u16string>{std::u16string(255, u'z')});
      run([&] { efi_release_pages(f.size, f.base); });
    }
    EXPECT_TRUE(fw.live_allocations().empty());  // the converted path went back too
    EXPECT_TRUE(o2.open_handles.empty());
  }
}

TEST_P(efi_initrd, image_volume_problems) {
  // No file system on the image's device: the loader's status. UNSUPPORTED
  // lets the boot go on without an initial RAM disk.
  const uint64_t li = image_with(utf16(u"initrd=a"), fw.new_handle());
  outcome o = obtain(li);
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.table, nullptr);
  // The step that failed is reported, but the closing "Failed to load initrd" line is absent
  // because the boot continues.
  EXPECT_EQ(messages(fw.conout_text), "EFI stub: ERROR: Failed to handle fs_proto\n");

  fw.conout_text.clear();
  // The volume has its file system protocol this time and refuses to open, so the error is no
  // longer tolerated and ends the load.
  vol.open_volume_status = EFI_DEVICE_ERROR;
  o = obtain(image(u"initrd=a"));
  EXPECT_EQ(o.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(messages(fw.conout_text), "EFI stub: ERROR: Failed to open volume\n" + load_failed(EFI_DEVICE_ERROR));
  expect_only_kept(0, 0, nullptr);
}

// TEST_P bodies run only once their suite is instantiated. The derived fixture is a suite of its
// own and needs its own line.
EFI_BOTH_WIDTHS(efi_initrd);
EFI_BOTH_WIDTHS(efi_initrd_paths);

}  // namespace
