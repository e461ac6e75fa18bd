// The driver's own rules, one by one: the words that fix the physical place,
// the virtual address from the seed, the firmware-vendor test and the size
// of the kernel's allocation.
#include <gtest/gtest.h>

#include <string>

#include "efistub/efi_stub.h"

namespace {

TEST(kaslr_disable_words, only_the_first_occurrence_of_each_word_is_examined) {
  struct row {
    const char* cmdline;
    const char* word;  // nullptr: physical randomisation stays on
  };
  const row rows[] = {
      {"mem=4G", "mem="},
      {"quiet mem=4G", "mem="},
      {"quiet\tmem=4G", "mem="},
      {"console=ttyS0  memmap=1G$4G", "memmap="},
      {"hugepages=16", "hugepages="},
      {"ramdisk mem=1G", "mem="},
      // "xmem=" is the first "mem=": it follows a letter, so the word does not
      // count, even though a later "mem=" follows a blank.
      {"xmem=1 mem=4G", nullptr},
      {"xmem=1 mem=4G memmap=2G", "memmap="},
      {"hugepagesz=2M hugepages", nullptr},
      {"hugepagesz=1G hugepages=4", "hugepages="},
      {"memmap=1G mem=2G", "mem="},  // table order decides, not line order
      {"", nullptr},
      {"nokaslr", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cmdline);
    const char* found = efi_find_kaslr_disable_word(r.cmdline);
    if (!r.word) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, r.word);
      // It is the table's own entry that is kept.
      bool in_table = false;
      for (const auto& w : efi_kaslr_disable_words) in_table |= (found == w);
      EXPECT_TRUE(in_table);
    }
  }
}

TEST(virtual_load_address, spreads_the_seeds_high_half_over_the_window_below_1_gib) {
  constexpr uint64_t span = 0x2c30000;
  struct row {
    uint64_t seed, address;
  };
  const row rows[] = {
      {0, 0x1000000},
      {0x00000000ffffffff, 0x1000000},  // the low half plays no part
      {0x0000000100000000, 0x1000000},
      {0x8000000000000000, 0x1f000000},
      {0xffffffff00000000, 0x3d200000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.seed);
    uint64_t a = efi_virtual_address_from_seed(r.seed, span);
    EXPECT_EQ(a, r.address);
  }
  for (uint64_t high = 0; high <= 0xffffffff; high += 0x1234567) {
    uint64_t a = efi_virtual_address_from_seed(high << 32, span);
    EXPECT_EQ(a & 0x1fffff, 0u);
    EXPECT_GE(a, 0x1000000u);
    EXPECT_LT(a + span, 0x40000000u);
  }
}

TEST(firmware_vendor, compares_unit_by_unit_up_to_the_terminator) {
  struct row {
    const char16_t* vendor;
    bool ami;
  };
  const row rows[] = {
      {u"American Megatrends", true},
      {u"American Megatrends Inc.", false},
      {u"American Megatrend", false},
      {u"american Megatrends", false},
      {u"", false},
      {nullptr, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.vendor ? std::to_string(std::char_traits<char16_t>::length(r.vendor)) : "NULL");
    EXPECT_EQ(efi_vendor_is(uint64_t(uintptr_t(r.vendor)), u"American Megatrends"), r.ami);
  }
  EXPECT_TRUE(efi_vendor_is(uint64_t(uintptr_t(u"Apple")), u"Apple"));
  EXPECT_FALSE(efi_vendor_is(uint64_t(uintptr_t(u"Apple Inc.")), u"Apple"));
}

TEST(kernel_allocation, the_larger_size_rounded_up_to_2_mib) {
  EXPECT_EQ(efi_kernel_allocation_size(0x35413bc, 0x2c30000), 0x3600000u);
  EXPECT_EQ(efi_kernel_allocation_size(0x100000, 0x2c30000), 0x2e00000u);
  EXPECT_EQ(efi_kernel_allocation_size(0x400000, 0x200000), 0x400000u);
}

}  // namespace
