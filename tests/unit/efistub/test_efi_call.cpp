/*
 * Drives efi_call and its wrappers against a simulated firmware, with native 8-byte words or, in
 * mixed mode, a 32-bit face. The tests prepare argument values or variables, call through a
 * function pointer or service table, and compare what the simulated function received or wrote
 * back. Calls are normally made inside run(); the shared fw state (live allocations, trace, map
 * key, exit flag) is inspected during or after it. Branches on mixed() mark where the two widths
 * must differ.
 */
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <sys/mman.h>

#include <vector>

#include "efistub/efi_call.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

// Starting value for out-variables: if the upper half is not cleared before a 32-bit firmware
// writes 4 bytes, 0xdeadbeef stays above the result and the comparison fails.
constexpr uint64_t poison_upper = 0xdeadbeef00000000ull;

TEST(efi_status_width, widening_and_narrowing_table) {
  // The error flag is the top bit at either width, so widening moves bit 31 to bit 63 and keeps
  // the other 31 bits: 0x80000005 becomes 0x8000000000000005. Without the flag, as in 0x7fffffff,
  // the value is left alone.
  struct {
    uint32_t fw32;
    efi_status wide;
  } cases[] = {
      {0, EFI_SUCCESS},
      {3, 3},  // a warning keeps its value
      {0x80000005, EFI_BUFFER_TOO_SMALL},
      {0x8000000e, EFI_NOT_FOUND},
      {0x80000003, EFI_UNSUPPORTED},
      {0x7fffffff, 0x7fffffff},
      {0xffffffff, 0x800000007fffffffull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(efi_status_widen(c.fw32), c.wide) << std::hex << c.fw32;
    EXPECT_EQ(efi_status_narrow(c.wide), c.fw32) << std::hex << c.wide;
  }
  EXPECT_EQ(efi_status_narrow(EFI_LOAD_ERROR), 0x80000001u);
  EXPECT_EQ(efi_status_narrow(EFI_SECURITY_VIOLATION), 0x8000001au);
}

struct efi_call_test : efi_fw_test {};

// One row per call shape: the arguments as the caller gives them, the shape
// of the firmware function, what the function must see (logical arguments)
// and, in mixed mode, the 32-bit positions that must arrive.
struct shape_row {
  const char* what;
  std::vector<efi_arg> args;
  // One letter per logical argument: w is a firmware word, u a 64-bit value, which in mixed mode
  // takes two 32-bit positions, low half first.
  const char* shape;
  std::vector<uint64_t> seen64, seen32;
  std::vector<uint32_t> positions;
};

TEST_P(efi_call_test, call_shapes_reach_the_firmware_intact) {
  // Has bits in both halves, so a lost or swapped half is seen: it splits into 0x56789abc and then
  // 0x1234.
  const uint64_t hi = 0x123456789abcull;
  const std::vector<shape_row> rows = {
      {"one word", {efi_word(10)}, "w", {10}, {10}, {10}},
      {"word above 32 bits", {efi_word(0xffffffff00001234ull)}, "w", {0xffffffff00001234ull}, {0x1234}, {0x1234}},
      {"free pages", {efi_u64(hi), efi_word(3)}, "uw", {hi, 3}, {hi, 3}, {0x56789abc, 0x1234, 3}},
      {"timer", {efi_word(7), efi_word(1), efi_u64(10000000)}, "wwu", {7, 1, 10000000}, {7, 1, 10000000},
       {7, 1, 10000000, 0}},
      {"attribute set, 7 positions",
       {efi_word(0x500), efi_u64(0x100000000ull), efi_u64(0x2000), efi_u64(0x4000)},
       "wuuu",
       {0x500, 0x100000000ull, 0x2000, 0x4000},
       {0x500, 0x100000000ull, 0x2000, 0x4000},
       {0x500, 0, 1, 0x2000, 0, 0x4000, 0}},
      {"hash-log-extend, 8 positions",
       {efi_word(0x600), efi_u64(0xffffffff00000001ull), efi_u64(0x20000000), efi_u64(0x1000), efi_word(0x700)},
       "wuuuw",
       {0x600, 0xffffffff00000001ull, 0x20000000, 0x1000, 0x700},
       {0x600, 0xffffffff00000001ull, 0x20000000, 0x1000, 0x700},
       {0x600, 1, 0xffffffff, 0x20000000, 0, 0x1000, 0, 0x700}},
      {"eight words",
       {efi_word(1), efi_word(2), efi_word(3), efi_word(4), efi_word(5), efi_word(6), efi_word(7), efi_word(8)},
       "wwwwwwww",
       {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  std::vector<uint64_t> seen;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto record = [&seen](sim_efi_call& c) {
      seen.assign(c.args, c.args + c.count);
      return EFI_NOT_FOUND;
    };
    sim_efi_record logical, raw;
    logical.fn(std::string("probe.") + row.what, row.shape, record);
    // Declares one plain word per position, so the simulation does not join the halves again and
    // the split itself becomes visible.
    raw.fn(std::string("raw.") + row.what, std::string(row.positions.size(), 'w'), record);
    const uint64_t logical_at = fw.build(logical), raw_at = fw.build(raw);

    // The function pointer is the first word of the built record, so reading one word at its
    // address gives the call target. The error must come back in its 64-bit form at both widths.
    efi_status s = efi_call(efi_read_word(logical_at), row.args.data(), row.args.size());
    EXPECT_EQ(s, EFI_NOT_FOUND);
    EXPECT_EQ(seen, mixed() ? row.seen32 : row.seen64);
    if (mixed()) {
      efi_call(efi_read_word(raw_at), row.args.data(), row.args.size());
      EXPECT_EQ(seen, std::vector<uint64_t>(row.positions.begin(), row.positions.end()));
    }
  }
}

// Natively ten arguments pass; a warning status comes back unchanged.
TEST_P(efi_call_test, native_ten_arguments_and_warning_status) {
  if (mixed()) GTEST_SKIP() << "ten positions exist only natively";
  std::vector<uint64_t> seen;
  sim_efi_record r;
  r.fn("ten", "wwwwwwwwww", [&seen](sim_efi_call& c) {
    seen.assign(c.args, c.args + c.count);
    return efi_status(4);
  });
  const uint64_t f = efi_read_word(fw.build(r));
  EXPECT_EQ(efi_call_fn(f, efi_word(1), efi_word(2), efi_word(3), efi_word(4), efi_word(5), efi_word(6),
                        efi_word(7), efi_word(8), efi_word(9), efi_u64(0xa00000000ull)),
            4u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa00000000ull}));
}

TEST_P(efi_call_test, out_parameters_are_cleared_and_filled) {
  run([&] {
    uint64_t buf = poison_upper | 0x1234;
    ASSERT_EQ(efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(100), efi_out(&buf)),
              EFI_SUCCESS);
    // Finding buf as a key in fw.live proves the whole 64-bit variable right, including the upper
    // half that was poisoned before the call.
    ASSERT_EQ(fw.live.count(buf), 1u) << std::hex << buf;
    EXPECT_EQ(fw.live[buf].bytes, 100u);

    // LocateHandleBuffer fills a count and a buffer pointer.
    const efi_guid_halves guid = efi_guid_of(0x11111111, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
    const uint64_t h1 = fw.install_protocol(guid, 0x1000);
    const uint64_t h2 = fw.install_protocol(guid, 0x2000);
    static efi_guid_halves guid_arg;
    guid_arg = guid;
    uint64_t count = poison_upper, handles = poison_upper;
    ASSERT_EQ(efi_bs_call(efi_bs_locate_handle_buffer, efi_word(2), efi_ptr(&guid_arg), efi_word(0),
                          efi_out(&count), efi_out(&handles)),
              EFI_SUCCESS);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(fw.live.count(handles), 1u);
    // Handles are packed as firmware words, so the second lies 4 bytes on in mixed mode and 8
    // natively.
    EXPECT_EQ(efi_read_word(handles), h1);
    EXPECT_EQ(efi_read_word(handles + efi_word_bytes()), h2);

    EXPECT_EQ(efi_bs_call(efi_bs_free_pool, efi_word(handles)), EFI_SUCCESS);
    EXPECT_EQ(efi_bs_call(efi_bs_free_pool, efi_word(buf)), EFI_SUCCESS);
  });
  EXPECT_TRUE(fw.live.empty());
}

TEST_P(efi_call_test, memory_map_size_protocol_and_stale_key) {
  run([&] {
    uint64_t size = 0, key = poison_upper, dsize = poison_upper;
    uint32_t version = 0;
    // With a size of 0 the call fails but still reports the bytes needed, at 48 per region
    // descriptor.
    ASSERT_EQ(efi_bs_call(efi_bs_get_memory_map, efi_out(&size), efi_word(0), efi_out(&key), efi_out(&dsize),
                          efi_ptr(&version)),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, fw.regions.size() * 48);

    uint64_t buf = 0;
    // Leaves room for four more descriptors, because allocating the buffer may itself add regions
    // to the map.
    const uint64_t capacity = size + 4 * 48;
    ASSERT_EQ(efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(capacity), efi_out(&buf)),
              EFI_SUCCESS);
    fw.stale_key_after_map(1);
    // The size is both input and output: the previous call replaced it with the map's size, so the
    // capacity is put back before reading again.
    size = capacity;
    ASSERT_EQ(efi_bs_call(efi_bs_get_memory_map, efi_out(&size), efi_word(buf), efi_out(&key), efi_out(&dsize),
                          efi_ptr(&version)),
              EFI_SUCCESS);
    EXPECT_EQ(dsize, 48u);
    EXPECT_EQ(version, 1u);
    // The pool buffer allocated right after the map makes its key stale.
    EXPECT_NE(key, fw.map_key);
    EXPECT_EQ(efi_bs_call(efi_bs_exit_boot_services, efi_word(fw.image_handle), efi_word(key)),
              EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.exited);
    // A refused exit leaves boot services running, so a fresh map supplies the current key for the
    // second attempt.
    size = capacity;
    ASSERT_EQ(efi_bs_call(efi_bs_get_memory_map, efi_out(&size), efi_word(buf), efi_out(&key), efi_out(&dsize),
                          efi_ptr(&version)),
              EFI_SUCCESS);
    EXPECT_EQ(efi_bs_call(efi_bs_exit_boot_services, efi_word(fw.image_handle), efi_word(key)), EFI_SUCCESS);
    EXPECT_TRUE(fw.exited);
    EXPECT_TRUE(fw.calls_after_exit.empty());
  });
  // After a successful exit the pool can no longer be freed, so the map buffer and the injected
  // allocation are both expected to remain.
  EXPECT_THAT(fw.live_tags(), ::testing::ElementsAre(::testing::StartsWith("pool#"), "injected"));
}

TEST_P(efi_call_test, protocol_call_passes_the_interface_first) {
  // The text needs real UTF-16 decoding: the accented letter is one unit and two UTF-8 bytes,
  // while U+1F600 is a surrogate pair and four UTF-8 bytes.
  static const char16_t text[] = u"caf\u00e9 \U0001F600\r\n";
  run([&] {
    EXPECT_EQ(efi_protocol_call(efi_con_out(), 1, efi_ptr(text)), EFI_SUCCESS);
  });
  EXPECT_EQ(fw.conout_text, "caf\xc3\xa9 \xf0\x9f\x98\x80\r\n");
  ASSERT_EQ(fw.trace.size(), 1u);
  EXPECT_EQ(fw.trace[0].name, "ConOut.OutputString");
  // The caller names the slot and the text; efi_protocol_call adds the interface address itself as
  // argument 0.
  EXPECT_EQ(fw.trace[0].args[0], fw.con_out);
}

// What the simulated firmware itself reports as a fault of the caller.
TEST_P(efi_call_test, firmware_reports_misuse) {
  // A slot no test filled.
  run([&] {
    // The simulation reports misuse through a non-fatal gtest failure, which this macro catches;
    // the case passes when exactly one such failure contains the given text.
    EXPECT_NONFATAL_FAILURE((void)efi_bs_call(efi_bs_stall, efi_word(10)), "unexpected firmware call: Stall");
  });
  // A FreePool of something never allocated.
  static uint8_t not_pool[16];
  run([&] {
    EXPECT_NONFATAL_FAILURE((void)efi_bs_call(efi_bs_free_pool, efi_ptr(not_pool)), "not a live pool allocation");
  });
  // A call made after ExitBootServices is recorded.
  fw.exited = true;
  run([&] {
    uint64_t buf = 0;
    (void)efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(8), efi_out(&buf));
  });
  EXPECT_THAT(fw.calls_after_exit, ::testing::ElementsAre("AllocatePool"));
}

// The 32-bit face catches an out-parameter passed without the upper-half
// clear (efi_ptr instead of efi_out) and a pointer that does not fit 32 bits.
TEST_P(efi_call_test, mixed_face_catches_missing_clear_and_truncated_pointer) {
  if (!mixed()) GTEST_SKIP() << "only the 32-bit face writes 4 bytes";
  run([&] {
    uint64_t buf = poison_upper;
    efi_status s = 0;
    EXPECT_NONFATAL_FAILURE(
        (s = efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(16), efi_ptr(&buf))),
        "upper half set (0xdeadbeef): not cleared");
    ASSERT_EQ(s, EFI_SUCCESS);
    // The firmware wrote 4 bytes: the poison survives above a valid low half.
    EXPECT_EQ(buf >> 32, 0xdeadbeefu);
    EXPECT_EQ(fw.live.count(buf & 0xffffffff), 1u);
    // The low half alone is the address, so the surviving poison must be masked off to free the
    // right allocation.
    EXPECT_EQ(efi_bs_call(efi_bs_free_pool, efi_word(buf & 0xffffffff)), EFI_SUCCESS);
  });
  // A variable above 4 GiB whose address, cut to 32 bits, points nowhere known.
  void* const high_page = reinterpret_cast<void*>(0x1001f0000000ull);
  // MAP_FIXED_NOREPLACE makes the mapping fail if something is already there, so nothing else in
  // the process is overwritten. Cut to 32 bits, the address becomes 0xf0000000.
  ASSERT_EQ(mmap(high_page, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
            high_page);
  auto* high_var = static_cast<uint64_t*>(high_page);
  EXPECT_NONFATAL_FAILURE(
      (void)efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(16), efi_out(high_var)),
      "0xf0000000 lies in no known memory");
  EXPECT_EQ(*high_var, 0u);
  EXPECT_TRUE(fw.live.empty());
  munmap(high_page, 4096);
}

EFI_BOTH_WIDTHS(efi_call_test);

}  // namespace
