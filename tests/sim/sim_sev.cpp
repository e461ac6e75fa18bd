/*
 * Plays the hypervisor and the SEV hardware for guest code that runs on the host, where guest
 * addresses are plain host pointers. hw_vmgexit reads the GHCB MSR: a page address leads to
 * ghcb_exit, while other values are requests answered through the same MSR. Page state changes,
 * hw_pvalidate, hw_rmpadjust and hw_touch share the frame table sim_sev.rmp, and hw_touch also
 * checks it against cached translations. A test calls sim_sev_reset_machine first, since it sets
 * the status MSR that the simulated instructions test. Steps the model rejects throw sim_fault.
 */
#include "tests/sim/sim_sev.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <string>

sim_sev_machine sim_sev;

namespace {

constexpr uint32_t msr_ghcb = 0xc0010130;
constexpr uint32_t msr_status = 0xc0010131;
constexpr uint64_t status_es_or_snp = 0x6;
constexpr uint64_t status_snp = 0x4;
constexpr uint64_t exit_cpuid = 0x72;
constexpr uint64_t exit_ioio = 0x7b;
constexpr uint64_t exit_rdtsc = 0x6e;
constexpr uint64_t exit_rdtscp = 0x87;

// The hook that sim.cpuid_hook held when the machine was reset. sim_cpuid_truth asks this copy, so
// a hook installed later changes what the guest's own CPUID sees but not what the hypervisor
// answers.
std::function<bool(uint32_t, uint32_t, hw_cpuid_regs&)> plain_cpuid_hook;

// A bump allocator: the mapping is made on the first sim_low_alloc and kept across resets, which
// just rewind `used`.
struct low_arena {
  uint8_t* base = nullptr;
  uint64_t size = 16 << 20, used = 0;
} arena;

uint64_t guest_status() {
  // Uses find so that a status query does not create the MSR; without an entry the guest counts as
  // having no SEV feature on.
  auto it = sim.msrs.find(msr_status);
  return it == sim.msrs.end() ? 0 : it->second;
}

uint64_t& ghcb_msr() { return sim.msrs[msr_ghcb]; }

void require_es(const char* what) {
  if (!(guest_status() & status_es_or_snp)) throw sim_fault{std::string(what) + " outside an SEV-ES guest"};
}

uint64_t read_u64(uint64_t address) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
  return v;
}

// The bitmap at 0x3f0 has one bit for each 8-byte field below 0x400. Offset 0x390 is bit 114,
// which is bit 50 of the second word.
bool is_valid(uint64_t page, uint32_t offset) {
  uint32_t bit = offset / 8;
  return (read_u64(page + 0x3f0 + 8 * (bit / 64)) >> (bit % 64)) & 1;
}

void set_valid(uint64_t page, uint32_t offset) {
  uint32_t bit = offset / 8;
  uint64_t w = read_u64(page + 0x3f0 + 8 * (bit / 64)) | (uint64_t(1) << (bit % 64));
  std::memcpy(reinterpret_cast<void*>(page + 0x3f0 + 8 * (bit / 64)), &w, 8);
}

void write_u64(uint64_t address, uint64_t v) { std::memcpy(reinterpret_cast<void*>(address), &v, 8); }

// An output field with its valid bit, spoiled as the hostile knobs say.
void put_output(uint64_t page, uint32_t offset, uint64_t value) {
  const sim_ghcb_hv& hv = sim_sev.ghcb;
  write_u64(page + offset, value | hv.junk_upper);
  // The current exit is already in exit_codes, so a drop_from_exit of 0 spoils the first exit and
  // 1 starts with the second. A dropped field still gets its value; just its valid bit stays
  // clear.
  if (hv.exit_codes.size() > hv.drop_from_exit)
    for (uint32_t bit : hv.drop_valid_bits)
      if (bit == offset / 8) return;
  set_valid(page, offset);
}

void put_result(uint64_t page, uint64_t info1, uint64_t info2) {
  write_u64(page + 0x398, info1);
  write_u64(page + 0x3a0, info2);
  // With keeps_valid_bits also set, the bits that the guest set for its own inputs at these
  // offsets remain, so the fields can still look valid.
  if (sim_sev.ghcb.result_without_valid_bits) return;
  set_valid(page, 0x398);
  set_valid(page, 0x3a0);
}

constexpr uint64_t ioio_in = 1, ioio_string = 4;

uint32_t ioio_bytes(uint64_t info1) { return (info1 & 0x40) ? 4 : (info1 & 0x20) ? 2 : 1; }

// The exit information must describe one access, and string data must lie in
// the page's shared buffer.
void check_ioio(uint64_t page, uint64_t info1, uint64_t info2, std::vector<std::string>& wrong) {
  uint64_t sizes = (info1 >> 4) & 7;
  // Exactly one size bit may be set: a value of 3 would claim one and two bytes at once.
  if (sizes != 1 && sizes != 2 && sizes != 4) wrong.push_back("IOIO data size bits " + std::to_string(sizes));
  if (info1 >> 32) wrong.push_back("IOIO information above bit 31");
  if (info1 & ioio_string) {
    uint64_t scratch = read_u64(page + 0x3a8);
    // The shared buffer spans 0x800 to 0xff0, 2032 bytes, so a string of 4-byte accesses can have
    // at most 508 of them.
    if (scratch < page + 0x800 || scratch + info2 * ioio_bytes(info1) > page + 0xff0)
      wrong.push_back("string data outside the shared buffer");
  } else {
    uint64_t rax = read_u64(page + 0x1f8);
    uint32_t b = ioio_bytes(info1);
    // An IN must arrive with RAX zero, and an OUT must not carry bits above its size: a one-byte
    // OUT of 0x141 is wrong because 0x141 >> 8 is 1.
    if ((info1 & ioio_in) ? rax != 0 : (b < 8 && (rax >> (8 * b)))) wrong.push_back("IOIO RAX beyond the data size");
    if (info2 != 0) wrong.push_back("IOIO count with a single access");
  }
}

void answer_ioio(uint64_t page, uint64_t info1, uint64_t info2) {
  sim_sev.ioio_exits.push_back({info1, info2});
  uint16_t port = uint16_t(info1 >> 16);
  uint32_t b = ioio_bytes(info1);
  if (info1 & ioio_string) {
    uint64_t buffer = read_u64(page + 0x3a8);
    // The string is played as single accesses in rising address order, so a device model sees the
    // same sequence as from separate port instructions.
    for (uint64_t i = 0; i < info2; i++) {
      uint32_t v = 0;
      if (info1 & ioio_in) {
        v = sim_port_in(port, uint8_t(b));
        std::memcpy(reinterpret_cast<void*>(buffer + i * b), &v, b);
      } else {
        std::memcpy(&v, reinterpret_cast<const void*>(buffer + i * b), b);
        sim_port_out(port, uint8_t(b), v);
      }
    }
  } else if (info1 & ioio_in) {
    put_output(page, 0x1f8, sim_port_in(port, uint8_t(b)));
  } else {
    sim_port_out(port, uint8_t(b), uint32_t(read_u64(page + 0x1f8)));
  }
  put_result(page, 0, 0);
}

// A GHCB exit: the page is checked as the GHCB protocol has it, then the exit
// is answered (CPUID, port I/O, RDTSC(P) and the termination report are modelled).
void ghcb_exit(uint64_t page) {
  sim_ghcb_hv& hv = sim_sev.ghcb;
  // Read up front, because put_result later overwrites both information fields with the answer.
  uint64_t code = read_u64(page + 0x390), info1 = read_u64(page + 0x398), info2 = read_u64(page + 0x3a0);
  hv.exit_codes.push_back(code);
  std::vector<std::string> wrong;
  uint32_t usage;
  uint16_t version;
  std::memcpy(&usage, reinterpret_cast<const void*>(page + 0xffc), 4);
  std::memcpy(&version, reinterpret_cast<const void*>(page + 0xffa), 2);
  // The version expected in the page is the hypervisor's highest, capped at 2: an hv_max of 1
  // expects 1 and an hv_max of 3 expects 2.
  uint16_t negotiated = sim_sev.hv_max < 2 ? sim_sev.hv_max : 2;
  if (usage != 0) wrong.push_back("usage " + std::to_string(usage));
  if (version != negotiated) wrong.push_back("version " + std::to_string(version));
  // Just the latest registration counts, so registering a second page makes exits through the
  // first one wrong.
  if ((guest_status() & status_snp) &&
      (sim_sev.registered_ghcbs.empty() || sim_sev.registered_ghcbs.back() != page))
    wrong.push_back("exit through an unregistered page");
  // The code and both information fields are needed for each exit. CPUID adds leaf, subleaf and
  // the field at 0x3e8; port I/O adds the buffer address for strings and RAX otherwise.
  std::vector<uint32_t> inputs = {0x390, 0x398, 0x3a0};
  if (code == exit_cpuid) inputs.insert(inputs.end(), {0x1f8, 0x308, 0x3e8});
  if (code == exit_ioio) inputs.push_back((info1 & ioio_string) ? 0x3a8 : 0x1f8);
  for (uint32_t offset : inputs)
    if (!is_valid(page, offset)) wrong.push_back("input 0x" + std::to_string(offset) + " not valid");
  if (code == exit_ioio) check_ioio(page, info1, info2, wrong);
  if (code == exit_cpuid)
    hv.cpuid_xss.push_back(is_valid(page, 0x140) ? std::optional<uint64_t>(read_u64(page + 0x140)) : std::nullopt);
  if (code != exit_cpuid && code != exit_ioio && code != exit_rdtsc && code != exit_rdtscp && code != 0x8000fffe)
    wrong.push_back("unmodelled exit " + std::to_string(code));
  // Logged before the exit can throw, so a test finds the whole list and not just the first entry
  // named in the fault.
  hv.violations.insert(hv.violations.end(), wrong.begin(), wrong.end());

  // A malformed termination request under `strict` does not end the guest but falls through to the
  // error answer below. In info1 the reason set is in the low 4 bits and the code in the next 8:
  // 0x21 is set 1, code 2.
  if (code == 0x8000fffe && (wrong.empty() || !hv.strict)) {
    sim_sev.terminations.push_back({info1 & 0xf, (info1 >> 4) & 0xff});
    throw sim_guest_terminated{info1 & 0xf, (info1 >> 4) & 0xff, true, info2};
  }
  // The answer replaces the valid bitmap, unless this hypervisor only adds to it.
  if (!hv.keeps_valid_bits) {
    // Has to follow the input checks, which read these bits. From here on a bit is set just for
    // fields that the answer fills in.
    write_u64(page + 0x3f0, 0);
    write_u64(page + 0x3f8, 0);
  }
  if (!wrong.empty()) {
    // Without `strict` a bad exit stops the test at once; with it the guest gets an error in info1
    // and must cope.
    if (!hv.strict) throw sim_fault{"GHCB exit the hypervisor cannot take: " + wrong.front()};
    put_result(page, 2, 0);
    return;
  }
  // A scripted result replaces the model's answer: no output field is written, though the exit is
  // already logged and checked.
  if (hv.result) {
    put_result(page, hv.result->first, hv.result->second);
    return;
  }
  if (code == exit_ioio) return answer_ioio(page, info1, info2);
  if (code == exit_rdtsc || code == exit_rdtscp) {
    uint64_t tsc = sim_tsc_next();
    // The counter is returned in halves, the low 32 bits in the first field and the high 32 in the
    // second.
    put_output(page, 0x1f8, uint32_t(tsc));
    put_output(page, 0x310, tsc >> 32);
    if (code == exit_rdtscp) put_output(page, 0x308, sim_sev.tsc_aux);
    put_result(page, 0, 0);
    return;
  }
  // Just CPUID gets this far: the other modelled codes have returned or thrown, and unknown ones
  // were rejected as wrong.
  hw_cpuid_regs r = sim_cpuid_truth(uint32_t(read_u64(page + 0x1f8)), uint32_t(read_u64(page + 0x308)));
  put_output(page, 0x1f8, r.eax);
  put_output(page, 0x318, r.ebx);
  put_output(page, 0x308, r.ecx);
  put_output(page, 0x310, r.edx);
  put_result(page, 0, 0);
}

bool tlb_encrypted(uint64_t page) {
  // An entry remembers how many CR3 writes had been logged when it was filled. One filled after 2
  // writes is ignored once a third is made, which models the flush. Until then, or until
  // hw_invlpg, the old encryption state is returned even if the page tables have changed.
  size_t cr3_writes = 0;
  for (auto& w : sim.cr_writes) cr3_writes += w.first == 3;
  auto it = sim_sev.tlb.find(page);
  if (it != sim_sev.tlb.end() && it->second.second == cr3_writes) return it->second.first;
  if (!sim_sev.translation_encrypted) throw sim_fault{"stale-translation model without a page-table view"};
  bool enc = sim_sev.translation_encrypted(page);
  sim_sev.tlb[page] = {enc, cr3_writes};
  return enc;
}

uint64_t msr_protocol(uint64_t request) {
  // The low 12 bits choose the request, and the answer has its own code in the same place. An
  // unknown request gets 0.
  switch (request & 0xfff) {
    // Highest version in bits 48 to 63, lowest in bits 32 to 47: 2 and 1 give 0x0002000100000001.
    case 0x002: return (uint64_t(sim_sev.hv_max) << 48) | (uint64_t(sim_sev.hv_min) << 32) | 0x001;
    case 0x004: {
      hw_cpuid_regs r = sim_cpuid_truth(uint32_t(request >> 32), 0);
      uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
      // One register per request, chosen by bits 30 and 31: 0 is EAX, 3 is EDX. A full CPUID leaf
      // takes four requests.
      return (uint64_t(regs[(request >> 30) & 3]) << 32) | 0x005;
    }
    case 0x012:
      sim_sev.registered_ghcbs.push_back(request & ~0xfffull);
      return (request & ~0xfffull) | 0x013;
    case 0x014: {
      uint64_t page = request & 0x000ffffffffff000ull;
      uint32_t op = uint32_t((request >> 52) & 0xf);
      sim_sev.page_state_changes.push_back({page, op});
      sim_rmp_frame& f = sim_sev.rmp[page >> 12];
      if (op == 2) {
        // The guest must take back its validation before it gives a page away, so the order is
        // hw_pvalidate first, then this request.
        if (f.assigned && f.validated) throw sim_fault{"page made shared while still validated"};
        f.assigned = false;
        f.validated = false;
      } else if (op == 1) {
        f.assigned = true;
        // A page made private starts out unvalidated; the guest has to run hw_pvalidate before
        // hw_touch accepts it.
        f.validated = false;
      }
      return 0x015;
    }
    case 0x080: return (sim_sev.hv_features << 12) | 0x081;
    default: return 0;
  }
}

}  // namespace

hw_cpuid_regs sim_cpuid_truth(uint32_t leaf, uint32_t subleaf) {
  hw_cpuid_regs r{};
  if (plain_cpuid_hook && plain_cpuid_hook(leaf, subleaf, r)) return r;
  auto it = sim.cpuid.find({leaf, subleaf});
  // Falls back from the exact subleaf to an entry stored under 0xffffffff, which matches whichever
  // subleaf was asked for; with neither, the registers are zero.
  if (it == sim.cpuid.end()) it = sim.cpuid.find({leaf, 0xffffffffu});
  return it == sim.cpuid.end() ? hw_cpuid_regs{} : it->second;
}

// Hands out memory at addresses that fit in 32 bits. Nothing is freed one by one:
// sim_sev_reset_machine takes the whole arena back, and pointers from before it must not be used
// again.
uint8_t* sim_low_alloc(uint64_t bytes, uint64_t align) {
  if (!arena.base) {
    void* p = mmap(nullptr, arena.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("MAP_32BIT mapping failed");
    arena.base = static_cast<uint8_t*>(p);
    // The non-zero fill means that callers cannot count on getting zeroed memory.
    std::memset(arena.base, 0xa5, arena.size);
  }
  // Rounds up to a power of two, which `align` must be: 0x1001 with an alignment of 0x1000 becomes
  // 0x2000.
  arena.used = (arena.used + align - 1) & ~(align - 1);
  if (arena.used + bytes > arena.size) throw std::runtime_error("low arena exhausted");
  uint8_t* p = arena.base + arena.used;
  arena.used += bytes;
  return p;
}

void sim_sev_reset_machine(uint64_t status, uint32_t sev_eax, uint32_t sev_ebx) {
  // Comes first, as the CPUID leaves and the status MSR set below would not survive a later reset.
  sim_reset();
  sim_sev = sim_sev_machine{};
  if (arena.base) std::memset(arena.base, 0xa5, arena.used);
  arena.used = 0;
  sim_set_cpu(sim_cpu_qemu64());
  sim_set_cpuid(1, 0, {0x00a20f12, 0x00000800, 0x80002001u | (1u << 30), 0x078bfbff});
  if (sev_eax) {
    sim_set_cpuid(0x80000000, 0, {0x80000021, 0x68747541, 0x444d4163, 0x69746e65});
    sim_set_cpuid(0x8000001f, 0, {sev_eax, sev_ebx, 0x1fd, 0});
  }
  sim.msrs[msr_status] = status;
  plain_cpuid_hook = sim.cpuid_hook;
}

uint64_t sim_sev_status() { return guest_status(); }

extern "C" {

void hw_vmgexit() {
  require_es("VMGEXIT");
  uint64_t request = ghcb_msr();
  // A non-zero value with the low 12 bits clear is the address of a page-aligned GHCB; requests
  // have their code in those bits.
  if ((request & 0xfff) == 0 && request != 0) return ghcb_exit(request);
  sim_sev.requests.push_back(request);
  if ((request & 0xfff) == 0x100) {
    // Reason set in bits 12 to 15, code in bits 16 to 23: 0x21100 is set 1, code 2.
    uint64_t set = (request >> 12) & 0xf, code = (request >> 16) & 0xff;
    sim_sev.terminations.push_back({set, code});
    if (!sim_sev.return_from_termination) throw sim_guest_terminated{set, code, false, 0};
    return;
  }
  // A test's `answer` goes before the model; when it returns nothing, msr_protocol answers as
  // usual.
  if (sim_sev.answer)
    if (auto a = sim_sev.answer(request)) {
      ghcb_msr() = *a;
      return;
    }
  ghcb_msr() = msr_protocol(request);
}

uint32_t hw_pvalidate(uint64_t address, uint32_t page_size, uint32_t validate, bool* unchanged) {
  if (!(guest_status() & status_snp)) throw sim_fault{"PVALIDATE outside an SNP guest"};
  sim_rmp_frame& f = sim_sev.rmp[address >> 12];
  *unchanged = false;
  sim_sev.pvalidates.push_back(address);
  if (!f.assigned) return 1;
  // A 4 KiB request on a frame covered by a 2 MiB entry is refused with 6, a size mismatch, and
  // leaves the state alone.
  if (f.covered_2m && page_size == 0) return 6;
  // Repeating the present state still returns 0; `unchanged` is the sole sign that nothing was
  // done, so the caller has to look at both.
  if (f.validated == (validate != 0)) {
    *unchanged = true;
    return 0;
  }
  f.validated = validate != 0;
  return 0;
}

uint32_t hw_rmpadjust(uint64_t address, uint32_t page_size, uint64_t) {
  if (!(guest_status() & status_snp)) throw sim_fault{"RMPADJUST outside an SNP guest"};
  sim_sev.rmpadjust_pages.push_back(address);
  if (sim_sev.vmpl != 0) return 2;
  auto it = sim_sev.rmp.find(address >> 12);
  // A frame without a record is accepted, and find leaves it unrecorded.
  if (it == sim_sev.rmp.end()) return 0;
  if (!it->second.assigned) return 1;
  if (it->second.covered_2m && page_size == 0) return 6;
  return 0;
}

uint8_t hw_svsm_vmgexit(hw_svsm_regs* regs, volatile uint8_t* pending, uint8_t exchange) {
  require_es("VMGEXIT");
  *pending = 1;
  sim_sev.svsm.calls.push_back(*regs);
  sim_sev.svsm.msr_at_call.push_back(ghcb_msr());
  if (ghcb_msr() != 0x16) throw sim_fault{"SVSM call without the run-at-VMPL request"};
  sim_sev.svsm_interrupts.push_back(sim_sev.interrupts_enabled);
  uint64_t result = 0;
  // A queued result is returned as it is, without carrying out the request, so no frame changes
  // state.
  if (!sim_sev.svsm.results.empty()) {
    result = sim_sev.svsm.results.front();
    sim_sev.svsm.results.pop_front();
  } else if (regs->rax == 1 && regs->rcx == reinterpret_cast<uint64_t>(pending) + 8) {
    // Core-protocol PVALIDATE of the one entry in the calling area.
    uint64_t area = reinterpret_cast<uint64_t>(pending);
    uint32_t header;
    std::memcpy(&header, reinterpret_cast<const void*>(area + 8), 4);
    uint64_t entry = read_u64(area + 0x10);
    if (header != 1) throw sim_fault{"SVSM PVALIDATE request with other than one entry"};
    bool unchanged = false;
    // The entry packs the page address with the size in bits 0 and 1 and the validate flag in bit
    // 2: 0x7004 validates the 4 KiB page at 0x7000.
    uint32_t rc = hw_pvalidate(entry & ~0xfffull, entry & 3, (entry >> 2) & 1, &unchanged);
    // Instruction errors are offset into the SVSM's result range, so a size mismatch of 6 becomes
    // 0x80001006. An unchanged page has a code of its own.
    result = rc ? 0x80001000 + rc : unchanged ? 0x80001010 : 0;
  }
  regs->rax = result;
  if (!sim_sev.svsm.leave_pending) *pending = 0;
  ghcb_msr() = sim_sev.svsm.response.value_or(0x017);
  // Imitates the exchange that follows the exit: a non-zero return means that the call was not
  // taken, as leave_pending arranges.
  uint8_t old = *pending;
  *pending = exchange;
  return old;
}

uint64_t hw_read_via_cr3(uint64_t top_table, const volatile uint64_t* address) {
  sim_sev.read_via_cr3_tables.push_back(top_table);
  if (sim_sev.read_via_cr3) return sim_sev.read_via_cr3(top_table, address);
  return *address;
}

void hw_halt_with_stack(uint64_t stack_pointer) {
  sim_sev.halt_stack = stack_pointer;
  sim.halt_count++;
  throw sim_halted{sim.halt_count};
}
}

// Caches the page's present translation as an earlier access would. If the tables change
// afterwards without a flush, hw_touch works with the old state.
void sim_tlb_fill(uint64_t address) { tlb_encrypted(address & ~0xfffull); }

extern "C" {

uint64_t hw_irq_save() {
  // Bit 9 (0x200) is the interrupt flag. A nested save returns 0x2, so its restore leaves
  // interrupts off and just the outermost one turns them on again.
  uint64_t flags = sim_sev.interrupts_enabled ? 0x202 : 0x2;
  sim_sev.interrupts_enabled = false;
  return flags;
}

void hw_irq_restore(uint64_t flags) {
  if (flags & 0x200) sim_sev.interrupts_enabled = true;
}

void hw_invlpg(uint64_t address) {
  sim_sev.invlpgs.push_back(address);
  sim_sev.tlb.erase(address & ~0xfffull);
}

void hw_touch(const volatile void* address) {
  uint64_t a = reinterpret_cast<uint64_t>(address);
  sim_sev.touches.push_back(a);
  (void)*static_cast<const volatile uint8_t*>(address);
  if (!sim_sev.stale_translations) return;
  uint64_t page = a & ~0xfffull;
  bool enc = tlb_encrypted(page);
  auto it = sim_sev.rmp.find(page >> 12);
  // A frame without a record counts as private and skips the validation check below.
  bool private_page = it == sim_sev.rmp.end() || it->second.assigned;
  // The cached view and the frame table must agree, so changing one without the other, or leaving
  // out the flush, faults here.
  if (enc != private_page) throw sim_fault{enc ? "private access to a shared page" : "shared access to a private page"};
  if (private_page && it != sim_sev.rmp.end() && !it->second.validated) throw sim_fault{"access to a page that is not validated"};
}
}
