// The second-stage #VC handler over the simulated SEV-ES machine, with the
// hypervisor checking every exit strictly: port I/O and string I/O (data
// between guard pages), RDTSC and RDTSCP, CPUID from the table and directly,
// the instruction-against-exit checks, a #VC nested inside the handler, and
// console text reaching the UART through the real port path.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <deque>
#include <string>
#include <vector>

#include "base/console.h"
#include "ccguest/vc.h"
#include "paging/exceptions.h"
#include "tests/unit/ccguest/ghcb_fixture.h"

// Takes the place of boot_error(const char*), whose mangled name it carries, through the linker's
// symbol wrapping. Throwing keeps the noreturn promise, since control never goes back to the
// caller, and lets the test process live on.
extern "C" [[noreturn]] void __wrap__Z10boot_errorPKc(const char* message) { throw boot_error_seen{message}; }

namespace {

constexpr uint64_t in = 1, str = 4, rep = 8, d8 = 0x10, d16 = 0x20, d32 = 0x40, a32 = 0x100, a64 = 0x200,
                   ds = 3u << 10;
// The port fits in one byte, so the same device can be reached by the imm8 forms and by the DX
// forms, and both expect the same port field.
constexpr uint16_t scratch_port = 0xe0;
constexpr uint64_t at_port = uint64_t(scratch_port) << 16;
constexpr uint64_t junk = 0xdead'beef'0000'0000ull;

// A port that records what is written and answers reads from a queue.
struct scratch_device {
  std::vector<std::pair<uint8_t, uint32_t>> writes;  // (width, value)
  // Each read takes one entry from the front, whatever its width; once the queue is empty, reads
  // give 0.
  std::deque<uint32_t> answers;
  // Flattens the writes to the byte order they had in memory, low byte first: a write of width 2
  // and value 0x7788 becomes 88 77. String tests can then compare the result with their source
  // buffer directly.
  std::vector<uint8_t> written_bytes() const {
    std::vector<uint8_t> out;
    for (auto [w, v] : writes)
      for (int i = 0; i < w; i++) out.push_back(uint8_t(v >> (8 * i)));
    return out;
  }
} scratch;

// `bytes` of data that end exactly at an inaccessible page; with `at_page_start`
// they begin at one instead (data up to a page long).
struct guarded {
  uint8_t* map = nullptr;
  size_t map_bytes = 0;
  uint8_t* data = nullptr;
  // Rounds the size up to whole pages and adds one guard page on each side. For 5000 bytes that is
  // 2 + 2 pages, 16384 bytes mapped, with the data at offset 7288 and its last byte just below the
  // upper guard. An access one byte past the end faults at once; below the data, the first 3192
  // bytes are still accessible, so an underrun shows only beyond them.
  guarded(size_t bytes, bool at_page_start = false) {
    size_t pages = (bytes + 4095) / 4096;
    map_bytes = (pages + 2) * 4096;
    map = static_cast<uint8_t*>(mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(map, 4096, PROT_NONE);
    mprotect(map + map_bytes - 4096, 4096, PROT_NONE);
    data = at_page_start ? map + 4096 : map + map_bytes - 4096 - bytes;
  }
  // Guards and data go together, so an address taken from this object is good only inside the
  // block that declares it.
  ~guarded() { munmap(map, map_bytes); }
  uint64_t address() const { return reinterpret_cast<uint64_t>(data); }
};

class vc_stage2 : public sev_guest_test {
 protected:
  // The base set-up and the boot come first, then the strict checking and the device. `scratch` is
  // a global shared by all tests and by the device's capture-less lambdas, so it is emptied here
  // to keep one test's writes out of the next.
  void SetUp() override {
    sev_guest_test::SetUp();
    boot_as(sev_es);
    sim_sev.ghcb.strict = true;
    scratch = {};
    // The range covers four ports, 0xe0 to 0xe3, so a 32-bit access at the first one stays within
    // the device.
    sim_add_device({"scratch", scratch_port, uint16_t(scratch_port + 3),
                    [](uint16_t, uint8_t) -> uint32_t {
                      if (scratch.answers.empty()) return 0;
                      uint32_t v = scratch.answers.front();
                      scratch.answers.pop_front();
                      return v;
                    },
                    [](uint16_t, uint8_t width, uint32_t value) { scratch.writes.push_back({width, value}); }});
  }
  void TearDown() override {
    // Strict checking only collects violations while a test runs; here each becomes a failure of
    // that test. They are read before the base class takes its own state down.
    for (const std::string& v : sim_sev.ghcb.violations) ADD_FAILURE() << "protocol violation: " << v;
    sev_guest_test::TearDown();
  }

  // A frame stopped at `insn`, padded with NOPs to the 15 bytes the handler reads.
  exception_regs frame_at(const std::vector<uint8_t>& insn) {
    // There is one code buffer per test, so each call overwrites the previous instruction, and RIP
    // is the same for every frame. All registers but RIP start at zero; a test sets those its
    // instruction uses.
    std::memset(code_, 0x90, sizeof code_);
    std::memcpy(code_, insn.data(), insn.size());
    exception_regs f{};
    f.rip = reinterpret_cast<uint64_t>(code_);
    return f;
  }
  uint64_t code_at() const { return reinterpret_cast<uint64_t>(code_); }
  // Calls the handler directly, without raising an exception, and gives the exit code both as
  // argument and in the frame. The handler changes `f` in place, so callers read registers and RIP
  // from it afterwards. outcome{} means a normal return, outcome::term(0, 0) that the guest was
  // ended.
  static outcome vc(exception_regs& f, uint64_t exit_code) {
    f.error_code = exit_code;
    return run_guest([&] { vc_handler_stage2(&f, exit_code); });
  }

 private:
  uint8_t code_[32];
};

TEST_F(vc_stage2, port_io_every_form_with_its_exit_information) {
  struct port_case {
    const char* name;
    std::vector<uint8_t> insn;
    uint64_t info;
    uint32_t answer;    // what the port gives an IN
    uint64_t want_rax;  // RAX after
    std::vector<std::pair<uint8_t, uint32_t>> writes;
  };
  // Every byte differs, so the result shows how much of RAX was replaced: an 8-bit IN of 0xab
  // leaves 0x11223344556677ab, a 16-bit one changes the low two bytes, and a 32-bit one clears the
  // upper half.
  const uint64_t rax = 0x1122334455667788;
  const std::vector<port_case> cases = {
      {"IN AL, DX", {0xec}, in | d8 | a64 | at_port, 0xab, 0x11223344556677ab, {}},
      {"IN AX, DX", {0x66, 0xed}, in | d16 | a64 | at_port, 0xbeef, 0x112233445566beef, {}},
      {"IN EAX, DX", {0xed}, in | d32 | a64 | at_port, 0x89abcdef, 0x89abcdef, {}},
      {"IN with REX.W moves 32 bits", {0x48, 0xed}, in | d32 | a64 | at_port, 0x89abcdef, 0x89abcdef, {}},
      {"IN AL, imm8", {0xe4, scratch_port}, in | d8 | a64 | at_port, 0x5c, 0x112233445566775c, {}},
      {"IN EAX, imm8", {0xe5, scratch_port}, in | d32 | a64 | at_port, 0x01020304, 0x01020304, {}},
      {"OUT DX, AL", {0xee}, d8 | a64 | at_port, 0, rax, {{1, 0x88}}},
      {"OUT DX, AX", {0x66, 0xef}, d16 | a64 | at_port, 0, rax, {{2, 0x7788}}},
      {"OUT DX, EAX", {0xef}, d32 | a64 | at_port, 0, rax, {{4, 0x55667788}}},
      {"OUT with REX.W moves 32 bits", {0x48, 0xef}, d32 | a64 | at_port, 0, rax, {{4, 0x55667788}}},
      {"OUT imm8, AL", {0xe6, scratch_port}, d8 | a64 | at_port, 0, rax, {{1, 0x88}}},
      {"OUT imm8, AX", {0x66, 0xe7, scratch_port}, d16 | a64 | at_port, 0, rax, {{2, 0x7788}}},
      {"a repeat prefix on a single OUT", {0xf3, 0xee}, rep | d8 | a64 | at_port, 0, rax, {{1, 0x88}}},
      {"a segment override is not followed", {0x2e, 0xee}, d8 | a64 | at_port, 0, rax, {{1, 0x88}}},
      {"address size 32", {0x67, 0xec}, in | d8 | a32 | at_port, 0x77, 0x1122334455667777, {}},
  };
  // The hypervisor's upper halves must never reach a register.
  for (uint64_t upper : {uint64_t(0), junk}) {
    for (const port_case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (upper ? " (junk upper half)" : ""));
      // Exits, device writes and answers pile up across cases, so they are reset for each one; the
      // comparisons below expect exactly one exit.
      sim_sev.ioio_exits.clear();
      sim_sev.ghcb.junk_upper = upper;
      scratch = {};
      scratch.answers = {c.answer};
      exception_regs f = frame_at(c.insn);
      f.rax = rax;
      f.rdx = 0xffff'0000'0000'0000ull | scratch_port;  // only DX names the port
      ASSERT_EQ(vc(f, 0x7b), outcome{});
      EXPECT_EQ(f.rip, code_at() + c.insn.size());
      EXPECT_EQ(f.rax, c.want_rax) << std::hex << f.rax;
      // The second member is the element count, which stays 0 for the non-string forms, even under
      // a repeat prefix. RCX is 0 in these frames, so F3 EE also shows that the prefix does not
      // turn a single OUT into a counted one: one byte is still written.
      EXPECT_EQ(sim_sev.ioio_exits, (std::vector<sim_ioio_exit>{{c.info, 0}}));
      EXPECT_EQ(scratch.writes, c.writes);
    }
  }
}

TEST_F(vc_stage2, port_io_refused_or_unanswered_ends_the_guest) {
  exception_regs f = frame_at({0xec});
  f.rdx = scratch_port;
  // The valid bitmap has one bit per 8-byte field, so a register's bit number is its offset
  // divided by 8. Without the RAX bit the answer to an IN must not be used, whatever value the
  // field holds.
  sim_sev.ghcb.drop_valid_bits = {ghcb_rax_offset / 8};
  EXPECT_EQ(vc(f, 0x7b), outcome::term(0, 0)) << "IN answered without a valid RAX";
  // Restores full answers, so that the refused exit is the only thing wrong in the second case.
  sim_sev.ghcb.drop_valid_bits.clear();
  sim_sev.ghcb.result = {{2, 0}};
  f = frame_at({0xee});
  EXPECT_EQ(vc(f, 0x7b), outcome::term(0, 0)) << "exit refused";
  // RIP must still point at the OUT: the handler steps over an instruction only after its exit has
  // succeeded.
  EXPECT_EQ(f.rip, code_at());
}

// Runs a string instruction to its end, one #VC at a time; returns the
// frames after each #VC.
std::vector<exception_regs> run_string(exception_regs f, uint64_t start, int max_vcs = 8) {
  std::vector<exception_regs> after;
  // The bound keeps a handler that never finishes the instruction from looping forever. `f` is a
  // copy that carries the registers from one #VC to the next, as running the instruction again
  // would.
  for (int i = 0; i < max_vcs; i++) {
    f.error_code = 0x7b;
    outcome o = run_guest([&] { vc_handler_stage2(&f, 0x7b); });
    EXPECT_EQ(o, outcome{});
    after.push_back(f);
    // RIP still at the start means elements are left and the instruction will fault again; any
    // other RIP ends the run.
    if (o.kind != outcome::returned || f.rip != start) break;
  }
  return after;
}

TEST_F(vc_stage2, rep_outsb_of_5000_bytes_moves_a_shared_buffer_per_vc) {
  guarded src(5000);
  // Neighbouring chunks must differ, or sending the same one twice would go unseen. Here byte 0 is
  // 3 and byte 2032 is 147, so a source pointer that failed to advance shows in the final
  // comparison.
  for (int i = 0; i < 5000; i++) src.data[i] = uint8_t(i * 7 + 3);
  exception_regs f = frame_at({0xf3, 0x6e});
  f.rsi = src.address();
  f.rcx = 5000;
  f.rdx = scratch_port;
  std::vector<exception_regs> after = run_string(f, code_at());
  // 5000 bytes split into 2032, 2032 and 936. The size has to be asserted before the frames are
  // indexed.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].rip, code_at()) << "the instruction runs again";
  EXPECT_EQ(after[0].rcx, 2968u);
  EXPECT_EQ(after[0].rsi, src.address() + 2032);
  EXPECT_EQ(after[1].rcx, 936u);
  EXPECT_EQ(after[2].rip, code_at() + 2);
  EXPECT_EQ(after[2].rcx, 0u);
  EXPECT_EQ(after[2].rsi, src.address() + 5000);
  const uint64_t info = str | rep | d8 | a64 | ds | at_port;
  EXPECT_EQ(sim_sev.ioio_exits, (std::vector<sim_ioio_exit>{{info, 2032}, {info, 2032}, {info, 936}}));
  EXPECT_EQ(scratch.written_bytes(), std::vector<uint8_t>(src.data, src.data + 5000));
}

TEST_F(vc_stage2, string_io_counts_directions_and_sizes) {
  {
    SCOPED_TRACE("OUTSB without a repeat prefix moves one byte and leaves RCX");
    // The single byte lies against the guard page, so taking RCX as a count of 7 would fault while
    // reading the second byte.
    guarded src(1);
    src.data[0] = 0x42;
    exception_regs f = frame_at({0x6e});
    f.rsi = src.address(), f.rcx = 7, f.rdx = scratch_port;
    ASSERT_EQ(vc(f, 0x7b), outcome{});
    EXPECT_EQ(f.rip, code_at() + 1);
    EXPECT_EQ(f.rcx, 7u);
    EXPECT_EQ(f.rsi, src.address() + 1);
    EXPECT_EQ(scratch.written_bytes(), std::vector<uint8_t>{0x42});
    EXPECT_EQ(sim_sev.ioio_exits, (std::vector<sim_ioio_exit>{{str | d8 | a64 | ds | at_port, 1}}));
  }
  {
    SCOPED_TRACE("REP INSW with DF set fills downwards from RDI");
    sim_sev.ioio_exits.clear();
    // The words land at offsets 6, 4 and 2, and RDI ends at 6 - 3 * 2 = 0, the place a fourth word
    // would go. The two bytes there must keep 0xcc, and the guard page catches a fill that runs
    // upwards.
    guarded dst(8);  // two canary bytes below the three words
    std::memset(dst.data, 0xcc, 8);
    scratch.answers = {0x1111, 0x2222, 0x3333};
    exception_regs f = frame_at({0x66, 0xf3, 0x6d});
    // 0x402 has bit 10 set, the direction flag. RDI names the highest word, since each element is
    // stored before the pointer moves down.
    f.rdi = dst.address() + 6, f.rcx = 3, f.rdx = scratch_port, f.rflags = 0x402;
    ASSERT_EQ(vc(f, 0x7b), outcome{});
    const uint8_t want[8] = {0xcc, 0xcc, 0x33, 0x33, 0x22, 0x22, 0x11, 0x11};
    EXPECT_EQ(std::vector<uint8_t>(dst.data, dst.data + 8), std::vector<uint8_t>(want, want + 8));
    EXPECT_EQ(f.rdi, dst.address());
    EXPECT_EQ(f.rcx, 0u);
    EXPECT_EQ(f.rip, code_at() + 3);
    EXPECT_EQ(sim_sev.ioio_exits, (std::vector<sim_ioio_exit>{{in | str | rep | d16 | a64 | at_port, 3}}));
  }
  {
    SCOPED_TRACE("REP OUTSD takes its count from all of RCX");
    sim_sev.ioio_exits.clear();
    scratch = {};
    guarded src(2032);
    exception_regs f = frame_at({0xf3, 0x6f});
    // The low half of RCX is zero, so a count taken from ECX would move nothing. The source holds
    // exactly one buffer of 508 dwords, and only one #VC is run, which is why RIP stays on the
    // instruction and RCX ends at 0xfffffe04.
    f.rsi = src.address(), f.rcx = 0x100000000ull, f.rdx = scratch_port;
    ASSERT_EQ(vc(f, 0x7b), outcome{});
    EXPECT_EQ(f.rip, code_at());
    EXPECT_EQ(f.rcx, 0x100000000ull - 508);
    EXPECT_EQ(f.rsi, src.address() + 2032);
    EXPECT_EQ(sim_sev.ioio_exits, (std::vector<sim_ioio_exit>{{str | rep | d32 | a64 | ds | at_port, 508}}));
    EXPECT_EQ(scratch.writes.size(), 508u);
  }
  {
    SCOPED_TRACE("REP INSB with RCX 0 makes one exit that moves nothing");
    sim_sev.ioio_exits.clear();
    scratch = {};
    guarded dst(1);
    dst.data[0] = 0xcc;
    exception_regs f = frame_at({0xf3, 0x6c});
    f.rdi = dst.address(), f.rcx = 0, f.rdx = scratch_port;
    // The exit is still made, with a count of 0, and RIP moves on; otherwise the instruction would
    // fault forever.
    ASSERT_EQ(vc(f, 0x7b), outcome{});
    EXPECT_EQ(f.rip, code_at() + 2);
    EXPECT_EQ(f.rdi, dst.address());
    EXPECT_EQ(dst.data[0], 0xcc);
    EXPECT_EQ(sim_sev.ioio_exits, (std::vector<sim_ioio_exit>{{in | str | rep | d8 | a64 | at_port, 0}}));
  }
  {
    SCOPED_TRACE("a 32-bit address size counts ECX and moves through ESI");
    sim_sev.ioio_exits.clear();
    scratch = {};
    // The buffer has to be at an address that fits in 32 bits, because the handler may use only
    // ESI; the guarded mappings give no such promise.
    uint8_t* low = sim_low_alloc(3, 1);
    low[0] = 1, low[1] = 2, low[2] = 3;
    exception_regs f = frame_at({0x67, 0xf3, 0x6e});
    f.rsi = 0xabcd'0000'0000'0000ull | addr_of(low);
    // ECX is 3. Using all of RCX would give a full buffer of 2032 bytes and leave the instruction
    // unfinished.
    f.rcx = 0xffff'ffff'0000'0003ull;
    f.rdx = scratch_port;
    ASSERT_EQ(vc(f, 0x7b), outcome{});
    EXPECT_EQ(scratch.written_bytes(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(f.rsi, addr_of(low) + 3) << "a 32-bit register write";
    EXPECT_EQ(f.rcx, 0u);
    EXPECT_EQ(f.rip, code_at() + 3);
    EXPECT_EQ(sim_sev.ioio_exits, (std::vector<sim_ioio_exit>{{str | rep | d8 | a32 | ds | at_port, 3}}));
  }
}

TEST_F(vc_stage2, rdtsc_and_rdtscp) {
  sim_sev.ghcb.junk_upper = junk;
  sim_sev.tsc_aux = 7;
  // One value is used per instruction, in this order. Each is split into its low half for RAX and
  // its high half for RDX, both zero-extended: the first gives 0x3456789a and 0x12.
  sim.tsc_values = {0x0000'0012'3456'789aull, 0x0000'0034'0000'0001ull};
  exception_regs f = frame_at({0x0f, 0x31});
  // RDTSC does not write RCX, so this marker must survive, while RDTSCP below replaces RCX with
  // the 7 from tsc_aux.
  f.rcx = 0x99;
  ASSERT_EQ(vc(f, 0x6e), outcome{});
  EXPECT_EQ(f.rax, 0x3456789au);
  EXPECT_EQ(f.rdx, 0x12u);
  EXPECT_EQ(f.rcx, 0x99u);
  EXPECT_EQ(f.rip, code_at() + 2);
  f = frame_at({0x0f, 0x01, 0xf9});
  ASSERT_EQ(vc(f, 0x87), outcome{});
  EXPECT_EQ(f.rax, 1u);
  EXPECT_EQ(f.rdx, 0x34u);
  EXPECT_EQ(f.rcx, 7u);
  EXPECT_EQ(f.rip, code_at() + 3);
  EXPECT_EQ(sim_sev.ghcb.exit_codes, (std::vector<uint64_t>{0x6e, 0x87}));

  struct refusal {
    const char* name;
    std::vector<uint8_t> insn;
    uint64_t exit_code;
    std::vector<uint32_t> dropped;
    bool secure_tsc;
  };
  const refusal refusals[] = {
      {"RDTSC without a valid RDX", {0x0f, 0x31}, 0x6e, {ghcb_rdx_offset / 8}, false},
      {"RDTSCP without a valid RCX", {0x0f, 0x01, 0xf9}, 0x87, {ghcb_rcx_offset / 8}, false},
      {"RDTSCP without a valid RAX", {0x0f, 0x01, 0xf9}, 0x87, {ghcb_rax_offset / 8}, false},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Each row withholds one register that the instruction returns. The RCX row is an RDTSCP,
    // since RDTSC has no use for that field.
    sim_sev.ghcb.drop_valid_bits = r.dropped;
    f = frame_at(r.insn);
    EXPECT_EQ(vc(f, r.exit_code), outcome::term(0, 0));
  }
  // With full answers restored, the status bit set below is the only reason left to end the guest.
  // The exit list is emptied so that it can prove the refusal came before any exit.
  sim_sev.ghcb.drop_valid_bits.clear();
  sim_sev.ghcb.exit_codes.clear();
  sev_status_word |= 1u << 11;
  f = frame_at({0x0f, 0x01, 0xf9});
  EXPECT_EQ(vc(f, 0x87), outcome::term(0, 0)) << "a secure TSC is never asked of the hypervisor";
  EXPECT_TRUE(sim_sev.ghcb.exit_codes.empty());
}

TEST_F(vc_stage2, cpuid_directly_and_through_the_table) {
  sim_set_cpuid(0x80000008, 0, {0x3030, 0x1000, 0x7, 0x0});
  sim_set_cpuid(1, 0, {0x00a20f12, 0x05000800, 0x80002001u, 0x078bfbff});
  sim_sev.ghcb.junk_upper = junk;
  exception_regs f = frame_at({0x0f, 0xa2});
  // The junk above EAX and ECX must not disturb the leaf lookup, and the all-ones RBX and RDX
  // would show if the handler left them unwritten.
  f.rax = junk | 0x80000008, f.rcx = junk, f.rbx = f.rdx = ~0ull;
  ASSERT_EQ(vc(f, 0x72), outcome{});
  EXPECT_EQ(f.rax, 0x3030u);
  EXPECT_EQ(f.rbx, 0x1000u);
  EXPECT_EQ(f.rcx, 0x7u);
  EXPECT_EQ(f.rdx, 0u);
  EXPECT_EQ(f.rip, code_at() + 2);
  EXPECT_EQ(sim_sev.ghcb.exit_codes, std::vector<uint64_t>{0x72});

  sim_sev.ghcb.drop_valid_bits = {ghcb_rbx_offset / 8};
  f = frame_at({0x0f, 0xa2});
  f.rax = 0x80000008;
  EXPECT_EQ(vc(f, 0x72), outcome::term(0, 0)) << "an answer without RBX";
  sim_sev.ghcb.drop_valid_bits.clear();

  // An SNP table: its own answers, and the live part of leaf 1 through an exit.
  sim_sev.ghcb.exit_codes.clear();
  snp_cpuid_page_copy.entry_count = 2;
  // The table gives 0x3131 where the simulated hypervisor has 0x3030, so the value in RAX tells
  // which source answered.
  snp_cpuid_page_copy.entries[0] = {.in_leaf = 0x80000008, .out_eax = 0x3131, .out_ebx = 0x2000};
  // EBX is 0x00000800 here and 0x05000800 from the hypervisor. The expected result has the live
  // top byte 05, which is why leaf 1 makes an exit even though the table has an entry for it.
  snp_cpuid_page_copy.entries[1] = {.in_leaf = 1, .out_eax = 0x00a20f12, .out_ebx = 0x00000800, .out_edx = 0x178bfbff};
  // The two limits match the highest extended and the highest standard leaf entered above.
  snp_cpuid_max_ext = 0x80000008;
  snp_cpuid_max_std = 1;
  f = frame_at({0x0f, 0xa2});
  f.rax = junk | 0x80000008;
  ASSERT_EQ(vc(f, 0x72), outcome{});
  EXPECT_EQ(f.rax, 0x3131u);
  EXPECT_EQ(f.rbx, 0x2000u);
  EXPECT_TRUE(sim_sev.ghcb.exit_codes.empty()) << "answered from the table alone";
  f = frame_at({0x0f, 0xa2});
  f.rax = 1;
  ASSERT_EQ(vc(f, 0x72), outcome{});
  EXPECT_EQ(f.rbx, 0x05000800u) << "the APIC ID is live";
  EXPECT_EQ(sim_sev.ghcb.exit_codes, std::vector<uint64_t>{0x72});
}

TEST_F(vc_stage2, xss_goes_with_leaf_0xd_sub_leaf_1_only_with_shadow_stacks) {
  sim.msrs[0xda0] = 0x1800;
  sim_set_cpuid(0xd, 1, {0xf, 0x340, 0x1800, 0});
  for (bool shadow_stacks : {false, true}) {
    // Capability 0x207 is bit 7 of word 16: 0x207 >> 5 is 16 and 0x207 & 31 is 7.
    cpu_probe_result.cap_words[0x207 >> 5] = shadow_stacks ? 1u << (0x207 & 31) : 0;
    // The second form has junk above EAX. Comparing all of RAX with 0xd would miss the leaf and
    // send the exit without XSS.
    for (uint64_t leaf : {uint64_t(0xd), junk | 0xd}) {
      SCOPED_TRACE(testing::Message() << "shadow stacks " << shadow_stacks << ", RAX 0x" << std::hex << leaf);
      sim_sev.ghcb.cpuid_xss.clear();
      exception_regs f = frame_at({0x0f, 0xa2});
      f.rax = leaf, f.rcx = 1;
      ASSERT_EQ(vc(f, 0x72), outcome{});
      EXPECT_EQ(f.rbx, 0x340u);
      ASSERT_EQ(sim_sev.ghcb.cpuid_xss.size(), 1u);
      // The list gets one entry per CPUID exit, and nullopt stands for an exit that carried no XSS
      // value. The register holds 0x1800 in both rounds, so only the capability bit decides.
      EXPECT_EQ(sim_sev.ghcb.cpuid_xss[0], shadow_stacks ? std::optional<uint64_t>(0x1800) : std::nullopt);
    }
  }
}

TEST_F(vc_stage2, a_nested_vc_from_the_feature_probe_leaves_the_outer_answer_alone) {
  // The first #VC at this stage asks for leaf 0xD sub-leaf 1 before the CPU
  // profile is loaded: the probe's own CPUIDs come back through this handler.
  idt_install_complete();
  cpu_probe_done = 0;
  cpu_probe_result = {};
  // Bit 7 of ECX in leaf 7 reports shadow stacks, so the probe finds the capability that makes the
  // outer exit carry XSS.
  sim_set_cpuid(7, 0, {0, 0, 1u << 7, 0});
  // Four different values, so an answer overwritten by a nested CPUID or put in the wrong register
  // is visible.
  sim_set_cpuid(0xd, 1, {0xd1, 0xd2, 0xd3, 0xd4});
  sim.msrs[0xda0] = 0x800;
  exception_regs f = frame_at({0x0f, 0xa2});
  f.rax = 0xd, f.rcx = 1;
  sim_sev.ghcb.exit_codes.clear();
  ASSERT_EQ(vc(f, 0x72), outcome{});
  EXPECT_GT(sim_sev.vc_count, 0u) << "the probe took nested #VCs";
  EXPECT_EQ(cpu_probe_done, 1);
  EXPECT_EQ(f.rax, 0xd1u);
  EXPECT_EQ(f.rbx, 0xd2u);
  EXPECT_EQ(f.rcx, 0xd3u);
  EXPECT_EQ(f.rdx, 0xd4u);
  ASSERT_FALSE(sim_sev.ghcb.cpuid_xss.empty());
  // The probe runs before the outer exit is made, so the outer one is last in the list.
  EXPECT_EQ(sim_sev.ghcb.cpuid_xss.back(), std::optional<uint64_t>(0x800)) << "the outer exit carries XSS";

  // A hypervisor that only adds to the valid bitmap and answers the outer
  // exit short: the nested exits' bits must not stand in for its outputs.
  const size_t outer_exit = sim_sev.ghcb.exit_codes.size() - 1;
  struct row {
    const char* what;
    std::vector<uint32_t> dropped;
    outcome expected;
  };
  const row rows[] = {
      {"a full answer", {}, outcome{}},
      {"an answer without RBX", {ghcb_rbx_offset / 8}, outcome::term(0, 0)},
      {"an answer without RDX", {ghcb_rdx_offset / 8}, outcome::term(0, 0)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    cpu_probe_done = 0;
    cpu_probe_result = {};
    sim_sev.ghcb.exit_codes.clear();
    // Bits set by the nested exits now stay in the bitmap. Unless the handler clears it again
    // before its own exit, a leftover RBX bit would make the short answer look complete.
    sim_sev.ghcb.keeps_valid_bits = true;
    sim_sev.ghcb.drop_valid_bits = r.dropped;
    // Answers are cut short only from the outer exit on; a nested one that lacked a register would
    // end the guest too early and for the wrong reason. The exit count checked below confirms how
    // far the run got.
    sim_sev.ghcb.drop_from_exit = outer_exit;
    f = frame_at({0x0f, 0xa2});
    f.rax = 0xd, f.rcx = 1;
    EXPECT_EQ(vc(f, 0x72), r.expected);
    EXPECT_EQ(sim_sev.ghcb.exit_codes.size(), outer_exit + 1) << "the nested exits were answered in full";
    if (r.expected == outcome{}) EXPECT_EQ(f.rbx, 0xd2u);
  }
}

TEST_F(vc_stage2, the_instruction_must_be_the_one_the_exit_code_names) {
  struct mismatch {
    const char* name;
    uint64_t exit_code;
    std::vector<uint8_t> insn;
  };
  // Most rows hold a valid instruction that does not belong to the exit code. 0F 01 F8 differs
  // from RDTSCP only in its last byte, so checking the opcode without that byte would let it
  // through. The last row is fifteen prefixes, which fill the longest permitted instruction and
  // leave no room for an opcode.
  const mismatch cases[] = {
      {"CPUID exit at RDTSC", 0x72, {0x0f, 0x31}},
      {"RDTSC exit at CPUID", 0x6e, {0x0f, 0xa2}},
      {"RDTSCP exit at another group-7 instruction", 0x87, {0x0f, 0x01, 0xf8}},
      {"RDTSCP exit at RDTSC", 0x87, {0x0f, 0x31}},
      {"port exit at a NOP", 0x7b, {0x90}},
      {"port exit at CPUID", 0x7b, {0x0f, 0xa2}},
      {"an exception intercept", 0x41, {0xec}},
      {"the last exception intercept", 0x5f, {0x0f, 0xa2}},
      {"an MSR exit", 0x7c, {0x0f, 0x32}},
      {"an exit code this handler does not know", 0x7a, {0xec}},
      {"bytes that do not decode", 0x72, std::vector<uint8_t>(15, 0x66)},
  };
  for (const mismatch& c : cases) {
    SCOPED_TRACE(c.name);
    exception_regs f = frame_at(c.insn);
    EXPECT_EQ(vc(f, c.exit_code), outcome::term(0, 0));
    EXPECT_EQ(f.rip, code_at());
  }
  // Checked once after all rows: each mismatch has to be found before an exit is made.
  EXPECT_TRUE(sim_sev.ghcb.exit_codes.empty()) << "nothing was asked of the hypervisor";
}

class vc_stage2_modes : public vc_stage2, public testing::WithParamInterface<uint64_t> {};

TEST_P(vc_stage2_modes, the_first_vc_sets_up_the_ghcb_and_console_text_reaches_the_uart) {
  // Boots again in the mode under test, replacing the SEV-ES boot of the fixture, so strict
  // checking is switched on again after it.
  boot_as(GetParam());
  sim_sev.ghcb.strict = true;
  idt_install_complete();
  // Makes sure that no GHCB exists yet, so the #VC raised by the first console access has to set
  // it up before its port exit can be made.
  ASSERT_EQ(ghcb_page_ptr, 0u);
  ASSERT_EQ(run_guest([] { console_write("stage two\n"); }), outcome{});
  EXPECT_EQ(sim_uart_at(0x3f8)->transmitted, "stage two\r\n");
  EXPECT_EQ(ghcb_page_ptr, page());
  EXPECT_EQ(walk(page()).entries[1] & enc_bit, 0u) << "the page is shared";
  size_t outs = 0;
  // Counts only writes to the UART's data port: bit 0 clear means OUT, and the port is in bits 16
  // and up. Other port accesses made on the way are left out. The nine characters plus CR and LF
  // make 11.
  for (const sim_ioio_exit& e : sim_sev.ioio_exits) outs += !(e.info1 & in) && (e.info1 >> 16) == 0x3f8;
  EXPECT_EQ(outs, 11u) << "one exit per byte written";
  if (GetParam() == sev_snp) EXPECT_EQ(sim_sev.registered_ghcbs, std::vector<uint64_t>{page()}) << "registered once";
}

INSTANTIATE_TEST_SUITE_P(modes, vc_stage2_modes, testing::Values(sev_es, sev_snp));

}  // namespace
