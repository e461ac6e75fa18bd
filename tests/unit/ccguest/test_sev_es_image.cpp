// The linked protected-mode image, test kernel inside, run under the Unicorn
// emulator from entry64 as an SEV-ES guest, up to the jump into the kernel.
//
// The processor model: CPUID, port I/O, RDTSC/RDTSCP and the intercepted
// MSRs never execute; a code hook raises #VC for them as the processor would,
// through gate 29 of the image's own IDT, and the image's stubs return with
// their own IRETQ. VMGEXIT goes to a hypervisor model that speaks the GHCB
// MSR protocol and serves GHCB exits read from guest memory, strictly: a
// missing valid bit, a wrong usage or version, a private GHCB page or a
// scratch area outside the shared buffer is a protocol violation that fails
// the test. A UART at 0x3F8 behind the IOIO exits collects the console.
//
// What the emulator lacks and what stands in for it:
// - memory encryption: guest RAM is mapped twice, at X and X + 2^bit, so an
//   entry carrying the encryption bit reaches the same bytes; an entry with a
//   wrong bit reaches unmapped memory and stops the run;
// - exception delivery: Unicorn hands a page fault to a hook instead of the
//   guest's IDT; the harness delivers it through gate 14 itself, with an
//   error code made from its own walk of the guest's tables (present bit only);
// - RDRAND: emulated by the hook with a fixed sequence;
// - the emulator never ends an exception it did not deliver: its processor
//   keeps the first page fault in flight, turns the second into a double and
//   the third into a triple fault. The harness clears the in-flight exception
//   in the saved processor state before each delivery, at the place found by
//   comparing that state before and after the first fault.
// The code hook is slow on every instruction: it leaves out the decompressor
// library and the byte loops, after the reference decoder has shown that
// they hold no instruction the processor would intercept.
#include <gtest/gtest.h>
#include <Zydis/Zydis.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "extract/kernel_loader.h"
#include "image/boot_param_page.h"
#include "tests/unit/linked_image.h"

namespace {

constexpr uint64_t ram_size = 0x4000000;  // 64 MiB
constexpr uint64_t boot_pml4 = 0x1000, boot_pdpt = 0x2000, boot_pd = 0x3000;  // 4 directories
constexpr uint64_t loader_gdt_at = 0x7000;
constexpr uint64_t bootstrap_at = 0x7800;
constexpr uint64_t page_at = 0x8000;
constexpr uint64_t cmdline_at = 0xa000;
constexpr uint64_t snippet_at = 0x9000;
constexpr uint64_t loader_stack = 0x70000;
constexpr uint64_t load_at = 0x1000000;
constexpr uint64_t entry64_offset = 0x200;
constexpr uint64_t kernel_link_phys = 0x1000000;

constexpr uint64_t msr_ghcb = 0xc0010130, msr_sev_status = 0xc0010131;
constexpr uint64_t sev_es_status = 0x3;  // SEV, SEV-ES
constexpr uint16_t uart_base = 0x3f8;

// GHCB layout (offsets; a field's valid bit is offset / 8).
constexpr uint32_t g_rax = 0x1f8, g_rcx = 0x308, g_rdx = 0x310, g_rbx = 0x318;
constexpr uint32_t g_exitcode = 0x390, g_info1 = 0x398, g_info2 = 0x3a0, g_scratch = 0x3a8;
constexpr uint32_t g_xcr0 = 0x3e8, g_bitmap = 0x3f0, g_shared = 0x800, g_shared_bytes = 0x7f0;
constexpr uint32_t g_version = 0xffa, g_usage = 0xffc;

constexpr uint64_t exit_rdtsc = 0x6e, exit_cpuid = 0x72, exit_ioio = 0x7b, exit_msr = 0x7c, exit_rdtscp = 0x87;
constexpr uint64_t exit_terminate = 0x8000fffe;

template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct cpuid_answer {
  uint32_t a, b, c, d;
};

// The guest's processor as CPUID reports it (every sub-leaf alike): an AMD processor with SEV and
// SEV-ES, the encryption bit at `enc_bit`, RDRAND, long mode.
cpuid_answer cpuid_model(uint32_t leaf, uint32_t enc_bit) {
  switch (leaf) {
    case 0: return {0xd, 0x68747541, 0x444d4163, 0x69746e65};  // "AuthenticAMD"
    case 1: return {0x00a00f11, 0x00000800, 0x40802001, 0x178bfbff};
    case 0x80000000: return {0x8000001f, 0x68747541, 0x444d4163, 0x69746e65};
    case 0x80000001: return {0x00a00f11, 0, 0x00000001, 0x2fd3fbff};
    case 0x8000001f: return {0xb, (5u << 6) | enc_bit, 15, 1};  // SME, SEV, SEV-ES
    default: return {0, 0, 0, 0};
  }
}

struct gate {
  bool present;
  uint16_t selector;
  uint8_t ist;
  uint64_t target;
};

struct machine {
  uc_engine* uc = nullptr;
  std::map<std::string, uint64_t> sym = image_symbols(BOOT_PM_SYMS);
  std::vector<uint8_t> pm = file_bytes(BOOT_PM_BIN);
  std::vector<uint8_t> img = file_bytes(BOOT_IMG);
  uint8_t* ram = nullptr;
  uint32_t enc_bit;
  uint64_t enc_mask;

  // Where the image runs: the loaded copy until the move, then the copy.
  uint64_t copy_base = 0, run_base = 0;
  uint64_t jump_at = 0;  // relocated_entry's jmp *%rax, in the copy
  uint64_t unpack_at = 0, stage2_stub_at = 0;

  // Hypervisor and processor state.
  uint64_t ghcb_msr = 0;
  uint16_t version_given = 0;
  // A hypervisor that gets things wrong, one way each.
  uint16_t offered_min = 1, offered_max = 2;
  uint32_t msr_ext_max = 0x8000001f;  // leaf 0x80000000 through the MSR protocol
  uint64_t withhold_for_exit = 0;     // answer this exit without ...
  uint32_t withheld_field = 0;        // ... this field's valid bit
  uint64_t exception_for_exit = 0;    // answer this exit with a #GP to inject
  int nmis_at_unpack = 0;             // NMIs that arrive as the kernel loader is called

  // Code run in the image's place as the kernel loader is called (its
  // exception table and GHCB page in use), from `snippet_at` with the given
  // registers; the run stops at its end.
  std::vector<uint8_t> snippet;
  std::vector<std::pair<int, uint64_t>> snippet_regs;
  bool snippet_started = false;
  size_t console_before_snippet = 0;
  int string_exits = 0;
  std::string uart_input;  // what the receiver hands out
  int msr_cpuid_requests = 0;
  uint64_t tsc = 0x1000;
  uint64_t rdrand_state = 0x243f6a8885a308d3ull;
  uint8_t uart_lcr = 0;
  std::string console;
  std::map<uint64_t, int> vc_by_exit;     // #VC raised, by exit code
  std::map<uint64_t, int> ghcb_exits;     // GHCB exits served, by exit code
  int vc_stage1 = 0, vc_stage2 = 0;
  int vc_stage2_at_first_ghcb_exit = -1;
  uint64_t ghcb_pte_at_first_exit = 0;
  std::map<uint16_t, int> other_ports;
  std::vector<std::string> violations;
  std::string stopped_because;
  bool terminated = false;
  uint64_t term_set = 0, term_code = 0;
  int page_faults = 0;
  uint64_t instructions = 0;

  // A page fault Unicorn handed to the hook, delivered by the run loop.
  bool fault_pending = false;
  uint64_t fault_rip = 0;

  // Recorded at the jump into the kernel and at the kernel loader's call.
  uint64_t jump_rax = 0, jump_rsi = 0, jump_cr3 = 0;
  bool unpack_seen = false;
  uint64_t unpack_output = 0, unpack_virt = 0;

  explicit machine(uint32_t bit) : enc_bit(bit), enc_mask(uint64_t(1) << bit) {
    EXPECT_FALSE(pm.empty()) << BOOT_PM_BIN;
    EXPECT_FALSE(img.empty()) << BOOT_IMG;
    EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), UC_ERR_OK);
    ram = static_cast<uint8_t*>(aligned_alloc(0x1000, ram_size));
    std::memset(ram, 0, ram_size);
    // The same bytes through the encryption bit: what the guest writes
    // encrypted it reads back encrypted.
    EXPECT_EQ(uc_mem_map_ptr(uc, 0, ram_size, UC_PROT_ALL, ram), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map_ptr(uc, enc_mask, ram_size, UC_PROT_ALL, ram), UC_ERR_OK);
    uc_hook h;
    uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0);
  }
  ~machine() {
    uc_close(uc);
    free(ram);
  }

  uint64_t reg(int r) {
    uint64_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
  }
  void set(int r, uint64_t v) { uc_reg_write(uc, r, &v); }
  template <typename T>
  T read(uint64_t address) {
    T v{};
    if (address < ram_size && ram_size - address >= sizeof v) std::memcpy(&v, ram + address, sizeof v);
    return v;
  }
  template <typename T>
  void write(uint64_t address, const T& v) {
    if (address < ram_size && ram_size - address >= sizeof v) std::memcpy(ram + address, &v, sizeof v);
  }
  uint64_t link(const char* name) {
    EXPECT_TRUE(sym.count(name)) << name;
    return sym[name];
  }
  void violation(const std::string& what) {
    violations.push_back(what);
    stop(what);
  }
  void stop(const std::string& why) {
    if (stopped_because.empty()) stopped_because = why;
    uc_emu_stop(uc);
  }

  // --- the guest's page tables -------------------------------------------

  // The leaf entry that maps `va` under CR3, 0 when it is not present.
  uint64_t walk(uint64_t va) {
    constexpr uint64_t addr_bits = 0x000ffffffffff000ull;
    uint64_t table = reg(UC_X86_REG_CR3) & addr_bits & ~enc_mask;
    for (int level = 3; level >= 0; --level) {
      uint64_t e = read<uint64_t>(table + 8 * ((va >> (12 + 9 * level)) & 511));
      if (!(e & 1)) return 0;
      if (level == 0 || (level <= 2 && (e & 0x80))) return e;
      table = e & addr_bits & ~enc_mask;
    }
    return 0;
  }

  // The last-level entry for `va` under `cr3`, present or not (0 when a
  // table on the way is missing).
  uint64_t leaf_entry(uint64_t cr3, uint64_t va) {
    constexpr uint64_t addr_bits = 0x000ffffffffff000ull;
    uint64_t table = cr3 & addr_bits & ~enc_mask;
    for (int level = 3; level >= 0; --level) {
      uint64_t e = read<uint64_t>(table + 8 * ((va >> (12 + 9 * level)) & 511));
      if (level == 0 || (level <= 2 && (e & 0x80))) return e;
      if (!(e & 1)) return 0;
      table = e & addr_bits & ~enc_mask;
    }
    return 0;
  }

  // --- exceptions ---------------------------------------------------------

  gate idt_gate(int vector) {
    uc_x86_mmr idtr{};
    uc_reg_read(uc, UC_X86_REG_IDTR, &idtr);
    gate g{false, 0, 0, 0};
    if (idtr.limit < uint32_t(vector) * 16 + 15) return g;
    uint8_t d[16];
    uc_mem_read(uc, idtr.base + uint64_t(vector) * 16, d, 16);
    g.present = (d[5] & 0x80) != 0 && (d[5] & 0x0f) >= 0xe;
    g.selector = load<uint16_t>(d + 2);
    g.ist = d[4] & 7;
    g.target = load<uint16_t>(d) | uint64_t(load<uint16_t>(d + 6)) << 16 | uint64_t(load<uint32_t>(d + 8)) << 32;
    return g;
  }

  // What the processor does on an exception or interrupt in 64-bit mode at
  // CPL 0: align the stack, push SS, RSP, RFLAGS, CS, RIP and the error code
  // if the vector has one, continue at the gate's target. A missing gate is
  // a triple fault.
  bool raise(int vector, uint64_t error_code, uint64_t rip, bool with_error_code = true) {
    gate g = idt_gate(vector);
    if (!g.present) {
      std::ostringstream s;
      s << "exception " << vector << " (error code 0x" << std::hex << error_code << ") at 0x" << rip
        << " meets no gate: triple fault";
      stop(s.str());
      return false;
    }
    if (g.ist != 0 || g.selector != reg(UC_X86_REG_CS)) {
      stop("gate " + std::to_string(vector) + " needs a stack switch or another code segment");
      return false;
    }
    uint64_t rsp = reg(UC_X86_REG_RSP);
    uint64_t frame[6] = {error_code, rip, reg(UC_X86_REG_CS), reg(UC_X86_REG_RFLAGS), rsp, reg(UC_X86_REG_SS)};
    size_t skip = with_error_code ? 0 : 1;
    uint64_t at = (rsp & ~uint64_t(15)) - (6 - skip) * 8;
    uc_mem_write(uc, at, frame + skip, (6 - skip) * 8);
    set(UC_X86_REG_RSP, at);
    set(UC_X86_REG_RIP, g.target);
    return true;
  }

  void raise_vc(uint64_t exit_code, uint64_t rip) {
    gate g = idt_gate(29);
    if (g.present && g.target == stage2_stub_at) vc_stage2++;
    else if (g.present) vc_stage1++;
    vc_by_exit[exit_code]++;
    raise(29, exit_code, rip);
  }

  static void on_interrupt(uc_engine*, uint32_t intno, void* self) {
    auto* m = static_cast<machine*>(self);
    if (intno == 14) {
      m->fault_pending = true;
      m->fault_rip = m->reg(UC_X86_REG_RIP);
      m->page_faults++;
      uc_emu_stop(m->uc);
      return;
    }
    std::ostringstream s;
    s << "exception " << intno << " at 0x" << std::hex << m->reg(UC_X86_REG_RIP);
    m->stop(s.str());
  }

  // --- the code hook: the processor's intercepts ---------------------------

  static void on_code(uc_engine*, uint64_t address, uint32_t, void* self) {
    static_cast<machine*>(self)->step(address);
  }

  void step(uint64_t address) {
    if (++instructions > 400000000) return stop("runs away");
    if (address == jump_at) {
      jump_rax = reg(UC_X86_REG_RAX);
      jump_rsi = reg(UC_X86_REG_RSI);
      jump_cr3 = reg(UC_X86_REG_CR3);
      return stop("at the kernel's entry");
    }
    if (address == unpack_at && !snippet.empty() && !snippet_started) {
      snippet_started = true;
      console_before_snippet = console.size();
      std::memcpy(ram + snippet_at, snippet.data(), snippet.size());
      for (auto [r, v] : snippet_regs) set(r, v);
      set(UC_X86_REG_RIP, snippet_at);
      return;
    }
    if (snippet_started && address == snippet_at + snippet.size()) return stop("the snippet ran");
    if (address == unpack_at && nmis_at_unpack > 0) {
      nmis_at_unpack--;
      raise(2, 0, address, false);
      return;
    }
    if (address == unpack_at) {
      unpack_seen = true;
      unpack_output = reg(UC_X86_REG_RDI);
      unpack_virt = reg(UC_X86_REG_RSI);
    }
    if (address >= ram_size - 16) return;
    const uint8_t* p = ram + address;
    unsigned n = 0;
    bool rep = false, opsize16 = false;
    uint8_t rex = 0;
    for (;; ++n) {
      uint8_t b = p[n];
      if (b == 0xf3 || b == 0xf2) rep = b == 0xf3;
      else if (b == 0x66) opsize16 = true;
      else if (b == 0x67 || b == 0x2e || b == 0x36 || b == 0x3e || b == 0x26 || b == 0x64 || b == 0x65 || b == 0xf0) {
      } else break;
    }
    if ((p[n] & 0xf0) == 0x40) rex = p[n++];
    uint8_t op = p[n];
    if (op == 0xe4 || op == 0xe5 || op == 0xe6 || op == 0xe7 || (op >= 0xec && op <= 0xef) || (op >= 0x6c && op <= 0x6f))
      return raise_vc(exit_ioio, address);
    if (op == 0xf4) {
      std::ostringstream s;
      s << "HLT at 0x" << std::hex << address << " (image offset 0x" << address - copy_base << ")";
      return stop(s.str());
    }
    if (op != 0x0f) return;
    uint8_t op2 = p[n + 1], modrm = p[n + 2];
    if (op2 == 0xa2) return raise_vc(exit_cpuid, address);
    if (op2 == 0x31) return raise_vc(exit_rdtsc, address);
    if (op2 == 0x01 && modrm == 0xf9) return raise_vc(exit_rdtscp, address);
    if (op2 == 0x01 && modrm == 0xd9 && rep) {
      vmgexit();
      set(UC_X86_REG_RIP, address + n + 3);
      return;
    }
    if (op2 == 0x30 || op2 == 0x32) return msr_access(op2 == 0x30, address, address + n + 2);
    if (op2 == 0xc7 && (modrm & 0xf8) == 0xf0) {  // RDRAND r
      rdrand_state = rdrand_state * 6364136223846793005ull + 1442695040888963407ull;
      uint64_t v = rdrand_state;
      int r = (modrm & 7) | ((rex & 1) << 3);
      static const int regs[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                                   UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                                   UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                                   UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
      if (rex & 8) set(regs[r], v);
      else if (opsize16) set(regs[r], (reg(regs[r]) & ~uint64_t(0xffff)) | (v & 0xffff));
      else set(regs[r], v & 0xffffffff);
      set(UC_X86_REG_RFLAGS, (reg(UC_X86_REG_RFLAGS) & ~uint64_t(0x8d5)) | 1);
      set(UC_X86_REG_RIP, address + n + 3);
      return;
    }
    if (op2 == 0x01 && (modrm == 0xff || modrm == 0xfe)) return stop("PVALIDATE or RMPADJUST in an SEV-ES guest");
    if (op2 == 0x09 || op2 == 0x08 || (op2 == 0x01 && modrm == 0xd1))
      return stop("an intercepted instruction the harness does not model");
  }

  // The GHCB MSR and the status MSR are read without an exit; every other
  // MSR access is intercepted.
  void msr_access(bool write, uint64_t address, uint64_t next) {
    uint32_t index = uint32_t(reg(UC_X86_REG_RCX));
    if (index == msr_sev_status && write) {
      return violation("WRMSR to the SEV status MSR");
    } else if (index == msr_ghcb && write) {
      ghcb_msr = (reg(UC_X86_REG_RDX) << 32) | uint32_t(reg(UC_X86_REG_RAX));
    } else if (index == msr_ghcb || index == msr_sev_status) {
      uint64_t v = index == msr_ghcb ? ghcb_msr : sev_es_status;
      set(UC_X86_REG_RAX, uint32_t(v));
      set(UC_X86_REG_RDX, v >> 32);
    } else {
      return raise_vc(exit_msr, address);
    }
    set(UC_X86_REG_RIP, next);
  }

  // --- the hypervisor ----------------------------------------------------------

  void vmgexit() {
    uint64_t code = ghcb_msr & 0xfff;
    switch (code) {
      case 0x002:  // SEV information: versions 1..2 and the encryption bit
        version_given = offered_max;
        ghcb_msr = (uint64_t(offered_max) << 48) | (uint64_t(offered_min) << 32) | (uint64_t(enc_bit) << 24) | 0x001;
        return;
      case 0x004: {  // CPUID, one register
        msr_cpuid_requests++;
        cpuid_answer a = cpuid_model(uint32_t(ghcb_msr >> 32), enc_bit);
        if (uint32_t(ghcb_msr >> 32) == 0x80000000) a.a = msr_ext_max;
        uint32_t r[4] = {a.a, a.b, a.c, a.d};
        if (ghcb_msr & 0x3ffff000) return violation("CPUID request with reserved bits");
        ghcb_msr = (uint64_t(r[(ghcb_msr >> 30) & 3]) << 32) | 0x005;
        return;
      }
      case 0x080:
        ghcb_msr = 0x081;  // no features
        return;
      case 0x100:
        terminated = true;
        term_set = (ghcb_msr >> 12) & 0xf;
        term_code = (ghcb_msr >> 16) & 0xff;
        return stop("termination request (" + std::to_string(term_set) + ", " + std::to_string(term_code) + ")");
      case 0x000:
        return ghcb_exit(ghcb_msr);
      default: {
        std::ostringstream s;
        s << "MSR protocol request 0x" << std::hex << ghcb_msr << " not expected of an SEV-ES guest";
        return violation(s.str());
      }
    }
  }

  bool valid(const uint8_t* g, uint32_t offset) {
    uint32_t bit = offset / 8;
    return (g[g_bitmap + bit / 8] >> (bit % 8)) & 1;
  }
  void put(uint8_t* g, uint32_t offset, uint64_t v) {
    std::memcpy(g + offset, &v, 8);
    uint32_t bit = offset / 8;
    g[g_bitmap + bit / 8] |= uint8_t(1u << (bit % 8));
  }
  uint64_t get(const uint8_t* g, uint32_t offset) { return load<uint64_t>(g + offset); }

  void ghcb_exit(uint64_t gpa) {
    std::ostringstream where;
    where << "GHCB exit at 0x" << std::hex << gpa << ": ";
    if (version_given == 0) return violation(where.str() + "before the protocol was negotiated");
    if (gpa + 0x1000 > ram_size) return violation(where.str() + "page outside memory");
    uint64_t pte = walk(gpa);
    if (!(pte & 1) || (pte & enc_mask)) return violation(where.str() + "the page is not mapped shared");
    if (vc_stage2_at_first_ghcb_exit < 0) {
      vc_stage2_at_first_ghcb_exit = vc_stage2;
      ghcb_pte_at_first_exit = pte;
    }
    uint8_t* g = ram + gpa;
    if (load<uint32_t>(g + g_usage) != 0) return violation(where.str() + "usage not 0");
    if (load<uint16_t>(g + g_version) != version_given) return violation(where.str() + "version not negotiated one");
    for (uint32_t f : {g_exitcode, g_info1, g_info2})
      if (!valid(g, f)) return violation(where.str() + "exit code or information not valid");
    uint64_t exit_code = get(g, g_exitcode), info1 = get(g, g_info1), info2 = get(g, g_info2);
    ghcb_exits[exit_code]++;
    uint64_t in_rax = get(g, g_rax);
    bool rax_valid = valid(g, g_rax), rcx_valid = valid(g, g_rcx), xcr0_valid = valid(g, g_xcr0);
    bool scratch_valid = valid(g, g_scratch);
    uint64_t scratch = get(g, g_scratch);
    // The answer: a fresh bitmap with what the hypervisor returns.
    std::memset(g + g_bitmap, 0, 16);
    put(g, g_info1, 0);
    put(g, g_info2, 0);
    if (exit_code == exception_for_exit) {
      put(g, g_info1, 1);
      put(g, g_info2, (uint64_t(1) << 31) | (3u << 8) | (1u << 11) | 13);
      return;
    }
    struct withhold {
      machine* m;
      uint8_t* g;
      uint64_t exit_code;
      ~withhold() {
        if (exit_code == m->withhold_for_exit) {
          uint32_t bit = m->withheld_field / 8;
          g[g_bitmap + bit / 8] &= uint8_t(~(1u << (bit % 8)));
        }
      }
    } after{this, g, exit_code};
    switch (exit_code) {
      case exit_cpuid: {
        if (!rax_valid || !rcx_valid || !xcr0_valid) return violation(where.str() + "CPUID inputs not valid");
        cpuid_answer a = cpuid_model(uint32_t(in_rax), enc_bit);
        put(g, g_rax, a.a);
        put(g, g_rbx, a.b);
        put(g, g_rcx, a.c);
        put(g, g_rdx, a.d);
        return;
      }
      case exit_rdtsc:
      case exit_rdtscp:
        tsc += 0x10000;
        put(g, g_rax, uint32_t(tsc));
        put(g, g_rdx, tsc >> 32);
        if (exit_code == exit_rdtscp) put(g, g_rcx, 0);
        return;
      case exit_ioio:
        return ioio(g, where.str(), info1, info2, in_rax, rax_valid, scratch, scratch_valid, gpa);
      case exit_terminate:
        terminated = true;
        term_set = info1 & 0xf;
        term_code = (info1 >> 4) & 0xff;
        return stop(where.str() + "termination request");
      default: {
        std::ostringstream s;
        s << where.str() << "exit code 0x" << std::hex << exit_code << " not served";
        return violation(s.str());
      }
    }
  }

  uint32_t port_in(uint16_t port) {
    if (port == uart_base + 5) return 0x60;  // transmitter empty
    if (port == uart_base + 3) return uart_lcr;
    if (port == uart_base && !(uart_lcr & 0x80) && !uart_input.empty()) {
      uint8_t c = uint8_t(uart_input[0]);
      uart_input.erase(0, 1);
      return c;
    }
    if (port >= uart_base && port < uart_base + 8) return 0;
    other_ports[port]++;
    return 0xffffffff;
  }
  void port_out(uint16_t port, uint32_t v) {
    if (port == uart_base && !(uart_lcr & 0x80)) console.push_back(char(v));
    else if (port == uart_base + 3) uart_lcr = uint8_t(v);
    else if (port < uart_base || port >= uart_base + 8) other_ports[port]++;
  }

  void ioio(uint8_t* g, const std::string& where, uint64_t info1, uint64_t count, uint64_t rax, bool rax_valid,
            uint64_t scratch, bool scratch_valid, uint64_t gpa) {
    bool in = info1 & 1, string = info1 & 4;
    uint32_t bits = (info1 & 0x10) ? 8 : (info1 & 0x20) ? 16 : (info1 & 0x40) ? 32 : 0;
    uint16_t port = uint16_t(info1 >> 16);
    if (!bits || (info1 >> 32) || !(info1 & 0x380)) return violation(where + "IOIO information malformed");
    uint64_t mask = bits == 32 ? 0xffffffffull : (uint64_t(1) << bits) - 1;
    if (!string) {
      if (!rax_valid) return violation(where + "IOIO without RAX");
      if (in) put(g, g_rax, port_in(port) & mask);
      else port_out(port, uint32_t(rax & mask));
      return;
    }
    uint32_t b = bits / 8;
    string_exits++;
    if (!scratch_valid || scratch < gpa + g_shared || scratch + count * b > gpa + g_shared + g_shared_bytes)
      return violation(where + "string IOIO outside the shared buffer");
    uint8_t* buf = ram + scratch;
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t v = 0;
      if (in) {
        v = port_in(port);
        std::memcpy(buf + i * b, &v, b);
      } else {
        std::memcpy(&v, buf + i * b, b);
        port_out(port, v);
      }
    }
  }

  // --- the emulator's exception in flight ---------------------------------

  std::vector<uint8_t> before_faults;
  long in_flight_at = -1;

  std::vector<uint8_t> saved_state() {
    uc_context* c = nullptr;
    uc_context_alloc(uc, &c);
    uc_context_save(uc, c);
    std::vector<uint8_t> bytes(uc_context_size(uc));
    std::memcpy(bytes.data(), c, bytes.size());
    uc_context_free(c);
    return bytes;
  }

  bool end_exception_in_flight() {
    uc_context* c = nullptr;
    uc_context_alloc(uc, &c);
    uc_context_save(uc, c);
    auto* bytes = reinterpret_cast<uint8_t*>(c);
    size_t size = uc_context_size(uc);
    if (in_flight_at < 0) {
      // The one word that went from "none" (-1) to the page fault's vector.
      int found = 0;
      for (size_t k = 0; k + 4 <= size && k + 4 <= before_faults.size(); k += 4) {
        if (load<int32_t>(before_faults.data() + k) == -1 && load<int32_t>(bytes + k) == 14) {
          in_flight_at = long(k);
          ++found;
        }
      }
      if (found != 1) {
        uc_context_free(c);
        stop("cannot find the emulator's exception in flight (" + std::to_string(found) + " candidates)");
        return false;
      }
    }
    const int32_t none = -1;
    std::memcpy(bytes + in_flight_at, &none, 4);
    uc_context_restore(uc, c);
    uc_context_free(c);
    return true;
  }

  // --- setting up and running --------------------------------------------

  // The decompressor's and the byte loops' code: most of the instructions
  // the boot executes. It holds none that the processor intercepts (the
  // reference decoder checks every instruction), so the code hook, slow on
  // every instruction, leaves it out. Link ranges, merged.
  std::vector<std::pair<uint64_t, uint64_t>> quiet_code() {
    std::vector<std::pair<uint64_t, std::string>> text;
    for (const image_symbol& s : image_symbol_list(BOOT_PM_SYMS))
      if (s.kind == "T" || s.kind == "t") text.push_back({s.value, s.name});
    std::sort(text.begin(), text.end());
    std::vector<std::pair<uint64_t, uint64_t>> quiet;
    ZydisDecoder d;
    ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      const std::string& name = text[i].second;
      bool hot = name.rfind("ZSTD_", 0) == 0 || name.rfind("HUF_", 0) == 0 || name.rfind("FSE_", 0) == 0 ||
                 name == "_Z8mem_fillPvim" || name == "_Z8mem_movePvPKvm" || name == "_Z8mem_copyPvPKvm";
      if (!hot) continue;
      uint64_t a = text[i].first, b = text[i + 1].first;
      for (uint64_t at = a; at < b;) {
        ZydisDecodedInstruction insn;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&d, nullptr, pm.data() + at, b - at, &insn))) {
          ADD_FAILURE() << name << ": undecodable at 0x" << std::hex << at;
          break;
        }
        switch (insn.mnemonic) {
          case ZYDIS_MNEMONIC_CPUID: case ZYDIS_MNEMONIC_IN: case ZYDIS_MNEMONIC_OUT: case ZYDIS_MNEMONIC_INSB:
          case ZYDIS_MNEMONIC_INSW: case ZYDIS_MNEMONIC_INSD: case ZYDIS_MNEMONIC_OUTSB: case ZYDIS_MNEMONIC_OUTSW:
          case ZYDIS_MNEMONIC_OUTSD: case ZYDIS_MNEMONIC_RDTSC: case ZYDIS_MNEMONIC_RDTSCP: case ZYDIS_MNEMONIC_RDMSR:
          case ZYDIS_MNEMONIC_WRMSR: case ZYDIS_MNEMONIC_VMMCALL: case ZYDIS_MNEMONIC_RDRAND:
          case ZYDIS_MNEMONIC_HLT: case ZYDIS_MNEMONIC_WBINVD: case ZYDIS_MNEMONIC_XSETBV:
            ADD_FAILURE() << name << " intercepted instruction at 0x" << std::hex << at;
            break;
          default: break;
        }
        at += insn.length;
      }
      if (!quiet.empty() && quiet.back().second == a) quiet.back().second = b;
      else quiet.push_back({a, b});
    }
    return quiet;
  }

  // The code hook on everything but the quiet code, where the image is
  // loaded and where it runs after the move.
  void hook_code_outside(const std::vector<std::pair<uint64_t, uint64_t>>& quiet) {
    std::vector<std::pair<uint64_t, uint64_t>> skip;
    for (uint64_t base : {load_at, copy_base})
      for (auto [a, b] : quiet) skip.push_back({base + a, base + b});
    std::sort(skip.begin(), skip.end());
    uint64_t from = 0;
    uc_hook h;
    for (auto [a, b] : skip) {
      if (a > from) uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, from, a - 1);
      from = b;
    }
    uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, from, ~uint64_t(0));
  }

  void boot(const std::string& cmdline) {
    // The protected-mode image where a 64-bit loader puts it, the header of
    // the image file in the page, the memory map, the command line.
    std::memcpy(ram + load_at, pm.data(), pm.size());
    auto* page = reinterpret_cast<boot_param_page*>(ram + page_at);
    std::memcpy(&page->boot_protocol_header, img.data() + boot_protocol_header_offset, boot_protocol_header_size);
    std::memcpy(ram + cmdline_at, cmdline.c_str(), cmdline.size() + 1);
    page->boot_protocol_header.cmdline_address_low = uint32_t(cmdline_at);
    page->e820_ranges[0] = {0, 0x9fc00, e820_type_ram};
    page->e820_ranges[1] = {0xf0000, 0x10000, 2};
    page->e820_ranges[2] = {0x100000, ram_size - 0x100000, e820_type_ram};
    page->e820_count = 3;

    uint64_t align = page->boot_protocol_header.load_alignment;
    run_base = (load_at + align - 1) & ~(align - 1);
    if (run_base < 0x1000000) run_base = 0x1000000;
    uint32_t image_bytes = uint32_t(link("__image_end") - link("entry32"));
    copy_base = run_base + uint32_t(page->boot_protocol_header.working_size - image_bytes);
    unpack_at = copy_base + link("_Z21unpack_kernel_payloadmmPFvPKcE");
    stage2_stub_at = copy_base + link("vc_entry_stub_stage2");
    uint64_t re = link("relocated_entry");
    for (uint64_t i = re; i + 1 < pm.size() && i < re + 0x100; ++i)
      if (pm[i] == 0xff && pm[i + 1] == 0xe0) {
        jump_at = copy_base + i;
        break;
      }
    ASSERT_NE(jump_at, 0u) << "no jmp *%rax in relocated_entry";
    hook_code_outside(quiet_code());

    // A loader's identity map of 4 GiB in 2 MiB pages and flat segments.
    write<uint64_t>(boot_pml4, boot_pdpt | 3);
    for (uint64_t i = 0; i < 4; ++i) write<uint64_t>(boot_pdpt + 8 * i, (boot_pd + 0x1000 * i) | 3);
    for (uint64_t i = 0; i < 2048; ++i) write<uint64_t>(boot_pd + 8 * i, (i << 21) | 0x83);
    const uint64_t gdt[4] = {0, 0x00cf9a000000ffffull, 0x00cf92000000ffffull, 0x00af9a000000ffffull};
    std::memcpy(ram + loader_gdt_at, gdt, sizeof gdt);
    uc_x86_mmr gdtr{0, loader_gdt_at, sizeof gdt - 1, 0};
    uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr);
    // Paging on (the emulator starts in long mode without it), then entry64.
    const uint8_t bootstrap[] = {0x0f, 0x20, 0xc0, 0x48, 0x0f, 0xba, 0xe8, 0x1f, 0x0f, 0x22, 0xc0, 0xff, 0xe7};
    std::memcpy(ram + bootstrap_at, bootstrap, sizeof bootstrap);
    set(UC_X86_REG_CR3, boot_pml4);
    set(UC_X86_REG_CR4, 0x20);
    set(UC_X86_REG_RDI, load_at + entry64_offset);
    set(UC_X86_REG_RSI, page_at);
    set(UC_X86_REG_RSP, loader_stack);

    before_faults = saved_state();
    uint64_t start = bootstrap_at;
    for (;;) {
      uc_err err = uc_emu_start(uc, start, 0, 0, 0);
      if (err != UC_ERR_OK) {
        std::ostringstream s;
        s << uc_strerror(err) << " at 0x" << std::hex << reg(UC_X86_REG_RIP);
        stop(s.str());
      }
      if (!fault_pending && stopped_because.empty()) {
        std::ostringstream s;
        s << "the emulator stopped at 0x" << std::hex << reg(UC_X86_REG_RIP);
        stop(s.str());
      }
      if (!fault_pending || !stopped_because.empty()) break;
      fault_pending = false;
      if (!end_exception_in_flight()) break;
      uint64_t cr2 = reg(UC_X86_REG_CR2);
      if (!raise(14, walk(cr2) & 1, fault_rip)) break;
      start = reg(UC_X86_REG_RIP);
    }
  }
};

std::string escaped(const std::string& t) {
  std::string out;
  for (char c : t) out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  return out;
}

// The test kernel's loadable segments: (output offset, file bytes).
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> kernel_segments(const std::vector<uint8_t>& elf, uint64_t* entry) {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
  if (elf.size() < 64) return out;
  *entry = load<uint64_t>(elf.data() + 0x18);
  uint64_t phoff = load<uint64_t>(elf.data() + 0x20);
  uint16_t phnum = load<uint16_t>(elf.data() + 0x38);
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = elf.data() + phoff + 56u * i;
    if (load<uint32_t>(ph) != 1) continue;
    uint64_t off = load<uint64_t>(ph + 8), paddr = load<uint64_t>(ph + 0x18), filesz = load<uint64_t>(ph + 0x20);
    out.push_back({paddr - kernel_link_phys, {elf.begin() + long(off), elf.begin() + long(off + filesz)}});
  }
  return out;
}

// What the host build of the kernel loader makes of the image's own payload
// for the same virtual address.
std::vector<uint8_t> host_unpacked(machine& m, uint64_t virt, int64_t* entry_offset) {
  const uint8_t* pm = m.pm.data();
  kernel_payload_info payload{pm + m.link("compressed_payload"), load<uint32_t>(pm + m.link("compressed_payload_size")),
                              load<uint32_t>(pm + m.link("decompressed_payload_size")),
                              load<uint32_t>(pm + m.link("kernel_reloc_bound"))};
  uint64_t span = load<uint64_t>(pm + m.link("image_layout"));
  std::vector<uint8_t> out(std::max<uint64_t>(payload.decompressed_size, span), 0);
  *entry_offset = unpack_kernel_payload_from(payload, reinterpret_cast<uintptr_t>(out.data()), virt,
                                             [](const char* message) { ADD_FAILURE() << message; });
  return out;
}

struct road {
  const char* name;
  uint32_t enc_bit;
  const char* cmdline;
  const char* console;  // what the UART receives
  bool randomised;
  int nmis;  // arriving as the kernel loader is called
};

void PrintTo(const road& r, std::ostream* os) { *os << r.name; }

class sev_es_image : public testing::TestWithParam<road> {};

// The whole road: stage 1 through the MSR protocol up to the move, stage 2
// through the GHCB from the complete exception table on, the kernel
// decompressed and relocated where the image chose, the GHCB page given back
// and the exception table released before the jump.
TEST_P(sev_es_image, runs_from_entry64_to_the_kernel_entry) {
  uint64_t elf_entry = 0;
  auto segments = kernel_segments(file_bytes(TEST_KERNEL_ELF), &elf_entry);
  ASSERT_FALSE(segments.empty()) << TEST_KERNEL_ELF;
  const road& r = GetParam();
  machine m(r.enc_bit);
  m.nmis_at_unpack = r.nmis;
  m.boot(r.cmdline);
  ASSERT_EQ(m.stopped_because, "at the kernel's entry") << "console: " << escaped(m.console);
  EXPECT_TRUE(m.violations.empty());
  EXPECT_FALSE(m.terminated);

  // The console went out through the second stage's port I/O, and
  // nothing else was touched.
  EXPECT_EQ(escaped(m.console), escaped(r.console));
  EXPECT_TRUE(m.other_ports.empty());

  // Stage 1 answered CPUID from the MSR protocol before the move; stage 2
  // took CPUID, port I/O and (for the random draw) RDTSC through the GHCB.
  EXPECT_EQ(m.version_given, 2);
  EXPECT_GT(m.msr_cpuid_requests, 0);
  EXPECT_GT(m.vc_stage1, 0);
  EXPECT_EQ(m.vc_stage1 + m.vc_stage2, m.vc_by_exit[exit_cpuid] + m.vc_by_exit[exit_ioio] + m.vc_by_exit[exit_rdtsc]);
  EXPECT_GT(m.vc_by_exit[exit_cpuid], m.vc_stage1);
  EXPECT_GT(m.vc_by_exit[exit_ioio], 0);
  EXPECT_EQ(m.ghcb_exits[exit_ioio], m.vc_by_exit[exit_ioio]);
  EXPECT_GT(m.ghcb_exits[exit_cpuid], 0);
  EXPECT_EQ(m.ghcb_exits[exit_rdtsc], m.vc_by_exit[exit_rdtsc]);
  if (r.randomised) EXPECT_GT(m.vc_by_exit[exit_rdtsc], 0);
  EXPECT_EQ(m.vc_by_exit.count(exit_msr), 0u);

  // The GHCB page: made shared by the first second-stage #VC, which made
  // the first exit through it; private and unmapped again at the jump.
  uint64_t ghcb = m.copy_base + m.link("ghcb_page");
  constexpr uint64_t addr_bits = 0x000ffffffffff000ull;
  EXPECT_EQ(m.vc_stage2_at_first_ghcb_exit, 1);
  EXPECT_EQ(m.ghcb_pte_at_first_exit & (addr_bits | 1), ghcb | 1);
  uint64_t pte = m.leaf_entry(m.jump_cr3, ghcb);
  EXPECT_EQ(pte & (addr_bits | 1), ghcb | m.enc_mask) << std::hex << pte;
  EXPECT_EQ(m.read<uint64_t>(m.copy_base + m.link("ghcb_page_ptr")), 0u);
  uc_x86_mmr idtr{};
  uc_reg_read(m.uc, UC_X86_REG_IDTR, &idtr);
  EXPECT_EQ(idtr.limit, 0u);
  EXPECT_EQ(idtr.base, 0u);

  // The kernel: entered at its entry with RSI = the page, its segments
  // as the host build of the loader makes them for the same addresses.
  ASSERT_TRUE(m.unpack_seen);
  EXPECT_EQ(m.jump_rsi, page_at);
  EXPECT_EQ(m.jump_rax, m.unpack_output + elf_entry - kernel_link_phys);
  EXPECT_EQ(m.unpack_output % 0x200000, 0u);
  EXPECT_EQ(m.unpack_virt % 0x200000, 0u);
  if (r.randomised) {
    EXPECT_NE(m.unpack_virt, kernel_link_phys);
  } else {
    EXPECT_EQ(m.unpack_output, m.run_base);
    EXPECT_EQ(m.unpack_virt, kernel_link_phys);
  }
  int64_t entry_offset = -1;
  std::vector<uint8_t> reference = host_unpacked(m, m.unpack_virt, &entry_offset);
  EXPECT_EQ(uint64_t(entry_offset), elf_entry - kernel_link_phys);
  for (auto& [offset, bytes] : segments) {
    SCOPED_TRACE(testing::Message() << "segment at output offset 0x" << std::hex << offset);
    ASSERT_LE(m.unpack_output + offset + bytes.size(), ram_size);
    ASSERT_LE(offset + bytes.size(), reference.size());
    const uint8_t* placed = m.ram + m.unpack_output + offset;
    EXPECT_EQ(std::memcmp(placed, reference.data() + offset, bytes.size()), 0);
    // Not moved from its link address: the file's bytes as they are.
    if (!r.randomised) EXPECT_EQ(std::memcmp(placed, bytes.data(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    roads, sev_es_image,
    testing::Values(road{"at_the_link_address", 33, "earlyprintk=serial,ttyS0,115200 nokaslr",
                         "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n", false, 0},
                    // The NMI count goes out while the #VC gate still stands.
                    road{"randomised_with_an_nmi", 32, "earlyprintk=serial,ttyS0,115200 hugepagesz=1G hugepagesz=1G",
                         "\r\n\r\nRepeatedly set hugeTLB page size of 1G!\r\n\r\n\r\nSpurious early NMIs ignored: 1\r\n",
                         true, 1}),
    [](const testing::TestParamInfo<road>& i) { return std::string(i.param.name); });

// A hypervisor that answers wrongly: the image's own code ends the guest
// with a termination request, before the kernel, in the protocol's form.
TEST(sev_es_image_hypervisor, a_wrong_answer_ends_the_guest) {
  struct wrong {
    const char* what;
    void (*arrange)(machine&);
    uint64_t set, code;
    bool after_move;  // the second stage met it
  };
  const wrong cases[] = {
      {"no protocol version in common", [](machine& m) { m.offered_min = 3, m.offered_max = 4; }, 0, 1, false},
      {"extended leaves end below the SEV leaf", [](machine& m) { m.msr_ext_max = 0x8000001e; }, 0, 0, false},
      {"CPUID exit without RBX", [](machine& m) { m.withhold_for_exit = exit_cpuid, m.withheld_field = g_rbx; }, 0, 0,
       true},
      {"IN without RAX", [](machine& m) { m.withhold_for_exit = exit_ioio, m.withheld_field = g_rax; }, 0, 0, true},
      {"port exit answered with an exception", [](machine& m) { m.exception_for_exit = exit_ioio; }, 0, 0, true},
  };
  for (const wrong& w : cases) {
    SCOPED_TRACE(w.what);
    machine m(33);
    w.arrange(m);
    m.boot("earlyprintk=serial,ttyS0,115200 nokaslr");
    ASSERT_TRUE(m.terminated) << m.stopped_because;
    EXPECT_EQ(m.term_set, w.set);
    EXPECT_EQ(m.term_code, w.code);
    EXPECT_TRUE(m.violations.empty());
    EXPECT_FALSE(m.unpack_seen);
    EXPECT_EQ(m.vc_stage2 > 0, w.after_move);
  }
}

// String port I/O on the image's second-stage handler: the instruction is
// raised again until the count is used up, a full shared buffer per exit;
// the direction flag, the repeat prefix and the address size as the
// instruction has them.
TEST(sev_es_image_string_io, moves_the_elements_through_the_shared_buffer) {
  constexpr uint64_t tx = 0xb000, rx = 0xe000;
  constexpr uint64_t garbage = 0xdead5a5a00000000ull;
  std::string text(5000, 0);
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  struct string_case {
    const char* what;
    std::vector<uint8_t> code;
    uint64_t rcx, rsi, rdi;
    std::string input;
    std::string sent;  // to the UART
    std::string received;  // at rx
    uint64_t rcx_after, rsi_after, rdi_after;
    int exits;
  };
  const string_case cases[] = {
      {"rep outsb, 5000 bytes", {0xf3, 0x6e}, 5000, tx, rx, "", text, "", 0, tx + 5000, rx, 3},
      {"rep outsb downwards", {0xfd, 0xf3, 0x6e, 0xfc}, 5, tx + 4, rx, "", "edcba", "", 0, tx - 1, rx, 1},
      {"outsb without rep", {0x6e}, 7, tx, rx, "", "a", "", 7, tx + 1, rx, 1},
      {"rep insb", {0xf3, 0x6c}, 3, tx, rx, "xyz", "", "xyz", 0, tx, rx + 3, 1},
      {"rep outsb at a 32-bit address size", {0x67, 0xf3, 0x6e}, garbage | 3, garbage | tx, rx, "", "abc", "", 0,
       tx + 3, rx, 1},
  };
  for (const string_case& c : cases) {
    SCOPED_TRACE(c.what);
    machine m(33);
    std::memcpy(m.ram + tx, text.data(), text.size());
    m.uart_input = c.input;
    m.snippet = c.code;
    m.snippet_regs = {{UC_X86_REG_RCX, c.rcx}, {UC_X86_REG_RSI, c.rsi}, {UC_X86_REG_RDI, c.rdi},
                      {UC_X86_REG_RDX, garbage | uart_base}};
    m.boot("earlyprintk=serial,ttyS0,115200 nokaslr");
    ASSERT_EQ(m.stopped_because, "the snippet ran");
    EXPECT_TRUE(m.violations.empty());
    EXPECT_EQ(m.console.substr(m.console_before_snippet), c.sent);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.ram + rx), c.received.size()), c.received);
    EXPECT_EQ(m.reg(UC_X86_REG_RCX), c.rcx_after);
    EXPECT_EQ(m.reg(UC_X86_REG_RSI), c.rsi_after);
    EXPECT_EQ(m.reg(UC_X86_REG_RDI), c.rdi_after);
    EXPECT_EQ(m.string_exits, c.exits);
    EXPECT_EQ(m.reg(UC_X86_REG_RIP), snippet_at + c.code.size());
  }
}

}  // namespace
