// Disk probing against simulated BIOS hard disks: the records, the signature
// slots and their count, the options that switch parts off, and where the
// sector buffer goes.
#include "setup16/options16.h"
#include "tests/unit/setup16/setup16_fixture.h"

namespace {

constexpr uint32_t line_at = 0x20000;

std::vector<uint8_t> boot_sector(uint32_t signature, bool mark = true) {
  std::vector<uint8_t> s(512, 0);
  std::memcpy(&s[0x1B8], &signature, 4);
  if (mark) s[0x1FE] = 0x55, s[0x1FF] = 0xAA;
  return s;
}

class setup16_disks : public setup16_machine {
 protected:
  void SetUp() override {
    setup16_machine::SetUp();
    setup16_fill_port_hooks();
    std::memcpy(&page().boot_protocol_header, &loaded_header(), sizeof(boot_protocol_header));
    line("");
  }
  void line(const std::string& text) {
    put_text(line_at, text);
    page().boot_protocol_header.cmdline_address_low = line_at;
  }
  std::vector<uint8_t> drives_asked(uint8_t ah) const {
    std::vector<uint8_t> d;
    for (auto& c : calls_of(0x13))
      if (bios_hi8(c.in.eax) == ah) d.push_back(bios_lo8(c.in.edx));
    return d;
  }
};

TEST_F(setup16_disks, six_records_from_seven_drives_and_every_signature) {
  for (uint8_t i = 0; i < 7; i++) {
    sim_disk d;
    d.edd_version = uint8_t(0x21 + i);
    d.edd_interface_bits = uint16_t(1 + i);
    d.geometry_cx = i == 1 ? 0xFFFF : 0x803F;  // cylinder bits 8-9 come from CL bits 6-7
    d.geometry_dx = uint16_t(0x0F00 + i);
    d.first_sector = boot_sector(0x11110000u + i);
    sim.bios.disks[uint8_t(0x80 + i)] = d;
  }
  sim.bios.disks[0x82].geometry = false;  // no CHS answer: the record still counts

  edd_disk_probe();

  ASSERT_EQ(page().disk_info_count, 6);
  for (int i = 0; i < 6; i++) {
    const disk_info_record& r = page().disk_info_list[i];
    EXPECT_EQ(r.bios_drive, 0x80 + i);
    EXPECT_EQ(r.edd_version, 0x21 + i);
    EXPECT_EQ(r.edd_interface_bits, 1 + i);
    uint16_t bps;
    std::memcpy(&bps, r.edd_params + 0x18, 2);
    EXPECT_EQ(bps, 512);
  }
  const disk_info_record* r = page().disk_info_list;
  EXPECT_EQ(r[0].chs_max_cylinder, 0x80);
  EXPECT_EQ(r[0].chs_max_head, 0x0F);
  EXPECT_EQ(r[0].chs_sectors_per_track, 0x3F);
  EXPECT_EQ(r[1].chs_max_cylinder, 0x3FF);
  EXPECT_EQ(r[1].chs_sectors_per_track, 0x3F);
  EXPECT_EQ(r[2].chs_max_cylinder, 0);
  EXPECT_EQ(r[2].chs_max_head, 0);
  // The seventh drive is probed and its signature read, but not recorded.
  EXPECT_EQ(drives_asked(0x48), (std::vector<uint8_t>{0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86}));
  for (int i = 0; i < 7; i++) EXPECT_EQ(page().disk_signature_list[i], 0x11110000u + i) << i;
  EXPECT_EQ(page().disk_signature_list[7], 0u);
  EXPECT_EQ(page().disk_sig_count, 7);
  EXPECT_EQ(drives_asked(0x41).size(), 16u);
  EXPECT_EQ(sim.bios.teletype, "Probing EDD (edd=off to disable)... ok\r\n");
}

TEST_F(setup16_disks, signature_slots_and_their_count) {
  struct drive {
    uint8_t number;
    bool edd, readable, mark;
  };
  struct row {
    const char* what;
    std::vector<drive> drives;
    std::vector<uint32_t> slots;  // 0x80.. in order
    int count;
  } rows[] = {
      {"an unreadable drive between two readable ones keeps its slot empty",
       {{0x80, true, true, true}, {0x81, true, false, true}, {0x82, true, true, true}},
       {0xA0, 0, 0xA2},
       3},
      {"a signature without the boot mark does not move the count",
       {{0x80, true, true, true}, {0x81, true, true, false}},
       {0xA0, 0xA1},
       1},
      {"a drive without extensions is still read, with 512-byte sectors",
       {{0x80, false, true, true}},
       {0xA0},
       1},
  };
  for (auto& r : rows) {
    SetUp();
    for (auto& d : r.drives) {
      sim_disk s;
      s.edd = d.edd;
      s.readable = d.readable;
      s.first_sector = boot_sector(0xA0 + d.number - 0x80, d.mark);
      sim.bios.disks[d.number] = s;
    }
    edd_disk_probe();
    for (size_t i = 0; i < r.slots.size(); i++) EXPECT_EQ(page().disk_signature_list[i], r.slots[i]) << r.what << i;
    EXPECT_EQ(page().disk_sig_count, r.count) << r.what;
  }
}

TEST_F(setup16_disks, options_switch_parts_off) {
  struct row {
    const char* line;
    bool records, reads, text;
  } rows[] = {
      {"", true, true, true},
      {"edd=on", true, true, true},
      {"edd=", true, true, true},
      {"edd=off", false, false, false},
      {"edd=on edd=off", false, false, false},  // the last one counts
      {"edd=skipmbr", true, false, true},
      {"edd=skip", true, false, true},
      {"edd=skipmbrX", true, false, true},  // only seven characters are compared
      {"edd=skipm", true, true, true},
      {"quiet", true, true, false},
      {"edd=skipmbr quiet", true, false, false},
  };
  for (auto& r : rows) {
    SetUp();
    line(r.line);
    sim_disk d;
    d.first_sector = boot_sector(0x1234);
    sim.bios.disks[0x80] = d;
    edd_disk_probe();
    EXPECT_EQ(page().disk_info_count, r.records ? 1 : 0) << r.line;
    EXPECT_EQ(sim.bios.disk_reads.size(), r.reads ? 1u : 0u) << r.line;
    EXPECT_EQ(page().disk_signature_list[0], r.reads ? 0x1234u : 0u) << r.line;
    EXPECT_EQ(sim.bios.teletype, r.text ? "Probing EDD (edd=off to disable)... ok\r\n" : "") << r.line;
    if (!r.records) EXPECT_TRUE(calls_of(0x13).empty()) << r.line;
  }
}

TEST_F(setup16_disks, no_heap_no_sector_reads) {
  page().boot_protocol_header.load_flag_bits &= ~load_flag_heap_limit_valid;
  sim.bios.disks[0x80] = sim_disk{};
  sim.bios.disks[0x80].first_sector = boot_sector(0x1234);
  edd_disk_probe();
  EXPECT_EQ(page().disk_info_count, 1);
  EXPECT_TRUE(sim.bios.disk_reads.empty());
  EXPECT_EQ(page().disk_sig_count, 0);
}

// The buffer: the first multiple of the sector size, in linear terms, at or
// above the heap start; it must end within the loader's raw heap limit.
TEST_F(setup16_disks, sector_buffer_alignment_and_bound) {
  struct row {
    uint16_t ds, sector, limit;
    int buffer;  // -1: no read
  } rows[] = {
      {0x1000, 512, 0xFE00, 0x5A00},
      {0x1020, 512, 0xFE00, 0x5A00},   // linear 0x15C00 is a multiple of 512
      {0x1008, 512, 0xFE00, 0x5B80},   // linear 0x15A80 rounds up to 0x15C00
      {0x1000, 4096, 0xFE00, 0x6000},  // 0x15A00 rounds up to 0x16000
      {0x1010, 4096, 0xFE00, 0x5F00},
      {0x1000, 4096, 0x7000, 0x6000},  // ends exactly at the limit
      {0x1000, 4096, 0x6FFF, -1},
      {0x1000, 512, 0x5C00, 0x5A00},   // the limit as stored, not + 0x200
      {0x1000, 512, 0x5BFF, -1},
      {0x1000, 1536, 0xFE00, 0x5C00},  // not a power of two: still a multiple
  };
  for (auto& r : rows) {
    SetUp();
    sim.real.ds = sim.real.es = sim.real.ss = sim.real.cs = r.ds;
    page().boot_protocol_header.setup_heap_limit = r.limit;
    sim_disk d;
    d.bytes_per_sector = r.sector;
    d.first_sector = boot_sector(0x5151);
    sim.bios.disks[0x80] = d;
    edd_disk_probe();
    if (r.buffer < 0) {
      EXPECT_TRUE(sim.bios.disk_reads.empty()) << r.ds << " " << r.sector << " " << r.limit;
      continue;
    }
    ASSERT_EQ(sim.bios.disk_reads.size(), 1u);
    const sim_disk_read& rd = sim.bios.disk_reads[0];
    EXPECT_EQ(rd.es, r.ds);
    EXPECT_EQ(rd.bx, r.buffer) << r.ds << " " << r.sector << " " << r.limit;
    EXPECT_EQ(rd.linear % r.sector, 0u);
    EXPECT_EQ(page().disk_signature_list[0], 0x5151u);
  }
}

// The buffer is zeroed over the sector size first: a BIOS that reads less
// leaves no stale signature behind.
TEST_F(setup16_disks, stale_buffer_bytes_are_not_taken_for_a_signature) {
  std::memset(sim_real_ptr(sim.real.ds, 0x5A00), 0x77, 512);
  sim.bios.disks[0x80] = sim_disk{};
  sim.bios.hook = [](uint8_t v, bios_reg_block& r) {
    if (v != 0x13 || bios_hi8(r.eax) != 0x02) return false;
    r.eflags &= ~bios_flag_carry;  // "read" without writing anything
    return true;
  };
  edd_disk_probe();
  EXPECT_EQ(page().disk_signature_list[0], 0u);
  EXPECT_EQ(page().disk_sig_count, 0);
}

}  // namespace
