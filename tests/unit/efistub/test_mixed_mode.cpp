// The image's 32-bit UEFI code run for real under the Unicorn emulator, from
// the linked protected-mode image at an arbitrary address: the 32-bit
// entries building the 64-bit world (GDT copy, identity map, long mode) and
// landing in efi_stub_entry, and efi_call_32bit's trip through the 32-bit
// call gate into a firmware function and back. Where the processor leaves
// register halves undefined after a mode change, hooks fill them with
// garbage, as a real processor may.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/linked_image.h"

namespace {

constexpr uint64_t mem_size = 0x1000000;
constexpr uint64_t boot_pml4 = 0x1000, boot_pdpt = 0x2000, boot_pd = 0x3000;
constexpr uint64_t fw_gdt_at = 0x4000;
constexpr uint64_t bootstrap_at = 0x5000;
constexpr uint64_t fw_function = bootstrap_at + 0x100;
constexpr uint64_t return_to = 0x6000;
constexpr uint64_t fw_record_at = 0x7000;
constexpr uint64_t entry_esp_at = 0x7ff0;
constexpr uint64_t bootstrap_stack = 0x70000;
constexpr uint64_t stack_area = 0x80000;
constexpr uint64_t image_base = 0x200000;
constexpr uint16_t fw_code_selector = 0x10;
constexpr uint64_t garbage_high = 0xdead5a5a00000000ull;
constexpr uint64_t code64_descriptor = 0x00af9b000000ffffull;

struct fw_record {
  uint32_t cr0, efer, cs;
  uint32_t args[8];
};

// A CPUID answer for the extended leaves; the rest are not asked.
struct cpuid_model {
  uint32_t ext_max;
  uint32_t ext_features_edx;
};

struct machine {
  uc_engine* uc = nullptr;
  std::map<std::string, uint64_t> sym = image_symbols(BOOT_PM_SYMS);
  std::vector<uint8_t> image = file_bytes(BOOT_PM_BIN);
  const cpuid_model* cpu = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> cpuid_asked;
  bool firmware_ran = false;
  bool back_from_firmware = false;

  uint64_t at(const char* name) {
    EXPECT_TRUE(sym.count(name)) << name;
    return image_base + sym[name];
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
    uc_mem_read(uc, address, &v, sizeof v);
    return v;
  }
  template <typename T>
  void write(uint64_t address, const T& v) {
    uc_mem_write(uc, address, &v, sizeof v);
  }
  uint64_t msr(uint32_t index) {
    uc_x86_msr m{index, 0};
    uc_reg_read(uc, UC_X86_REG_MSR, &m);
    return m.value;
  }

  // The firmware's GDT: null, data 0x08, code 0x10, the rest filler that
  // the copy must carry along.
  void set_firmware_gdt(uint16_t limit) {
    std::vector<uint64_t> gdt(0x20, 0);
    gdt[1] = 0x00cf93000000ffffull;
    gdt[2] = 0x00cf9b000000ffffull;
    for (size_t i = 3; i < gdt.size(); ++i) gdt[i] = 0x0000920000000000ull | (i << 16);
    uc_mem_write(uc, fw_gdt_at, gdt.data(), gdt.size() * 8);
    uc_x86_mmr g{0, fw_gdt_at, limit, 0};
    uc_reg_write(uc, UC_X86_REG_GDTR, &g);
  }

  machine() {
    EXPECT_FALSE(image.empty()) << BOOT_PM_BIN;
    EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), UC_ERR_OK);
    uc_mem_map(uc, 0, mem_size, UC_PROT_ALL);
    std::vector<uint8_t> bootstrap = file_bytes(MIXED_BOOTSTRAP_BIN);
    EXPECT_FALSE(bootstrap.empty()) << MIXED_BOOTSTRAP_BIN;
    uc_mem_write(uc, bootstrap_at, bootstrap.data(), bootstrap.size());
    uc_mem_write(uc, image_base, image.data(), image.size());
    // The emulator's own start needs page tables to turn long mode on for
    // real: the first 1 GiB in 2 MiB pages.
    write<uint64_t>(boot_pml4, boot_pdpt | 3);
    write<uint64_t>(boot_pdpt, boot_pd | 3);
    for (uint64_t i = 0; i < 512; ++i) write<uint64_t>(boot_pd + 8 * i, (i << 21) | 0x83);
    set(UC_X86_REG_CR3, boot_pml4);
    set(UC_X86_REG_CR4, 0x20);
    set_firmware_gdt(0x47);
    uc_hook hook;
    uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, 1, 0);
  }
  ~machine() { uc_close(uc); }

  static void on_code(uc_engine*, uint64_t address, uint32_t, void* self) {
    static_cast<machine*>(self)->step(address);
  }
  void step(uint64_t address) {
    uint8_t op[2] = {};
    uc_mem_read(uc, address, op, 2);
    if (cpu && op[0] == 0x0f && op[1] == 0xa2) {
      uint32_t leaf = uint32_t(reg(UC_X86_REG_RAX));
      uint32_t a = 0, d = 0;
      if (leaf == 0x80000000) a = cpu->ext_max;
      if (leaf == 0x80000001) d = cpu->ext_features_edx;
      cpuid_asked.push_back({leaf, 0});
      set(UC_X86_REG_RAX, a);
      set(UC_X86_REG_RBX, 0);
      set(UC_X86_REG_RCX, 0);
      set(UC_X86_REG_RDX, d);
      set(UC_X86_REG_RIP, address + 2);
      return;
    }
    // Fresh in 64-bit mode after a mode change: upper halves undefined.
    if (address == at("efi32_landing64")) {
      for (int r : {UC_X86_REG_RDI, UC_X86_REG_RSI, UC_X86_REG_RDX, UC_X86_REG_RSP})
        set(r, (reg(r) & 0xffffffff) | garbage_high);
    }
    if (address == fw_function) {
      firmware_ran = true;
      for (int r : {UC_X86_REG_R8, UC_X86_REG_R9, UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_R12, UC_X86_REG_R13,
                    UC_X86_REG_R14, UC_X86_REG_R15})
        set(r, garbage_high | 0x0bad0bad);
      for (int r : {UC_X86_REG_RBX, UC_X86_REG_RBP}) set(r, (reg(r) & 0xffffffff) | garbage_high);
    }
    uint64_t call = at("efi_call_32bit");
    if (firmware_ran && !back_from_firmware && address > call && address < call + 0x40) {
      back_from_firmware = true;
      set(UC_X86_REG_RSP, (reg(UC_X86_REG_RSP) & 0xffffffff) | garbage_high);
    }
  }

  // Starts 32-bit code at `entry` the way 32-bit firmware calls it, with
  // ESP = esp and the given words from ESP up; runs until `until`. The
  // bootstrap runs on a stack of its own.
  uc_err call32(uint64_t entry, uint64_t esp, const std::vector<uint32_t>& stack, uint64_t until) {
    uc_mem_write(uc, esp, stack.data(), stack.size() * 4);
    write<uint32_t>(entry_esp_at, uint32_t(esp));
    set(UC_X86_REG_RSP, bootstrap_stack);
    set(UC_X86_REG_RBX, entry);
    return uc_emu_start(uc, bootstrap_at, until, 0, 2000000);
  }
};

struct entry_state {
  uint64_t rdi, rsi, rdx, rsp, cr3;
  uint16_t cs;
  uc_x86_mmr gdtr;
};

entry_state at_stub_entry(machine& m) {
  entry_state s{m.reg(UC_X86_REG_RDI), m.reg(UC_X86_REG_RSI), m.reg(UC_X86_REG_RDX), m.reg(UC_X86_REG_RSP),
                m.reg(UC_X86_REG_CR3), uint16_t(m.reg(UC_X86_REG_CS)), {}};
  uc_reg_read(m.uc, UC_X86_REG_GDTR, &s.gdtr);
  return s;
}

constexpr uint32_t handle = 0x4a4d, systab = 0x5157, page = 0x9000;

void fill_zero_initialised_data(machine& m, uint8_t byte) {
  std::vector<uint8_t> junk(m.sym["page_table_area"] - m.sym["__bss_start"], byte);
  uc_mem_write(m.uc, m.at("__bss_start"), junk.data(), junk.size());
}

// The processor sets the accessed and dirty bits of what it walked.
constexpr uint64_t walked_bits = 0x60;

void expect_identity_map(machine& m, uint64_t cr3) {
  uint64_t tables = m.at("efi_mixed_mode_tables");
  ASSERT_EQ(cr3, tables + 0x5000);
  EXPECT_EQ(m.read<uint64_t>(tables + 0x5000) & ~walked_bits, tables + 0x4000 + 3);
  for (uint64_t i = 0; i < 4; ++i)
    EXPECT_EQ(m.read<uint64_t>(tables + 0x4000 + 8 * i) & ~walked_bits, tables + 0x1000 * i + 3);
  EXPECT_EQ(m.read<uint64_t>(tables + 0x4000 + 8 * 4), 0u);
  std::vector<uint64_t> pd(2048);
  uc_mem_read(m.uc, tables, pd.data(), pd.size() * 8);
  for (uint64_t i = 0; i < pd.size(); ++i)
    ASSERT_EQ(pd[i] & ~walked_bits, (i << 21) | 0x83) << "directory entry " << i;
}

// The 32-bit hand-off entry: every firmware GDT size, every stack alignment.
TEST(efi32_handoff_entry, builds_the_64_bit_world_and_enters_the_driver) {
  struct gdt_case {
    uint16_t limit;
    uint32_t copied;  // limit + 1 rounded down to descriptors
  };
  for (gdt_case g : {gdt_case{0x47, 0x48}, gdt_case{0x4b, 0x48}, gdt_case{0x1f, 0x20}}) {
    for (uint64_t mod : {0u, 4u, 8u, 12u}) {
      SCOPED_TRACE(testing::Message() << "limit 0x" << std::hex << g.limit << ", ESP mod 16 = " << std::dec << mod);
      machine m;
      m.set_firmware_gdt(g.limit);
      fill_zero_initialised_data(m, 0xff);
      m.write<int32_t>(m.at("efi_print_threshold"), 10);
      uint64_t esp = stack_area + mod;
      uc_err err = m.call32(m.at("efi32_handoff_entry"), esp, {return_to, handle, systab, page}, m.at("efi_stub_entry"));
      ASSERT_EQ(err, UC_ERR_OK) << uc_strerror(err) << " at 0x" << std::hex << m.reg(UC_X86_REG_RIP);
      ASSERT_EQ(m.reg(UC_X86_REG_RIP), m.at("efi_stub_entry"));
      entry_state s = at_stub_entry(m);
      // Arguments and stack pointer zero-extended, the stack as after a call.
      EXPECT_EQ(s.rdi, handle);
      EXPECT_EQ(s.rsi, systab);
      EXPECT_EQ(s.rdx, page);
      EXPECT_EQ(s.rsp % 16, 8u);
      EXPECT_LT(s.rsp, esp);
      // The copy: the firmware's descriptors, then the 64-bit one, whose
      // offset is its selector; all of it below the entry's arguments.
      EXPECT_EQ(s.cs, g.copied);
      EXPECT_EQ(s.gdtr.limit, g.copied + 7);
      EXPECT_EQ(s.gdtr.base % 16, 0u);
      EXPECT_LE(s.gdtr.base + g.copied + 8, esp);
      EXPECT_GT(s.gdtr.base, s.rsp);
      std::vector<uint8_t> copy(g.copied), original(g.copied);
      uc_mem_read(m.uc, s.gdtr.base, copy.data(), copy.size());
      uc_mem_read(m.uc, fw_gdt_at, original.data(), original.size());
      EXPECT_EQ(copy, original);
      EXPECT_EQ(m.read<uint64_t>(s.gdtr.base + g.copied), code64_descriptor);
      EXPECT_EQ(m.read<uint32_t>(esp + 4), handle);
      EXPECT_EQ(m.read<uint32_t>(esp + 8), systab);
      EXPECT_EQ(m.read<uint32_t>(esp + 12), page);
      // Long mode with interrupts off, on the identity map.
      EXPECT_TRUE(m.reg(UC_X86_REG_CR0) & (1u << 31));
      EXPECT_TRUE(m.msr(0xc0000080) & (1u << 10)) << "EFER.LMA";
      EXPECT_FALSE(m.reg(UC_X86_REG_EFLAGS) & (1u << 9));
      expect_identity_map(m, s.cr3);
      // The data left by a previous run is gone, the threshold back at 5,
      // the far pointer names the gate and the firmware's code selector.
      std::vector<uint8_t> data(m.sym["efi_mixed_mode_tables"] - m.sym["__bss_start"]);
      uc_mem_read(m.uc, m.at("__bss_start"), data.data(), data.size());
      EXPECT_EQ(std::count(data.begin(), data.end(), 0), ptrdiff_t(data.size()));
      EXPECT_EQ(m.read<int32_t>(m.at("efi_print_threshold")), 5);
      EXPECT_EQ(m.read<uint8_t>(m.at("efi_firmware_is_64bit")), 0);
      EXPECT_EQ(m.read<uint32_t>(m.at("efi_mixed_call_farptr")), m.at("efi32_call_gate"));
      EXPECT_EQ(m.read<uint16_t>(m.at("efi_mixed_call_farptr") + 4), fw_code_selector);
    }
  }
}

// A loader that enters twice: the far pointer stays right.
TEST(efi32_handoff_entry, a_second_entry_finds_the_gate_again) {
  machine m;
  uint64_t esp = stack_area + 4;
  ASSERT_EQ(m.call32(m.at("efi32_handoff_entry"), esp, {return_to, handle, systab, page}, m.at("efi_stub_entry")),
            UC_ERR_OK);
  ASSERT_EQ(m.call32(m.at("efi32_handoff_entry"), esp, {return_to, handle, systab, page + 0x1000},
                     m.at("efi_stub_entry")),
            UC_ERR_OK);
  ASSERT_EQ(m.reg(UC_X86_REG_RIP), m.at("efi_stub_entry"));
  EXPECT_EQ(m.reg(UC_X86_REG_RDX), page + 0x1000);
  EXPECT_EQ(m.read<uint32_t>(m.at("efi_mixed_call_farptr")), m.at("efi32_call_gate"));
}

// The IA32 image entry asks for long mode, and only where it may ask.
TEST(efi32_image_entry, refuses_a_processor_without_long_mode_and_changes_nothing) {
  struct cpu_case {
    const char* name;
    cpuid_model cpu;
    bool enters;
  };
  const cpu_case cases[] = {
      {"long mode", {0x80000008, 1u << 29}, true},
      {"no long mode", {0x80000008, 0}, false},
      {"highest extended leaf below 0x80000001", {0x80000000, 1u << 29}, false},
  };
  for (const cpu_case& c : cases) {
    for (uint64_t mod : {0u, 12u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", ESP mod 16 = " << mod);
      machine m;
      m.cpu = &c.cpu;
      fill_zero_initialised_data(m, 0);
      m.write<uint32_t>(m.at("__bss_start") + 0x40, 0x5e5e5e5e);  // left by the firmware's loader: kept
      uint64_t esp = stack_area + mod;
      std::vector<uint32_t> below(16, 0xa5a5a5a5);
      uc_mem_write(m.uc, esp - 64, below.data(), 64);
      m.set(UC_X86_REG_RSI, 0x51515151);
      m.set(UC_X86_REG_RDI, 0xd1d1d1d1);
      m.set(UC_X86_REG_RBP, 0xb0b0b0b0);
      // RBX is the bootstrap's jump target: the entry must give it back.
      std::vector<uint8_t> image_before(m.sym["__image_end"]);
      uc_mem_read(m.uc, image_base, image_before.data(), image_before.size());
      uint64_t until = c.enters ? m.at("efi_stub_entry") : return_to;
      uc_err err = m.call32(m.at("efi32_image_entry"), esp, {return_to, handle, systab}, until);
      ASSERT_EQ(err, UC_ERR_OK) << uc_strerror(err) << " at 0x" << std::hex << m.reg(UC_X86_REG_RIP);
      ASSERT_EQ(m.reg(UC_X86_REG_RIP), until);
      if (c.enters) {
        EXPECT_EQ(m.reg(UC_X86_REG_RDI), handle);
        EXPECT_EQ(m.reg(UC_X86_REG_RSI), systab);
        EXPECT_EQ(m.reg(UC_X86_REG_RDX), 0u) << "no page";
        EXPECT_EQ(m.reg(UC_X86_REG_RSP) % 16, 8u);
        EXPECT_EQ(m.read<uint32_t>(m.at("__bss_start") + 0x40), 0x5e5e5e5eu) << "the data is not cleared";
        continue;
      }
      EXPECT_EQ(uint32_t(m.reg(UC_X86_REG_RAX)), 0x80000003u);
      EXPECT_EQ(uint32_t(m.reg(UC_X86_REG_RBX)), uint32_t(m.at("efi32_image_entry")));
      EXPECT_EQ(uint32_t(m.reg(UC_X86_REG_RSI)), 0x51515151u);
      EXPECT_EQ(uint32_t(m.reg(UC_X86_REG_RDI)), 0xd1d1d1d1u);
      EXPECT_EQ(uint32_t(m.reg(UC_X86_REG_RBP)), 0xb0b0b0b0u);
      EXPECT_EQ(m.reg(UC_X86_REG_RSP), esp + 4) << "returned to its caller";
      std::vector<uint32_t> after(16);
      uc_mem_read(m.uc, esp - 64, after.data(), 64);
      for (int i = 0; i < 15; ++i) EXPECT_EQ(after[i], 0xa5a5a5a5u) << "stack word " << i;
      EXPECT_EQ(after[15], uint32_t(m.at("efi32_image_entry"))) << "its own slot: the saved EBX";
      std::vector<uint8_t> image_after(image_before.size());
      uc_mem_read(m.uc, image_base, image_after.data(), image_after.size());
      EXPECT_TRUE(image_after == image_before) << "the image was written";
      for (auto [leaf, sub] : m.cpuid_asked) EXPECT_LE(leaf, std::max(c.cpu.ext_max, 0x80000000u));
    }
  }
}

// efi_call_32bit: eight arguments through the gate to a firmware function in
// 32-bit protected mode without paging, and back to 64-bit mode with every
// register the caller keeps intact.
TEST(efi_call_32bit, calls_the_firmware_in_32_bit_mode_and_comes_back_whole) {
  machine m;
  ASSERT_EQ(m.call32(m.at("efi32_handoff_entry"), stack_area, {return_to, handle, systab, page}, m.at("efi_stub_entry")),
            UC_ERR_OK);
  ASSERT_EQ(m.reg(UC_X86_REG_RIP), m.at("efi_stub_entry"));
  // A System V call: arguments 6 to 8 in the caller's stack slots, each
  // argument with a high half that must be dropped.
  uint64_t rsp = m.reg(UC_X86_REG_RSP) - 0x100;
  rsp &= ~uint64_t(15);
  rsp -= 8;
  const uint64_t args[8] = {0xa1a1a1a100000011, 0xa2a2a2a200000022, 0xa3a3a3a300000033, 0xa4a4a4a400000044,
                            0xa5a5a5a500000055, 0xa6a6a6a600000066, 0xa7a7a7a700000077, 0xa8a8a8a800000088};
  m.write<uint64_t>(rsp, return_to);
  for (int i = 0; i < 3; ++i) m.write<uint64_t>(rsp + 8 + 8 * i, args[5 + i]);
  m.set(UC_X86_REG_RSP, rsp);
  m.set(UC_X86_REG_RDI, 0xffffffff00000000ull | fw_function);
  const int arg_regs[5] = {UC_X86_REG_RSI, UC_X86_REG_RDX, UC_X86_REG_RCX, UC_X86_REG_R8, UC_X86_REG_R9};
  for (int i = 0; i < 5; ++i) m.set(arg_regs[i], args[i]);
  const int kept[6] = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14,
                       UC_X86_REG_R15};
  for (int i = 0; i < 6; ++i) m.set(kept[i], 0x1234567800000000ull * (i + 1) + 0x9abcdef0 + i);
  uc_err err = uc_emu_start(m.uc, m.at("efi_call_32bit"), return_to, 0, 100000);
  ASSERT_EQ(err, UC_ERR_OK) << uc_strerror(err) << " at 0x" << std::hex << m.reg(UC_X86_REG_RIP);
  ASSERT_EQ(m.reg(UC_X86_REG_RIP), return_to);
  ASSERT_TRUE(m.firmware_ran);

  fw_record fw = m.read<fw_record>(fw_record_at);
  EXPECT_FALSE(fw.cr0 & (1u << 31)) << "paging off while the firmware runs";
  EXPECT_FALSE(fw.efer & (1u << 8)) << "EFER.LME off while the firmware runs";
  EXPECT_EQ(fw.cs & 0xffff, fw_code_selector);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fw.args[i], uint32_t(args[i])) << "argument " << i + 1;

  EXPECT_EQ(uint32_t(m.reg(UC_X86_REG_RAX)), 0x8000000eu);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m.reg(kept[i]), 0x1234567800000000ull * (i + 1) + 0x9abcdef0 + i) << i;
  EXPECT_EQ(m.reg(UC_X86_REG_RSP), rsp + 8);
  EXPECT_TRUE(m.reg(UC_X86_REG_CR0) & (1u << 31));
  EXPECT_TRUE(m.msr(0xc0000080) & (1u << 10)) << "EFER.LMA";
  EXPECT_FALSE(m.reg(UC_X86_REG_EFLAGS) & (1u << 9)) << "interrupts off again after the firmware enabled them";
  EXPECT_EQ(m.reg(UC_X86_REG_CS), 0x48u) << "the 64-bit selector of the copy";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.read<uint64_t>(rsp + 8 + 8 * i), args[5 + i]) << "caller's slot";
}

// The 64-bit hand-off entry also sets the print threshold back.
TEST(efi_handoff_entry64, sets_the_print_threshold_back_to_its_default) {
  machine m;
  m.write<int32_t>(m.at("efi_print_threshold"), 1);
  uint64_t rsp = stack_area - 8;
  m.write<uint64_t>(rsp, return_to);
  m.set(UC_X86_REG_RSP, rsp);
  m.set(UC_X86_REG_RDI, handle);
  m.set(UC_X86_REG_RSI, systab);
  m.set(UC_X86_REG_RDX, page);
  // The emulator starts in 64-bit mode with paging off; the hand-off entry
  // needs no more.
  uc_err err = uc_emu_start(m.uc, m.at("efi_handoff_entry64"), m.at("efi_stub_entry"), 0, 2000000);
  ASSERT_EQ(err, UC_ERR_OK) << uc_strerror(err);
  EXPECT_EQ(m.read<int32_t>(m.at("efi_print_threshold")), 5);
  EXPECT_EQ(m.reg(UC_X86_REG_RDX), page);
}

}  // namespace
