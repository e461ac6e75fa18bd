#include "base/active_page.h"
#include "placement/boot_entropy.h"

#include "extract/cpu_probe.h"
#include "tests/unit/placement/placement_fixture.h"

namespace {

// The host stand-in for build_id_text is 135 'x' and a NUL; folded alone it
// gives this (Python reference).
constexpr uint64_t build_id_fold = 0x0078787878787878;

constexpr uint64_t T = 0x0123456789abcdef;
constexpr uint64_t R = 0x1111222233334444;   // an RDRAND answer
constexpr uint64_t R3 = 0x0f1e2d3c4b5a6978;  // an RDRAND answer after two failures
constexpr uint64_t V = 0x00000abcdef01234;   // a TSC value
constexpr uint16_t C = 0x1234;               // an 8254 count

struct entropy : placement_test {
  void machine(bool rdrand, bool tsc) {
    cpu_probe_done = 0;
    sim_set_cpuid(0, 0, {1, 0x756e6547, 0x6c65746e, 0x49656e69});
    sim_set_cpuid(1, 0, {0x306a9, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0});
  }
  // Makes the fold come out as h: the page's last word is taken unrotated, and
  // 512 rotations by 7 bring the build id's fold back to itself.
  void fold_to(uint64_t h) {
    std::memset(page, 0, sizeof *page);
    uint64_t last = build_id_fold ^ h;
    std::memcpy(reinterpret_cast<uint8_t*>(page) + 4096 - 8, &last, 8);
  }
  void pit_answers(std::initializer_list<uint8_t> statuses, uint16_t count) {
    for (uint8_t s : statuses) sim.pit.status_script.push_back(s);
    sim.pit.count_script.assign(statuses.size(), count);
  }
};

// Known answers for every combination of sources (values from a Python reference).
TEST_F(entropy, known_answers_per_source) {
  struct {
    const char* what;
    bool rdrand, tsc;
    std::vector<std::pair<bool, uint64_t>> rdrand_answers;
    uint64_t expected;
    size_t rdrand_left;  // answers not consumed
  } cases[] = {
      {"RDRAND and TSC", true, true, {{true, R}, {true, 5}}, 0x9762d703dcbfc013, 1},
      {"RDRAND only", true, false, {{true, R}}, 0x0cca6d25a6425745, 0},
      {"RDRAND on the third try", true, true, {{false, 9}, {false, 9}, {true, R3}}, 0xe7346fd93b34b9e5, 0},
      {"RDRAND on the third try, no TSC", true, false, {{false, 9}, {false, 9}, {true, R3}}, 0x340753ffb368ff55, 0},
      {"RDRAND fails 10 times, TSC", true, true, std::vector<std::pair<bool, uint64_t>>(11, {false, 9}),
       0x6a7f7db68c828c94, 1},
      {"RDRAND fails 10 times, no TSC: the 8254", true, false, std::vector<std::pair<bool, uint64_t>>(10, {false, 9}),
       0x7a30f56a16f08861, 0},
      {"TSC only: RDRAND not tried", false, true, {{true, R}}, 0x6a7f7db68c828c94, 1},
      {"neither: the 8254", false, false, {{true, R}}, 0x7a30f56a16f08861, 1},
  };
  for (auto& c : cases) {
    sim_reset();
    machine(c.rdrand, c.tsc);
    fold_to(T);
    sim.rdrand_values.assign(c.rdrand_answers.begin(), c.rdrand_answers.end());
    sim.tsc_values = {V};
    pit_answers({0x36}, C);
    EXPECT_EQ(kaslr_random_u64("Physical"), c.expected) << c.what;
    EXPECT_EQ(sim.rdrand_values.size(), c.rdrand_left) << c.what;
    bool pit_used = !sim_port_log_for(0x40, 0x43).empty();
    EXPECT_EQ(pit_used, c.expected == 0x7a30f56a16f08861) << c.what;
  }
}

TEST_F(entropy, fold_runs_over_build_id_then_the_whole_page) {
  machine(false, false);
  pit_answers({0x36, 0x36}, 0);
  std::memset(page, 0, sizeof *page);
  EXPECT_EQ(kaslr_random_u64("Virtual"), 0x4695563ac03437dfu);  // zero page: the build id alone
  reinterpret_cast<uint8_t*>(page)[0] = 1;  // the first word is rotated 511 times
  EXPECT_EQ(kaslr_random_u64("Virtual"), 0xf699bc34827b218du);
  // A page the 16-bit setup built below 1 MiB is read at its physical address.
  std::memcpy(sim.low_memory.data() + 0x13000, page, sizeof *page);
  active_boot_param_page = 0x13000;
  pit_answers({0x36}, 0);
  EXPECT_EQ(kaslr_random_u64("Virtual"), 0xf699bc34827b218du);
}

TEST_F(entropy, final_mix) {
  machine(false, false);
  struct {
    uint64_t h, mixed;
  } cases[] = {{0, 0}, {1, 0x5d6008cbf3848dd3}, {0x123456789abcdef0, 0x5134e39cb52c0540}};
  for (auto& c : cases) {
    fold_to(c.h);
    pit_answers({0x36}, 0);
    EXPECT_EQ(kaslr_random_u64("Physical"), c.mixed) << std::hex << c.h;
  }
}

TEST_F(entropy, label_does_not_change_the_value) {
  machine(false, false);
  fold_to(T);
  pit_answers({0x36, 0x36}, C);
  uint64_t a = kaslr_random_u64("Physical");
  EXPECT_EQ(kaslr_random_u64("Virtual"), a);
}

// The read-back is repeated while the latched status reports a null count.
TEST_F(entropy, timer_read_back_sequence) {
  machine(false, false);
  fold_to(T);
  pit_answers({0x76, 0x76, 0x36}, C);
  EXPECT_EQ(kaslr_random_u64("Physical"), 0x7a30f56a16f08861u);
  std::vector<sim_port_access> expected;
  for (uint8_t status : {0x76, 0x76, 0x36}) {
    expected.push_back({sim_dir::out, 1, 0x43, 0xc2});
    expected.push_back({sim_dir::in, 1, 0x40, status});
    expected.push_back({sim_dir::in, 1, 0x40, C & 0xff});
    expected.push_back({sim_dir::in, 1, 0x40, C >> 8});
  }
  EXPECT_EQ(sim_port_log_for(0x40, 0x43), expected);
}

// Redirected port routines are honoured; the defaults are used when none are installed.
TEST_F(entropy, timer_reads_go_through_the_port_table) {
  machine(false, false);
  fold_to(T);
  static int reads, writes;
  reads = writes = 0;
  port_accessors.read_byte = [](uint16_t port) -> uint8_t {
    reads++;
    return reads % 3 == 1 ? 0x36 : reads % 3 == 2 ? 0x34 : 0x12;
  };
  port_accessors.write_byte = [](uint8_t, uint16_t) { writes++; };
  EXPECT_EQ(kaslr_random_u64("Physical"), 0x7a30f56a16f08861u);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(sim.port_log.empty());
}

// A machine without a timer reads 0xff for ever: the wait ends and adds nothing.
TEST_F(entropy, missing_timer_does_not_hang) {
  machine(false, false);
  fold_to(T);
  sim.pit.present = false;
  EXPECT_EQ(kaslr_random_u64("Physical"), 0x05134e39cb52c054u);  // mix(T)
  EXPECT_EQ(sim_port_log_for(0x43, 0x43).size(), size_t(kaslr_pit_read_tries));
}

}  // namespace
