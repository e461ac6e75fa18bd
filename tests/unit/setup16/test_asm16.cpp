// The setup's real-mode assembly, run for real under the Unicorn emulator in
// 16-bit mode from the built setup sectors: the BIOS call routine (register
// passing, what it preserves, its self-modified INT) and the entry (stack
// choice, CS = DS, clearing, the missing-signature path).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "setup16/bios16.h"

namespace {

// Loads the built setup sectors at linear 0x10000 into an emulated 16-bit processor and runs them
// until a HLT. A test creates a machine, plants registers and memory, and starts the code through
// run(); hooks record each interrupt and port access on the way, and an optional callback plays
// the BIOS. The BIOS call tests go through call(), which builds the caller's frame, while the
// entry tests start at the jump at offset 0x200. Memory is filled with 0xCC beforehand, so that
// the tests can tell cleared, written and untouched bytes apart.
constexpr uint16_t seg = 0x1000;
constexpr uint32_t base = seg * 16;
// Like the two blocks below, it lies above the 0x5000 bytes of the loaded image, so planting it
// overwrites no setup code.
constexpr uint16_t halt_pad = 0x7000;  // a HLT to return to
constexpr uint16_t in_block = 0x8000, out_block = 0x8100;

// A file that can't be opened gives an empty vector, which the size check in the machine
// constructor reports.
std::vector<uint8_t> setup_bytes() {
  std::ifstream f(SETUP16_BIN, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Parses the symbol list once, on first use, as lines of hexadecimal address, kind and name. An
// unknown name fails the test but doesn't stop it, and the caller goes on with 0.
uint32_t sym(const std::string& name) {
  static std::map<std::string, uint32_t> syms = [] {
    std::map<std::string, uint32_t> m;
    std::ifstream f(SETUP16_SYMS);
    std::string a, k, n;
    while (f >> a >> k >> n) m[n] = uint32_t(std::stoul(a, nullptr, 16));
    return m;
  }();
  EXPECT_TRUE(syms.count(name)) << name;
  return syms[name];
}

struct machine {
  uc_engine* uc = nullptr;
  uc_hook intr_hook{}, in_hook{}, out_hook{};
  std::vector<uint8_t> vectors;
  // One entry per interrupt, at the same index as in vectors.
  std::vector<bios_reg_block> at_int;  // registers as the BIOS saw them
  // Called inside the interrupt hook. Registers it sets are what the code behind the INT finds;
  // when it is empty, the INT returns with nothing changed.
  std::function<void(uint8_t, machine&)> bios;
  std::string teletype;
  int port_accesses = 0;

  machine() {
    EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_16, &uc), UC_ERR_OK);
    // Covers everything a real-mode address can reach: FFFF:FFFF is linear 0x10FFEF, just below
    // 0x110000.
    uc_mem_map(uc, 0, 0x110000, UC_PROT_ALL);
    // The fill must precede the image, which then replaces its first 0x5000 bytes. What lies
    // behind the image stays 0xCC until the setup writes there.
    std::vector<uint8_t> fill(0x10000, 0xCC);
    uc_mem_write(uc, base, fill.data(), fill.size());
    std::vector<uint8_t> s = setup_bytes();
    EXPECT_EQ(s.size(), 0x5000u);
    uc_mem_write(uc, base, s.data(), s.size());
    uint8_t hlt = 0xF4;
    uc_mem_write(uc, base + halt_pad, &hlt, 1);
    // A begin address above the end address (1, 0) makes Unicorn apply the hook to all addresses.
    // The object passes itself as user data, so it must stay where it is while the engine lives.
    uc_hook_add(uc, &intr_hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_intr), this, 1, 0);
    uc_hook_add(uc, &in_hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_in), this, 1, 0, UC_X86_INS_IN);
    uc_hook_add(uc, &out_hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_out), this, 1, 0, UC_X86_INS_OUT);
  }
  ~machine() { uc_close(uc); }

  uint32_t reg(int r) {
    // Segment registers fill only the low two bytes, so the rest must be zero beforehand.
    uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
  }
  uint16_t sreg(int r) { return uint16_t(reg(r)); }
  void set(int r, uint32_t v) { uc_reg_write(uc, r, &v); }
  void write(uint32_t linear, const void* p, size_t n) { uc_mem_write(uc, linear, p, n); }
  void read(uint32_t linear, void* p, size_t n) { uc_mem_read(uc, linear, p, n); }

  // Leaves unused_esp at 0; a test that needs the stack pointer reads it separately.
  bios_reg_block regs() {
    bios_reg_block b{};
    b.eax = reg(UC_X86_REG_EAX), b.ebx = reg(UC_X86_REG_EBX), b.ecx = reg(UC_X86_REG_ECX);
    b.edx = reg(UC_X86_REG_EDX), b.esi = reg(UC_X86_REG_ESI), b.edi = reg(UC_X86_REG_EDI);
    b.ebp = reg(UC_X86_REG_EBP);
    b.ds = sreg(UC_X86_REG_DS), b.es = sreg(UC_X86_REG_ES), b.fs = sreg(UC_X86_REG_FS), b.gs = sreg(UC_X86_REG_GS);
    b.eflags = reg(UC_X86_REG_EFLAGS);
    return b;
  }
  // Leaves CS, SS and ESP alone, so a BIOS callback can answer in all the other registers without
  // losing the interrupted code's stack.
  void set_regs(const bios_reg_block& b) {
    set(UC_X86_REG_EAX, b.eax), set(UC_X86_REG_EBX, b.ebx), set(UC_X86_REG_ECX, b.ecx);
    set(UC_X86_REG_EDX, b.edx), set(UC_X86_REG_ESI, b.esi), set(UC_X86_REG_EDI, b.edi);
    set(UC_X86_REG_EBP, b.ebp);
    set(UC_X86_REG_DS, b.ds), set(UC_X86_REG_ES, b.es), set(UC_X86_REG_FS, b.fs), set(UC_X86_REG_GS, b.gs);
    set(UC_X86_REG_EFLAGS, b.eflags);
  }

  static void on_intr(uc_engine*, uint32_t n, void* self) {
    machine& m = *static_cast<machine*>(self);
    m.vectors.push_back(uint8_t(n));
    // The snapshot must be taken before the callback runs, since the callback may replace the
    // registers.
    m.at_int.push_back(m.regs());
    // Function 0x0E in AH prints the character in AL; the narrowing to char keeps just AL.
    if (n == 0x10 && bios_hi8(m.reg(UC_X86_REG_EAX)) == 0x0E) m.teletype.push_back(char(m.reg(UC_X86_REG_EAX)));
    if (m.bios) m.bios(uint8_t(n), m);
  }
  static uint32_t on_in(uc_engine*, uint32_t, int, void* self) {
    static_cast<machine*>(self)->port_accesses++;
    // All ones is what a PC bus returns where no device answers.
    return 0xFF;
  }
  static void on_out(uc_engine*, uint32_t, int, uint32_t, void* self) { static_cast<machine*>(self)->port_accesses++; }

  // Runs from CS:IP until a HLT stops the processor; returns the IP behind it.
  uint32_t run(uint16_t cs, uint16_t ip) {
    set(UC_X86_REG_CS, cs);
    // Unicorn takes a linear start address and derives IP from it and CS, so CS has to be set
    // first. The end address is never reached; a HLT or the limit of 2,000,000 instructions stops
    // the run. Hitting the limit is no error to Unicorn, so callers must check the returned IP.
    uc_err e = uc_emu_start(uc, uint32_t(cs) * 16 + ip, 0xFFFFFFFF, 0, 2000000);
    EXPECT_EQ(e, UC_ERR_OK) << uc_strerror(e);
    return reg(UC_X86_REG_EIP);
  }
};

// Gives every register its own value, so that two swapped registers or a skipped one show up in a
// comparison. Products wrap at 32 bits: for k = 2, EAX becomes 0x11111110.
bios_reg_block pattern(uint32_t k) {
  bios_reg_block b{};
  b.edi = 0x11111111 * k, b.esi = 0x22222222 * k, b.ebp = 0x33333333 * k, b.unused_esp = 0x44444444 * k;
  b.ebx = 0x55555555 * k, b.edx = 0x66666666 * k, b.ecx = 0x77777777 * k, b.eax = 0x88888888 * k;
  b.gs = uint16_t(0x2000 + k), b.fs = uint16_t(0x3000 + k), b.es = uint16_t(0x4000 + k), b.ds = uint16_t(0x5000 + k);
  b.eflags = 0x08D5;  // OF SF ZF AF PF CF; no trap, interrupt or direction flag
  return b;
}

struct call_result {
  bios_reg_block after;  // the caller's registers afterwards
  uint32_t esp;
};

// A call as the C++ code makes it: regparm (AL = n, EDX = in, ECX = out),
// 32-bit return address, CS = DS = ES = SS.
call_result call(machine& m, uint8_t n, bool with_out) {
  m.set(UC_X86_REG_SS, seg);
  m.set(UC_X86_REG_DS, seg);
  m.set(UC_X86_REG_ES, seg);
  // FS and GS differ from the setup's segment and from the values in the blocks, so a missing
  // restore is visible.
  m.set(UC_X86_REG_FS, 0x0F0F);
  m.set(UC_X86_REG_GS, 0x0E0E);
  // The upper half is junk, since the vector number travels in AL alone. It must still be there
  // after the call.
  m.set(UC_X86_REG_EAX, 0xAAAA0000 | n);
  m.set(UC_X86_REG_EDX, in_block);
  m.set(UC_X86_REG_ECX, with_out ? out_block : 0);
  m.set(UC_X86_REG_EBX, 0xB0B0B0B0);
  m.set(UC_X86_REG_ESI, 0x51515151);
  m.set(UC_X86_REG_EDI, 0xD1D1D1D1);
  m.set(UC_X86_REG_EBP, 0x0000BBBB);
  // ZF, PF and the fixed bit 1, with DF clear. Under the mask 0x0FD5 this reads 0x0044 after the
  // call.
  m.set(UC_X86_REG_EFLAGS, 0x0046);
  uint32_t ret = halt_pad;
  // The frame is just the 32-bit return address at 0xEFFC, so a correct return leaves ESP at
  // 0xF000 and runs into the HLT at halt_pad.
  m.write(base + 0xEFFC, &ret, 4);
  m.set(UC_X86_REG_ESP, 0xEFFC);
  uint32_t ip = m.run(seg, uint16_t(sym("bios_interrupt_call")));
  EXPECT_EQ(ip, halt_pad + 1u);
  return {m.regs(), m.reg(UC_X86_REG_ESP)};
}

TEST(setup16_asm, bios_call_passes_every_register_and_restores_the_callers) {
  machine m;
  bios_reg_block in = pattern(1), answer = pattern(2);
  answer.eflags = 0x0401;  // the BIOS leaves DF set and CF
  m.write(base + in_block, &in, sizeof in);
  // A field that the routine fails to write would keep 0xCC and miss its expected value.
  std::vector<uint8_t> junk(sizeof(bios_reg_block), 0xCC);
  m.write(base + out_block, junk.data(), junk.size());
  m.bios = [&](uint8_t, machine& mm) { mm.set_regs(answer); };

  call_result r = call(m, 0x15, true);

  // Has to be an ASSERT, because at_int[0] exists only if an interrupt was taken.
  ASSERT_EQ(m.vectors, std::vector<uint8_t>{0x15});
  const bios_reg_block& seen = m.at_int[0];
  EXPECT_EQ(seen.edi, in.edi);
  EXPECT_EQ(seen.esi, in.esi);
  EXPECT_EQ(seen.ebp, in.ebp);
  EXPECT_EQ(seen.ebx, in.ebx);
  EXPECT_EQ(seen.edx, in.edx);
  EXPECT_EQ(seen.ecx, in.ecx);
  EXPECT_EQ(seen.eax, in.eax);
  EXPECT_EQ(seen.ds, in.ds);
  EXPECT_EQ(seen.es, in.es);
  EXPECT_EQ(seen.fs, in.fs);
  EXPECT_EQ(seen.gs, in.gs);
  // The mask keeps the status flags with TF, IF and DF, and drops bit 1, which is set on every
  // x86, along with the reserved bits 3 and 5.
  EXPECT_EQ(seen.eflags & 0x0FD5, in.eflags);

  bios_reg_block out;
  m.read(base + out_block, &out, sizeof out);
  EXPECT_EQ(out.edi, answer.edi);
  EXPECT_EQ(out.esi, answer.esi);
  EXPECT_EQ(out.ebp, answer.ebp);
  EXPECT_EQ(out.ebx, answer.ebx);
  EXPECT_EQ(out.edx, answer.edx);
  EXPECT_EQ(out.ecx, answer.ecx);
  EXPECT_EQ(out.eax, answer.eax);
  EXPECT_EQ(out.ds, answer.ds);
  EXPECT_EQ(out.es, answer.es);
  EXPECT_EQ(out.fs, answer.fs);
  EXPECT_EQ(out.gs, answer.gs);
  EXPECT_EQ(out.eflags & 0x0FD5, answer.eflags);
  bios_reg_block in_after;
  m.read(base + in_block, &in_after, sizeof in_after);
  // The input block belongs to the caller and must come back byte for byte.
  EXPECT_EQ(std::memcmp(&in_after, &in, sizeof in), 0);

  // The caller's registers, FS, GS and flags survive; DS = ES = CS; the
  // direction flag is clear again.
  EXPECT_EQ(r.after.eax, 0xAAAA0015u);
  EXPECT_EQ(r.after.ebx, 0xB0B0B0B0u);
  EXPECT_EQ(r.after.ecx, uint32_t(out_block));
  EXPECT_EQ(r.after.edx, uint32_t(in_block));
  EXPECT_EQ(r.after.esi, 0x51515151u);
  EXPECT_EQ(r.after.edi, 0xD1D1D1D1u);
  EXPECT_EQ(r.after.ebp, 0x0000BBBBu);
  EXPECT_EQ(r.esp, 0xF000u);
  EXPECT_EQ(r.after.fs, 0x0F0F);
  EXPECT_EQ(r.after.gs, 0x0E0E);
  EXPECT_EQ(r.after.ds, seg);
  EXPECT_EQ(r.after.es, seg);
  EXPECT_EQ(r.after.eflags & 0x0FD5, 0x0044u);
}

TEST(setup16_asm, bios_call_without_out_block_and_with_changing_vectors) {
  machine m;
  bios_reg_block in = pattern(3);
  m.write(base + in_block, &in, sizeof in);
  std::vector<uint8_t> junk(sizeof(bios_reg_block), 0xCC);
  m.write(base + out_block, junk.data(), junk.size());
  m.bios = [&](uint8_t, machine& mm) { mm.set_regs(pattern(4)); };

  // Repeats a vector, changes it and returns to the first one, all on one machine, so the INT is
  // rewritten over its own earlier values.
  const std::vector<uint8_t> order = {0x15, 0x10, 0x10, 0x13, 0x16, 0x15};
  for (uint8_t n : order) {
    call_result r = call(m, n, false);
    EXPECT_EQ(r.after.ebx, 0xB0B0B0B0u);
    EXPECT_EQ(r.after.ds, seg);
  }
  EXPECT_EQ(m.vectors, order);  // the rewritten INT takes effect at once
  std::vector<uint8_t> still(sizeof(bios_reg_block));
  m.read(base + out_block, still.data(), still.size());
  EXPECT_EQ(still, junk);
}

struct entry_row {
  const char* what;
  uint16_t ss, sp;
  uint8_t flags;
  uint16_t heap_limit;
  // ESP expected before the call to setup16_main. An SP in the right segment is rounded down to a
  // multiple of 4, and 0 becomes 0xFFFC. Otherwise 0x400 bytes are added to the heap limit, or to
  // 0x5A00 when flag 0x80 is clear: 0x8001 gives 0x8401, then 0x8400. A sum past 64 KiB also gives
  // 0xFFFC.
  uint32_t top;
};

TEST(setup16_asm, entry_chooses_the_stack_reloads_cs_and_clears_its_data) {
  const entry_row rows[] = {
      {"SS = DS keeps SP", seg, 0xFFF2, 0x01, 0, 0xFFF0},
      {"SS = DS and SP = 0", seg, 0, 0x01, 0, 0xFFFC},
      {"SS != DS, no heap", 0x2000, 0x1234, 0x01, 0x8000, 0x5E00},
      {"SS != DS, heap limit 0xFC00 carries", 0x2000, 0x1234, 0x81, 0xFC00, 0xFFFC},
      {"SS != DS, heap limit 0x8001", 0x2000, 0x1234, 0x81, 0x8001, 0x8400},
  };
  for (const auto& r : rows) {
    machine m;
    m.write(base + 0x211, &r.flags, 1);
    m.write(base + 0x224, &r.heap_limit, 2);
    uint8_t hlt = 0xF4;
    uint32_t main_at = sym("setup16_main");
    // Overwrites the first byte of setup16_main, so the run stops right after the entry's call,
    // with the return address still on the stack.
    m.write(base + main_at, &hlt, 1);
    m.set(UC_X86_REG_DS, seg);
    m.set(UC_X86_REG_ES, 0);
    m.set(UC_X86_REG_SS, r.ss);
    m.set(UC_X86_REG_ESP, r.sp);
    m.set(UC_X86_REG_EFLAGS, 0x0402);  // DF set, interrupts off: the entry fixes both
    // As QEMU enters: CS = DS + 0x20, IP = 0, through the jump at 0x200.
    uint32_t ip = m.run(seg + 0x20, 0);
    EXPECT_EQ(ip, main_at + 1) << r.what;
    EXPECT_EQ(m.sreg(UC_X86_REG_CS), seg) << r.what;
    EXPECT_EQ(m.sreg(UC_X86_REG_SS), seg) << r.what;
    EXPECT_EQ(m.sreg(UC_X86_REG_ES), seg) << r.what;
    EXPECT_EQ(m.reg(UC_X86_REG_ESP), r.top - 4) << r.what;  // the call's return address
    uint32_t fl = m.reg(UC_X86_REG_EFLAGS);
    EXPECT_TRUE(fl & 0x200) << r.what;
    EXPECT_FALSE(fl & 0x400) << r.what;
    // The area to be cleared spans 0x4680 up to 0x5A00; the four bytes behind it show that
    // clearing stops there.
    std::vector<uint8_t> zero(0x5A00 - 0x4680), after(4);
    m.read(base + 0x4680, zero.data(), zero.size());
    m.read(base + 0x5A00, after.data(), after.size());
    // A stack that starts in or just above the first bytes behind the data would leave its own
    // pushes in the compared ranges.
    if (r.top < 0x5A00 || r.top > 0x5A00 + 0x80) {
      EXPECT_EQ(zero, std::vector<uint8_t>(zero.size(), 0)) << r.what;
      EXPECT_EQ(after, std::vector<uint8_t>(4, 0xCC)) << r.what;
    }
    EXPECT_TRUE(m.vectors.empty()) << r.what;
  }
}

TEST(setup16_asm, missing_signature_speaks_through_the_teletype_alone_and_halts) {
  machine m;
  uint8_t bad = 0;
  // Spoils one byte of the signature in memory, so the entry has to take its error path.
  m.write(base + 0x4678, &bad, 1);
  // Whatever the zero-initialised data holds (a serial base among it) is not used.
  m.set(UC_X86_REG_DS, seg);
  m.set(UC_X86_REG_SS, seg);
  m.set(UC_X86_REG_ESP, 0xFFF0);
  uint32_t ip = m.run(seg + 0x20, 0);
  EXPECT_EQ(ip, sym("setup16_halt") + 1);
  EXPECT_EQ(m.teletype, "\aNo setup signature found...\r\n");
  for (uint8_t v : m.vectors) EXPECT_EQ(v, 0x10);
  EXPECT_EQ(m.port_accesses, 0);
  uint8_t data[4];
  // Offset 0x5000 lies inside the area that a normal entry clears, so the surviving 0xCC shows
  // that the check comes before the clearing.
  m.read(base + 0x5000, data, 4);  // beyond the file: what memory held
  EXPECT_EQ(data[0], 0xCC);        // not cleared
}

}  // namespace
