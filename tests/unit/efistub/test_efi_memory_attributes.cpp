// The kernel's code made read-only and executable: the memory-attribute
// protocol road, the DXE memory-space road and the write-xor-execute layout,
// each against the simulated firmware in both widths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efistub/efi_memory_attributes.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_stub.h"
#include "tests/unit/efistub/efi_fw_fixture.h"

namespace {

// A call as the firmware saw it: the member, then its arguments after `This`
// (or all of them for the DXE services, which take none).
struct seen {
  std::string name;
  std::vector<uint64_t> args;
  bool operator==(const seen&) const = default;
};
void PrintTo(const seen& s, std::ostream* os) {
  *os << s.name << "(";
  for (uint64_t a : s.args) *os << std::hex << "0x" << a << " ";
  *os << ")";
}

struct gcd_range {
  uint64_t base, length, attributes;
  uint32_t type;
};

// The fields the walk reads sit at the same offsets in both layouts.
void write_descriptor(uint8_t* d, const gcd_range& g) {
  std::memcpy(d + 0, &g.base, 8);
  std::memcpy(d + 8, &g.length, 8);
  std::memcpy(d + 24, &g.attributes, 8);
  std::memcpy(d + 32, &g.type, 4);
}

constexpr uint32_t gcd_mmio = 4;  // EfiGcdMemoryTypeMemoryMappedIo

class memory_attributes : public efi_fw_test {
 protected:
  uint64_t memattr = 0;
  uint64_t reported_attributes = 0;  // what GetMemoryAttributes answers
  std::vector<gcd_range> gcd;        // the memory-space map behind the DXE services

  void SetUp() override {
    efi_fw_test::SetUp();
    efi_memattr_ptr = efi_dxe_services_ptr = 0;
  }
  void TearDown() override {
    efi_memattr_ptr = efi_dxe_services_ptr = 0;
    efi_fw_test::TearDown();
  }

  uint64_t build_memattr() {
    sim_efi_record r;
    r.fn("MA.Get", "wuup", [this](sim_efi_call& c) {
       c.put_u64(3, reported_attributes);
       return EFI_SUCCESS;
     })
        .fn("MA.Set", "wuuu", [](sim_efi_call&) { return EFI_SUCCESS; })
        .fn("MA.Clear", "wuuu", [](sim_efi_call&) { return EFI_SUCCESS; });
    memattr = fw.build(r);
    return memattr;
  }

  // A DXE services table: the header, then the first six services.
  void build_dxe() {
    sim_efi_record r;
    r.u64(efi_dxe_services_signature).u32(0x10046).u32(24).u32(0).u32(0);
    for (const char* name : {"DXE.Add", "DXE.Allocate", "DXE.Free", "DXE.Remove"}) r.fn(name, "");
    r.fn("DXE.GetDescriptor", "up", [this](sim_efi_call& c) {
       for (const gcd_range& g : gcd) {
         if (c[0] < g.base || c[0] - g.base >= g.length) continue;
         write_descriptor(c.ptr<uint8_t>(1), g);
         return EFI_SUCCESS;
       }
       return EFI_NOT_FOUND;
     })
        .fn("DXE.SetAttributes", "uuu", [](sim_efi_call&) { return EFI_SUCCESS; });
    efi_dxe_services_ptr = fw.build(r);
  }

  // The calls of the protocol and the DXE services, in order.
  std::vector<seen> calls() const {
    std::vector<seen> out;
    for (const auto& e : fw.trace) {
      if (e.name.rfind("MA.", 0) == 0) out.push_back({e.name, {e.args.begin() + 1, e.args.end()}});
      if (e.name.rfind("DXE.", 0) == 0) out.push_back({e.name, e.args});
    }
    return out;
  }

  // Whether the last call asked the firmware to change any attribute.
  bool changed = false;
  efi_status make_executable(uint64_t start, uint64_t size) {
    efi_status s = ~0ull;
    changed = false;
    run([&] { s = efi_make_range_executable(start, size, &changed); });
    return s;
  }
};

// --- The memory-attribute protocol ---

TEST_P(memory_attributes, protocol_covers_every_page_the_range_touches) {
  efi_memattr_ptr = build_memattr();
  build_dxe();  // present but not used while the protocol is there
  struct row {
    uint64_t start, size, page_start, pages_bytes;
  };
  const row rows[] = {
      {0x10000800, 0x1000, 0x10000000, 0x2000},        // half a page on each side
      {0x01400000, 0x24d4000, 0x01400000, 0x24d4000},  // whole pages stay as they are
      {0x1234567fff, 2, 0x1234567000, 0x2000},         // above 4 GiB, one byte either side of a boundary
  };
  for (const row& r : rows) {
    fw.trace.clear();
    EXPECT_EQ(make_executable(r.start, r.size), EFI_SUCCESS);
    std::vector<seen> expected = {{"MA.Set", {r.page_start, r.pages_bytes, efi_memory_ro}},
                                  {"MA.Clear", {r.page_start, r.pages_bytes, efi_memory_xp}}};
    EXPECT_EQ(calls(), expected) << std::hex << r.start;
    EXPECT_TRUE(changed);
  }
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(memory_attributes, protocol_failures_are_warned_and_returned) {
  efi_memattr_ptr = build_memattr();
  fw.fn("MA.Set").fail_call(1, EFI_ACCESS_DENIED);
  EXPECT_EQ(make_executable(0x10000000, 0x3000), EFI_ACCESS_DENIED);
  EXPECT_TRUE(changed) << "a refused change may still have changed some pages";
  // The XP bit is not touched after a failed read-only change.
  std::vector<seen> expected = {{"MA.Set", {0x10000000, 0x3000, efi_memory_ro}}};
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(fw.conout_text, "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");

  fw.trace.clear();
  fw.conout_text.clear();
  fw.fn("MA.Clear").fail_call(1, EFI_UNSUPPORTED);
  EXPECT_EQ(make_executable(0x10000000, 0x3000), EFI_UNSUPPORTED);
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(fw.conout_text, "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_P(memory_attributes, nothing_to_call_without_protocol_or_dxe_services) {
  EXPECT_EQ(make_executable(0x10000800, 0x1000), EFI_SUCCESS);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(fw.trace.empty()) << ::testing::PrintToString(fw.trace_names());
}

// --- The DXE memory-space road ---

TEST_P(memory_attributes, dxe_road_resets_protected_memory_inside_the_pages_only) {
  build_dxe();
  gcd = {
      {0x100000, 0x100000, efi_memory_wb | efi_memory_xp, efi_gcd_memory_type_system_memory},  // starts below
      {0x200000, 0x1000, efi_memory_uc | efi_memory_xp, gcd_mmio},                              // not memory
      {0x201000, 0xff000, efi_memory_wb, efi_gcd_memory_type_system_memory},                   // unprotected
      {0x300000, 0x100000, efi_memory_wb | efi_memory_ro, efi_gcd_memory_type_more_reliable},  // ends above
  };
  // The walk starts at the unaligned start; the changes are clipped to the
  // whole pages [0x180000, 0x301000).
  EXPECT_EQ(make_executable(0x180800, 0x300010 - 0x180800), EFI_SUCCESS);
  std::vector<seen> expected = {
      {"DXE.GetDescriptor", {0x180800, 0}},
      {"DXE.SetAttributes", {0x180000, 0x80000, efi_memory_wb}},
      {"DXE.GetDescriptor", {0x200000, 0}},
      {"DXE.GetDescriptor", {0x201000, 0}},
      {"DXE.GetDescriptor", {0x300000, 0}},
      {"DXE.SetAttributes", {0x300000, 0x1000, efi_memory_wb}},
  };
  std::vector<seen> got = calls();
  for (seen& s : got)
    if (s.name == "DXE.GetDescriptor") s.args[1] = 0;  // the descriptor's address
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(changed);
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(memory_attributes, dxe_road_stops_quietly_or_with_a_warning_and_still_succeeds) {
  build_dxe();
  gcd = {
      {0x100000, 0x100000, efi_memory_xp, efi_gcd_memory_type_system_memory},
      {0x200000, 0x100000, efi_memory_xp, efi_gcd_memory_type_system_memory},
  };
  // A failing descriptor query ends the walk without a word.
  fw.fn("DXE.GetDescriptor").fail_call(2, EFI_NOT_FOUND);
  EXPECT_EQ(make_executable(0x100000, 0x200000), EFI_SUCCESS);
  EXPECT_EQ(fw.trace_names(), (std::vector<std::string>{"DXE.GetDescriptor", "DXE.SetAttributes", "DXE.GetDescriptor"}));
  EXPECT_EQ(fw.conout_text, "");

  // A failing change ends it with the range and the status.
  fw.trace.clear();
  fw.fn("DXE.SetAttributes").fail_call(2, EFI_ACCESS_DENIED);
  EXPECT_EQ(make_executable(0x180000, 0x180000), EFI_SUCCESS);
  std::vector<seen> got = calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (seen{"DXE.SetAttributes", {0x180000, 0x80000, efi_memory_wb}}));
  EXPECT_EQ(fw.conout_text,
            "EFI stub: WARNING: Unable to unprotect memory range [00180000,00200000]: 800000000000000f\r\n");
}

TEST_P(memory_attributes, dxe_road_ends_on_a_descriptor_that_does_not_advance) {
  build_dxe();
  struct row {
    const char* what;
    gcd_range first;
  };
  const row rows[] = {
      {"zero length at the address", {0x180000, 0, efi_memory_xp, efi_gcd_memory_type_system_memory}},
      {"ending at the address", {0x100000, 0x80000, efi_memory_xp, efi_gcd_memory_type_system_memory}},
  };
  for (const row& r : rows) {
    fw.trace.clear();
    fw.fill(fw.fn("DXE.GetDescriptor"), [&](sim_efi_call& c) {
      write_descriptor(c.ptr<uint8_t>(1), r.first);
      // A walk that keeps asking would never end.
      return fw.fn("DXE.GetDescriptor").calls > 3 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    });
    EXPECT_EQ(make_executable(0x180000, 0x10000), EFI_SUCCESS) << r.what;
    EXPECT_EQ(fw.trace_names(), std::vector<std::string>{"DXE.GetDescriptor"}) << r.what;
    EXPECT_FALSE(changed) << r.what << ": only asked";
  }
}

// --- Write-xor-execute over an image region ---

class protect_image_wx : public memory_attributes {
 protected:
  void protect(uint64_t base, uint32_t size, uint64_t code_size) {
    run([&] { efi_protect_image_wx(base, size, code_size); });
  }
};

TEST_P(protect_image_wx, clears_xp_on_code_or_sets_it_on_data) {
  fw.install_protocol(efi_memory_attribute_protocol_guid, build_memattr());
  // The region is non-executable: the code part becomes executable, the rest stays.
  reported_attributes = efi_memory_xp | efi_memory_wb;
  protect(0x10000000, 0x5000, 0x3000);
  std::vector<seen> expected = {{"MA.Get", {0x10000000, 0x5000, 0}},
                                {"MA.Set", {0x10000000, 0x3000, efi_memory_ro}},
                                {"MA.Clear", {0x10000000, 0x3000, efi_memory_xp}}};
  std::vector<seen> got = calls();
  ASSERT_EQ(got.size(), 3u);
  got[0].args[2] = 0;  // where the attributes go
  EXPECT_EQ(got, expected);

  // Executable everywhere: the data part loses it; sizes go through unaligned.
  fw.trace.clear();
  reported_attributes = efi_memory_wb;
  protect(0x10000000, 0x5800, 0x3100);
  got = calls();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], (seen{"MA.Set", {0x10000000, 0x3100, efi_memory_ro}}));
  EXPECT_EQ(got[2], (seen{"MA.Set", {0x10003100, 0x2700, efi_memory_xp}}));
  EXPECT_EQ(fw.conout_text, "");
}

TEST_P(protect_image_wx, every_failure_is_only_warned) {
  struct row {
    const char* fn;
    unsigned call;
    uint64_t attributes;
    std::string warning;
    size_t calls;  // of the protocol, the failing one included
  };
  const std::string w = "EFI stub: WARNING: ";
  const row rows[] = {
      {"MA.Get", 1, efi_memory_xp, w + "Failed to retrieve memory attributes for image region: 0x8000000000000003\r\n", 1},
      {"MA.Set", 1, efi_memory_xp, w + "Failed to remap code region read-only\r\n", 2},
      {"MA.Clear", 1, efi_memory_xp, w + "Failed to remap code region executable\r\n", 3},
      {"MA.Set", 2, 0, w + "Failed to remap data region non-executable\r\n", 3},
  };
  fw.install_protocol(efi_memory_attribute_protocol_guid, build_memattr());
  for (const row& r : rows) {
    fw.trace.clear();
    fw.conout_text.clear();
    for (const char* f : {"MA.Get", "MA.Set", "MA.Clear"}) fw.fn(f).fail_at.clear(), fw.fn(f).calls = 0;
    fw.fn(r.fn).fail_call(r.call, EFI_UNSUPPORTED);
    reported_attributes = r.attributes;
    protect(0x10000000, 0x4000, 0x2000);
    EXPECT_EQ(fw.conout_text, r.warning) << r.fn;
    EXPECT_EQ(calls().size(), r.calls) << r.fn;
  }
}

TEST_P(protect_image_wx, nothing_without_the_protocol_or_with_a_code_part_beyond_the_region) {
  protect(0x10000000, 0x4000, 0x2000);
  EXPECT_EQ(fw.trace_names(), std::vector<std::string>{"LocateProtocol"});

  fw.install_protocol(efi_memory_attribute_protocol_guid, build_memattr());
  fw.trace.clear();
  // The data part would wrap to nearly 2^64 bytes.
  protect(0x10000000, 0x2000, 0x3000);
  EXPECT_TRUE(fw.trace.empty()) << ::testing::PrintToString(fw.trace_names());
  EXPECT_EQ(fw.conout_text, "");
}

EFI_BOTH_WIDTHS(memory_attributes);
EFI_BOTH_WIDTHS(protect_image_wx);

}  // namespace
