// The 32-bit encryption-bit code, its real bytes run under the Unicorn CPU
// emulator in flat 32-bit protected mode. CPUID, the MSRs, VMGEXIT, RDRAND
// and HLT are answered by the simulated SEV machine; CPUID in an SEV-ES guest
// becomes a #VC through gate 29 of the table the code itself loaded. The
// emulator does not translate through page tables here, so the harness plays
// the memory controller: while paging is on, a word whose mapping (walked
// from CR3 by the harness) lacks the true encryption bit reads as ciphertext.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "enc_bit32.syms.h"
#include "tests/sim/sim_sev.h"

namespace {

// A test puts a copy of the built code into a machine32's RAM, sets registers as the code's
// callers would, calls an entry point by its symbol offset, and checks registers, memory and the
// requests the simulated hypervisor saw. The code hook looks at an instruction before it runs;
// those the simulation answers are carried out on the host and EIP is moved past them. Ways of not
// returning are recorded as halted, terminated or fault, which call() folds into its result. The
// sim and sim_sev state is global and outlives a machine32, so a test resets or scripts it before
// the call that depends on it.
constexpr uint32_t ram_bytes = 2 << 20;
constexpr uint32_t gdt_at = 0x1000;
constexpr uint32_t program_at = 0x3000;  // small test programs
// Nothing is placed here: it is the stop address given to uc_emu_start, so a RET to it ends the
// run.
constexpr uint32_t return_to = 0x4000;
constexpr uint32_t stack_top = 0x9000;
constexpr uint32_t blob_at = 0x10000;    // not where it was linked: it must not care
constexpr uint32_t tables_at = 0x20000;
constexpr uint32_t msr_ghcb = 0xc0010130;
constexpr uint32_t msr_status = 0xc0010131;

std::vector<uint8_t> blob_bytes() {
  // A file that cannot be opened gives an empty vector, which the machine32 constructor reports.
  std::ifstream f(ENC_BIT32_BIN, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct machine32 {
  uc_engine* uc = nullptr;
  // Unicorn maps this buffer directly as guest memory, so host and guest see each other's writes
  // at once. It must keep its size and place while the engine is open.
  std::vector<uint8_t> ram = std::vector<uint8_t>(ram_bytes, 0);
  // The encryption model: the true bit, and the word it guards.
  uint64_t true_enc_bit = 0;
  uint32_t guarded = 0;
  // The paging state last seen by paging_changes, and whether the guarded word is at present
  // stored in its scrambled form.
  bool paging = false, ciphertext_shown = false;
  uint32_t wakes = 0;   // HLTs that a simulated wake-up ends
  uint32_t halts = 0;
  bool halted = false;
  // Filled when the simulated hypervisor accepts a termination request; like halted, it is not
  // cleared by call(), so a machine that ended this way cannot report a later return.
  std::optional<sim_guest_terminated> terminated;
  uint32_t rdrands = 0;
  std::vector<uint32_t> vc_exit_codes;
  std::string fault;

  machine32() {
    EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), UC_ERR_OK);
    uc_mem_map_ptr(uc, 0, ram_bytes, UC_PROT_ALL, ram.data());
    // Null entry, then ring 0 code at selector 0x08 and data at 0x10, both with base 0 and a 4 GiB
    // limit, so that segment offsets equal indexes into ram.
    const uint64_t gdt[] = {0, 0x00cf9a000000ffffull, 0x00cf92000000ffffull};
    std::memcpy(&ram[gdt_at], gdt, sizeof gdt);
    uc_x86_mmr gdtr{0, gdt_at, sizeof gdt - 1, 0};
    // Must come before the selectors are set, because loading a segment register looks up its
    // descriptor through GDTR.
    uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr);
    set(UC_X86_REG_CS, 0x08);
    for (int r : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS}) set(r, 0x10);
    // The file is read once per process, but the copy below is made per machine, so what the code
    // writes into its own table and data words does not reach the next test.
    static const std::vector<uint8_t> code = blob_bytes();
    EXPECT_FALSE(code.empty()) << ENC_BIT32_BIN;
    std::memcpy(&ram[blob_at], code.data(), code.size());
    uc_hook h;
    // A range whose begin (1) lies above its end (0) makes Unicorn call the hook for every
    // address. The hooks keep `this`, so the object must not move.
    uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(on_invalid), this, 1, 0);
  }
  // Runs before the members are destroyed, so the engine is closed while the RAM it maps still
  // exists.
  ~machine32() { uc_close(uc); }

  uint32_t get(int r) {
    uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
  }
  void set(int r, uint32_t v) { uc_reg_write(uc, r, &v); }
  uint32_t u32(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, &ram[at], 4);
    return v;
  }
  static uint32_t sym(uint64_t offset) { return blob_at + uint32_t(offset); }

  // A near call of `fn` from entry32 (ESI, EBP kept there); true when it returned.
  bool call(uint32_t fn) {
    // Stores the return address as a CALL would, at 0x8ffc; after a plain RET, ESP is stack_top
    // again.
    uint32_t esp = stack_top - 4;
    std::memcpy(&ram[esp], &return_to, 4);
    set(UC_X86_REG_ESP, esp);
    // The limit of 200000 instructions ends a loop that would not stop by itself; EIP is then not
    // at return_to and the call counts as not returned.
    uc_err err = uc_emu_start(uc, fn, return_to, 0, 200000);
    EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err);
    EXPECT_EQ(fault, "");
    // Stopping from a hook is no error to Unicorn, so a halt or a termination has to be told apart
    // here.
    return get(UC_X86_REG_EIP) == return_to && !halted && !terminated;
  }
  // Runs bytes placed at program_at (they end with RET).
  bool run(const std::vector<uint8_t>& program) {
    std::memcpy(&ram[program_at], program.data(), program.size());
    return call(program_at);
  }

  // Does the CPU's part of an exception without a privilege change: find the gate, push the frame,
  // jump to the handler.
  void deliver_vc(uint32_t eip, uint32_t exit_code) {
    vc_exit_codes.push_back(exit_code);
    uc_x86_mmr idtr{};
    uc_reg_read(uc, UC_X86_REG_IDTR, &idtr);
    // Gate 29 takes bytes 232 to 239 of the table, and the limit is the offset of the last valid
    // byte, so it must be at least 239.
    if (idtr.limit < 29 * 8 + 7) return stop("#VC without a gate");
    // The handler address is split over the gate: bits 15:0 in the low word, bits 31:16 in the top
    // of the high word. Words 0x00083456 and 0x00128e00 give 0x00123456.
    uint32_t lo = u32(uint32_t(idtr.base) + 29 * 8), hi = u32(uint32_t(idtr.base) + 29 * 8 + 4);
    if (!(hi & 0x8000)) return stop("#VC through a gate that is not present");
    uint32_t esp = get(UC_X86_REG_ESP);
    // From the lowest address up: error code, EIP, CS, EFLAGS. EIP is that of the intercepted
    // instruction itself, so the handler has to step over it or the same #VC comes again.
    const uint32_t frame[4] = {exit_code, eip, get(UC_X86_REG_CS), get(UC_X86_REG_EFLAGS)};
    esp -= 16;
    std::memcpy(&ram[esp], frame, 16);
    set(UC_X86_REG_ESP, esp);
    set(UC_X86_REG_EIP, (hi & 0xffff0000) | (lo & 0xffff));
  }
  void stop(const std::string& why) {
    fault = why;
    uc_emu_stop(uc);
  }

  void vmgexit(uint32_t eip) {
    // The simulation reports termination and faults by throwing. Both are caught here because the
    // hook is called from Unicorn's C code, which an exception must not unwind through.
    try {
      hw_vmgexit();
    } catch (const sim_guest_terminated& t) {
      // EIP stays on the VMGEXIT; call() sees the recorded termination and returns false.
      terminated = t;
      uc_emu_stop(uc);
      return;
    } catch (const sim_fault& f) {
      return stop(f.why);
    }
    set(UC_X86_REG_EIP, eip + 4);
  }

  void rdrand(uint32_t eip, uint8_t modrm) {
    rdrands++;
    bool ok = false;
    uint64_t v = 0;
    // An exhausted script counts as a failed RDRAND: carry clear and value 0. Code that retries
    // more often than a test planned thus sees more failures, and rdrands shows the count.
    if (!sim.rdrand_values.empty()) {
      std::tie(ok, v) = sim.rdrand_values.front();
      sim.rdrand_values.pop_front();
    }
    set(modrm == 0xf0 ? UC_X86_REG_EAX : UC_X86_REG_EBX, uint32_t(v));
    set(UC_X86_REG_EFLAGS, (get(UC_X86_REG_EFLAGS) & ~1u) | (ok ? 1u : 0u));
    set(UC_X86_REG_EIP, eip + 3);
  }

  // PAE walk to the 2 MiB leaf that maps va; 0 when there is none.
  uint64_t pae_leaf(uint32_t va) {
    uint64_t pdpte, pde;
    // A PAE page directory pointer table is aligned to 32 bytes, so the low five bits of CR3 are
    // not part of its address.
    uint32_t cr3 = get(UC_X86_REG_CR3) & ~0x1fu;
    std::memcpy(&pdpte, &ram[cr3 + 8 * (va >> 30)], 8);
    if (!(pdpte & 1)) return 0;
    // Address bits 29:21 choose among 512 entries of 8 bytes.
    std::memcpy(&pde, &ram[(pdpte & 0xffffff000ull) + 8 * ((va >> 21) & 511)], 8);
    // Bit 0 is present and bit 7 marks a 2 MiB page; an entry that points to a further table is
    // treated as no mapping.
    return (pde & 0x81) == 0x81 ? pde : 0;
  }
  void paging_changes() {
    bool on = get(UC_X86_REG_CR0) & 0x80000000u;
    // Work is done only when CR0.PG has flipped, so a table or CR3 change while paging stays on
    // goes unnoticed. A zero true_enc_bit switches the model off.
    if (on == paging || !true_enc_bit) return;
    paging = on;
    bool wrong = on && !(pae_leaf(guarded) & true_enc_bit);
    // XOR with 0x5a is its own inverse: the eight bytes are scrambled when paging goes on with a
    // wrong mapping, and the same step restores them when it goes off.
    if (wrong != ciphertext_shown) {
      for (int i = 0; i < 8; i++) ram[guarded + i] ^= 0x5a;
      ciphertext_shown = wrong;
    }
  }

  static void on_code(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto* m = static_cast<machine32*>(user);
    // Checked before the instruction is looked at, so the first instruction after a CR0 write
    // already finds the guarded word as the new mapping would show it.
    m->paging_changes();
    uint8_t op[4] = {};
    uc_mem_read(uc, address, op, 4);
    uint32_t eip = uint32_t(address);
    if (op[0] == 0xf4) {  // HLT: stays halted unless a wake-up is due
      // Counted before the wake-up is considered, so the final HLT is included: two wakes give
      // three halts.
      m->halts++;
      if (m->wakes) {
        m->wakes--;
        m->set(UC_X86_REG_EIP, eip + 1);
      } else {
        m->halted = true;
        uc_emu_stop(uc);
      }
    } else if (op[0] == 0xe4) {  // IN imm8: only ever a #VC here
      m->deliver_vc(eip, 0x7b);
    } else if (op[0] == 0xf3 && op[1] == 0x0f && op[2] == 0x01 && op[3] == 0xd9) {
      m->vmgexit(eip);
    } else if (op[0] == 0x0f && op[1] == 0xc7 && (op[2] == 0xf0 || op[2] == 0xf3)) {
      m->rdrand(eip, op[2]);
    } else if (op[0] == 0x0f && op[1] == 0xa2) {
      // With bit 1 or 2 of the status set the guest must handle CPUID itself. EIP is not advanced
      // here, as going on after the instruction is the handler's task.
      if (sim.msrs[msr_status] & 0x6) return m->deliver_vc(eip, 0x72);
      hw_cpuid_regs r = sim_cpuid_truth(m->get(UC_X86_REG_EAX), m->get(UC_X86_REG_ECX));
      m->set(UC_X86_REG_EAX, r.eax);
      m->set(UC_X86_REG_EBX, r.ebx);
      m->set(UC_X86_REG_ECX, r.ecx);
      m->set(UC_X86_REG_EDX, r.edx);
      m->set(UC_X86_REG_EIP, eip + 2);
    } else if (op[0] == 0x0f && op[1] == 0x32) {
      uint64_t v = hw_rdmsr(m->get(UC_X86_REG_ECX));
      m->set(UC_X86_REG_EAX, uint32_t(v));
      m->set(UC_X86_REG_EDX, uint32_t(v >> 32));
      m->set(UC_X86_REG_EIP, eip + 2);
    } else if (op[0] == 0x0f && op[1] == 0x30) {
      hw_wrmsr(m->get(UC_X86_REG_ECX), uint64_t(m->get(UC_X86_REG_EDX)) << 32 | m->get(UC_X86_REG_EAX));
      m->set(UC_X86_REG_EIP, eip + 2);
    }
  }
  // An RDRAND that Unicorn reports as undefined gets the same scripted answer as in on_code.
  // Returning true lets emulation go on at the EIP set by rdrand; false ends it.
  static bool on_invalid(uc_engine* uc, void* user) {
    auto* m = static_cast<machine32*>(user);
    uint32_t eip = m->get(UC_X86_REG_EIP);
    uint8_t op[4] = {};
    uc_mem_read(uc, eip, op, 4);
    if (op[0] == 0x0f && op[1] == 0xc7 && (op[2] == 0xf0 || op[2] == 0xf3)) {
      m->rdrand(eip, op[2]);
      return true;
    }
    m->stop("invalid instruction");
    return false;
  }
};

// CPUID leaf in EAX, then RET: what the interrupted code sees.
const std::vector<uint8_t> cpuid_then_ret = {0x0f, 0xa2, 0xc3};

class enc_bit32 : public ::testing::Test {
 protected:
  // Status 0x3 is SEV with SEV-ES, so CPUID takes the #VC path by default; 0xf and 51 are EAX and
  // EBX of leaf 0x8000001F.
  void SetUp() override { sim_sev_reset(0x3, 0xf, 51); }
};

TEST_F(enc_bit32, gate_and_table) {
  machine32 m;
  // The gate the layout demands, at vector 29 of a scratch table.
  m.set(UC_X86_REG_EAX, 0x00123456);
  // Gate 29 starts at 29 * 8 = 0xe8 in the table whose base goes in ECX.
  m.set(UC_X86_REG_EDX, 29);
  m.set(UC_X86_REG_ECX, 0x5000);
  ASSERT_TRUE(m.call(m.sym(ENC32_idt32_set_gate)));
  // The low word holds selector 0x0008 above handler bits 15:0; the high word holds handler bits
  // 31:16 above 0x8e00, a present ring 0 32-bit interrupt gate.
  EXPECT_EQ(m.u32(0x5000 + 0xe8), 0x00083456u);
  EXPECT_EQ(m.u32(0x5000 + 0xec), 0x00128e00u);
  // A marker, to show that loading the table keeps EBX.
  m.set(UC_X86_REG_EBX, 0xb0b0b0b0);
  ASSERT_TRUE(m.call(m.sym(ENC32_idt32_load)));
  EXPECT_EQ(m.get(UC_X86_REG_EBX), 0xb0b0b0b0u);
  uc_x86_mmr idtr{};
  uc_reg_read(m.uc, UC_X86_REG_IDTR, &idtr);
  EXPECT_EQ(idtr.base, m.sym(ENC32_decomp_idt32));
  // 32 gates of 8 bytes are 256 bytes, and the limit is one less.
  EXPECT_EQ(idtr.limit, 0xffu);
  uint32_t handler = m.sym(ENC32_vc_handler32);
  for (uint32_t v = 0; v < 32; v++) {
    uint32_t at = m.sym(ENC32_decomp_idt32) + v * 8;
    if (v == 29) {
      EXPECT_EQ(m.u32(at), (handler & 0xffff) | 0x00080000);
      EXPECT_EQ(m.u32(at + 4), (handler & 0xffff0000) | 0x8e00);
    } else {
      EXPECT_EQ(m.u32(at) | m.u32(at + 4), 0u) << "gate " << v;
    }
  }
}

TEST_F(enc_bit32, msr_cpuid_fetch_checks_the_response) {
  // The low half of the response must be 0x005 once bits 31:30 are masked off. So 0xc0000005
  // passes, while 0x1005 and 0x20000005 fail on a bit within 29:12.
  struct {
    uint32_t low;
    bool ok;
  } cases[] = {{0x00000005, true}, {0x40000005, true}, {0xc0000005, true},
               {0x00001005, false}, {0x20000005, false}, {0x00000006, false}, {0x00000004, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.low);
    sim_sev_reset(0x3, 0xf, 51);
    sim_sev.answer = [&](uint64_t) { return std::optional<uint64_t>((0xabcdef01ull << 32) | c.low); };
    machine32 m;
    // EAX is the register number and EDX the leaf. Number 1 (EBX) lands in bits 31:30, which gives
    // the 0x40000004 in the expected request.
    m.set(UC_X86_REG_EAX, 1);
    m.set(UC_X86_REG_EDX, 0x8000001f);
    ASSERT_TRUE(m.call(m.sym(ENC32_ghcb_msr_cpuid32)));
    EXPECT_EQ(sim_sev.requests, std::vector<uint64_t>{(0x8000001full << 32) | 0x40000004});
    EXPECT_EQ(m.get(UC_X86_REG_EAX), c.ok ? 0u : 0xffffffffu);
    if (c.ok) EXPECT_EQ(m.get(UC_X86_REG_EDX), 0xabcdef01u);
  }
}

TEST_F(enc_bit32, cpuid_vc_is_answered_through_gate_29) {
  machine32 m;
  // Without this the CPUID below would find no gate 29 and stop the machine with a fault.
  ASSERT_TRUE(m.call(m.sym(ENC32_idt32_load)));
  m.set(UC_X86_REG_EAX, 0x8000001f);
  m.set(UC_X86_REG_ECX, 7);  // a sub-leaf: not passed on
  m.set(UC_X86_REG_ESI, 0x5e5e5e5e);
  m.set(UC_X86_REG_EBP, 0xb0b0b0b0);
  uint32_t eflags = m.get(UC_X86_REG_EFLAGS);
  ASSERT_TRUE(m.run(cpuid_then_ret));
  EXPECT_EQ(m.vc_exit_codes, std::vector<uint32_t>{0x72});
  EXPECT_EQ(m.get(UC_X86_REG_EAX), 0xfu);
  EXPECT_EQ(m.get(UC_X86_REG_EBX), 51u);
  EXPECT_EQ(m.get(UC_X86_REG_ECX), 0x1fdu);
  EXPECT_EQ(m.get(UC_X86_REG_EDX), 0u);
  // The handler has to drop the 4-byte exit code before its IRET; otherwise it would return to the
  // wrong address.
  EXPECT_EQ(m.get(UC_X86_REG_ESP), stack_top) << "exit code and frame gone";
  EXPECT_EQ(m.get(UC_X86_REG_ESI), 0x5e5e5e5eu);
  EXPECT_EQ(m.get(UC_X86_REG_EBP), 0xb0b0b0b0u);
  EXPECT_EQ(m.get(UC_X86_REG_EFLAGS), eflags);
  const uint64_t leaf = 0x8000001full << 32;
  // One request for each of EAX, EBX, ECX and EDX, numbered 0 to 3 in bits 31:30; the sub-leaf 7
  // appears in none.
  EXPECT_EQ(sim_sev.requests,
            (std::vector<uint64_t>{leaf | 0x004, leaf | 0x40000004, leaf | 0x80000004, leaf | 0xc0000004}));
}

TEST_F(enc_bit32, every_other_vc_terminates) {
  struct {
    const char* name;
    std::vector<uint8_t> program;
    uint32_t leaf;
    std::function<void()> hypervisor;
  } cases[] = {
      {"IN raises #VC 0x7B", {0xe4, 0x80, 0xc3}, 0, nullptr},
      {"a wrong response code", cpuid_then_ret, 1,
       [] { sim_sev.answer = [](uint64_t) { return std::optional<uint64_t>(0x006); }; }},
      {"no SEV bit in leaf 0x8000001F", cpuid_then_ret, 0x8000001f,
       [] { sim_set_cpuid(0x8000001f, 0, {0x1, 51, 0, 0}); }},
      {"extended maximum below 0x8000001F", cpuid_then_ret, 0x80000000,
       [] { sim_set_cpuid(0x80000000, 0, {0x8000001e, 0, 0, 0}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_sev_reset(0x3, 0xf, 51);
    // Runs after the reset, which would otherwise undo the changed answer or CPUID leaf.
    if (c.hypervisor) c.hypervisor();
    machine32 m;
    ASSERT_TRUE(m.call(m.sym(ENC32_idt32_load)));
    m.set(UC_X86_REG_EAX, c.leaf);
    EXPECT_FALSE(m.run(c.program));
    ASSERT_TRUE(m.terminated);
    EXPECT_EQ(m.terminated->set, 0u);
    EXPECT_EQ(m.terminated->code, 0u);
    // Looks at the last request because the CPUID cases send ordinary fetches first. 0x100 is a
    // termination with set 0 and code 0.
    EXPECT_EQ(sim_sev.requests.back(), 0x100u);
  }
}

TEST_F(enc_bit32, termination_is_sent_again_after_every_wake) {
  // Makes the termination request come back instead of throwing, so the guest goes on to its HLT
  // and `terminated` stays empty.
  sim_sev.return_from_termination = true;
  machine32 m;
  // Two wake-ups make the code send and halt three times; the third HLT holds.
  m.wakes = 2;
  ASSERT_TRUE(m.call(m.sym(ENC32_idt32_load)));
  EXPECT_FALSE(m.run({0xe4, 0x80, 0xc3}));
  EXPECT_TRUE(m.halted);
  EXPECT_EQ(m.halts, 3u);
  EXPECT_EQ(sim_sev.requests, (std::vector<uint64_t>{0x100, 0x100, 0x100}));
}

TEST_F(enc_bit32, probe_outcomes) {
  // Positions 32 to 51 are accepted, 31 and 52 halt the guest, and 0 means no encryption. EBX
  // 0xffffff2f must give 0x2f, which is 47.
  struct {
    const char* name;
    uint64_t status;
    uint32_t sev_eax, sev_ebx;
    std::function<void()> more;
    uint32_t position;
    bool halts;
  } cases[] = {
      {"SEV", 0x1, 0xf, 51, nullptr, 51, false},
      {"position in the low bits of EBX only", 0x1, 0xf, 0xffffff00 | 47, nullptr, 47, false},
      {"SEV-ES, through the #VC handler", 0x3, 0xf, 51, nullptr, 51, false},
      {"no SEV leaf", 0x1, 0, 51, nullptr, 0, false},
      {"SEV bit clear in CPUID", 0x1, 0x1, 51, nullptr, 0, false},
      {"status without SEV", 0x0, 0xf, 51, nullptr, 0, false},
      {"extended maximum below the leaf", 0x1, 0xf, 51,
       [] { sim_set_cpuid(0x80000000, 0, {0x8000001e, 0, 0, 0}); }, 0, false},
      {"position 32", 0x1, 0xf, 32, nullptr, 32, false},
      {"position 31", 0x1, 0xf, 31, nullptr, 0, true},
      {"position 52", 0x1, 0xf, 52, nullptr, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_sev_reset(c.status, c.sev_eax, c.sev_ebx);
    if (c.more) c.more();
    machine32 m;
    // Needed by the SEV-ES case, whose CPUIDs arrive as #VC; the others have them answered
    // directly.
    ASSERT_TRUE(m.call(m.sym(ENC32_idt32_load)));
    m.set(UC_X86_REG_EBX, 0xb0b0b0b0);
    bool returned = m.call(m.sym(ENC32_sev_encryption_bit_probe32));
    EXPECT_EQ(m.halted, c.halts);
    if (!c.halts) {
      ASSERT_TRUE(returned);
      EXPECT_EQ(m.get(UC_X86_REG_EAX), c.position);
      EXPECT_EQ(m.get(UC_X86_REG_EBX), 0xb0b0b0b0u);
    }
  }
}

// Tables like entry32's for the check: PAE, one 2 MiB page over the code and
// data, with `bit` as the encryption bit; the machine's true bit is 32.
void build_tables(machine32& m, uint32_t bit) {
  uint64_t pdpt0 = (tables_at + 0x1000) | 1;
  // Present, writable and 2 MiB large at physical address 0, so the page maps all of the machine's
  // RAM onto itself.
  uint64_t pd0 = 0x83 | (1ull << bit);
  std::memcpy(&m.ram[tables_at], &pdpt0, 8);
  std::memcpy(&m.ram[tables_at + 0x1000], &pd0, 8);
  m.set(UC_X86_REG_CR3, tables_at);
  m.set(UC_X86_REG_CR4, 0x20);
  // Protected mode with paging still off; CR3 and CR4.PAE are ready, so the tested code has only
  // to set PG.
  m.set(UC_X86_REG_CR0, 0x11);
  m.true_enc_bit = 1ull << 32;
  m.guarded = m.sym(ENC32_encryption_test_word);
}

class verify32 : public enc_bit32 {
 protected:
  void SetUp() override {
    // SEV without SEV-ES: CPUID is answered directly, so these tests need no interrupt table.
    sim_sev_reset(0x1, 0xf, 32);
  }
  // Writes the status straight into the code's own data word, so the check can be run without the
  // probe.
  static void set_status(machine32& m, uint32_t low) { std::memcpy(&m.ram[m.sym(ENC32_sev_status_word)], &low, 4); }
  static uint64_t test_word(machine32& m) {
    uint64_t v;
    std::memcpy(&v, &m.ram[m.sym(ENC32_encryption_test_word)], 8);
    return v;
  }
};

TEST_F(verify32, right_bit_reads_back_and_paging_goes_off_again) {
  machine32 m;
  set_status(m, 1);
  build_tables(m, 32);
  // The low half succeeds on the second try and the high half on the third: five RDRANDs, and a
  // test word of 0x22222222 above 0x11111111.
  sim.rdrand_values = {{false, 0}, {true, 0x11111111}, {false, 0}, {false, 0}, {true, 0x22222222}};
  EXPECT_TRUE(m.call(m.sym(ENC32_verify_encryption_bit32)));
  EXPECT_EQ(test_word(m), 0x2222222211111111u);
  EXPECT_EQ(m.get(UC_X86_REG_CR0), 0x11u);
  EXPECT_EQ(m.rdrands, 5u);
}

TEST_F(verify32, wrong_bit_halts_with_paging_on) {
  machine32 m;
  set_status(m, 1);
  // The page carries bit 33 while the true bit is 32, so the word reads back scrambled as soon as
  // paging is on, and the comparison fails.
  build_tables(m, 33);
  sim.rdrand_values = {{true, 0x11111111}, {true, 0x22222222}};
  EXPECT_FALSE(m.call(m.sym(ENC32_verify_encryption_bit32)));
  EXPECT_TRUE(m.halted);
  EXPECT_EQ(m.get(UC_X86_REG_CR0) & ~0x10u, 0x80000001u) << "PE and PG (ET reads as 1)";
}

TEST_F(verify32, no_check_without_sev_and_no_endless_wait_for_randomness) {
  {
    machine32 m;
    // With the SEV bit clear even the wrong table goes unnoticed: no random number is drawn and
    // paging is not turned on.
    set_status(m, 0);
    build_tables(m, 33);
    EXPECT_TRUE(m.call(m.sym(ENC32_verify_encryption_bit32)));
    EXPECT_EQ(m.rdrands, 0u);
    EXPECT_EQ(m.get(UC_X86_REG_CR0), 0x11u);
  }
  {
    machine32 m;
    set_status(m, 1);
    build_tables(m, 32);
    // The count of ten below is the code's own retry limit, since an empty script would go on
    // failing too.
    sim.rdrand_values.assign(10, {false, 0});
    EXPECT_FALSE(m.call(m.sym(ENC32_verify_encryption_bit32)));
    EXPECT_TRUE(m.halted);
    EXPECT_EQ(m.rdrands, 10u);
  }
  {
    // ECX 0x80002001 has bit 30, RDRAND, clear. This setting is not undone within the test, so the
    // block comes last.
    sim_set_cpuid(1, 0, {0x00a20f12, 0x800, 0x80002001, 0x078bfbff});
    machine32 m;
    set_status(m, 1);
    build_tables(m, 32);
    EXPECT_FALSE(m.call(m.sym(ENC32_verify_encryption_bit32)));
    EXPECT_TRUE(m.halted);
    EXPECT_EQ(m.rdrands, 0u) << "no RDRAND in CPUID";
  }
}

}  // namespace
