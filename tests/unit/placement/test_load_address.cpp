/*
 * Drives choose_load_addresses over simulated machines and checks the physical and virtual
 * addresses it picks, the ranges it records as avoided and the warnings it prints. A test fills
 * the boot page with a command line and an E820 or EFI memory map, queues RDRAND answers to steer
 * the draw, then calls choose. The fixtures build on each other: load_address owns the addresses
 * and the resets, efi_map_test adds an EFI map, and placement_property generates whole boots and
 * compares the result with a separate model of the rules. The code under test keeps its state in
 * globals, so load_address_globals_reset has to run before each repeated choice. Otherwise ranges
 * and limits from the previous one would carry over.
 */
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "image/efi_records.h"
#include "base/active_page.h"
#include "base/cmdline.h"
#include "extract/cpu_probe.h"
#include "extract/decomp_heap.h"
#include "paging/paging_geometry.h"
#include "placement/load_address.h"
#include "tests/unit/placement/firmware_fixtures.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
// The highest physical end expected with four-level paging, 64 TiB. Rows that set no lower limit
// expect exactly this value.
constexpr uint64_t limit_4level = 1ull << 46;
constexpr uint64_t far_base = 64 * GiB;  // away from every host address of the fixtures
// 54 MiB, which is 27 steps of the 2 MiB slot alignment. The region and slot arithmetic in the
// tests below depends on it.
constexpr uint64_t image_size = 0x3600000;
constexpr uint64_t run_base = 0x1000000;

// Also puts the serial console back on the simulated COM1.
void load_address_globals_reset() {
  placement_globals_reset();
  port_accessors_install_defaults();
  console_serial_port = 0x3f8;
  kaslr_memmap_count = 0;
  kaslr_memmap_too_many = 0;
  kaslr_gb_size_set = 0;
  efi_opt_nosoftreserve = 0;
  five_level_paging = 0;
  // no_heap_for_the_copy_is_fatal takes nearly the whole heap and never gives it back, and each
  // option pass needs room for its copy, so the heap starts afresh here.
  decomp_heap_next = 0;
  decomp_heap_live_count = 0;
  decomp_heap_init();
  cpu_probe_done = 0;  // the next draw probes the simulated processor again
}

// output and virt are both input and result of the choice: they hold the default addresses going
// in and keep them when nothing is randomised. A test that calls choose repeatedly sets them back
// itself where the old value matters.
struct load_address : placement_test {
  uint64_t output = run_base;
  uint64_t virt = kaslr_default_virtual_address;
  // The compressed payload, somewhere in the running image near the top of
  // its window.
  uint64_t input = run_base + 0x4000000;

  void SetUp() override {
    placement_test::SetUp();
    load_address_globals_reset();
    serial_console();
    // The running image's window is 0x1000000 to 0x6000000. With input at 0x5000000, the part to
    // be avoided is the last 16 MiB.
    page->boot_protocol_header.working_size = 0x5000000;
    // TSC and RDRAND, so each draw differs.
    sim_set_cpuid(0, 0, {0xd, 0, 0, 0});
    // RDRAND is bit 30 of ECX and the TSC is bit 4 of EDX in CPUID leaf 1.
    sim_set_cpuid(1, 0, {0, 0, 1u << 30, 1u << 4});
  }
  void TearDown() override {
    load_address_globals_reset();
    placement_test::TearDown();
  }

  // Entries are written from index 0 and the count is replaced, so a second call takes the place
  // of the first map. The count field is a single byte.
  void e820(std::initializer_list<e820_range> ranges) {
    page->e820_count = uint8_t(ranges.size());
    std::copy(ranges.begin(), ranges.end(), page->e820_ranges);
  }
  // The second argument does not bound the image range: the expected range runs from input to the
  // end of the working window, not to input + 0x1234.
  void choose() {
    choose_load_addresses(reinterpret_cast<const uint8_t*>(input), 0x1234, &output, image_size, &virt);
  }
  // The memmap ranges are the tail of the reserved table, starting at kaslr_range_memmap; the
  // entries before it belong to the image, the initrd, the command line and the page.
  std::vector<phys_range> memmap_ranges() const {
    return {kaslr_reserved_ranges + kaslr_range_memmap,
            kaslr_reserved_ranges + kaslr_range_memmap + kaslr_memmap_count};
  }
  // The console's text without the CR it sends before every LF.
  std::string console_text() const {
    std::string t = serial_text();
    t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
    return t;
  }
  bool randomised_flag() const {
    return page->boot_protocol_header.load_flag_bits & load_flag_randomised_load;
  }
};

// The console frames a warning with two line feeds on either side. A text that ends in its own
// line feed, such as the invalid address one, therefore ends in three.
std::string warning(const char* text) { return std::string("\n\n") + text + "\n\n"; }

const std::string nokaslr_warning = warning("KASLR disabled: 'nokaslr' on cmdline.");
const std::string invalid_warning = warning("Invalid physical address chosen!\n");
const std::string disabled_warning = warning("Physical KASLR disabled: no suitable memory region!");

// ---- The option pass

struct option_row {
  const char* line;
  std::vector<phys_range> ranges;
  // The defaults describe a line that changes nothing, so a row spells out its fields only up to
  // the last one that differs.
  bool too_many = false;
  uint64_t limit = limit_4level;
  bool gb_size = false;
  uint64_t gb_pages = 0;
  std::string warnings;
};

// Feeds single command lines to the option pass alone and checks the globals it leaves for the
// placement, without choosing an address.
TEST_F(load_address, option_pass_table) {
  const std::string repeated = warning("Repeatedly set hugeTLB page size of 1G!\n");
  const std::string bad_count = warning("Failed to parse hugepages= boot parameter\n");
  // Some rules the rows pin down: a start of 0 makes the element a plain size, so 512M$0 lowers
  // the limit to 512 MiB. An element that does not parse ends its option, so junk hides 2M$2G,
  // while a plain 256M between two ranges does not. Limits only go down: 2G, 1G, 4G leaves 1G, and
  // 100T is above the 64 TiB start. A hugepages count applies only after a 1G page size, so the
  // reversed order leaves 0 pages.
  const option_row rows[] = {
      {"memmap=64M$0x10000000", {{0x10000000, 64 * MiB}}},
      {"memmap=1G#4G memmap=2M!0x300000", {{4 * GiB, GiB}, {0x300000, 2 * MiB}}},
      {"   memmap=64M$256M", {{256 * MiB, 64 * MiB}}},
      {"\"memmap=64M$256M\"", {{256 * MiB, 64 * MiB}}},
      {"memmap=exactmap,64M$256M", {}},
      {"memmap=64M@16M", {}},
      {"memmap=512M", {}, false, 512 * MiB},
      {"memmap=512M$0", {}, false, 512 * MiB},
      {"memmap=0", {}},
      {"memmap=x1M$1G memmap= memmap", {}},
      {"memmap=1M$1G,junk,2M$2G", {{GiB, MiB}}},
      {"memmap=1M$1G,256M,2M$2G", {{GiB, MiB}, {2 * GiB, 2 * MiB}}, false, 256 * MiB},
      // Five ranges in one option: four kept, physical randomisation given up.
      {"memmap=1M$1G,2M$2G,3M$3G,4M$4G,5M$5G",
       {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}},
       true},
      // Any element after the fourth range of one option.
      {"memmap=1M$1G,2M$2G,3M$3G,4M$4G,256M",
       {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}},
       true},
      // A fifth range in its own option does not fit either.
      {"memmap=1M$1G memmap=2M$2G memmap=3M$3G memmap=4M$4G memmap=5M$5G",
       {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}},
       true},
      // After four ranges, what is no range still counts.
      {"memmap=1M$1G memmap=2M$2G memmap=3M$3G memmap=4M$4G memmap=256M memmap=64M@1G memmap=exactmap",
       {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}},
       false,
       256 * MiB},
      {"mem=1G", {}, false, GiB},
      {"mem=2G mem=1G mem=4G", {}, false, GiB},
      {"mem=nopentium mem=100T", {}},
      {"mem mem= mem=0 mem=foo memmap=64M$256M mem=768M", {{256 * MiB, 64 * MiB}}, false, 768 * MiB},
      {"hugepagesz=1G hugepages=4", {}, false, limit_4level, true, 4},
      {"hugepagesz=1024M hugepages=0x10", {}, false, limit_4level, true, 16},
      {"hugepages=4 hugepagesz=1G", {}, false, limit_4level, true, 0},
      {"hugepagesz=1G hugepages=4 hugepagesz=2M hugepages=8", {}, false, limit_4level, false, 4},
      {"hugepagesz=1G hugepagesz=1G", {}, false, limit_4level, true, 0, repeated},
      {"hugepagesz=1G hugepages=3 hugepages=3x hugepages", {}, false, limit_4level, true, 3, bad_count},
      {"hugepagesz hugepages=2 hugepagesz=", {}},
      {"-- memmap=64M$256M mem=1G", {}},
      {"memmap=64M$256M -- mem=1G", {{256 * MiB, 64 * MiB}}},
      {"--=x memmap=64M$256M", {{256 * MiB, 64 * MiB}}},
      {"xmemmap=64M$256M memmapx=64M$256M MEM=1G mem_encrypt=on", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    load_address_globals_reset();
    // The pass only lowers this limit, so each row has to start from the full value; in a real
    // choice it is set from the paging levels first.
    kaslr_phys_limit = limit_4level;
    // The transmitted text piles up across rows, and the warnings are compared as a whole.
    sim.uarts.at(0x3f8).transmitted.clear();
    std::string line = row.line;
    kaslr_option_pass(line.c_str());
    // Parsing has to work on a copy, because the command line in memory is still needed after the
    // pass.
    EXPECT_EQ(line, row.line) << "the command line itself is not changed";
    EXPECT_EQ(memmap_ranges(), row.ranges);
    EXPECT_EQ(bool(kaslr_memmap_too_many), row.too_many);
    EXPECT_EQ(kaslr_phys_limit, row.limit);
    EXPECT_EQ(bool(kaslr_gb_size_set), row.gb_size);
    EXPECT_EQ(kaslr_gb_pages_left, row.gb_pages);
    EXPECT_EQ(console_text(), row.warnings);
    EXPECT_EQ(decomp_heap_live_count, 0) << "the copy is given back";
  }
}

TEST_F(load_address, option_pass_reads_at_most_2047_bytes) {
  // The 2043 fill bytes and the four that follow them reach the 2047-byte limit, so both values
  // lie behind the cut.
  std::string line(2047 - 4, 'a');
  line += " mem=1G mem=2M";  // "mem=1G" straddles the cut: "me" is read
  kaslr_phys_limit = limit_4level;
  kaslr_option_pass(line.c_str());
  // Reading the first value would give 1 GiB here and reading the second 2 MiB.
  EXPECT_EQ(kaslr_phys_limit, limit_4level);
}

TEST_F(load_address, no_heap_for_the_copy_is_fatal) {
  // Leaves at most 4 bytes, while the copy of mem=1G needs 7 with its NUL.
  ASSERT_NE(decomp_heap_alloc(int32_t(decomp_heap_size - 4)), nullptr);
  kaslr_phys_limit = limit_4level;
  // The simulated halt is thrown as an exception, so the test can go on and look at the message.
  EXPECT_THROW(kaslr_option_pass("mem=1G"), sim_halted);
  EXPECT_EQ(console_text(), "\n\nFailed to allocate space for tmp_cmdline\n\n -- System halted");
}

// ---- The whole choice over an E820 map

TEST_F(load_address, nokaslr_keeps_both_addresses) {
  e820({{far_base, 4 * GiB, e820_type_ram}});
  // The word is found alone, between other options, and after blanks with a tab behind it.
  for (const char* line : {"nokaslr", "quiet nokaslr memmap=64M$256M", "  nokaslr\tmem=1G"}) {
    SCOPED_TRACE(line);
    load_address_globals_reset();
    sim.uarts.at(0x3f8).transmitted.clear();
    set_cmdline(line);
    output = run_base;
    virt = kaslr_default_virtual_address;
    choose();
    EXPECT_EQ(output, run_base);
    EXPECT_EQ(virt, kaslr_default_virtual_address);
    EXPECT_FALSE(randomised_flag());
    EXPECT_EQ(console_text(), nokaslr_warning);
    // The second line carries a memmap range that would make this 1 if the options had been
    // parsed.
    EXPECT_EQ(kaslr_memmap_count, 0) << "no option pass";
  }
  // Only the whole word counts.
  load_address_globals_reset();
  sim.uarts.at(0x3f8).transmitted.clear();
  // Neither a value after the word nor a letter before it counts as the option, so both addresses
  // are randomised as usual.
  set_cmdline("nokaslr=1 xnokaslr");
  choose();
  EXPECT_TRUE(randomised_flag());
  EXPECT_GE(output, far_base);
  EXPECT_EQ(console_text(), "");
}

TEST_F(load_address, places_in_usable_ram_and_records_the_avoided_ranges) {
  set_cmdline("console=ttyS0 memmap=16M$0x1100000000");
  // The initrd address is split over two fields: 0x10 above 0x10000000 makes 0x1010000000, inside
  // the usable region. Its size is 8 MiB.
  page->boot_protocol_header.initrd_address_low = 0x10000000;
  page->initrd_address_high = 0x10;
  page->boot_protocol_header.initrd_size_low = 0x800000;
  // The first region ends below the 16 MiB minimum and the second is reserved, which leaves the 2
  // GiB at 0x1000000000 as the only place to land. The memmap range lies above it and is here to
  // be recorded.
  e820({{0, 0x9fc00, e820_type_ram},
        {far_base, 4 * GiB, e820_type_reserved},
        {0x1000000000, 0x80000000, e820_type_ram}});
  choose();
  EXPECT_TRUE(randomised_flag());
  EXPECT_EQ(console_text(), "");
  EXPECT_EQ(kaslr_reserved_ranges[kaslr_range_image], (phys_range{input, run_base + 0x5000000 - input}));
  EXPECT_EQ(kaslr_reserved_ranges[kaslr_range_initrd], (phys_range{0x1010000000, 0x800000}));
  // The range includes the terminating NUL, hence the 1.
  EXPECT_EQ(kaslr_reserved_ranges[kaslr_range_cmdline],
            (phys_range{cmdline_address(), std::strlen("console=ttyS0 memmap=16M$0x1100000000") + 1}));
  EXPECT_EQ(kaslr_reserved_ranges[kaslr_range_page], (phys_range{addr_of(page), 4096}));
  EXPECT_EQ(memmap_ranges(), (std::vector<phys_range>{{0x1100000000, 16 * MiB}}));
  EXPECT_EQ(kaslr_phys_limit, limit_4level);
  // Only the one usable region above the minimum, minus the initrd.
  EXPECT_EQ(output % (2 * MiB), 0u);
  EXPECT_GE(output, 0x1000000000u);
  EXPECT_LE(output + image_size, 0x1080000000u);
  // Touching is allowed on both sides: the image may end exactly where the initrd starts, or start
  // exactly where it ends.
  EXPECT_TRUE(output >= 0x1010800000 || output + image_size <= 0x1010000000);
}

TEST_F(load_address, without_a_command_line) {
  e820({{far_base, GiB, e820_type_ram}});
  choose();
  // A size of 0 marks an entry that avoids nothing.
  EXPECT_EQ(kaslr_reserved_ranges[kaslr_range_cmdline], (phys_range{0, 0}));
  EXPECT_GE(output, far_base);
  EXPECT_TRUE(randomised_flag());
}

TEST_F(load_address, fallbacks_and_their_warnings) {
  // The pair of warnings tells two cases apart. Both appear when the regions were searched and no
  // slot was found. The second stands alone when the search is not worth starting: too many memmap
  // ranges, or a limit that cannot hold the image. With mem=60M the lowest end is 16 + 54 = 70
  // MiB, above the limit; mem=32G passes that test, but the only region starts at 64 GiB.
  struct {
    const char* what;
    const char* line;
    std::vector<e820_range> map;
    std::string warnings;
  } rows[] = {
      {"no usable memory", "", {{far_base, 4 * GiB, e820_type_reserved}}, invalid_warning + disabled_warning},
      {"every region too small", "", {{far_base, image_size - 1, e820_type_ram}}, invalid_warning + disabled_warning},
      {"a memmap range that does not fit", "memmap=1M$1G,2M$2G,3M$3G,4M$4G memmap=5M$5G",
       {{far_base, 4 * GiB, e820_type_ram}}, disabled_warning},
      {"limit below minimum + image size", "mem=60M", {{far_base, 4 * GiB, e820_type_ram}}, disabled_warning},
      {"limit below the only region", "mem=32G", {{far_base, 4 * GiB, e820_type_ram}},
       invalid_warning + disabled_warning},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    load_address_globals_reset();
    sim.uarts.at(0x3f8).transmitted.clear();
    set_cmdline(row.line);
    page->e820_count = uint8_t(row.map.size());
    std::copy(row.map.begin(), row.map.end(), page->e820_ranges);
    output = run_base;
    virt = kaslr_default_virtual_address;
    choose();
    EXPECT_EQ(output, run_base);
    EXPECT_EQ(console_text(), row.warnings);
    EXPECT_TRUE(randomised_flag()) << "set even when physical randomisation is given up";
    // The virtual address is drawn separately, so it stays valid and in range although the
    // physical one was given up.
    EXPECT_EQ(virt % (2 * MiB), 0u);
    EXPECT_GE(virt, kaslr_default_virtual_address);
    EXPECT_LE(virt + image_size, kaslr_virtual_ceiling);
  }
}

// The lowest permitted start is the output address rounded up to 2 MiB, but at most 512 MiB.
// 0x1100001 rounds up to 0x1200000, and 0x30000000 (768 MiB) is cut to 0x20000000.
TEST_F(load_address, minimum_follows_the_output_up_to_512_mib) {
  // Usable RAM from 16 MiB to 1 GiB; the kernel never starts below the minimum.
  e820({{16 * MiB, GiB - 16 * MiB, e820_type_ram}});
  page->boot_protocol_header.working_size = 0x1000;  // a small image window at the output
  struct {
    uint64_t output, minimum;
  } rows[] = {{0x1000000, 0x1000000}, {0x1100001, 0x1200000}, {0x30000000, 0x20000000}};
  for (const auto& row : rows) {
    uint64_t lowest = UINT64_MAX;
    for (int i = 0; i < 200; i++) {
      load_address_globals_reset();
      output = row.output;
      // The input has to lie inside the 0x1000-byte window that begins at the output, since the
      // avoided range runs from the input to the end of that window.
      input = row.output + 0x800;
      // Multiplying the index by a large odd constant spreads the queued answers over all 64 bits,
      // so the draws cover the region rather than its first slots.
      sim.rdrand_values.push_back({true, uint64_t(i) * 0x9e3779b97f4a7c15});
      choose();
      lowest = std::min(lowest, output);
      ASSERT_GE(output, row.minimum);
    }
    // The bound spans 32 slots. From 16 MiB to 1 GiB there are at most (970 - 16) / 2 + 1 = 478
    // starts for a 54 MiB image, so 200 draws should hit the low end several times.
    EXPECT_LT(lowest, row.minimum + 64 * MiB) << "low slots are drawn too";
  }
}

TEST_F(load_address, the_limit_follows_the_paging_levels) {
  // Only 32 MiB of this region lie below the four-level limit, too little for the 54 MiB image,
  // although the region as a whole is large.
  e820({{limit_4level - 32 * MiB, 4 * GiB, e820_type_ram}});
  choose();
  EXPECT_EQ(output, run_base);
  EXPECT_EQ(console_text(), invalid_warning + disabled_warning);

  load_address_globals_reset();
  // Has to be set before the choice, which derives the physical limit from it. With 2^52 the same
  // region fits in full.
  five_level_paging = 1;
  output = run_base;
  choose();
  EXPECT_EQ(kaslr_phys_limit, 1ull << 52);
  EXPECT_GE(output, limit_4level - 32 * MiB);
}

TEST_F(load_address, huge_pages_are_kept_out_of_the_slots) {
  set_cmdline("hugepagesz=1G hugepages=2");
  // The region runs from 512 MiB to 4 GiB above far_base. The first two whole, aligned gigabytes
  // in it are +1 to +3 GiB, and these are left for the two huge pages.
  e820({{far_base + GiB - 512 * MiB, 3 * GiB + 512 * MiB, e820_type_ram}});
  for (int i = 0; i < 100; i++) {
    load_address_globals_reset();
    output = run_base;
    choose();
    // What remains is the half gigabyte in front of the huge pages and the gigabyte behind them.
    ASSERT_TRUE(output + image_size <= far_base + GiB || output >= far_base + 3 * GiB) << std::hex << output;
  }
}

TEST_F(load_address, the_e820_count_is_bounded_by_the_table) {
  // 200 entries claimed; what lies behind the 128th belongs to other fields.
  page->e820_count = 200;
  for (auto& r : page->e820_ranges) r = {far_base, 4 * GiB, e820_type_reserved};
  // Records are 20 bytes, so this is where entry 130 would be: within the claimed 200 but behind
  // the table's 128. It is the only usable region, so a kernel that moves has read past the table.
  auto* beyond = reinterpret_cast<e820_range*>(reinterpret_cast<uint8_t*>(page->e820_ranges) + 130 * 20);
  *beyond = {far_base, 4 * GiB, e820_type_ram};
  choose();
  EXPECT_EQ(output, run_base);
  EXPECT_EQ(console_text(), invalid_warning + disabled_warning);
}

TEST_F(load_address, virtual_address_in_range_and_aligned) {
  std::vector<uint64_t> seen;
  for (uint64_t size : {image_size, uint64_t(0x2e00000), kaslr_virtual_ceiling - 0x1000000, 2 * MiB}) {
    // Number of 2 MiB positions the image can take. For image_size it is (0x3ba00000 >> 21) + 1 =
    // 478.
    uint64_t slots = ((0x3f000000 - size) >> 21) + 1;
    seen.clear();
    for (int i = 0; i < 400; i++) {
      load_address_globals_reset();
      sim.rdrand_values.push_back({true, uint64_t(i) * 0xd1b54a32d192ed03});
      virt = kaslr_default_virtual_address;
      choose_load_addresses(reinterpret_cast<const uint8_t*>(input), 0, &output, size, &virt);
      ASSERT_EQ(virt % (2 * MiB), 0u);
      ASSERT_GE(virt, kaslr_default_virtual_address);
      ASSERT_LE(virt + size, kaslr_virtual_ceiling);
      seen.push_back(virt);
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    // Asks for 100 different addresses out of 400 draws, or for every position when there are
    // fewer than that. The sizes include one that fills the whole span and so has a single
    // position.
    EXPECT_GE(seen.size(), std::min<uint64_t>(slots, 100)) << "size " << size;
  }
  // Larger than the whole span: one position, which the driver then rejects.
  choose_load_addresses(reinterpret_cast<const uint8_t*>(input), 0, &output, 2 * GiB, &virt);
  // The subtraction of the size from the span would go below zero here; the result must still be
  // the default address and not a wrapped one.
  EXPECT_EQ(virt, kaslr_default_virtual_address);
}

// ---- The EFI memory map

struct efi_map_test : load_address {
  static constexpr uint32_t stride = 48;  // as firmware reports it: larger than the record
  std::vector<efi_memory_descriptor> descriptors;

  // The byte count is divided into EFI pages, so it should be a multiple of the page size or the
  // rest is lost. The virtual start is filler that no test expects back. Descriptors only collect
  // here; handoff puts them in memory.
  void add(uint32_t type, uint64_t start, uint64_t bytes, uint64_t attribute = 0) {
    descriptors.push_back({type, 0, start, 0xdead0000, bytes / efi_page_bytes, attribute});
  }
  // Lays out the collected descriptors and points the page at them, so it comes after the add
  // calls. The 40-byte records sit 48 bytes apart with 0x5a in the gaps, so a reader that stepped
  // by its own record size would hit filler. desc_bytes changes only the size reported in the
  // page, not this layout.
  void handoff(const char* tag = "EL64", uint64_t systab = 0, uint32_t desc_bytes = stride) {
    auto* map = arena.alloc(std::max<size_t>(1, descriptors.size()) * stride, 8);
    std::memset(map, 0x5a, descriptors.size() * stride);
    for (size_t i = 0; i < descriptors.size(); i++) std::memcpy(map + i * stride, &descriptors[i], 40);
    set_efi_handoff(page, tag, systab);
    page->efi_handoff_info.map_desc_bytes = desc_bytes;
    page->efi_handoff_info.map_bytes = uint32_t(descriptors.size() * stride);
    // The arena's memory has 32-bit addresses, so the low half of the map address is enough.
    page->efi_handoff_info.map_low = low32_arena::addr32(map);
  }
  // Where the choice can land in n draws.
  std::vector<uint64_t> draws(int n = 60) {
    std::vector<uint64_t> out;
    for (int i = 0; i < n; i++) {
      load_address_globals_reset();
      // Clearing the text for each draw means that console_text afterwards shows the last draw
      // alone.
      sim.uarts.at(0x3f8).transmitted.clear();
      sim.rdrand_values.push_back({true, uint64_t(i) * 0x9e3779b97f4a7c15});
      output = run_base;
      choose();
      out.push_back(output);
    }
    return out;
  }
};

// The whole image has to lie inside, not only its start. An image that ends exactly at hi counts
// as inside.
bool all_in(const std::vector<uint64_t>& addrs, uint64_t lo, uint64_t hi) {
  return std::all_of(addrs.begin(), addrs.end(), [&](uint64_t a) { return a >= lo && a + image_size <= hi; });
}

TEST_F(efi_map_test, only_conventional_memory_and_not_the_e820) {
  e820({{far_base + 8 * GiB, 4 * GiB, e820_type_ram}});  // not read on an EFI boot
  // Loader data and boot services data surround the conventional gigabyte, so a walk that took
  // either type would soon land outside the expected range.
  add(efi_loader_data, far_base, GiB);
  add(efi_conventional_memory, far_base + GiB, GiB);
  add(efi_boot_services_data, far_base + 2 * GiB, GiB);
  handoff();
  EXPECT_TRUE(all_in(draws(), far_base + GiB, far_base + 2 * GiB));

  // EL32 reads the same map.
  handoff("EL32");
  EXPECT_TRUE(all_in(draws(), far_base + GiB, far_base + 2 * GiB));
  // A tag that is neither: the E820 table.
  handoff("EL6x");
  // Without a valid EFI tag the descriptors are ignored, although the page still points at them.
  EXPECT_TRUE(all_in(draws(), far_base + 8 * GiB, far_base + 12 * GiB));
}

TEST_F(efi_map_test, specific_purpose_memory_stays_reserved_unless_told) {
  add(efi_conventional_memory, far_base, GiB, efi_memory_sp);
  add(efi_conventional_memory, far_base + 4 * GiB, GiB);
  handoff();
  // The special-purpose gigabyte is as large as the plain one, so 60 draws would almost surely
  // reach it if it were in use.
  EXPECT_TRUE(all_in(draws(), far_base + 4 * GiB, far_base + 5 * GiB));
  EXPECT_TRUE(efi_sp_memory_reserved());

  auto with_nosoftreserve = [&] {
    std::vector<uint64_t> out;
    for (int i = 0; i < 60; i++) {
      // draws() cannot be used here: its reset sets efi_opt_nosoftreserve back to 0 right before
      // the choice. The loop is repeated so that the option can be set in between.
      load_address_globals_reset();
      efi_opt_nosoftreserve = 1;
      output = run_base;
      sim.rdrand_values.push_back({true, uint64_t(i) * 0x9e3779b97f4a7c15});
      choose();
      out.push_back(output);
    }
    return out;
  }();
  // At least one draw has to leave the plain region, and the special-purpose one is the only other
  // memory in the map.
  EXPECT_FALSE(all_in(with_nosoftreserve, far_base + 4 * GiB, far_base + 5 * GiB)) << "SP memory is used";
}

TEST_F(efi_map_test, reliable_memory_anywhere_restricts_to_reliable) {
  add(efi_conventional_memory, far_base, GiB);
  add(efi_conventional_memory, far_base + 2 * GiB, GiB, efi_memory_more_reliable);
  handoff();
  EXPECT_TRUE(all_in(draws(), far_base + 2 * GiB, far_base + 3 * GiB));

  // The reliable descriptor need not be usable itself.
  descriptors.clear();
  add(efi_conventional_memory, far_base, GiB);
  // Runtime services data cannot hold the kernel, yet its attribute switches the restriction on.
  // The plain gigabyte is then ruled out too, and the kernel stays where it is.
  add(efi_runtime_services_data, far_base + 2 * GiB, GiB, efi_memory_more_reliable);
  handoff();
  for (uint64_t a : draws(5)) EXPECT_EQ(a, run_base);
  EXPECT_EQ(console_text(), invalid_warning + disabled_warning);
}

TEST_F(efi_map_test, unaccepted_memory_only_with_its_table) {
  add(efi_unaccepted_memory, far_base, GiB);
  // Kept small on purpose: 128 MiB has (128 - 54) / 2 + 1 = 38 slots against 486 in the unaccepted
  // gigabyte, so once that memory is allowed the 60 draws will hardly miss it.
  add(efi_conventional_memory, far_base + 4 * GiB, 128 * MiB);
  uint64_t no_table = make_efi_tables(arena, true, {{efi_acpi20_table_guid, 0x1000}});
  handoff("EL64", no_table);
  EXPECT_TRUE(all_in(draws(), far_base + 4 * GiB, far_base + 4 * GiB + 128 * MiB));
  handoff("EL64", 0);  // no system table: no table either
  EXPECT_TRUE(all_in(draws(), far_base + 4 * GiB, far_base + 4 * GiB + 128 * MiB));

  uint64_t with_table = make_efi_tables(arena, true, {{efi_unaccepted_memory_table_guid, 0x2000}});
  handoff("EL64", with_table);
  // With the table the unaccepted GiB takes most of the draws.
  auto got = draws();
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](uint64_t a) { return a < far_base + GiB; }));
  // The table is looked up through the 32-bit system table as well.
  uint64_t with_table32 = make_efi_tables(arena, false, {{efi_unaccepted_memory_table_guid, 0x2000}});
  handoff("EL32", with_table32);
  got = draws();
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](uint64_t a) { return a < far_base + GiB; }));
}

TEST_F(efi_map_test, descriptor_sizes_that_cannot_be_read) {
  add(efi_conventional_memory, far_base, GiB);
  // 0 could neither divide the map size nor advance a walk, and 39 is one byte short of the
  // 40-byte record. All are treated as a map without usable memory.
  for (uint32_t desc_bytes : {0u, 24u, 39u}) {
    SCOPED_TRACE(desc_bytes);
    handoff("EL64", 0, desc_bytes);
    for (uint64_t a : draws(3)) EXPECT_EQ(a, run_base);
    EXPECT_EQ(console_text(), invalid_warning + disabled_warning);
  }
  // Fewer map bytes than one descriptor: an empty map.
  handoff();
  // 47 bytes hold no whole descriptor of 48, so the valid record in memory must not be read.
  page->efi_handoff_info.map_bytes = stride - 1;
  for (uint64_t a : draws(3)) EXPECT_EQ(a, run_base);
  // The exact record size is fine.
  handoff();
  // With a single descriptor the spacing plays no part, so the layout made for 48 bytes also
  // serves a reported size of 40.
  page->efi_handoff_info.map_desc_bytes = 40;
  page->efi_handoff_info.map_bytes = 40;
  EXPECT_TRUE(all_in(draws(10), far_base, far_base + GiB));
}

// ---- Property: over seeded maps and command lines, the kernel never touches
// an avoided range. The check is written from the rules, not from the store.

struct usable {
  // Half-open: end is the first byte behind the region.
  uint64_t start, end;
};

struct scenario {
  std::vector<usable> regions;       // usable regions as the walk should see them
  std::vector<phys_range> avoided;   // everything the kernel must not touch
  std::vector<usable> fixed;         // SRAT's fixed memory; empty: no restriction
  // build replaces the minimum with the one derived from the output and lowers the limit when the
  // command line has mem=.
  uint64_t minimum = 0, limit = limit_4level;
  bool too_many_memmaps = false;  // physical randomisation must be given up
};

// Decides by the rules alone whether the image may start at p. It shares no code with the
// placement, so a mistake there is not repeated here.
bool fits(const scenario& w, uint64_t p) {
  using u128 = unsigned __int128;
  // The sums are made in 128 bits, so an end near the top of the 64-bit range cannot wrap and pass
  // for a low address.
  u128 e = u128(p) + image_size;
  if (p % (2 * MiB) || p < w.minimum || e > w.limit) return false;
  bool in_region = std::any_of(w.regions.begin(), w.regions.end(), [&](const usable& r) {
    // The image has to fit in a single region: a start that crosses from one region into a
    // touching one is refused. The same holds for the fixed memory ranges.
    if (p < r.start || e > r.end) return false;
    if (w.fixed.empty()) return true;
    return std::any_of(w.fixed.begin(), w.fixed.end(), [&](const usable& f) { return p >= f.start && e <= f.end; });
  });
  if (!in_region) return false;
  return std::none_of(w.avoided.begin(), w.avoided.end(), [&](const phys_range& a) {
    // Two half-open ranges overlap when each starts before the other ends, so touching is no
    // overlap. Entries of size 0 are skipped.
    return a.range_size != 0 && a.range_start < e && p < u128(a.range_start) + a.range_size;
  });
}

struct placement_property : efi_map_test {
  // The constant seed repeats the same picks on every run; the host addresses of the mapped
  // objects may still differ.
  std::mt19937_64 rng{20261230};
  uint64_t pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); }
  // Both bounds are inclusive and rounded down to the step, so pick_2m(16 MiB, 768 MiB) draws an
  // index from 8 to 384.
  uint64_t pick_2m(uint64_t lo, uint64_t hi) { return pick(lo / (2 * MiB), hi / (2 * MiB)) * 2 * MiB; }
  uint64_t pick_4k(uint64_t lo, uint64_t hi) { return pick(lo / 4096, hi / 4096) * 4096; }

  // The page, the command line and each node get their own 64 MiB slice of
  // one sparse mapping below 4 GiB, so that a kernel over one of them is over
  // that one alone.
  static constexpr uint64_t slice = 64 * MiB;
  static constexpr int slices = 8;
  uint8_t* spread = nullptr;
  std::vector<uint64_t> objects;  // the payload, the page, the line and the nodes

  void SetUp() override {
    efi_map_test::SetUp();
    // MAP_32BIT keeps the addresses small enough for the page's 32-bit command line field, and
    // MAP_NORESERVE lets 512 MiB be mapped although only a few small objects are written.
    void* p = mmap(nullptr, slice * slices, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    spread = static_cast<uint8_t*>(p);
  }
  void TearDown() override {
    // The mapping goes last because page points into it after a build.
    efi_map_test::TearDown();
    munmap(spread, slice * slices);
  }
  uint8_t* place(int index, size_t bytes) {
    // Picks a 16-byte aligned offset that keeps the object and 64 spare bytes inside its slice.
    // Slices are used again in the next case, so the object's bytes are cleared.
    uint8_t* at = spread + index * slice + pick(0, (slice - bytes - 64) / 16) * 16;
    std::memset(at, 0, bytes);
    objects.push_back(addr_of(at));
    return at;
  }

  // Builds one seeded boot: page fields, command line, nodes, SRAT, map.
  // Returns the independent model of what the choice may use.
  scenario build(bool efi) {
    // The resets come first: the processor, the RDRAND answers and the page set up below belong to
    // this case alone.
    sim_reset();
    load_address_globals_reset();
    objects.clear();
    // The page moves into slice 0, and active_boot_param_page has to follow it, or the code under
    // test would go on reading the fixture's earlier page.
    page = reinterpret_cast<boot_param_page*>(place(0, sizeof(boot_param_page)));
    active_boot_param_page = addr_of(page);
    sim_set_cpuid(0, 0, {0xd, 0, 0, 0});
    sim_set_cpuid(1, 0, {0, 0, 1u << 30, 1u << 4});
    sim.rdrand_values.push_back({true, rng()});
    sim.rdrand_values.push_back({true, rng()});
    descriptors.clear();
    scenario w;
    const uint64_t top = 8 * GiB;

    // Reaches above 512 MiB, so that some cases use the cap on the minimum and others follow the
    // output.
    output = pick_2m(16 * MiB, 768 * MiB);
    uint64_t working = pick_4k(64 * MiB, 256 * MiB);
    page->boot_protocol_header.working_size = uint32_t(working);
    // The input starts 8 to 32 MiB before the end of the window, and that tail is what the model
    // avoids. The rest of the window may be overwritten.
    input = output + working - pick_4k(8 * MiB, 32 * MiB);
    w.avoided.push_back({input, output + working - input});
    objects.push_back(input);
    // The same minimum as the rule states: an output of 768 MiB gives 512 MiB, one of 100 MiB
    // stays as it is.
    w.minimum = (std::min<uint64_t>(output, 512 * MiB) + 2 * MiB - 1) & ~(2 * MiB - 1);

    if (pick(0, 3)) {
      // The initrd size is not rounded, so its end can fall inside a 2 MiB step and the slot
      // arithmetic has to cope with that.
      uint64_t a = pick_4k(0, top), n = pick(1, 64 * MiB);
      page->boot_protocol_header.initrd_address_low = uint32_t(a);
      page->initrd_address_high = uint32_t(a >> 32);
      page->boot_protocol_header.initrd_size_low = uint32_t(n);
      w.avoided.push_back({a, n});
    }

    std::string line = "console=ttyS0,115200";
    // Up to five ranges, one more than fit. With five, physical randomisation must be given up
    // whatever the map offers.
    int memmaps = int(pick(0, 5));
    w.too_many_memmaps = memmaps > kaslr_memmap_capacity;
    for (int i = 0; i < memmaps; i++) {
      uint64_t a = pick_4k(4096, top), size = pick(1, 256) * MiB;  // start 0 would be a plain size
      // Picks one of the three separators at random; a range is avoided the same way with each of
      // them.
      line += " memmap=" + std::to_string(size >> 20) + "M" + "#$!"[pick(0, 2)] + "0x" + [&] {
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(a));
        return std::string(hex);
      }();
      w.avoided.push_back({a, size});
    }
    if (pick(0, 4) == 0) {
      uint64_t mem = pick(1024, 8192) * MiB;
      line += " mem=" + std::to_string(mem >> 20) + "M";
      // mem= only lowers the limit, which the model mirrors with min.
      w.limit = std::min(w.limit, mem);
    }
    if (pick(0, 1)) line += " quiet";
    auto* text = place(2, line.size() + 1);
    std::memcpy(text, line.c_str(), line.size() + 1);
    page->boot_protocol_header.cmdline_address_low = low32_arena::addr32(text);
    w.avoided.push_back({addr_of(text), line.size() + 1});
    w.avoided.push_back({addr_of(page), 4096});

    // The links are packed fields: written by copy.
    auto* link = reinterpret_cast<uint8_t*>(page) + offsetof(boot_param_page, boot_protocol_header.boot_data_list);
    for (int i = 0, n = int(pick(0, 3)); i < n; i++) {
      bool indirect = pick(0, 1);
      // 16 bytes of header and 24 of payload. With at most three nodes the slices used are 4 to 6,
      // clear of the page in 0 and the line in 2.
      auto* node = reinterpret_cast<boot_data_node*>(place(4 + i, 16 + 24));
      node->node_kind = indirect ? 0x80000000 : 0x80000001;
      node->node_data_bytes = 24;
      uint64_t at = addr_of(node);
      std::memcpy(link, &at, 8);
      link = reinterpret_cast<uint8_t*>(node) + offsetof(boot_data_node, next_node);
      w.avoided.push_back({addr_of(node), 16 + 24});
      if (indirect) {
        // The payload follows the header directly. An indirect node adds two ranges to avoid: the
        // node itself and the memory it refers to.
        auto* ref = reinterpret_cast<indirect_ref*>(node + 1);
        ref->target_kind = 2;
        ref->target_address = pick_4k(0, top);
        ref->target_length = pick(1, 128 * MiB);
        w.avoided.push_back({ref->target_address, ref->target_length});
      }
    }

    if (pick(0, 3) == 0) {
      std::vector<srat_memory> mem;
      for (int i = 0, n = int(pick(1, 3)); i < n; i++) {
        uint64_t a = pick_2m(0, top), len = pick_2m(64 * MiB, 2 * GiB);
        // Flag 1 marks the range as enabled. Such ranges enter w.fixed, and once there is one the
        // image has to lie inside one of them.
        mem.push_back({a, len, 1});
        w.fixed.push_back({a, a + len});
      }
      mem.push_back({pick_2m(0, top), GiB, 3});  // hot-pluggable: no restriction from it
      acpi_builder acpi{arena};
      page->rsdp_address = acpi.rsdp(0, acpi.rsdt({acpi.srat(mem)}), 0);
    }

    // The map: regions anywhere in the first 8 GiB (so around the fixtures'
    // host addresses too), some not usable.
    bool around_object = pick(0, 2) == 0;
    int n = around_object ? int(pick(1, 2)) : int(pick(1, 12));
    bool reliable_seen = false;
    std::vector<std::pair<usable, uint64_t>> efi_usable;  // with attributes
    for (int i = 0; i < n; i++) {
      uint64_t a = pick_4k(0, top), len = pick_4k(4 * MiB, 3 * GiB);
      if (i == 0 && around_object) {
        // Around the image, the page, the command line or a node: without
        // its reservation the kernel would often land on it.
        uint64_t object = objects[pick(0, objects.size() - 1)];
        a = (object - pick_4k(0, 56 * MiB)) & ~uint64_t(4095);
        // The length reaches at least past the page in which the object begins, so the object's
        // start is always covered.
        len = pick_4k(object + 4096 - a, 120 * MiB);
      }
      if (efi) {
        // Conventional memory is listed three times to make it likelier. Unaccepted memory is
        // never usable here, because handoff passes no system table and so there is no table that
        // would allow it.
        uint32_t types[] = {efi_conventional_memory, efi_conventional_memory, efi_conventional_memory,
                            efi_loader_data, efi_boot_services_code, efi_unaccepted_memory, efi_acpi_memory_nvs};
        uint32_t type = types[pick(0, 6)];
        uint64_t attr = 0;
        if (pick(0, 9) == 0) attr |= efi_memory_sp;
        if (pick(0, 14) == 0) attr |= efi_memory_more_reliable;
        // Noted for every descriptor, usable or not, since a reliable one of any type restricts
        // the choice.
        reliable_seen |= bool(attr & efi_memory_more_reliable);
        add(type, a, len, attr);
        if (type == efi_conventional_memory && !(attr & efi_memory_sp)) efi_usable.push_back({{a, a + len}, attr});
      } else {
        uint32_t type = pick(0, 3) ? e820_type_ram : uint32_t(pick(2, 4));
        page->e820_ranges[i] = {a, len, type};
        if (type == e820_type_ram) w.regions.push_back({a, a + len});
      }
    }
    if (efi) {
      // The regions can only be settled now: a reliable descriptor late in the map also rules out
      // the plain ones before it.
      for (auto& [r, attr] : efi_usable)
        if (!reliable_seen || (attr & efi_memory_more_reliable)) w.regions.push_back(r);
      handoff();
    } else {
      page->e820_count = uint8_t(n);
    }
    return w;
  }

  // Builds a boot, runs the choice and holds the result against the model. The console text tells
  // the outcomes apart: silence means the kernel was placed, a warning means it stayed.
  void run(bool efi, int cases) {
    int placed = 0, given_up = 0;
    for (int c = 0; c < cases; c++) {
      scenario w = build(efi);
      uint64_t before = output;
      virt = kaslr_default_virtual_address;
      choose();
      bool any = false;
      // Tries the possible starts until one fits. Regions begin at 8 GiB at most and are at most 3
      // GiB long, so 12 GiB covers them all without walking up to the 64 TiB limit.
      for (uint64_t p = w.minimum; p + image_size <= std::min<uint64_t>(w.limit, 12 * GiB) && !any; p += 2 * MiB)
        any = fits(w, p);
      SCOPED_TRACE(testing::Message() << "case " << c << " output 0x" << std::hex << output);
      if (console_text().empty()) {
        placed++;
        ASSERT_FALSE(w.too_many_memmaps);
        // Checks the address against all rules at once: alignment, minimum, limit, region, fixed
        // memory and avoided ranges.
        ASSERT_TRUE(fits(w, output));
      } else {
        given_up++;
        ASSERT_EQ(output, before);
        // Too many ranges stop the choice before the search, so the warning about an invalid
        // address must not appear. In the other cases giving up is right only if the model found
        // no slot either.
        if (w.too_many_memmaps) ASSERT_EQ(console_text(), disabled_warning);
        else ASSERT_FALSE(any) << "a slot existed but the choice gave up";
      }
      ASSERT_EQ(virt % (2 * MiB), 0u);
      ASSERT_LE(virt + image_size, kaslr_virtual_ceiling);
      // Each case is torn down like a test of its own before build sets up the next one.
      placement_test::TearDown();
    }
    // The seeds must give the check something to check both ways.
    EXPECT_GT(placed, cases / 3);
    EXPECT_GT(given_up, 0);
  }
};

TEST_F(placement_property, placement_over_e820_maps_avoids_every_range) { run(false, 400); }
TEST_F(placement_property, placement_over_efi_maps_avoids_every_range) { run(true, 400); }

}  // namespace
