/*
 * Unpacks kernels with unpack_kernel_payload and checks the output bytes, the returned entry
 * offset, the messages and the state of the heap. Synthetic kernels go from a kernel_spec through
 * kernel_bytes, raw_frame and with_trailer into host_image_payload by way of carry; the others are
 * read from fixture files. Failures arrive by two roads: a fatal one is thrown as loader_halted,
 * while a zstd failure calls record_error and comes back as -1. The heap globals, the payload
 * descriptor and the list of reported messages are shared, so a test that unpacks repeatedly
 * resets them between runs, by SetUp or in part by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "extract/decomp_heap.h"
#include "extract/elf64.h"
#include "extract/kernel_loader.h"
#include "tests/unit/extract/fixture_files.h"
#include "extract/zstd_adapter_api.h"

// The loader's fatal path, caught: the test binary links with
// --wrap for boot_error, so the loader's calls land here.
struct loader_halted {
  std::string message;
};
extern "C" [[noreturn]] void __wrap__Z10boot_errorPKc(const char* message) { throw loader_halted{message}; }

extern "C" unsigned long long ZSTD_XXH64(const void* input, size_t length, unsigned long long seed);

namespace {

// The callback is handed nothing but the message, so the list it fills lives outside the fixture
// and SetUp has to clear it.
std::vector<std::string> reported;
void record_error(const char* message) { reported.emplace_back(message); }

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Lowest byte first, whatever the host: 0xfd2fb528 becomes 28 b5 2f fd, the opening bytes of a
  // zstd frame.
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

// A zstd frame of raw (stored) blocks with a content checksum and no
// content-size field, as the packer's frames are.
std::vector<uint8_t> raw_frame(const std::vector<uint8_t>& content) {
  std::vector<uint8_t> f;
  put_u32(f, 0xfd2fb528);
  f.push_back(0x04);                            // checksum flag; no content size, no dictionary
  // The exponent above 10 goes into the top five bits: 7 << 3 is 0x38, for 2 to the 17th bytes.
  // Blocks may not exceed the window, hence the 0x20000 cut below.
  f.push_back(uint8_t((17 - 10) << 3));         // window descriptor: 128 KiB
  size_t at = 0;
  // The body runs at least once, so that empty content still gives a frame with one last block of
  // size zero.
  do {
    size_t n = std::min<size_t>(content.size() - at, 0x20000);
    bool last = at + n == content.size();
    // Bit 0 marks the last block, bits 1 and 2 hold the type, 0 for stored, and the size starts at
    // bit 3. A last block of 0x400 bytes gives 0x2001, sent as 01 20 00.
    uint32_t block = uint32_t(last) | 0u << 1 | uint32_t(n) << 3;
    f.push_back(uint8_t(block));
    f.push_back(uint8_t(block >> 8));
    f.push_back(uint8_t(block >> 16));
    f.insert(f.end(), content.begin() + long(at), content.begin() + long(at + n));
    at += n;
  } while (at < content.size());
  put_u32(f, uint32_t(ZSTD_XXH64(content.data(), content.size(), 0)));
  return f;
}

std::vector<uint8_t> with_trailer(std::vector<uint8_t> frame, uint32_t size) {
  put_u32(frame, size);
  return frame;
}

// A small kernel ELF: the headers, segments at given file offsets, then
// reloc_lists.
struct segment_spec {
  uint32_t type = elf_pt_load;
  // offset is the place in the file; dest counts from the link bases, and kernel_bytes adds it to
  // the physical and the virtual one alike.
  uint64_t offset, dest, size;
  uint64_t align = 0x200000;
  uint8_t fill;
};

struct kernel_spec {
  uint64_t entry = 0x1000040;
  std::vector<segment_spec> segments;
  // Size before the relocation lists are appended. Headers, segments and patched values must all
  // lie within it, since kernel_bytes copies them without a range check.
  uint64_t elf_size = 0x3000;
  std::vector<uint32_t> list64, list32;
  std::map<uint64_t, uint64_t> u64_at;  // file offset -> value
  std::map<uint64_t, uint32_t> u32_at;
};

std::vector<uint8_t> kernel_bytes(const kernel_spec& k) {
  std::vector<uint8_t> b(k.elf_size);
  elf64_file_header h{};
  // The literal is split because \x7fE would be read as one longer hex escape. After the magic
  // come 2 for 64-bit, 1 for little-endian and 1 for the ELF version.
  std::memcpy(h.e_ident, "\x7f" "ELF\x02\x01\x01", 7);
  h.e_type = elf_type_exec;
  h.e_machine = elf_machine_x86_64;
  h.e_entry = k.entry;
  h.e_phoff = 64;
  h.e_phentsize = 56;
  h.e_phnum = uint16_t(k.segments.size());
  std::memcpy(b.data(), &h, sizeof h);
  for (size_t i = 0; i < k.segments.size(); i++) {
    const segment_spec& s = k.segments[i];
    elf64_program_header ph{};
    ph.p_type = s.type;
    ph.p_offset = s.offset;
    ph.p_paddr = kernel_link_physical_base + s.dest;
    ph.p_vaddr = kernel_link_virtual_base + s.dest;
    ph.p_filesz = ph.p_memsz = s.size;
    ph.p_align = s.align;
    std::memcpy(b.data() + 64 + 56 * i, &ph, sizeof ph);
    std::memset(b.data() + s.offset, s.fill, s.size);
  }
  // Patches come after the segment fills, which would overwrite them, and are given as file
  // offsets, not output offsets.
  for (auto [at, v] : k.u64_at) std::memcpy(b.data() + at, &v, 8);
  for (auto [at, v] : k.u32_at) std::memcpy(b.data() + at, &v, 4);
  // The lists are read from the end backwards, so the 32-bit one is appended last and the zero in
  // front of each list ends it. For list64 {a, b} and list32 {c} the tail is 0 a b 0 c.
  put_u32(b, 0);
  for (uint32_t e : k.list64) put_u32(b, e);
  put_u32(b, 0);
  for (uint32_t e : k.list32) put_u32(b, e);
  return b;
}

// The list entry for output offset `offset`.
uint32_t entry_for(int64_t offset) { return uint32_t(kernel_link_virtual_base + uint64_t(offset)); }


struct loader : ::testing::Test {
  std::vector<uint8_t> payload;  // what the image would carry
  std::vector<uint8_t> output;

  void SetUp() override {
    reported.clear();
    decomp_heap_start = decomp_heap_end = decomp_heap_next = 0;
    decomp_heap_live_count = 0;
    host_image_payload = {};
  }
  void TearDown() override { host_image_payload = {}; }

  // Carries `content` as a stored frame plus trailer; reloc bound as given.
  void carry(const std::vector<uint8_t>& content, uint32_t bound = 0x2000) {
    payload = with_trailer(raw_frame(content), uint32_t(content.size()));
    host_image_payload = {payload.data(), uint32_t(payload.size()), uint32_t(content.size()), bound};
    // An entry equal to the bound is legal and its 64-bit field reaches 8 bytes past it, so the
    // buffer covers bound + 8 even for short content. The 0xee fill sets untouched bytes apart
    // from zeros.
    output.assign(std::max<size_t>(content.size(), bound + 8) + 64, 0xee);
  }
  uint64_t out() { return reinterpret_cast<uintptr_t>(output.data()); }
  // The relocation delta is virtual_address less kernel_link_physical_base, so the default asks
  // for no relocation.
  int64_t unpack(uint64_t virtual_address = kernel_link_physical_base) {
    return unpack_kernel_payload(out(), virtual_address, record_error);
  }
  // A failure reported through the callback also ends as "(returned)", since only boot_error
  // throws.
  std::string halt_message(uint64_t virtual_address) {
    try {
      unpack(virtual_address);
    } catch (const loader_halted& h) {
      return h.message;
    }
    return "(returned)";
  }
  uint64_t u64_out(uint64_t offset) {
    uint64_t v;
    std::memcpy(&v, output.data() + offset, 8);
    return v;
  }
  uint32_t u32_out(uint64_t offset) {
    uint32_t v;
    std::memcpy(&v, output.data() + offset, 4);
    return v;
  }
  void expect_heap_empty() {
    EXPECT_EQ(decomp_heap_live_count, 0);
    // With no block live the next address goes back to the start; a leaked block would leave it
    // further on.
    EXPECT_EQ(decomp_heap_next, decomp_heap_start);
  }
};

// The fixture kernel linked at two virtual bases (0xffffffff81000000 and
// 0xffffffff83000000): relocating the first by the distance must give the
// second's bytes, 64-bit and 32-bit fields alike.
TEST_F(loader, relocation_pass_turns_one_link_into_the_other) {
  const std::string dir = MINI_KERNEL_DIR;
  payload = read_bytes(dir + "/mini_kernel_a.payload");
  std::vector<uint8_t> elf_a = read_bytes(dir + "/mini_kernel_a.elf");
  std::vector<uint8_t> elf_b = read_bytes(dir + "/mini_kernel_b.elf");
  auto v = read_values(dir + "/mini_kernel_a.values.txt");
  ASSERT_FALSE(payload.empty());
  ASSERT_GT(v.at("reloc64_count"), 0u);
  ASSERT_GT(v.at("reloc32_count"), 0u);
  host_image_payload = {payload.data(), uint32_t(payload.size()), uint32_t(v.at("decompressed_size")),
                        uint32_t(v.at("reloc_bound"))};

  auto expect_segments_of = [&](const std::vector<uint8_t>& elf, const char* which) {
    elf64_file_header h;
    std::memcpy(&h, elf.data(), sizeof h);
    int loads = 0;
    for (int i = 0; i < h.e_phnum; i++) {
      elf64_program_header ph;
      std::memcpy(&ph, elf.data() + h.e_phoff + 56 * i, sizeof ph);
      if (ph.p_type != elf_pt_load) continue;
      loads++;
      uint64_t dest = ph.p_paddr - kernel_link_physical_base;
      ASSERT_EQ(std::memcmp(output.data() + dest, elf.data() + ph.p_offset, ph.p_filesz), 0)
          << which << ": LOAD segment " << i;
    }
    // A header table without LOAD segments would otherwise pass with nothing compared.
    EXPECT_EQ(loads, 2);
  };

  const uint64_t distance = 0xffffffff83000000ull - 0xffffffff81000000ull;
  for (uint64_t virt : {kernel_link_physical_base, kernel_link_physical_base + distance}) {
    // Unsets the start, so the loader sets up the heap bounds afresh for each address.
    decomp_heap_start = 0;
    output.assign(std::max(v.at("decompressed_size"), v.at("mem_span")), 0);
    EXPECT_EQ(unpack(virt), int64_t(v.at("entry_offset")));
    EXPECT_TRUE(reported.empty());
    expect_heap_empty();
    if (virt == kernel_link_physical_base) {
      expect_segments_of(elf_a, "link address");
    } else {
      expect_segments_of(elf_b, "moved by 0x2000000");
    }
  }
}

// The image's layout: the payload at the top of the window, the output from
// its start, the decoder writing over compressed bytes it has consumed.
TEST_F(loader, decodes_in_place_with_the_payload_at_the_top_of_the_window) {
  const std::string dir = MINI_KERNEL_DIR;
  std::vector<uint8_t> carried = read_bytes(dir + "/mini_kernel_a.payload");
  auto v = read_values(dir + "/mini_kernel_a.values.txt");
  uint64_t decompressed = v.at("decompressed_size");

  // Reference: separate buffers.
  host_image_payload = {carried.data(), uint32_t(carried.size()), uint32_t(decompressed),
                        uint32_t(v.at("reloc_bound"))};
  output.assign(std::max(decompressed, v.at("mem_span")), 0);
  // A nonzero delta makes the loader read the relocation lists as well, which lie at the end of
  // the decompressed data.
  const uint64_t virt = kernel_link_physical_base + 0x4000000;
  ASSERT_EQ(unpack(virt), int64_t(v.at("entry_offset")));
  std::vector<uint8_t> reference = output;

  // The frame ends DECOMPRESSION_MARGIN past the decompressed data, the
  // trailer behind it at the window's end.
  std::vector<uint8_t> window(decompressed + v.at("decompression_margin") + 4, 0);
  // The payload lies flush with the window's end. The margin keeps the write position from
  // overtaking compressed bytes that are still to be read.
  uint8_t* top = window.data() + window.size() - carried.size();
  std::memcpy(top, carried.data(), carried.size());
  host_image_payload.compressed = top;
  decomp_heap_start = 0;
  ASSERT_EQ(unpack_kernel_payload(reinterpret_cast<uintptr_t>(window.data()), virt, record_error),
            int64_t(v.at("entry_offset")));
  EXPECT_TRUE(reported.empty());
  // Compares the span alone: past it the window may still hold payload bytes that the reference
  // buffer never had.
  EXPECT_EQ(std::memcmp(window.data(), reference.data(), v.at("mem_span")), 0);
  expect_heap_empty();
}

// File bytes 0x1000 to 0x27ff land at output 0 to 0x17ff, so a field wanted at output x is patched
// at file offset 0x1000 + x. An untouched 32-bit field reads 0x11111111.
kernel_spec one_segment_kernel() {
  kernel_spec k;
  k.segments = {{elf_pt_load, 0x1000, 0x0, 0x1800, 0x200000, 0x11}};
  return k;
}

TEST_F(loader, moves_segments_to_their_physical_offsets_and_returns_the_entry) {
  kernel_spec k;
  k.entry = 0x1000123;
  // The second segment moves up over the first one's source; the first moves down.
  k.segments = {{elf_pt_load, 0x800, 0x0, 0x900, 0x200000, 0xaa},
                {elf_pt_note, 0x1200, 0x0, 0x10, 0x4, 0xcc},  // misaligned, not LOAD: ignored
                {elf_pt_load, 0x1400, 0x1800, 0x400, 0x400000, 0xbb}};
  carry(kernel_bytes(k));
  EXPECT_EQ(unpack(), 0x123);
  for (uint64_t i = 0; i < 0x900; i++) ASSERT_EQ(output[i], 0xaa) << i;
  // The first segment lands on output 0 and so overwrites the ELF and program headers; the second
  // is still found because the loader works from its own copy of the program headers.
  for (uint64_t i = 0x1800; i < 0x1c00; i++) ASSERT_EQ(output[i], 0xbb) << i;
  EXPECT_TRUE(reported.empty());
  expect_heap_empty();

  // No program headers: nothing moves, the entry still comes back.
  k.segments.clear();
  k.entry = 0x1000000;
  decomp_heap_start = 0;
  carry(kernel_bytes(k));
  EXPECT_EQ(unpack(), 0);
  expect_heap_empty();
}

// Entries at both inclusive bounds are applied; 32-bit fields wrap, 64-bit
// fields take the whole delta.
TEST_F(loader, applies_both_lists_with_inclusive_bounds_and_32_bit_wrap) {
  kernel_spec k = one_segment_kernel();
  const uint32_t bound = 0x1400;
  k.u32_at = {{0x1000 + 0x0, 0xffffffff}, {0x1000 + 0x10, 0x81000010}};
  k.u64_at = {{0x1000 + 0x20, 0xffffffff81000020ull}, {0x1000 + bound, 0x1111111111111111ull}};
  k.list32 = {entry_for(0x0), entry_for(0x10)};
  k.list64 = {entry_for(0x20), entry_for(bound)};
  carry(kernel_bytes(k), bound);
  // The low half adds 1 to a 32-bit field, while the bit above it shows only in 64-bit ones:
  // 0xffffffff81000020 plus the delta wraps to 0x81000021.
  const uint64_t delta = 0x100000001ull;
  EXPECT_EQ(unpack(kernel_link_physical_base + delta), 0x40);
  EXPECT_EQ(u32_out(0x0), 0u);           // 0xffffffff + 1: the carry is lost
  EXPECT_EQ(u32_out(0x10), 0x81000011u);
  EXPECT_EQ(u64_out(0x20), 0xffffffff81000020ull + delta);
  EXPECT_EQ(u64_out(bound), 0x1111111111111111ull + delta);
  expect_heap_empty();
}

TEST_F(loader, delta_zero_never_reads_the_lists) {
  kernel_spec k = one_segment_kernel();
  k.list32 = {entry_for(-8), entry_for(0x7fffffff)};  // both outside
  k.list64 = {0x12345678};
  carry(kernel_bytes(k), 0x100);
  // A bad entry would throw loader_halted, so a normal return shows that none was looked at.
  EXPECT_EQ(unpack(kernel_link_physical_base), 0x40);
  EXPECT_EQ(u32_out(0), 0x11111111u);
}

// A bad entry stops the pass; the fields before it (walking backwards) are
// already adjusted.
TEST_F(loader, an_entry_outside_the_bound_halts_with_its_list_message) {
  const uint32_t bound = 0x1000;
  struct row {
    std::vector<uint32_t> list32, list64;
    const char* message;
  };
  // Each bad entry is reached second: within a list the walk starts at the last element, and the
  // 32-bit list is done before the 64-bit one.
  const row rows[] = {
      {{entry_for(bound + 1), entry_for(0x8)}, {}, "32-bit relocation outside of kernel!\n"},
      {{entry_for(-1), entry_for(0x8)}, {}, "32-bit relocation outside of kernel!\n"},
      {{entry_for(0x8)}, {entry_for(bound + 1)}, "64-bit relocation outside of kernel!\n"},
      {{entry_for(0x8)}, {entry_for(-4)}, "64-bit relocation outside of kernel!\n"},
  };
  for (const row& r : rows) {
    kernel_spec k = one_segment_kernel();
    k.list32 = r.list32;
    k.list64 = r.list64;
    // A halt leaves by exception, past the loader's frees, so the heap must be reset before the
    // next row.
    SetUp();
    carry(kernel_bytes(k), bound);
    EXPECT_EQ(halt_message(kernel_link_physical_base + 0x200000), r.message);
    EXPECT_EQ(u32_out(0x8), 0x11111111u + 0x200000) << r.message;  // applied before the bad one
  }
}

TEST_F(loader, malformed_kernels_halt_with_their_messages) {
  kernel_spec misaligned = one_segment_kernel();
  misaligned.segments[0].align = 0x201000;
  std::vector<uint8_t> many_headers = kernel_bytes(one_segment_kernel());
  // 65535 headers of 56 bytes need 3669960 bytes, against a heap of 196608.
  const uint16_t phnum = 0xffff;  // more program headers than the heap holds
  std::memcpy(many_headers.data() + offsetof(elf64_file_header, e_phnum), &phnum, 2);
  struct row {
    const char* what;
    std::vector<uint8_t> content;
    const char* message;
  };
  const row rows[] = {
      {"not ELF", std::vector<uint8_t>(0x400, 0x7f), "Kernel is not a valid ELF file"},
      {"misaligned LOAD", kernel_bytes(misaligned), "Alignment of LOAD segment isn't multiple of 2MB"},
      {"too many headers", many_headers, "Failed to allocate space for phdrs"},
  };
  for (const row& r : rows) {
    SetUp();
    carry(r.content);
    EXPECT_EQ(halt_message(kernel_link_physical_base), r.message) << r.what;
  }
}

// zstd failures go to the callback, which returns here: the result is -1
// and the heap is given back.
TEST_F(loader, zstd_failures_are_reported_through_the_callback) {
  const std::vector<uint8_t> content = kernel_bytes(one_segment_kernel());
  const std::vector<uint8_t> good = raw_frame(content);
  struct row {
    const char* what;
    std::vector<uint8_t> frame;
    uint32_t decompressed_size;
    uint32_t carried_size;  // 0: the whole frame and trailer
    const char* message;
  };
  auto edited = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> f = good;
    f[at] = value;
    return f;
  };
  const uint32_t size = uint32_t(content.size());
  // Offsets into the frame: 0 to 3 magic, 4 descriptor, 5 window, 6 to 8 block header, then
  // content, with the checksum in the last four bytes. So size - 5 is the last content byte, and
  // 0x06 at offset 6 sets both type bits, a value zstd reserves.
  const row rows[] = {
      {"wrong magic", edited(0, 0x29), size, 0, "Input is not in the ZSTD format (wrong magic bytes)"},
      {"content changed", edited(good.size() - 5, uint8_t(good[good.size() - 5] ^ 1)), size, 0,
       "ZSTD-compressed data is corrupt"},  // checksum_wrong
      {"checksum changed", edited(good.size() - 1, uint8_t(good[good.size() - 1] ^ 0x80)), size, 0,
       "ZSTD-compressed data is corrupt"},
      {"reserved block type", edited(6, uint8_t(good[6] | 0x06)), size, 0,
       "ZSTD-compressed data is corrupt"},  // corruption_detected
      {"output too small", good, size - 1, 0, "ZSTD-compressed data is corrupt"},  // dstSize_tooSmall
      {"frame ends early", good, size + 16, 0, "ZSTD-compressed data is corrupt"},
      {"frame cut short", good, size, uint32_t(good.size() / 2), "ZSTD-compressed data is probably corrupt"},
      {"reserved header bit", edited(4, 0x04 | 0x08), size, 0, "ZSTD-compressed data is probably corrupt"},
  };
  for (const row& r : rows) {
    SetUp();
    payload = with_trailer(r.frame, r.decompressed_size);
    uint32_t carried = r.carried_size ? r.carried_size : uint32_t(payload.size());
    host_image_payload = {payload.data(), carried, r.decompressed_size, 0x1000};
    output.assign(content.size() + 64, 0);
    EXPECT_EQ(unpack(), -1) << r.what;
    ASSERT_EQ(reported.size(), 1u) << r.what;
    EXPECT_EQ(reported[0], r.message) << r.what;
    expect_heap_empty();
  }
}

TEST_F(loader, a_heap_too_small_for_the_context_is_reported) {
  carry(kernel_bytes(one_segment_kernel()));
  // Bounds that are already set are kept by the loader. The context needs the whole range, and a
  // block has to end before the end, so the allocation is refused.
  decomp_heap_start = decomp_heap_next = reinterpret_cast<uintptr_t>(decomp_heap_area);
  decomp_heap_end = decomp_heap_start + zstd_dctx_bytes;  // a block may not end at the end
  EXPECT_EQ(unpack(), -1);
  EXPECT_EQ(reported, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
  EXPECT_EQ(decomp_heap_live_count, 0);

  // The EFI road: bounds unset, the loader sets them itself.
  SetUp();
  carry(kernel_bytes(one_segment_kernel()));
  EXPECT_EQ(unpack(), 0x40);
  EXPECT_EQ(decomp_heap_start, reinterpret_cast<uintptr_t>(decomp_heap_area));
  EXPECT_EQ(decomp_heap_end, decomp_heap_start + decomp_heap_size);
}

TEST(report_zstd_error, maps_error_numbers_to_messages) {
  struct row {
    uint32_t number;
    const char* message;
  };
  const row rows[] = {
      {64, "ZSTD decompressor ran out of memory"},
      {10, "Input is not in the ZSTD format (wrong magic bytes)"},
      {20, "ZSTD-compressed data is corrupt"},
      {22, "ZSTD-compressed data is corrupt"},
      {70, "ZSTD-compressed data is corrupt"},
      {1, "ZSTD-compressed data is probably corrupt"},
      {72, "ZSTD-compressed data is probably corrupt"},
      {119, "ZSTD-compressed data is probably corrupt"},
  };
  for (const row& r : rows) {
    reported.clear();
    // zstd returns an error as its negated number in an unsigned word: 64 becomes
    // 0xffffffffffffffc0.
    EXPECT_EQ(report_zstd_error(0 - uint64_t(r.number), record_error), -1);
    EXPECT_EQ(reported, std::vector<std::string>{r.message}) << r.number;
  }
}

}  // namespace
