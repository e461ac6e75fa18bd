/*
 * Exercises gathering random bytes through the firmware: building and installing the seed table
 * for the kernel, and filling a caller's buffer from the RNG protocol. The seed tests prepare the
 * sources (a simulated RNG, a RandomSeed variable, a table from an earlier stage), make one
 * install call and then inspect the configuration table, the pool and the console. The simulated
 * RNG hands out 1, 2, 3 and so on, which shows where each byte came from and in what order. Much
 * of the checking is that buffers which held seed bytes are zeroed before they are freed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "efistub/efi_protocols.h"
#include "efistub/efi_random_seed.h"
#include "image/efi_records.h"
#include "tests/sim/sim_efi_rng.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string alloc_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string obtain_warning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// This one ends without a line feed.
const std::string retain_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Values wrap after 0xff, as the elements are single bytes.
bytes counting(uint8_t first, size_t n) {
  bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// The offset lets a caller skip the four-byte seed_bytes field and check the seed alone.
bool all_zero(const bytes& b, size_t from = 0) {
  for (size_t i = from; i < b.size(); ++i)
    if (b[i] != 0) return false;
  return true;
}

// State is shared between the simulated firmware and rng, which also records the calls made to it.
// A test that runs a second scenario must reset fw, attach again and, if it reads rng.calls or
// expects the bytes to start at 1, clear rng too.
class random_seed : public efi_fw_test {
 protected:
  sim_rng_protocol rng;
  efi_guid_halves table_guid = efi_guid_halves_of(random_seed_table_guid);

  efi_status install() {
    efi_status s = 0;
    run([&] { s = efi_install_random_seed(); });
    return s;
  }
  void put_variable(const bytes& b) {
    fw.set_variable(u"RandomSeed", random_seed_table_guid,
                    efi_variable_non_volatile | efi_variable_bootservice_access | efi_variable_runtime_access, b);
  }
  // A table an earlier stage installed, with `n` seed bytes 0xc0, 0xc1, ...
  uint64_t put_previous(uint32_t n) {
    uint64_t a = 0;
    // Four bytes for seed_bytes come before the seed. The pool is requested from the simulator
    // directly, so it does not go through the stub's own calls. The tag lets later checks tell
    // this table from a new one.
    EXPECT_EQ(fw.allocate_pool(efi_acpi_reclaim_memory, 4 + n, a), EFI_SUCCESS);
    fw.tag(a, "previous");
    auto* t = reinterpret_cast<random_seed_table*>(uintptr_t(a));
    t->seed_bytes = n;
    for (uint32_t i = 0; i < n; ++i) t->seed[i] = uint8_t(0xc0 + i);
    fw.add_config_table(random_seed_table_guid, a);
    return a;
  }
  // Returns 0 when no table is installed. Two entries with the same GUID fail the check, since a
  // new table must replace the old entry and not join it.
  uint64_t installed() const {
    uint64_t found = 0;
    unsigned entries = 0;
    for (const auto& [g, t] : fw.config_tables)
      if (efi_guid_equal(g, table_guid)) {
        found = t;
        ++entries;
      }
    EXPECT_LE(entries, 1u);
    return found;
  }
  // seed_bytes and the seed of the installed table.
  bytes installed_seed() const {
    uint64_t a = installed();
    if (a == 0) return {};
    auto* t = reinterpret_cast<const random_seed_table*>(uintptr_t(a));
    // The length comes from the table itself, so comparing the result with an expected vector
    // checks both the count and the bytes.
    return bytes(t->seed, t->seed + t->seed_bytes);
  }
  const sim_efi_freed_pool* freed(uint64_t address) const {
    for (const auto& f : fw.freed_pool)
      if (f.address == address) return &f;
    return nullptr;
  }
  // Every pool buffer given up while holding seed bytes was zeroed first.
  void expect_freed_zeroed(const std::string& except_tag = "") const {
    // Checks the whole buffer, so the seed_bytes field of a discarded table must be zero as well.
    for (const auto& f : fw.freed_pool)
      if (f.tag != except_tag) EXPECT_TRUE(all_zero(f.contents)) << f.tag;
  }
};

TEST_P(random_seed, rng_only_gives_32_bytes_in_reclaimable_pool) {
  sim_install_rng(fw, rng);
  EXPECT_EQ(install(), EFI_SUCCESS);
  EXPECT_EQ(installed_seed(), counting(1, 32));
  auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, installed());
  // Four bytes of seed_bytes and 32 of seed.
  EXPECT_EQ(live[0].bytes, 36u);
  EXPECT_EQ(live[0].memory_type, efi_acpi_reclaim_memory);
  // The RAW algorithm is asked for first and answers.
  ASSERT_EQ(rng.calls.size(), 1u);
  EXPECT_TRUE(rng.calls[0].raw_algorithm);
  EXPECT_EQ(rng.calls[0].size, 32u);
  EXPECT_EQ(fw.conout_text, "");
}

// How GetRNG answers the RAW algorithm decides whether the default one is tried.
TEST_P(random_seed, raw_algorithm_answers) {
  struct row {
    efi_status raw;
    size_t calls;
    bool seeded;
  } rows[] = {
      {EFI_UNSUPPORTED, 2, true},
      {EFI_DEVICE_ERROR, 1, false},
      {EFI_NOT_READY, 1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.raw);
    fw.reset(GetParam());
    sim_efi_attach();
    rng = {};
    rng.raw_status = r.raw;
    sim_install_rng(fw, rng);
    efi_status s = install();
    // This has to stop the test on a mismatch, because the next line indexes the second call.
    ASSERT_EQ(rng.calls.size(), r.calls);
    if (r.calls == 2) EXPECT_TRUE(rng.calls[1].default_algorithm);
    if (r.seeded) {
      EXPECT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(installed_seed(), counting(1, 32));
      EXPECT_EQ(fw.conout_text, "");
    } else {
      // Nothing gathered: the failure path, with its own status.
      EXPECT_EQ(s, EFI_NOT_FOUND);
      EXPECT_EQ(installed(), 0u);
      EXPECT_EQ(fw.conout_text, obtain_warning);
      EXPECT_TRUE(fw.live_allocations().empty());
      expect_freed_zeroed();
    }
  }
}

TEST_P(random_seed, variable_is_used_once_after_the_fresh_bytes) {
  const bytes var = counting(0x80, 64);
  put_variable(var);
  // Without RNG: the variable alone.
  EXPECT_EQ(install(), EFI_SUCCESS);
  EXPECT_EQ(installed_seed(), var);
  // Deleting the variable when it is used keeps the same seed from being used again on the next
  // boot.
  EXPECT_EQ(fw.variable(u"RandomSeed", random_seed_table_guid), nullptr);

  // With RNG: 32 fresh bytes first, then the variable's.
  fw.reset(GetParam());
  sim_efi_attach();
  put_variable(var);
  sim_install_rng(fw, rng);
  EXPECT_EQ(install(), EFI_SUCCESS);
  bytes want = counting(1, 32);
  want.insert(want.end(), var.begin(), var.end());
  EXPECT_EQ(installed_seed(), want);
  EXPECT_EQ(fw.variable(u"RandomSeed", random_seed_table_guid), nullptr);
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(random_seed, undeleted_variable_bytes_are_wiped_and_not_counted) {
  // No RNG: nothing is gathered, the table is wiped and freed.
  put_variable(counting(0x80, 64));
  // The first SetVariable call is the deletion. If that fails the bytes could be used again, so
  // they must not count as seed.
  fw.rt(efi_rt_set_variable).fail_call(1, EFI_WRITE_PROTECTED);
  EXPECT_EQ(install(), EFI_NOT_FOUND);
  EXPECT_EQ(installed(), 0u);
  EXPECT_EQ(fw.conout_text, obtain_warning);
  ASSERT_EQ(fw.freed_pool.size(), 1u);
  EXPECT_EQ(fw.freed_pool[0].contents.size(), 4u + 64u);
  expect_freed_zeroed();
  EXPECT_TRUE(fw.live_allocations().empty());

  // With RNG: the fresh bytes count, the variable's reserved room is zero.
  fw.reset(GetParam());
  sim_efi_attach();
  put_variable(counting(0x80, 64));
  sim_install_rng(fw, rng);
  fw.rt(efi_rt_set_variable).fail_call(1, EFI_WRITE_PROTECTED);
  EXPECT_EQ(install(), EFI_SUCCESS);
  EXPECT_EQ(installed_seed(), counting(1, 32));
  auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  // Room for the variable was reserved before its deletion failed: 4 + 32 + 64 = 100 bytes.
  // seed_bytes says only 32, so bytes 36 to 99 must be zero.
  ASSERT_EQ(live[0].bytes, 4u + 32u + 64u);
  const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(live[0].address));
  EXPECT_TRUE(all_zero(bytes(p + 36, p + 100)));
}

TEST_P(random_seed, failed_read_wipes_what_the_firmware_wrote) {
  put_variable(counting(0x80, 16));
  sim_install_rng(fw, rng);
  // The read writes the bytes but then reports an error.
  fw.rt(efi_rt_get_variable).hook = [](sim_efi_call& c) -> std::optional<efi_status> {
    // The first GetVariable call asks for the size and passes through to the simulator. The second
    // is the read, which here leaves 0x77 in the buffer before failing.
    if (c.fn.calls != 2) return std::nullopt;
    std::memset(c.ptr(4), 0x77, 16);
    return EFI_DEVICE_ERROR;
  };
  EXPECT_EQ(install(), EFI_SUCCESS);
  EXPECT_EQ(installed_seed(), counting(1, 32));
  const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(installed()));
  // The 16 reserved bytes follow the 4-byte field and the 32 fresh bytes, at 36 to 51.
  EXPECT_TRUE(all_zero(bytes(p + 36, p + 52)));
  // Not deleted: it was not used.
  EXPECT_NE(fw.variable(u"RandomSeed", random_seed_table_guid), nullptr);
}

TEST_P(random_seed, small_previous_table_is_merged_wiped_and_freed) {
  uint64_t old = put_previous(16);
  sim_install_rng(fw, rng);
  EXPECT_EQ(install(), EFI_SUCCESS);
  bytes want = counting(1, 32);
  bytes old_seed = counting(0xc0, 16);
  want.insert(want.end(), old_seed.begin(), old_seed.end());
  EXPECT_EQ(installed_seed(), want);
  EXPECT_NE(installed(), old);
  const auto* f = freed(old);
  ASSERT_NE(f, nullptr);
  // The seed of the old table must be wiped; its first four bytes, the length field, are not
  // checked.
  EXPECT_TRUE(all_zero(f->contents, 4));
  EXPECT_EQ(fw.live_tags().size(), 1u);
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(random_seed, large_previous_table_is_left_but_replaced) {
  // At 600 bytes the old seed is not merged, unlike the 16-byte one. The new table takes over the
  // entry while the old one stays allocated with its contents unchanged.
  uint64_t old = put_previous(600);
  sim_install_rng(fw, rng);
  EXPECT_EQ(install(), EFI_SUCCESS);
  EXPECT_EQ(installed_seed(), counting(1, 32));
  EXPECT_EQ(freed(old), nullptr);
  auto* t = reinterpret_cast<const random_seed_table*>(uintptr_t(old));
  EXPECT_EQ(t->seed_bytes, 600u);
  // The fill pattern wraps, so the last byte is (0xc0 + 599) mod 256 = 0x17.
  EXPECT_EQ(t->seed[599], uint8_t(0xc0 + 599));
  EXPECT_EQ(fw.live_allocations().size(), 2u);
}

TEST_P(random_seed, nothing_to_gather_leaves_previous_table_silently) {
  uint64_t old = put_previous(16);
  // Without an RNG or a variable there is no source to try, so the status is EFI_NOT_FOUND but no
  // warning is printed.
  EXPECT_EQ(install(), EFI_NOT_FOUND);
  EXPECT_EQ(installed(), old);
  EXPECT_EQ(fw.conout_text, "");
  EXPECT_EQ(fw.live_allocations().size(), 1u);
  EXPECT_EQ(installed_seed(), counting(0xc0, 16));
}

TEST_P(random_seed, rng_failure_keeps_previous_table_with_both_warnings) {
  uint64_t old = put_previous(16);
  rng.status = EFI_DEVICE_ERROR;
  // The RNG writes into the buffer and then reports an error, so the unused new table holds bytes
  // that must be wiped before it is freed.
  rng.scribble_on_failure = true;
  sim_install_rng(fw, rng);
  EXPECT_EQ(install(), EFI_NOT_FOUND);
  EXPECT_EQ(installed(), old);
  EXPECT_EQ(installed_seed(), counting(0xc0, 16));
  EXPECT_EQ(fw.conout_text, obtain_warning + retain_warning);
  expect_freed_zeroed();
  EXPECT_EQ(fw.live_tags(), std::vector<std::string>{"previous"});
}

TEST_P(random_seed, failing_firmware_steps_return_their_status) {
  // Allocation.
  put_previous(16);
  sim_install_rng(fw, rng);
  // The old table was allocated straight from the simulator, so the call that fails is the stub's
  // own, for the new table.
  fw.bs(efi_bs_allocate_pool).fail_call(1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(install(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.conout_text, alloc_warning + retain_warning);
  // The table is allocated before the RNG is asked, so a failed allocation uses up no random
  // bytes.
  EXPECT_TRUE(rng.calls.empty());

  // Installation: the new table is wiped and freed, the old one stays.
  fw.reset(GetParam());
  sim_efi_attach();
  rng = {};
  uint64_t old = put_previous(16);
  put_variable(counting(0x80, 8));
  sim_install_rng(fw, rng);
  // All sources succeed here and only the last step fails. The new table, already full of seed
  // bytes, must be zeroed and freed.
  fw.bs(efi_bs_install_configuration_table).fail_call(1, EFI_ACCESS_DENIED);
  EXPECT_EQ(install(), EFI_ACCESS_DENIED);
  EXPECT_EQ(installed(), old);
  EXPECT_EQ(installed_seed(), counting(0xc0, 16));
  EXPECT_EQ(fw.conout_text, obtain_warning + retain_warning);
  expect_freed_zeroed();
  EXPECT_EQ(fw.live_tags(), std::vector<std::string>{"previous"});
}

TEST_P(random_seed, firmware_sizes_never_overrun_the_table) {
  // A probe reporting a size near the top of the firmware's UINTN: the
  // allocation size must not wrap to something small.
  sim_install_rng(fw, rng);
  // Adding the 36 bytes for the length field and fresh seed would wrap: 0xffffffe0 + 0x24 leaves 4
  // in 32 bits, and the 64-bit value leaves 0x13. A wrapped size would give a tiny buffer for a
  // huge read.
  const uint64_t huge = mixed() ? 0xffffffe0ull : ~uint64_t(0) - 0x10;
  fw.rt(efi_rt_get_variable).hook = [huge](sim_efi_call& c) -> std::optional<efi_status> {
    c.put_word(3, huge);
    return EFI_BUFFER_TOO_SMALL;
  };
  EXPECT_EQ(install(), EFI_OUT_OF_RESOURCES);
  uint64_t asked = 0;
  // The loop keeps the size argument of the last AllocatePool call in the trace.
  for (const auto& e : fw.trace)
    if (e.name == "AllocatePool") asked = e.args[1];
  // Capped below the top, but not wrapped.
  EXPECT_GT(asked, 0xf0000000ull);
  if (mixed()) EXPECT_LE(asked, 0xffffffffull);
  EXPECT_EQ(fw.conout_text, alloc_warning);

  // A read reporting more than the probe: only the probed bytes count.
  fw.reset(GetParam());
  sim_efi_attach();
  rng = {};
  sim_install_rng(fw, rng);
  put_variable(counting(0x80, 8));
  fw.rt(efi_rt_get_variable).hook = [](sim_efi_call& c) -> std::optional<efi_status> {
    if (c.fn.calls != 2) return std::nullopt;
    std::memcpy(c.ptr(4), counting(0x80, 8).data(), 8);
    // The read claims 200 bytes although the probe found 8 and only 8 were written. The expected
    // seed is therefore 32 + 8 = 40 bytes.
    c.put_word(3, 200);
    return EFI_SUCCESS;
  };
  EXPECT_EQ(install(), EFI_SUCCESS);
  bytes want = counting(1, 32);
  bytes var = counting(0x80, 8);
  want.insert(want.end(), var.begin(), var.end());
  EXPECT_EQ(installed_seed(), want);
}

// Calls efi_get_rng_bytes directly; unlike the seed table, it asks for the default algorithm at
// once.
class rng_bytes : public efi_fw_test {
 protected:
  efi_status get(uint64_t size, void* buffer) {
    efi_status s = 0;
    run([&] { s = efi_get_rng_bytes(size, buffer); });
    return s;
  }
};

TEST_P(rng_bytes, fills_from_the_default_algorithm) {
  sim_rng_protocol rng;
  sim_install_rng(fw, rng);
  uint64_t seed = 0;
  EXPECT_EQ(get(sizeof seed, &seed), EFI_SUCCESS);
  // Bytes 1 to 8 read as a little-endian integer.
  EXPECT_EQ(seed, 0x0807060504030201u);
  ASSERT_EQ(rng.calls.size(), 1u);
  EXPECT_TRUE(rng.calls[0].default_algorithm);
  EXPECT_EQ(rng.calls[0].size, 8u);

  // A larger request goes through a pool temporary that is wiped and freed.
  bytes big(200, 0);
  EXPECT_EQ(get(big.size(), big.data()), EFI_SUCCESS);
  // The simulated stream goes on after the eight bytes already handed out, so this request starts
  // at 9.
  EXPECT_EQ(big, counting(9, 200));
  EXPECT_TRUE(fw.live_allocations().empty());
  for (const auto& f : fw.freed_pool) EXPECT_TRUE(all_zero(f.contents));
}

TEST_P(rng_bytes, failures_leave_the_buffer_alone) {
  uint64_t seed = 0x1122334455667788;
  // No protocol: LocateProtocol's status.
  EXPECT_EQ(get(sizeof seed, &seed), EFI_NOT_FOUND);
  EXPECT_EQ(seed, 0x1122334455667788u);

  // GetRNG failing after writing into its buffer.
  sim_rng_protocol rng;
  rng.status = EFI_DEVICE_ERROR;
  // With an RNG that writes before failing, an unchanged caller's buffer shows that the bytes went
  // to a temporary first. The check is made for 8 and for 100 bytes.
  rng.scribble_on_failure = true;
  sim_install_rng(fw, rng);
  EXPECT_EQ(get(sizeof seed, &seed), EFI_DEVICE_ERROR);
  EXPECT_EQ(seed, 0x1122334455667788u);
  bytes big(100, 0x5a);
  EXPECT_EQ(get(big.size(), big.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(big, bytes(100, 0x5a));
  EXPECT_TRUE(fw.live_allocations().empty());
  EXPECT_EQ(fw.conout_text, "");
}

}  // namespace

// A TEST_P suite runs no cases until it is given parameters, so each fixture class needs its own
// line here.
EFI_BOTH_WIDTHS(random_seed);
EFI_BOTH_WIDTHS(rng_bytes);
