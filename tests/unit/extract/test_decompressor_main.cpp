// The extraction driver on the host: a real payload (the fixture kernel),
// the simulated machine for the console, and a stand-in address choice that
// the tests steer.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ccguest/sev_state.h"
#include "base/console.h"
#include "extract/decomp_heap.h"
#include "extract/decompressor_main.h"
#include "extract/kernel_loader.h"
#include "tests/unit/extract/fixture_files.h"
#include "image/boot_param_page.h"
#include "paging/exceptions.h"
#include "tests/sim/sim.h"

struct driver_halted {
  std::string message;
};
// The name has to match the linker's --wrap scheme exactly: __wrap_ in front of the mangled
// symbol, with extern "C" keeping the compiler from mangling it again.
extern "C" [[noreturn]] void __wrap__Z10boot_errorPKc(const char* message) { throw driver_halted{message}; }

namespace {

struct address_choice {
  bool steer = false;
  uint64_t phys = 0, virt = 0;
  uint64_t seen_size = 0, seen_output = 0;
  int calls = 0;
} choice;

}  // namespace

// Replaces the randomiser for these tests.
void choose_load_addresses(const uint8_t*, uint64_t, uint64_t* output, uint64_t output_size, uint64_t* virt_addr) {
  // The inputs are recorded first, because steering overwrites *output.
  choice.calls++;
  choice.seen_size = output_size;
  choice.seen_output = *output;
  if (choice.steer) {
    *output = choice.phys;
    *virt_addr = choice.virt;
  }
}

namespace {


constexpr uint64_t window = 0x3000000;  // holds the driver's size for the fixture

struct driver : ::testing::Test {
  alignas(4096) static inline boot_param_page page;
  std::vector<uint8_t> payload;
  std::map<std::string, uint64_t> values;
  static inline char cmdline[256];  // static data: a low address, as a loader's would be
  uint8_t* out = nullptr;

  void SetUp() override {
    sim_reset();
    std::memset(&page, 0, sizeof page);
    page.screen_block.text_columns = 80;
    page.screen_block.text_rows = 25;
    page.screen_block.text_mode = 3;
    choice = {};
    ignored_nmi_count = 0;
    sev_status_word = 0;
    // Zero bounds leave the heap unset, so a test can see that the driver sets it up.
    decomp_heap_start = decomp_heap_end = decomp_heap_next = 0;
    decomp_heap_live_count = 0;
    payload = read_bytes(std::string(MINI_KERNEL_DIR) + "/mini_kernel_a.payload");
    values = read_values(std::string(MINI_KERNEL_DIR) + "/mini_kernel_a.values.txt");
    ASSERT_FALSE(payload.empty());
    // The descriptor points into the payload vector, which must not be resized or replaced while a
    // run may use it.
    host_image_payload = {payload.data(), uint32_t(payload.size()), uint32_t(values.at("decompressed_size")),
                          uint32_t(values.at("reloc_bound"))};
    // A 2 MiB-aligned output region in host memory.
    void* m = mmap(nullptr, window + 0x200000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    raw = m;
    // The mapping is 2 MiB longer than the window, so rounding up, by less than 2 MiB, still
    // leaves the whole window inside it.
    out = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(m) + 0x1fffff) & ~uint64_t(0x1fffff));
    set_cmdline("");
  }
  void TearDown() override {
    // Unmapping needs the address mmap gave, not the rounded one in out.
    munmap(raw, window + 0x200000);
    host_image_payload = {};
  }
  void set_cmdline(const std::string& text) {
    std::snprintf(cmdline, sizeof cmdline, "%s", text.c_str());
    // The boot page holds the address in two halves: 0x123456789 is stored as low 0x23456789 and
    // high 0x1.
    uint64_t a = reinterpret_cast<uint64_t>(cmdline);
    page.boot_protocol_header.cmdline_address_low = uint32_t(a);
    page.cmdline_address_high = uint32_t(a >> 32);
  }
  uint64_t output() const { return reinterpret_cast<uint64_t>(out); }
  // Gives the halt message, or a fixed text when the driver returns, so that a table row can name
  // either outcome.
  std::string run_to_halt(uint64_t at) {
    try {
      decompressor_main(&page, at);
    } catch (const driver_halted& h) {
      return h.message;
    }
    return "(returned)";
  }
  std::string serial() { return sim_uart_at(0x3f8)->transmitted; }

 private:
  void* raw = nullptr;
};

TEST_F(driver, decompresses_the_kernel_and_returns_its_entry) {
  set_cmdline("earlyprintk=serial,ttyS0,115200");
  // An RSDP in the BIOS area, for the search to find.
  uint8_t* rsdp = hw_phys_as<uint8_t>(0xf0000);
  std::memset(rsdp, 0, 20);
  std::memcpy(rsdp, "RSD PTR ", 8);
  uint8_t sum = 0;
  for (int i = 0; i < 20; i++) sum = uint8_t(sum + rsdp[i]);
  // Byte 8 was zero during the sum, so storing the negative brings all 20 bytes to 0 modulo 256.
  // The signature adds up to 543, which is 31 as a byte, and the checksum becomes 225.
  rsdp[8] = uint8_t(-sum);
  page.boot_protocol_header.load_flag_bits = 0x03;
  ignored_nmi_count = 3;
  uint64_t entry = decompressor_main(&page, output());
  EXPECT_EQ(entry, output() + values.at("entry_offset"));
  EXPECT_EQ(page.boot_protocol_header.load_flag_bits, 0x01);  // randomised_load cleared
  EXPECT_EQ(page.rsdp_address, 0xf0000u);
  EXPECT_EQ(choice.calls, 1);
  EXPECT_EQ(choice.seen_output, output());
  EXPECT_EQ(decomp_heap_live_count, 0);  // everything the loader took is back
  EXPECT_EQ(decomp_heap_start, reinterpret_cast<uint64_t>(decomp_heap_area));
  // The NMI count is reported once the kernel is in place.
  std::string s = serial();
  EXPECT_NE(s.find("Spurious early NMIs ignored: 3\r\n"), std::string::npos) << s;
}

TEST_F(driver, no_nmi_means_no_report) {
  decompressor_main(&page, output());
  EXPECT_EQ(serial().find("NMI"), std::string::npos);
}

TEST_F(driver, sizes_the_kernel_from_the_larger_of_payload_and_span) {
  decompressor_main(&page, output());
  EXPECT_EQ(choice.seen_size, 0x2e00000u);  // below the span: the span rounded up to 2 MiB
  // One byte past a 2 MiB multiple rounds up to the next, 0x3000000. The 0x1000 offset halts the
  // run at the alignment check, which comes after the address choice, so the size is recorded all
  // the same.
  host_image_payload.decompressed_size = 0x2e00001;
  EXPECT_EQ(run_to_halt(output() + 0x1000), "Destination physical address inappropriately aligned");
  EXPECT_EQ(choice.seen_size, 0x3000000u);
}

struct encrypt_case {
  const char* cmdline;
  bool set;
};

TEST_F(driver, memory_encryption_request_follows_the_later_first_word) {
  // Only the first occurrence of each word counts, and the later of those two decides. In the last
  // row they are on, then off, so the third word changes nothing.
  const encrypt_case cases[] = {
      {"mem_encrypt=off mem_encrypt=on", true},
      {"mem_encrypt=on mem_encrypt=off", false},
      {"mem_encrypt=off", false},
      {"mem_encrypt=on", true},
      {"quiet", false},
      {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
  };
  for (const auto& c : cases) {
    // Bit 7 is the request. It starts clear for each row, since a row that sets it leaves 0xff
    // behind.
    page.boot_protocol_header.ext_load_flag_bits = 0x7f;
    set_cmdline(c.cmdline);
    EXPECT_EQ(run_to_halt(output() + 0x1000), "Destination physical address inappropriately aligned");
    EXPECT_EQ(page.boot_protocol_header.ext_load_flag_bits, c.set ? 0xff : 0x7f) << c.cmdline;
  }
  // No command line at all.
  page.boot_protocol_header.ext_load_flag_bits = 0x7f;
  page.boot_protocol_header.cmdline_address_low = 0;
  page.cmdline_address_high = 0;
  run_to_halt(output() + 0x1000);
  EXPECT_EQ(page.boot_protocol_header.ext_load_flag_bits, 0x7f);
}

struct check_case {
  uint64_t phys_offset, virt;
  const char* message;
};

TEST_F(driver, destination_checks_in_order) {
  const uint64_t size = 0x2e00000;
  // The first row breaks both alignments and expects the physical message, which pins the order.
  // The limit is on the end: 0x3d200000 + 0x2e00000 is exactly 0x40000000 and passes, while a
  // start 2 MiB higher halts.
  const check_case cases[] = {
      {0x1000, 0x1001000, "Destination physical address inappropriately aligned"},
      {0, 0x1001000, "Destination virtual address inappropriately aligned"},
      {0, 0x40000000 - size + 0x200000, "Destination virtual address is beyond the kernel mapping area"},
      {0, 0x40000000 - size, "(returned)"},
  };
  for (const auto& c : cases) {
    choice.steer = true;
    choice.phys = output() + c.phys_offset;
    choice.virt = c.virt;
    EXPECT_EQ(run_to_halt(output()), c.message) << c.virt;
  }
}

TEST_F(driver, chooses_the_screen_from_the_text_mode) {
  page.screen_block.text_mode = 7;
  run_to_halt(output() + 0x1000);
  EXPECT_EQ(screen_memory, hw_phys(0xb0000));
  EXPECT_EQ(screen_crtc_port, 0x3b4);
  EXPECT_EQ(screen_columns, 80);
  EXPECT_EQ(screen_rows, 25);
  page.screen_block.text_mode = 0;
  run_to_halt(output() + 0x1000);
  EXPECT_EQ(screen_memory, hw_phys(0xb8000));
  EXPECT_EQ(screen_crtc_port, 0x3d4);
  // A geometry larger than the 32 KiB text window keeps only the rows that fit.
  page.screen_block.text_columns = 255;
  page.screen_block.text_rows = 255;
  run_to_halt(output() + 0x1000);
  EXPECT_EQ(screen_columns, 255);
  // A cell takes two bytes, so a row of 255 takes 510: 64 rows use 32640 of the 32768 bytes and a
  // 65th would not fit.
  EXPECT_EQ(screen_rows, 64);
  page.screen_block.text_columns = 132;
  page.screen_block.text_rows = 60;
  run_to_halt(output() + 0x1000);
  EXPECT_EQ(screen_rows, 60);
  // An SEV-ES guest writes nothing to the screen.
  sev_status_word = 0x3;
  run_to_halt(output() + 0x1000);
  EXPECT_EQ(screen_columns, 0);
  EXPECT_EQ(screen_rows, 0);
}

TEST_F(driver, sanitises_a_carelessly_filled_page) {
  // SetUp zeroed the page, so nonzero values are planted both in a field to be cleared and in the
  // header, which has to survive.
  page.stale_header_marker = 1;
  page.kbd_shift_state = 0x55;  // not a kept span: cleared
  page.boot_protocol_header.setup_sector_count = 39;
  run_to_halt(output() + 0x1000);
  EXPECT_EQ(page.kbd_shift_state, 0);
  EXPECT_EQ(page.stale_header_marker, 0);
  EXPECT_EQ(page.boot_protocol_header.setup_sector_count, 39);
}

}  // namespace
