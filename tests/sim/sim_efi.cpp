/*
 * Plays UEFI firmware inside the test process, for a native 64-bit caller or a mixed one that
 * calls 32-bit firmware. reset() comes first: it wipes two fixed memory ranges and builds the
 * tables, registering each function slot under an id in fns. Native slots hold thunks that enter
 * dispatch64, mixed slots hold tokens that efi_call_32bit hands to dispatch32, and both decode the
 * arguments by the function's shape and end in invoke(). The handlers work on shared state:
 * regions is the memory map, live holds the allocations, and map_key ties a map to
 * ExitBootServices.
 */
#include "tests/sim/sim_efi.h"

#include "efistub/efi_protocols.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define SIM_ASAN 1
#endif

sim_efi_firmware sim_efi;

extern "C" char __executable_start[];
extern "C" char _end[];

namespace {

// In mixed mode a function pointer is only a number: id 3 becomes 0xfe000030, and dispatch32 turns
// it back. All 1024 ids stay below 4 GiB.
constexpr uint64_t token_base = 0xfe000000;
constexpr unsigned token_step = 16;
// One thunk is instantiated per id, so this is a hard limit that new_fn enforces.
constexpr unsigned max_fns = 1024;
constexpr uint64_t low_stack_bytes = 1 << 20;
// The stack for run() takes the last 1 MiB of the arena, and low() refuses to grow into it.
constexpr uint64_t arena_stack = sim_efi_arena_base + sim_efi_arena_bytes - low_stack_bytes;
constexpr uint64_t page = efi_page_bytes;
constexpr uint64_t ram_end = sim_efi_ram_base + sim_efi_ram_bytes;
constexpr uint64_t default_attributes = efi_memory_uc | efi_memory_wc | efi_memory_wt | efi_memory_wb;
// allocate_range refuses types from here up to 0x6fffffff; those from 0x70000000 on are open to
// OEMs and operating systems.
constexpr uint32_t efi_max_memory_type = 16;

void poison(uint64_t a, uint64_t n) {
#ifdef SIM_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(a), n);
#else
  (void)a, (void)n;
#endif
}
void unpoison(uint64_t a, uint64_t n) {
#ifdef SIM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(a), n);
#else
  (void)a, (void)n;
#endif
}

void map_fixed(uint64_t base, uint64_t bytes) {
  // MAP_FIXED_NOREPLACE fails instead of replacing a mapping that is already there. A kernel that
  // doesn't know the flag treats the address as a hint, so the result is compared with base and
  // not just with MAP_FAILED.
  void* p = mmap(reinterpret_cast<void*>(base), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p != reinterpret_cast<void*>(base)) {
    std::fprintf(stderr, "sim_efi: cannot map 0x%llx bytes at 0x%llx\n", (unsigned long long)bytes,
                 (unsigned long long)base);
    std::abort();
  }
}

// The ranges are mapped once per process and stay mapped; reset() only wipes them, so addresses
// are the same in each test.
void ensure_mapped() {
  static bool done = false;
  if (done) return;
  map_fixed(sim_efi_arena_base, sim_efi_arena_bytes);
  map_fixed(sim_efi_ram_base, sim_efi_ram_bytes);
  done = true;
}

void wipe(uint64_t base, uint64_t bytes) {
  unpoison(base, bytes);
  // Dropping the pages of a private anonymous mapping makes the next access read zeros, without
  // writing to the whole range.
  madvise(reinterpret_cast<void*>(base), bytes, MADV_DONTNEED);
}

bool same_guid(const efi_guid_halves& a, const efi_guid_halves& b) {
  return a.low == b.low && a.high == b.high;
}

// Copies by bytes because the address comes from the caller and need not be 8-byte aligned.
efi_guid_halves read_guid(uint64_t address) {
  efi_guid_halves g;
  std::memcpy(&g.low, reinterpret_cast<const void*>(address), 8);
  std::memcpy(&g.high, reinterpret_cast<const void*>(address + 8), 8);
  return g;
}

void write_guid(uint64_t address, const efi_guid_halves& g) {
  std::memcpy(reinterpret_cast<void*>(address), &g.low, 8);
  std::memcpy(reinterpret_cast<void*>(address + 8), &g.high, 8);
}

// Reads up to the zero unit, which the caller must supply; there is no length limit.
std::u16string read_utf16(uint64_t address) {
  std::u16string s;
  const char16_t* p = reinterpret_cast<const char16_t*>(address);
  while (*p) s.push_back(*p++);
  return s;
}

// For every kind but bytes the alignment is also the size, which size_of relies on. Only fn and
// word depend on the width; a u64 is aligned to 8 in mixed mode as well.
size_t align_of(sim_efi_record::kind k, efi_width w) {
  switch (k) {
    case sim_efi_record::kind::fn:
    case sim_efi_record::kind::word: return w == efi_width::mixed32 ? 4 : 8;
    case sim_efi_record::kind::u8: return 1;
    case sim_efi_record::kind::u16: return 2;
    case sim_efi_record::kind::u32: return 4;
    case sim_efi_record::kind::u64: return 8;
    case sim_efi_record::kind::bytes: return 1;
  }
  return 1;
}

size_t size_of(const sim_efi_record::field& f, efi_width w) {
  if (f.k == sim_efi_record::kind::bytes) return f.data.size();
  return align_of(f.k, w);
}

// --- ms_abi thunks: one per function id, all with ten arguments ---

template <unsigned I>
__attribute__((ms_abi)) uint64_t thunk(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                       uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                       uint64_t a8, uint64_t a9) {
  // The thunk reads ten arguments whatever the caller passed. The surplus ones hold leftover
  // register or stack contents, so dispatch64 copies only as many as the shape names.
  const uint64_t a[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
  return sim_efi.dispatch64(I, a);
}

template <unsigned... I>
constexpr auto make_thunks(std::integer_sequence<unsigned, I...>) {
  using fn = uint64_t __attribute__((ms_abi)) (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  return std::array<fn, sizeof...(I)>{&thunk<I>...};
}

const auto& thunks() {
  static const auto t = make_thunks(std::make_integer_sequence<unsigned, max_fns>{});
  return t;
}

// --- The low stack for mixed32 ---

ucontext_t caller_ctx, low_ctx;
// Passes the function to low_entry, because makecontext hands over only int arguments.
const std::function<void()>* low_fn;
// An exception cannot unwind from one context's stack into another's, so it is parked here and
// run() rethrows it.
std::exception_ptr low_exception;
#ifdef SIM_ASAN
// Filled in when low_entry starts; ASan needs the bounds again for the switch back.
const void* caller_stack_bottom;
size_t caller_stack_size;
#endif

// First and last function on the low stack. It must leave by switching contexts, since there is no
// frame below it to return to.
void low_entry() {
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &caller_stack_bottom, &caller_stack_size);
#endif
  try {
    (*low_fn)();
  } catch (...) {
    low_exception = std::current_exception();
  }
#ifdef SIM_ASAN
  // The null first argument tells ASan that this stack is finished, so its fake frames can be
  // released.
  __sanitizer_start_switch_fiber(nullptr, caller_stack_bottom, caller_stack_size);
#endif
  swapcontext(&low_ctx, &caller_ctx);
}

}  // namespace

// --- sim_efi_call ---

void sim_efi_call::put_word(unsigned i, uint64_t v) const {
  // Mixed mode writes only 4 bytes, as 32-bit firmware would, and leaves the next 4 alone. A value
  // with upper bits set fails the test, and its low half is still stored.
  if (sim_efi.mixed()) {
    uint32_t w = uint32_t(v);
    if (v >> 32) ADD_FAILURE() << fn.name << ": value 0x" << std::hex << v << " does not fit 32 bits";
    std::memcpy(ptr(i), &w, 4);
  } else {
    std::memcpy(ptr(i), &v, 8);
  }
}
void sim_efi_call::put_u32(unsigned i, uint32_t v) const { std::memcpy(ptr(i), &v, 4); }
void sim_efi_call::put_u64(unsigned i, uint64_t v) const { std::memcpy(ptr(i), &v, 8); }
uint64_t sim_efi_call::get_word(unsigned i) const {
  if (sim_efi.mixed()) {
    uint32_t w;
    std::memcpy(&w, ptr(i), 4);
    // The 32-bit value is zero-extended, so handlers can work with 64-bit numbers in both widths.
    return w;
  }
  uint64_t v;
  std::memcpy(&v, ptr(i), 8);
  return v;
}

// --- sim_efi_record ---

sim_efi_record& sim_efi_record::fn(std::string name, std::string shape, sim_efi_handler h) {
  // The handler may be empty. The slot still gets its place in the table, and invoke() reports a
  // call that no hook or forced status answers.
  fields_.push_back({kind::fn, 0, std::move(name), std::move(shape), std::move(h), {}});
  return *this;
}
sim_efi_record& sim_efi_record::word(uint64_t v) { fields_.push_back({kind::word, v, {}, {}, {}, {}}); return *this; }
sim_efi_record& sim_efi_record::u8(uint8_t v) { fields_.push_back({kind::u8, v, {}, {}, {}, {}}); return *this; }
sim_efi_record& sim_efi_record::u16(uint16_t v) { fields_.push_back({kind::u16, v, {}, {}, {}, {}}); return *this; }
sim_efi_record& sim_efi_record::u32(uint32_t v) { fields_.push_back({kind::u32, v, {}, {}, {}, {}}); return *this; }
sim_efi_record& sim_efi_record::u64(uint64_t v) { fields_.push_back({kind::u64, v, {}, {}, {}, {}}); return *this; }
sim_efi_record& sim_efi_record::bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  // The bytes are copied, so the source need not outlive this call.
  fields_.push_back({kind::bytes, 0, {}, {}, {}, std::vector<uint8_t>(b, b + n)});
  return *this;
}

// Lays the fields out as a C struct would, padding each one to its alignment. A u32 followed by a
// word puts the word at offset 8 natively and at 4 in mixed mode. An index past the last field
// gives the end without tail padding.
size_t sim_efi_record::offset_of(size_t i, efi_width w) const {
  size_t off = 0;
  for (size_t k = 0; k <= i && k < fields_.size(); ++k) {
    size_t a = align_of(fields_[k].k, w);
    off = (off + a - 1) / a * a;
    if (k == i) return off;
    off += size_of(fields_[k], w);
  }
  return off;
}

size_t sim_efi_record::size(efi_width w) const {
  size_t off = 0, max_align = 1;
  for (const field& f : fields_) {
    size_t a = align_of(f.k, w);
    max_align = std::max(max_align, a);
    off = (off + a - 1) / a * a + size_of(f, w);
  }
  // Rounds up to the largest alignment, as sizeof does: five u32 and one u8 take 21 bytes and give
  // 24.
  return (off + max_align - 1) / max_align * max_align;
}

// --- sim_efi_firmware: set-up ---

unsigned sim_efi_firmware::new_fn(std::string name, std::string shape, sim_efi_handler h) {
  if (fns.size() >= max_fns) {
    std::fprintf(stderr, "sim_efi: too many firmware functions\n");
    std::abort();
  }
  // The id is the position in fns. It is also what the thunk or token encodes, so entries must
  // keep their order until reset() clears the list.
  unsigned id = unsigned(fns.size());
  fns.push_back(sim_efi_fn{});
  fns.back().name = name;
  fns.back().shape = std::move(shape);
  fns.back().handler = std::move(h);
  // emplace keeps an existing entry, so when a name is registered twice, fn(name) still finds the
  // first one.
  by_name_.emplace(std::move(name), id);
  return id;
}

// The value a table slot holds: a token that fits 32 bits for mixed mode, or the address of a real
// function that native code can call.
uint64_t sim_efi_firmware::slot_value(unsigned id) const {
  if (mixed()) return token_base + uint64_t(id) * token_step;
  return uint64_t(uintptr_t(thunks()[id]));
}

void* sim_efi_firmware::low(size_t bytes, size_t align) {
  ensure_mapped();
  if (align < 1) align = 1;
  // Rounds up by division, so the alignment need not be a power of two.
  uint64_t a = (arena_next_ + align - 1) / align * align;
  if (a + bytes > arena_stack) {
    std::fprintf(stderr, "sim_efi: low arena exhausted\n");
    std::abort();
  }
  // Space is only ever handed out upwards, and reset() takes it all back. Since reset() also wipes
  // the arena, the memory reads as zero, and the table builders count on that for fields they
  // don't set.
  arena_next_ = a + bytes;
  return reinterpret_cast<void*>(a);
}

uint64_t sim_efi_firmware::low_utf16(const std::u16string& s) {
  // One unit more than the text, for the terminator written below.
  char16_t* p = static_cast<char16_t*>(low((s.size() + 1) * 2, 2));
  std::memcpy(p, s.data(), s.size() * 2);
  p[s.size()] = 0;
  return uint64_t(uintptr_t(p));
}

uint64_t sim_efi_firmware::build(const sim_efi_record& r) {
  size_t total = r.size(width);
  // An empty record still takes one byte, so it gets an address of its own.
  uint64_t base = uint64_t(uintptr_t(low(total ? total : 1, 8)));
  const auto& fs = r.fields();
  for (size_t i = 0; i < fs.size(); ++i) {
    const auto& f = fs[i];
    uint64_t at = base + r.offset_of(i, width);
    uint64_t v = f.value;
    switch (f.k) {
      case sim_efi_record::kind::fn:
        // Functions are registered in field order, and install_services relies on that when it
        // works out the ids of a table.
        v = slot_value(new_fn(f.name, f.shape, f.handler));
        [[fallthrough]];
      case sim_efi_record::kind::word:
        // Copies the low bytes of the value, which come first on this little-endian host: 4 in
        // mixed mode and 8 natively.
        std::memcpy(reinterpret_cast<void*>(at), &v, word_bytes());
        break;
      case sim_efi_record::kind::u8: std::memcpy(reinterpret_cast<void*>(at), &v, 1); break;
      case sim_efi_record::kind::u16: std::memcpy(reinterpret_cast<void*>(at), &v, 2); break;
      case sim_efi_record::kind::u32: std::memcpy(reinterpret_cast<void*>(at), &v, 4); break;
      case sim_efi_record::kind::u64: std::memcpy(reinterpret_cast<void*>(at), &v, 8); break;
      case sim_efi_record::kind::bytes:
        std::memcpy(reinterpret_cast<void*>(at), f.data.data(), f.data.size());
        break;
    }
  }
  return base;
}

// For memory a test owns elsewhere and passes to mixed calls. The entry lasts until the next
// reset().
void sim_efi_firmware::add_known_region(uint64_t start, uint64_t bytes) { known_.push_back({start, start + bytes}); }

// Memory a caller may point into: what the test built in the arena, the low
// stack, RAM the caller allocated or that is not free, the program's data.
bool sim_efi_firmware::known(uint64_t address) const {
  // Only the part handed out so far counts, so a pointer past the last object built is unknown.
  if (address >= sim_efi_arena_base && address < arena_next_) return true;
  if (address >= arena_stack && address < arena_stack + low_stack_bytes) return true;
  if (address >= sim_efi_ram_base && address < ram_end) {
    // upper_bound finds the first allocation that starts above the address, so the one before it
    // is the only one that can contain it.
    auto it = live.upper_bound(address);
    if (it != live.begin() && address < std::prev(it)->first + std::prev(it)->second.pages * page) return true;
    // Not every used range is in live: add_memory can mark RAM as, say, reserved. Free memory is
    // never a valid target.
    for (const auto& r : regions)
      if (address >= r.start && address < r.start + r.pages * page) return r.type != efi_conventional_memory;
    return false;
  }
  for (const auto& [s, e] : known_)
    if (address >= s && address < e) return true;
  return false;
}

sim_efi_fn& sim_efi_firmware::bs(efi_boot_service slot) { return fns[bs_ids_[slot]]; }
sim_efi_fn& sim_efi_firmware::rt(efi_runtime_service slot) { return fns[rt_ids_[slot]]; }
sim_efi_fn& sim_efi_firmware::fn(const std::string& name) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    ADD_FAILURE() << "sim_efi: no firmware function named " << name;
    // Handed out after the failure is reported, so the test can go on; settings made on it reach
    // no firmware function.
    static sim_efi_fn none;
    return none;
  }
  return fns[it->second];
}

// Starts a new firmware of the given width. Every address, id and reference from before is void
// afterwards, so tests fetch them again.
void sim_efi_firmware::reset(efi_width w) {
  ensure_mapped();
  width = w;
  fns.clear();
  by_name_.clear();
  known_.clear();
  // The low stack is left out, so a reset made by code running on that stack doesn't destroy its
  // own frames.
  wipe(sim_efi_arena_base, sim_efi_arena_bytes - low_stack_bytes);
  wipe(sim_efi_ram_base, sim_efi_ram_bytes);
  // All of RAM starts poisoned and allocate_range opens only what it hands out, so under ASan a
  // stray access to free memory is reported.
  poison(sim_efi_ram_base, sim_efi_ram_bytes);
  arena_next_ = sim_efi_arena_base;
  // Makes the program's own static data known. Its heap and normal stack are not, since 32-bit
  // firmware could not be expected to reach them.
  known_.push_back({uint64_t(uintptr_t(__executable_start)), uint64_t(uintptr_t(_end))});

  regions.clear();
  // The map begins as one free region covering all of RAM; allocations split it.
  regions.push_back({efi_conventional_memory, sim_efi_ram_base, sim_efi_ram_bytes / page, default_attributes, true});
  map_key = 1;
  // Larger than the descriptor structure itself, so a caller that steps by sizeof instead of the
  // reported size reads garbage.
  descriptor_size = 48;
  descriptor_version = 1;
  live.clear();
  freed_pool.clear();
  serial_ = 0;
  exited = false;
  calls_after_exit.clear();
  trace.clear();
  handles.clear();
  device_paths.clear();
  config_tables.clear();
  variables.clear();
  conout_text.clear();
  conout_calls.clear();
  check_out_upper = true;
  nx_memory_types = 0;
  page_attributes.clear();
  changed_by_caller.clear();

  // Comes last because it fills fns, handles and the arena, which were emptied above.
  install_services();
}

uint64_t sim_efi_firmware::new_handle() {
  // The 16 bytes only make the handle a unique, nonzero address in known memory; nothing is stored
  // there.
  uint64_t h = uint64_t(uintptr_t(low(16, 16)));
  handles.push_back({h, {}});
  return h;
}

uint64_t sim_efi_firmware::install_protocol(efi_guid_halves guid, uint64_t iface, uint64_t handle) {
  // Zero asks for a new handle. A handle not seen before is added to the list, and a second
  // interface with the same GUID is appended, in which case lookups return the first.
  if (!handle) handle = new_handle();
  for (auto& e : handles) {
    if (e.handle == handle) {
      e.protocols.push_back({guid, iface});
      return handle;
    }
  }
  handles.push_back({handle, {{guid, iface}}});
  return handle;
}

uint64_t sim_efi_firmware::install_protocol(const efi_guid& guid, uint64_t iface, uint64_t handle) {
  return install_protocol(efi_guid_halves_of(guid), iface, handle);
}

void sim_efi_firmware::add_config_table(const efi_guid& guid, uint64_t table) {
  add_config_table(efi_guid_halves_of(guid), table);
}

void sim_efi_firmware::set_variable(const std::u16string& name, const efi_guid& guid, uint32_t attributes,
                                    std::vector<uint8_t> data) {
  set_variable(name, efi_guid_halves_of(guid), attributes, std::move(data));
}

const sim_efi_variable* sim_efi_firmware::variable(const std::u16string& name, const efi_guid& guid) const {
  return variable(name, efi_guid_halves_of(guid));
}

void sim_efi_firmware::write_config_array() {
  unsigned entry = mixed() ? sizeof(efi_config_table32) : sizeof(efi_config_table64);
  // When the array is full, a new one with twice the needed room is taken from the arena: the
  // first table gives room for 2, the third for 6. The array may therefore move, which is why the
  // pointer in the system table is rewritten below.
  if (config_tables.size() > config_capacity_) {
    config_capacity_ = unsigned(config_tables.size()) * 2;
    config_array_ = uint64_t(uintptr_t(low(config_capacity_ * entry, 8)));
  }
  for (size_t i = 0; i < config_tables.size(); ++i) {
    uint64_t at = config_array_ + i * entry;
    write_guid(at, config_tables[i].first);
    uint64_t t = config_tables[i].second;
    // The GUID fills the first 16 bytes and the table pointer follows, 4 or 8 bytes wide.
    std::memcpy(reinterpret_cast<void*>(at + 16), &t, word_bytes());
  }
  // Only this count limits what a caller sees, so entries left behind by a removal do no harm.
  // systab must already point at the current system table.
  uint64_t count = config_tables.size();
  if (mixed()) {
    auto* st = reinterpret_cast<efi_system_table32*>(systab);
    st->number_of_table_entries = uint32_t(count);
    st->configuration_table = uint32_t(config_array_);
  } else {
    auto* st = reinterpret_cast<efi_system_table64*>(systab);
    st->number_of_table_entries = count;
    st->configuration_table = config_array_;
  }
}

// Appends without looking for an existing GUID and leaves map_key alone, unlike the
// InstallConfigurationTable service.
void sim_efi_firmware::add_config_table(efi_guid_halves guid, uint64_t table) {
  config_tables.push_back({guid, table});
  write_config_array();
}

void sim_efi_firmware::set_variable(const std::u16string& name, efi_guid_halves guid, uint32_t attributes,
                                    std::vector<uint8_t> data) {
  // Name and GUID together form the key; an existing variable gets its attributes and data
  // replaced.
  variables[{name, {guid.low, guid.high}}] = {attributes, std::move(data)};
}

const sim_efi_variable* sim_efi_firmware::variable(const std::u16string& name, efi_guid_halves guid) const {
  auto it = variables.find({name, {guid.low, guid.high}});
  return it == variables.end() ? nullptr : &it->second;
}

void sim_efi_firmware::set_revision(uint32_t revision) {
  reinterpret_cast<efi_table_header*>(systab)->revision = revision;
}

void sim_efi_firmware::set_vendor(const std::u16string* vendor) {
  // A null argument stores a null vendor pointer, so a test can try a table without a vendor
  // string.
  uint64_t v = vendor ? low_utf16(*vendor) : 0;
  // The 64-bit offset serves both widths, because the header before this field has only fixed-size
  // members and takes 24 bytes in each.
  std::memcpy(reinterpret_cast<void*>(systab + offsetof(efi_system_table64, firmware_vendor)), &v,
              word_bytes());
}

std::vector<std::string> sim_efi_firmware::trace_names() const {
  std::vector<std::string> out;
  for (const auto& t : trace) out.push_back(t.name);
  return out;
}

// --- Memory ---

void sim_efi_firmware::add_memory(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
  const uint64_t end = start + pages * page;
  // True when the range overlaps RAM at all; whatever only partly overlaps is then refused.
  if (start < ram_end && end > sim_efi_ram_base) {
    // Inside RAM: re-describe a free range (backed, so usable if conventional).
    if (start < sim_efi_ram_base || end > ram_end || (start & (page - 1))) {
      ADD_FAILURE() << "add_memory: a range must lie wholly inside or outside RAM, page aligned";
      return;
    }
    for (size_t i = 0; i < regions.size(); ++i) {
      sim_efi_region r = regions[i];
      uint64_t r_end = r.start + r.pages * page;
      // The range must fit in a single backed region. One that crosses a boundary finds no match
      // and ends in the failure below.
      if (!r.backed || start < r.start || end > r_end) continue;
      if (r.type != efi_conventional_memory) break;
      // Up to three parts replace the region. Describing 0x10 pages at page 0x20 of a free region
      // of 0x100 pages leaves 0x20 free, 0x10 of the new type and 0xd0 free.
      std::vector<sim_efi_region> parts;
      if (start > r.start) parts.push_back({r.type, r.start, (start - r.start) / page, r.attribute, true});
      parts.push_back({type, start, pages, attribute, true});
      if (end < r_end) parts.push_back({r.type, end, (r_end - end) / page, r.attribute, true});
      regions.erase(regions.begin() + long(i));
      regions.insert(regions.begin() + long(i), parts.begin(), parts.end());
      // Lets the test put contents there. Memory that stays conventional remains closed until it
      // is allocated.
      if (type != efi_conventional_memory) unpoison(start, pages * page);
      return;
    }
    ADD_FAILURE() << "add_memory: the range inside RAM is not free";
    return;
  }
  // Memory outside RAM has nothing behind it: it appears in the map, but allocate_range never
  // hands it out.
  regions.push_back({type, start, pages, attribute, false});
  // The order by address matters: allocate_range searches from the top down, and release_range
  // merges only neighbours in the list.
  std::sort(regions.begin(), regions.end(),
            [](const sim_efi_region& a, const sim_efi_region& b) { return a.start < b.start; });
}

std::vector<sim_efi_alloc> sim_efi_firmware::live_allocations() const {
  std::vector<sim_efi_alloc> out;
  for (const auto& [a, e] : live) out.push_back(e);
  // live is searched by address, while tests want the order in which the allocations were made.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.serial < y.serial; });
  return out;
}

std::vector<std::string> sim_efi_firmware::live_tags() const {
  std::vector<std::string> out;
  for (const auto& e : live_allocations()) out.push_back(e.tag);
  return out;
}

void sim_efi_firmware::tag(uint64_t address, std::string name) {
  // Needs the exact start of the allocation; an address inside it is not enough.
  auto it = live.find(address);
  if (it == live.end()) {
    ADD_FAILURE() << "sim_efi: no live allocation at 0x" << std::hex << address;
    return;
  }
  it->second.tag = std::move(name);
}

// Shared by page and pool allocation. On entry address holds the limit or the wanted address,
// depending on type; it is overwritten only on success. The caller adds the entry in live.
efi_status sim_efi_firmware::allocate_range(uint64_t type, uint32_t memory_type, uint64_t pages,
                                            uint64_t& address) {
  if (type > efi_allocate_address) return EFI_INVALID_PARAMETER;
  // Handing out memory as conventional would leave the range marked free while in use, so that
  // type is refused along with persistent memory and the unassigned numbers.
  if ((memory_type >= efi_max_memory_type && memory_type < 0x70000000) ||
      memory_type == efi_conventional_memory || memory_type == efi_persistent_memory)
    return EFI_INVALID_PARAMETER;
  if (pages == 0 || pages > (uint64_t(1) << 52)) return EFI_NOT_FOUND;
  uint64_t bytes = pages * page;
  uint64_t limit = ~uint64_t(0);
  if (type == efi_allocate_max_address) limit = address;
  if (type == efi_allocate_address && (address & (page - 1))) return EFI_NOT_FOUND;

  // Highest fit for Any/MaxAddress; the exact range for Address. Only free
  // conventional memory that is backed can be handed out.
  long chosen = -1;
  uint64_t at = 0;
  for (long i = long(regions.size()) - 1; i >= 0; --i) {
    const auto& r = regions[size_t(i)];
    if (r.type != efi_conventional_memory || !r.backed) continue;
    uint64_t s = r.start, e = r.start + r.pages * page;
    if (type == efi_allocate_address) {
      // The last comparison rejects a range that wraps past the end of the address space.
      if (address >= s && address + bytes <= e && address + bytes > address) {
        chosen = i;
        at = address;
        break;
      }
      continue;
    }
    uint64_t top = e;
    // The limit is the last usable byte, so one is added before rounding down: 0x12345 gives a top
    // of 0x12000, and 0xffffffff gives 0x100000000. An all-ones limit is skipped because adding
    // one would wrap to 0.
    if (limit != ~uint64_t(0)) top = std::min(top, ((limit + 1) & ~(page - 1)));
    if (top < s + bytes) continue;
    chosen = i;
    // Taking the end of the highest region that fits is what makes addresses grow downwards from
    // one allocation to the next.
    at = top - bytes;
    break;
  }
  if (chosen < 0) return EFI_NOT_FOUND;

  sim_efi_region r = regions[size_t(chosen)];
  // The allocation becomes a region of its own with exactly these pages, and release_range later
  // looks for that exact match.
  std::vector<sim_efi_region> parts;
  if (at > r.start) parts.push_back({r.type, r.start, (at - r.start) / page, r.attribute, true});
  parts.push_back({memory_type, at, pages, r.attribute, true});
  uint64_t end = r.start + r.pages * page;
  if (at + bytes < end) parts.push_back({r.type, at + bytes, (end - at - bytes) / page, r.attribute, true});
  regions.erase(regions.begin() + chosen);
  regions.insert(regions.begin() + chosen, parts.begin(), parts.end());
  // Must come before the memset, which ASan would otherwise report as an access to poisoned
  // memory.
  unpoison(at, bytes);
  std::memset(reinterpret_cast<void*>(at), 0, bytes);
  // nx_memory_types has one bit per memory type. The test against 64 keeps the shift defined for
  // the large OEM types.
  if (memory_type < 64 && (nx_memory_types >> memory_type & 1))
    set_page_attributes(at, bytes, efi_memory_wb | efi_memory_xp);
  address = at;
  // The map has changed, so the key moves on as well, and a caller has to fetch the map again
  // before ExitBootServices.
  bump_key();
  return EFI_SUCCESS;
}

// Gives an allocated range back to the map. The caller has already removed the entry from live and
// made sure all the pages are accessible.
void sim_efi_firmware::release_range(uint64_t address, uint64_t pages) {
  uint64_t bytes = pages * page;
  // The next user would get the attributes the code under test set.
  auto changed = changed_by_caller.lower_bound(address);
  // lower_bound gives the first changed page at or above the start, so one lookup tells whether
  // the range holds any.
  if (changed != changed_by_caller.end() && *changed < address + bytes)
    ADD_FAILURE() << "freeing 0x" << std::hex << address << " (0x" << pages << " pages): page 0x" << *changed
                  << " still has attributes the code under test changed (now 0x" << attributes_of(*changed) << ")";
  // Fills before poisoning, since the fill itself would trip ASan afterwards. Without ASan, the
  // 0xaf bytes are what betrays a use after free.
  std::memset(reinterpret_cast<void*>(address), 0xaf, bytes);
  poison(address, bytes);
  for (auto& r : regions) {
    if (r.start == address && r.pages == pages) r.type = efi_conventional_memory;
  }
  // Merge neighbours of the same kind.
  std::vector<sim_efi_region> merged;
  // Only free regions are merged. Two allocated neighbours of the same type stay apart, or the
  // exact match above would fail when one of them is freed.
  for (const auto& r : regions) {
    if (!merged.empty()) {
      auto& m = merged.back();
      if (m.type == r.type && m.type == efi_conventional_memory && m.attribute == r.attribute &&
          m.backed == r.backed && m.start + m.pages * page == r.start) {
        m.pages += r.pages;
        continue;
      }
    }
    merged.push_back(r);
  }
  regions = std::move(merged);
  bump_key();
}

efi_status sim_efi_firmware::allocate_pages(uint64_t type, uint32_t memory_type, uint64_t pages,
                                            uint64_t& address) {
  efi_status s = allocate_range(type, memory_type, pages, address);
  if (s != EFI_SUCCESS) return s;
  // Pages and pools share one counter, so the number in the default tag gives the place among all
  // allocations: pages#1, pool#2, pages#3.
  unsigned n = ++serial_;
  live[address] = {address, pages, pages * page, memory_type, false, n, "pages#" + std::to_string(n)};
  return s;
}

efi_status sim_efi_firmware::free_pages(uint64_t address, uint64_t pages) {
  auto it = live.find(address);
  // Frees must match an allocation exactly. Freeing part of one, or a pool through this call,
  // fails the test as well as returning an error.
  if (it == live.end() || it->second.pool || it->second.pages != pages) {
    ADD_FAILURE() << "FreePages(0x" << std::hex << address << ", " << std::dec << pages
                  << "): not a live page allocation of that size";
    return EFI_NOT_FOUND;
  }
  live.erase(it);
  release_range(address, pages);
  return EFI_SUCCESS;
}

efi_status sim_efi_firmware::allocate_pool(uint32_t memory_type, uint64_t bytes, uint64_t& address) {
  // A size near 2^64 must not round up to a few pages.
  if (bytes > sim_efi_ram_bytes) return EFI_OUT_OF_RESOURCES;
  // 5000 bytes take 2 pages, and the last 3192 bytes are poisoned below. A request for zero bytes
  // still gets one page, so it has its own address.
  uint64_t pages = (bytes + page - 1) / page;
  if (pages == 0) pages = 1;
  uint64_t at = 0;
  efi_status s = allocate_range(efi_allocate_any_pages, memory_type, pages, at);
  // Pools report a lack of memory with a different status than pages do.
  if (s != EFI_SUCCESS) return s == EFI_NOT_FOUND ? EFI_OUT_OF_RESOURCES : s;
  // Bytes past the request are out of bounds for ASan.
  poison(at + bytes, pages * page - bytes);
  unsigned n = ++serial_;
  live[at] = {at, pages, bytes, memory_type, true, n, "pool#" + std::to_string(n)};
  address = at;
  return EFI_SUCCESS;
}

efi_status sim_efi_firmware::free_pool(uint64_t address) {
  auto it = live.find(address);
  if (it == live.end() || !it->second.pool) {
    ADD_FAILURE() << "FreePool(0x" << std::hex << address << "): not a live pool allocation";
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t* b = reinterpret_cast<const uint8_t*>(address);
  // Keeps the contents before release_range overwrites them, so a test can check what the buffer
  // held, for instance whether a secret was cleared.
  freed_pool.push_back({address, it->second.tag, std::vector<uint8_t>(b, b + it->second.bytes)});
  uint64_t pages = it->second.pages;
  live.erase(it);
  // Opens the poisoned tail again, because release_range fills whole pages.
  unpoison(address, pages * page);
  release_range(address, pages);
  return EFI_SUCCESS;
}

// Makes the key from the nth successful GetMemoryMap stale before the caller can use it, to
// exercise the retry around ExitBootServices. It takes over the function's after callback.
void sim_efi_firmware::stale_key_after_map(unsigned n) {
  sim_efi_fn& f = bs(efi_bs_get_memory_map);
  unsigned successes = 0;
  f.after = [this, n, successes](sim_efi_call&, efi_status s) mutable {
    // Calls that only ask for the size fail with EFI_BUFFER_TOO_SMALL and are not counted. The
    // comparison holds for a single count, so the injection happens once.
    if (s != EFI_SUCCESS || ++successes != n) return;
    uint64_t a = 0;
    // The allocation changes the map. It stays live under the tag "injected", so tests that list
    // allocations will see it.
    if (allocate_pool(efi_boot_services_data, 64, a) == EFI_SUCCESS) tag(a, "injected");
  };
}

// --- Page attributes ---

namespace {
constexpr uint64_t access_attributes = efi_memory_rp | efi_memory_xp | efi_memory_ro;
// What a page without an entry in page_attributes has: write-back caching and no access
// restriction.
constexpr uint64_t untouched_attributes = efi_memory_wb;
// More than this in one attribute change is a fault of the caller, not a range.
constexpr uint64_t max_attribute_pages = uint64_t(1) << 20;
constexpr efi_status efi_no_mapping = efi_error_bit | 17;
constexpr uint64_t gcd_address_limit = uint64_t(1) << 52;
constexpr uint32_t gcd_non_existent = 0, gcd_reserved = 1, gcd_mmio = 4, gcd_persistent = 6, gcd_unaccepted = 7;
// The major version is in the upper half and the minor in the lower, so this is 1.70.
constexpr uint64_t pi_revision = (1u << 16) | 70;

// Refuses empty and unaligned ranges and those that wrap. A range ending exactly at 2^64 is
// refused too, since its end computes to 0.
bool page_range_ok(uint64_t base, uint64_t length) {
  return length && !(base & (page - 1)) && !(length & (page - 1)) && base + length > base;
}

// Types without a case of their own, such as loader or boot services memory, are all system memory
// to the GCD; the attribute bit alone separates the more reliable kind.
uint32_t gcd_type_of(const sim_efi_region& r) {
  switch (r.type) {
    case efi_reserved_memory_type: return gcd_reserved;
    case efi_memory_mapped_io:
    case efi_memory_mapped_io_port_space: return gcd_mmio;
    case efi_persistent_memory: return gcd_persistent;
    case efi_unaccepted_memory: return gcd_unaccepted;
    default:
      return (r.attribute & efi_memory_more_reliable) ? efi_gcd_memory_type_more_reliable
                                                      : efi_gcd_memory_type_system_memory;
  }
}
}  // namespace

uint64_t sim_efi_firmware::attributes_of(uint64_t page_address) const {
  auto it = page_attributes.find(page_address & ~(page - 1));
  return it == page_attributes.end() ? untouched_attributes : it->second;
}

void sim_efi_firmware::set_page_attributes(uint64_t start, uint64_t bytes, uint64_t attributes) {
  // Replaces the whole value rather than adding bits. A range that begins or ends inside a page
  // covers that page entirely.
  for (uint64_t p = start & ~(page - 1); p < start + bytes; p += page) page_attributes[p] = attributes;
}

// Called only from the watch callbacks. Attributes that allocate_range sets by itself are not
// noted, so release_range doesn't blame the caller for them.
void sim_efi_firmware::note_caller_change(uint64_t start, uint64_t bytes) {
  // Rounds outwards: 0x1000 bytes at 0x1800 touch the two pages 0x1000 and 0x2000.
  uint64_t first = start & ~(page - 1), end = (start + bytes + page - 1) & ~(page - 1);
  // Arguments come unchecked from the caller. The limit of 2^20 pages, or 4 GiB, keeps a bogus
  // length from filling the set page by page.
  if (end < first || (end - first) / page > max_attribute_pages) {
    ADD_FAILURE() << "attribute change over 0x" << std::hex << bytes << " bytes at 0x" << start;
    return;
  }
  for (uint64_t p = first; p < end; p += page) changed_by_caller.insert(p);
}

uint64_t sim_efi_firmware::install_memory_attribute_protocol() {
  // Builds the handler for both Set and Clear. Argument 0 is the protocol pointer, so the range
  // starts at argument 1.
  auto change = [this](bool set) {
    return [this, set](sim_efi_call& c) -> efi_status {
      uint64_t base = c[1], length = c[2], mask = c[3];
      // The mask may hold only the three access bits, so caching bits can't be changed this way.
      if (!page_range_ok(base, length) || !mask || (mask & ~access_attributes)) return EFI_INVALID_PARAMETER;
      for (uint64_t p = base; p < base + length; p += page) {
        uint64_t a = attributes_of(p);
        page_attributes[p] = set ? a | mask : a & ~mask;
      }
      return EFI_SUCCESS;
    };
  };
  auto noted = [this](sim_efi_call& c) { note_caller_change(c[1], c[2]); };
  sim_efi_record r;
  r.fn("MA.Get", "wuup",
       [this](sim_efi_call& c) -> efi_status {
         uint64_t base = c[1], length = c[2];
         if (!page_range_ok(base, length) || !c[3]) return EFI_INVALID_PARAMETER;
         uint64_t first = attributes_of(base) & access_attributes;
         // One answer must hold for the whole range, so pages with differing access bits give an
         // error instead of a value.
         for (uint64_t p = base + page; p < base + length; p += page)
           if ((attributes_of(p) & access_attributes) != first) return efi_no_mapping;
         c.put_u64(3, first);
         return EFI_SUCCESS;
       })
      .fn("MA.Set", "wuuu", change(true))
      .fn("MA.Clear", "wuuu", change(false));
  uint64_t iface = build(r);
  // A watch runs before a forced status or a hook is considered, so the change is noted even when
  // a test replaces the handler. The names exist only after build() has registered them.
  fn("MA.Set").watch = noted;
  fn("MA.Clear").watch = noted;
  install_protocol(efi_memory_attribute_protocol_guid, iface);
  return iface;
}

uint64_t sim_efi_firmware::add_dxe_services() {
  struct gcd_entry {
    uint64_t base, length, capabilities, attributes;
    uint32_t type;
  };
  // The region holding the address, cut to the run of pages with the
  // address's attributes; outside every region, the gap up to the next.
  auto describe = [this](uint64_t address) -> std::optional<gcd_entry> {
    if (address >= gcd_address_limit) return std::nullopt;
    uint64_t gap_start = 0, gap_end = gcd_address_limit;
    for (const sim_efi_region& r : regions) {
      uint64_t r_end = r.start + r.pages * page;
      // Each region that misses the address narrows the gap from one side. Between regions ending
      // at 0x3000 and starting at 0x8000, address 0x5000 yields base 0x3000 and length 0x5000.
      if (r_end <= address) {
        gap_start = std::max(gap_start, r_end);
        continue;
      }
      if (r.start > address) {
        gap_end = std::min(gap_end, r.start);
        continue;
      }
      // The page is widened in both directions while the attributes stay equal, so a change in the
      // middle of a region splits it into several descriptors.
      uint64_t at = address & ~(page - 1), a = attributes_of(at);
      uint64_t lo = at, hi = at + page;
      while (lo > r.start && attributes_of(lo - page) == a) lo -= page;
      while (hi < r_end && attributes_of(hi) == a) hi += page;
      return gcd_entry{lo, hi - lo, r.attribute | access_attributes, a, gcd_type_of(r)};
    }
    return gcd_entry{gap_start, gap_end - gap_start, 0, 0, gcd_non_existent};
  };
  sim_efi_record r;
  // Signature, revision, header size, checksum and a reserved word: the common 24-byte table
  // header. The size is filled in after build(), once the record is complete.
  r.u64(efi_dxe_services_signature).u32(uint32_t(pi_revision)).u32(0).u32(0).u32(0);
  // Slots without a handler are still needed, as they keep the later functions at their proper
  // offsets.
  r.fn("DXE.AddMemorySpace", "wuuu")
      .fn("DXE.AllocateMemorySpace", "wwwupww")
      .fn("DXE.FreeMemorySpace", "uu")
      .fn("DXE.RemoveMemorySpace", "uu")
      .fn("DXE.GetDescriptor", "up",
          [this, describe](sim_efi_call& c) -> efi_status {
            if (!c[1]) return EFI_INVALID_PARAMETER;
            std::optional<gcd_entry> e = describe(c[0]);
            if (!e) return EFI_NOT_FOUND;
            // The handles are pointer wide: the 32-bit descriptor is 8 bytes shorter.
            efi_gcd_memory_space_descriptor64 d{e->base, e->length, e->capabilities, e->attributes, e->type, 0, 0, 0};
            std::memcpy(c.ptr(1), &d, mixed() ? sizeof(efi_gcd_memory_space_descriptor32) : sizeof d);
            return EFI_SUCCESS;
          })
      .fn("DXE.SetAttributes", "uuu",
          [this](sim_efi_call& c) -> efi_status {
            uint64_t base = c[0], length = c[1];
            if (!page_range_ok(base, length)) return EFI_INVALID_PARAMETER;
            // Only described memory has attributes.
            for (uint64_t p = base; p < base + length;) {
              auto r = std::find_if(regions.begin(), regions.end(), [p](const sim_efi_region& x) {
                // Comparing the distance from the start avoids computing an end that could
                // overflow.
                return p >= x.start && p - x.start < x.pages * page;
              });
              if (r == regions.end()) return EFI_UNSUPPORTED;
              // Jumps to the end of the region found, so a range may span adjoining regions but
              // not a hole.
              p = r->start + r->pages * page;
            }
            // Reached only after the whole range has been checked, so a refused call changes
            // nothing. The value replaces the old attributes, where the memory attribute protocol
            // adds or removes bits.
            set_page_attributes(base, length, c[2]);
            return EFI_SUCCESS;
          })
      .fn("DXE.GetMemorySpaceMap", "oo");
  uint64_t table = build(r);
  reinterpret_cast<efi_table_header*>(table)->header_size = uint32_t(r.size(width));
  fn("DXE.SetAttributes").watch = [this](sim_efi_call& c) { note_caller_change(c[0], c[1]); };
  add_config_table(efi_dxe_services_table_guid, table);
  return table;
}

// --- Calls ---

efi_status sim_efi_firmware::invoke(sim_efi_fn& f, sim_efi_call& c) {
  // Counted first, so the keys of fail_at start at 1 for the first call.
  ++f.calls;
  // The call is only recorded and still carried out; the test decides whether it was allowed after
  // ExitBootServices.
  if (exited) calls_after_exit.push_back(f.name);
  if (f.watch) f.watch(c);
  efi_status s;
  auto fail = f.fail_at.find(f.calls);
  std::optional<efi_status> hooked;
  // A forced status wins over the hook, and the hook over the handler. A hook that returns no
  // value lets the handler run.
  if (fail != f.fail_at.end()) {
    s = fail->second;
  } else if (f.hook && (hooked = f.hook(c))) {
    s = *hooked;
  } else if (!f.handler) {
    ADD_FAILURE() << "unexpected firmware call: " << f.name;
    s = EFI_UNSUPPORTED;
  } else {
    try {
      s = f.handler(c);
    } catch (const sim_efi_exit& e) {
      // Exit leaves by an exception and would skip the trace entry below, so it is added here. The
      // after callback does not run in this case.
      trace.push_back({f.name, std::vector<uint64_t>(c.args, c.args + c.count), e.status});
      throw;
    }
  }
  trace.push_back({f.name, std::vector<uint64_t>(c.args, c.args + c.count), s});
  // Runs after the out-parameters are written and the call is traced; it sees the status but can't
  // change it.
  if (f.after) f.after(c, s);
  return s;
}

uint64_t sim_efi_firmware::dispatch64(unsigned id, const uint64_t* a) {
  // A thunk's address stays callable after reset(), so an old pointer can arrive with an id the
  // new firmware doesn't have.
  if (id >= fns.size()) {
    ADD_FAILURE() << "sim_efi: call of a function of an earlier firmware";
    return EFI_UNSUPPORTED;
  }
  sim_efi_fn& f = fns[id];
  if (mixed()) ADD_FAILURE() << f.name << ": native call while the firmware is 32-bit";
  // Natively each letter of the shape is one argument, whatever its kind.
  sim_efi_call c{f, {}, unsigned(f.shape.size())};
  for (unsigned i = 0; i < c.count && i < 10; ++i) c.args[i] = a[i];
  return invoke(f, c);
}

uint32_t sim_efi_firmware::dispatch32(uint64_t token, const uint64_t* p) {
  if (!mixed()) {
    ADD_FAILURE() << "efi_call_32bit with 64-bit firmware";
    return efi_unsupported_32;
  }
  uint64_t id = (token - token_base) / token_step;
  // A token below the base makes the subtraction above wrap, so the range is tested here before id
  // is used. The remainder test catches pointers into the middle of a slot.
  if (token < token_base || (token - token_base) % token_step || id >= fns.size()) {
    ADD_FAILURE() << "efi_call_32bit(0x" << std::hex << token << "): no firmware function there";
    return efi_unsupported_32;
  }
  sim_efi_fn& f = fns[id];
  sim_efi_call c{f, {}, unsigned(f.shape.size())};
  unsigned k = 0;
  bool bad_pointer = false;
  // A 32-bit callee gets only the low half of each position, so any upper bits would be lost.
  for (unsigned i = 0; i < 8; ++i) {
    if (p[i] >> 32)
      ADD_FAILURE() << f.name << ": position " << i + 1 << " carries upper bits: 0x" << std::hex << p[i];
  }
  for (unsigned i = 0; i < c.count; ++i) {
    char kind = f.shape[i];
    if (kind == 'u') {
      // A 64-bit argument needs two positions, low half first. For the shape "wuup", the word is
      // position 1, the numbers take 2-3 and 4-5, and the pointer is 6.
      if (k + 1 >= 8) {
        ADD_FAILURE() << f.name << ": more than 8 positions";
        break;
      }
      c.args[i] = (p[k] & 0xffffffff) | (p[k + 1] << 32);
      k += 2;
      continue;
    }
    if (k >= 8) {
      ADD_FAILURE() << f.name << ": more than 8 positions";
      break;
    }
    uint64_t v = p[k++] & 0xffffffff;
    c.args[i] = v;
    // Null passes here, because many parameters are optional and the handlers check those that
    // aren't.
    if ((kind == 'p' || kind == 'o') && v && !known(v)) {
      bad_pointer = true;
      ADD_FAILURE() << f.name << ": argument " << i + 1 << " = 0x" << std::hex << v
                    << " lies in no known memory (pointer truncated?)";
    }
    // 32-bit firmware writes 4 bytes to such a parameter, but the caller reads 8. If the variable
    // held 0xffffffff00000000 and got 0x1000, it would read as 0xffffffff00001000. Tests can turn
    // the check off with check_out_upper.
    if (kind == 'o' && v && known(v) && check_out_upper) {
      uint32_t upper;
      std::memcpy(&upper, reinterpret_cast<const void*>(v + 4), 4);
      if (upper)
        ADD_FAILURE() << f.name << ": out-parameter " << i + 1 << " has its upper half set (0x"
                      << std::hex << upper << "): not cleared before the call";
    }
  }
  // A leftover value usually means a 64-bit argument was not split or the arguments are shifted,
  // so unused positions must be zero.
  for (unsigned i = k; i < 8; ++i) {
    if (p[i]) ADD_FAILURE() << f.name << ": position " << i + 1 << " beyond its parameters is 0x"
                            << std::hex << p[i];
  }
  // The call never reaches invoke(), so neither the call count nor hooks see it, only the trace.
  if (bad_pointer) {
    // Refused unseen: the firmware would have written somewhere else.
    trace.push_back({f.name, std::vector<uint64_t>(c.args, c.args + c.count), EFI_INVALID_PARAMETER});
    return efi_status_narrow(EFI_INVALID_PARAMETER);
  }
  return efi_status_narrow(invoke(f, c));
}

// Stands in for the switch to 32-bit mode: code under test calls this in mixed mode, with a token
// as the function.
extern "C" uint32_t efi_call_32bit(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                   uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
  const uint64_t p[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
  return sim_efi.dispatch32(function, p);
}

// Runs f on a stack inside the arena, so addresses of its local variables fit in 32 bits and count
// as known memory. Native code needs no such stack, and a nested call is already on it.
void sim_efi_firmware::run(const std::function<void()>& f) {
  if (!mixed() || in_run_) {
    f();
    return;
  }
  in_run_ = true;
  low_fn = &f;
  low_exception = nullptr;
  // low_entry never returns, so its frame may still be marked by ASan from the previous run.
  unpoison(arena_stack, low_stack_bytes);
  // makecontext only modifies a context, so getcontext has to fill it in first.
  getcontext(&low_ctx);
  low_ctx.uc_stack.ss_sp = reinterpret_cast<void*>(arena_stack);
  low_ctx.uc_stack.ss_size = low_stack_bytes;
  // No successor is needed, since low_entry switches back itself.
  low_ctx.uc_link = nullptr;
  makecontext(&low_ctx, low_entry, 0);
#ifdef SIM_ASAN
  void* fake_stack = nullptr;
  // ASan has to be told of the stack change on both sides, or it would take frames on the new
  // stack for wild accesses.
  __sanitizer_start_switch_fiber(&fake_stack, reinterpret_cast<void*>(arena_stack), low_stack_bytes);
#endif
  swapcontext(&caller_ctx, &low_ctx);
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  // Cleared before the rethrow, otherwise the next run() would count as nested and stay on the
  // normal stack.
  in_run_ = false;
  if (low_exception) std::rethrow_exception(low_exception);
}

// --- UTF-16 ---

std::string sim_utf16_to_utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600, and the second unit is skipped.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c < 0xe000) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character takes its
      // place.
      c = 0xfffd;
    }
    // The lead byte tells the length and each following byte carries 6 bits: 0xE9 becomes C3 A9.
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xc0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(char(0xe0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else {
      out.push_back(char(0xf0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// --- The services ---

namespace {

// The shape has one letter per parameter: w is a machine word, u a 64-bit number, p a pointer, and
// o a pointer to a word that the firmware writes. dispatch32 needs it to split the positions and
// check pointers.
struct service_def {
  const char* name;
  const char* shape;
};

// Boot services in slot order (UEFI 2.x).
constexpr service_def boot_service_defs[efi_bs_slot_count] = {
    {"RaiseTPL", "w"},
    {"RestoreTPL", "w"},
    {"AllocatePages", "wwwp"},
    {"FreePages", "uw"},
    {"GetMemoryMap", "opoop"},
    {"AllocatePool", "wwo"},
    {"FreePool", "p"},
    {"CreateEvent", "wwwpo"},
    {"SetTimer", "wwu"},
    {"WaitForEvent", "wpo"},
    {"SignalEvent", "w"},
    {"CloseEvent", "w"},
    {"CheckEvent", "w"},
    {"InstallProtocolInterface", "opwp"},
    {"ReinstallProtocolInterface", "wppp"},
    {"UninstallProtocolInterface", "wpp"},
    {"HandleProtocol", "wpo"},
    {"Reserved", ""},
    {"RegisterProtocolNotify", "pwo"},
    {"LocateHandle", "wpwop"},
    {"LocateDevicePath", "poo"},
    {"InstallConfigurationTable", "pw"},
    {"LoadImage", "wwppwo"},
    {"StartImage", "woo"},
    {"Exit", "wwwp"},
    {"UnloadImage", "w"},
    {"ExitBootServices", "ww"},
    {"GetNextMonotonicCount", "p"},
    {"Stall", "w"},
    {"SetWatchdogTimer", "wuwp"},
    {"ConnectController", "wppw"},
    {"DisconnectController", "www"},
    {"OpenProtocol", "wpowww"},
    {"CloseProtocol", "wpww"},
    {"OpenProtocolInformation", "wpoo"},
    {"ProtocolsPerHandle", "woo"},
    {"LocateHandleBuffer", "wpwoo"},
    {"LocateProtocol", "pwo"},
    {"InstallMultipleProtocolInterfaces", "owwwwwww"},
    {"UninstallMultipleProtocolInterfaces", "wwwwwwww"},
    {"CalculateCrc32", "pwp"},
    {"CopyMem", "ppw"},
    {"SetMem", "pww"},
    {"CreateEventEx", "wwwppo"},
};

// The order is the layout: a line's position fixes both the slot's offset in the table and the id
// behind rt().
constexpr service_def runtime_service_defs[efi_rt_slot_count] = {
    {"GetTime", "pp"},
    {"SetTime", "p"},
    {"GetWakeupTime", "ppp"},
    {"SetWakeupTime", "wp"},
    {"SetVirtualAddressMap", "wwwp"},
    {"ConvertPointer", "wo"},
    {"GetVariable", "pppop"},
    {"GetNextVariableName", "opp"},
    {"SetVariable", "ppwwp"},
    {"GetNextHighMonotonicCount", "p"},
    {"ResetSystem", "wwwp"},
    {"UpdateCapsule", "pwu"},
    {"QueryCapsuleCapabilities", "pwpp"},
    {"QueryVariableInfo", "wppp"},
};

constexpr uint64_t simulated_revision = (2u << 16) | 70;
constexpr uint64_t boot_services_signature = 0x56524553544f4f42;     // "BOOTSERV"
constexpr uint64_t runtime_services_signature = 0x56524553544e5552;  // "RUNTSERV"

}  // namespace

void sim_efi_firmware::install_services() {
  sim_efi_firmware& fw = *this;

  // Handlers by service name. A service missing here gets an empty handler, so calling it fails
  // the test unless a hook or a forced status answers.
  std::map<std::string, sim_efi_handler> model;
  model["AllocatePages"] = [&fw](sim_efi_call& c) -> efi_status {
    if (!c[3]) return EFI_INVALID_PARAMETER;
    // The address is 64 bits wide in both modes. That is why the shape has p and not o: its upper
    // half is real input and must not be checked as leftovers.
    uint64_t a = *c.ptr<uint64_t>(3);
    efi_status s = fw.allocate_pages(c[0], uint32_t(c[1]), c[2], a);
    if (s == EFI_SUCCESS) c.put_u64(3, a);
    return s;
  };
  model["FreePages"] = [&fw](sim_efi_call& c) { return fw.free_pages(c[0], c[1]); };
  model["GetMemoryMap"] = [&fw](sim_efi_call& c) -> efi_status {
    if (!c[0]) return EFI_INVALID_PARAMETER;
    uint64_t need = fw.regions.size() * fw.descriptor_size;
    // Read before the required size is written over it in the same variable.
    uint64_t have = c.get_word(0);
    c.put_word(0, need);
    // Like real firmware, a too-small answer reports the descriptor size and
    // version too: callers size their buffer with them.
    if (c[3]) c.put_word(3, fw.descriptor_size);
    if (c[4]) c.put_u32(4, fw.descriptor_version);
    if (have < need) return EFI_BUFFER_TOO_SMALL;
    if (!c[1]) return EFI_INVALID_PARAMETER;
    uint8_t* out = c.ptr<uint8_t>(1);
    for (const auto& r : fw.regions) {
      // Fills the gap between the structure and the larger descriptor size with a pattern, so
      // wrong stepping shows up at once.
      std::memset(out, 0xa5, fw.descriptor_size);
      efi_memory_descriptor d{r.type, 0, r.start, 0, r.pages, r.attribute};
      std::memcpy(out, &d, sizeof d);
      out += fw.descriptor_size;
    }
    // The key is given only with a complete map; a size query doesn't deliver one.
    if (c[2]) c.put_word(2, fw.map_key);
    return EFI_SUCCESS;
  };
  model["AllocatePool"] = [&fw](sim_efi_call& c) -> efi_status {
    if (!c[2]) return EFI_INVALID_PARAMETER;
    uint64_t a = 0;
    efi_status s = fw.allocate_pool(uint32_t(c[0]), c[1], a);
    if (s == EFI_SUCCESS) c.put_word(2, a);
    return s;
  };
  model["FreePool"] = [&fw](sim_efi_call& c) { return fw.free_pool(c[0]); };
  // Tells two misses apart: a known handle without the protocol is unsupported, while an unknown
  // handle is an invalid parameter.
  model["HandleProtocol"] = [&fw](sim_efi_call& c) -> efi_status {
    if (!c[1] || !c[2]) return EFI_INVALID_PARAMETER;
    efi_guid_halves g = read_guid(c[1]);
    for (const auto& h : fw.handles) {
      if (h.handle != c[0]) continue;
      for (const auto& [pg, iface] : h.protocols) {
        if (same_guid(pg, g)) {
          c.put_word(2, iface);
          return EFI_SUCCESS;
        }
      }
      return EFI_UNSUPPORTED;
    }
    return EFI_INVALID_PARAMETER;
  };
  // With several providers, the handle created first wins.
  model["LocateProtocol"] = [&fw](sim_efi_call& c) -> efi_status {
    if (!c[0] || !c[2]) return EFI_INVALID_PARAMETER;
    efi_guid_halves g = read_guid(c[0]);
    for (const auto& h : fw.handles)
      for (const auto& [pg, iface] : h.protocols)
        if (same_guid(pg, g)) {
          c.put_word(2, iface);
          return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
  };
  model["LocateHandleBuffer"] = [&fw](sim_efi_call& c) -> efi_status {
    if (!c[3] || !c[4]) return EFI_INVALID_PARAMETER;
    std::vector<uint64_t> found;
    if (c[0] == efi_locate_all_handles) {
      // Bare handles, such as the console ones, are left out because nothing is installed on them.
      for (const auto& h : fw.handles)
        if (!h.protocols.empty()) found.push_back(h.handle);
    } else if (c[0] == efi_locate_by_protocol) {
      if (!c[1]) return EFI_INVALID_PARAMETER;
      efi_guid_halves g = read_guid(c[1]);
      for (const auto& h : fw.handles)
        for (const auto& [pg, iface] : h.protocols)
          if (same_guid(pg, g)) {
            found.push_back(h.handle);
            break;
          }
    } else {
      return EFI_INVALID_PARAMETER;
    }
    if (found.empty()) return EFI_NOT_FOUND;
    uint64_t buf = 0;
    // The list is a pool allocation that belongs to the caller; until it calls FreePool, the
    // buffer shows up in live_allocations().
    efi_status s = fw.allocate_pool(efi_boot_services_data, found.size() * fw.word_bytes(), buf);
    if (s != EFI_SUCCESS) return s;
    for (size_t i = 0; i < found.size(); ++i)
      std::memcpy(reinterpret_cast<void*>(buf + i * fw.word_bytes()), &found[i], fw.word_bytes());
    c.put_word(3, found.size());
    c.put_word(4, buf);
    return EFI_SUCCESS;
  };
  model["LocateDevicePath"] = [&fw](sim_efi_call& c) -> efi_status {
    if (!c[0] || !c[1] || !c[2]) return EFI_INVALID_PARAMETER;
    const uint64_t path = c.get_word(1);
    if (!path) return EFI_INVALID_PARAMETER;
    // Whole-node lengths of the caller's path, up to its End node.
    std::vector<uint64_t> boundaries{0};
    for (uint64_t at = path;;) {
      const auto* n = reinterpret_cast<const efi_device_path_node*>(at);
      // The length is stored as two bytes, low one first, and includes the node's own header.
      uint16_t len = uint16_t(n->length[0] | n->length[1] << 8);
      // A length shorter than the header would stall the walk or misplace the next node, so it
      // ends the path as an End node does.
      if (n->type == efi_dp_type_end || len < sizeof(efi_device_path_node)) break;
      at += len;
      boundaries.push_back(at - path);
    }
    efi_guid_halves g = read_guid(c[0]);
    uint64_t best = 0, best_len = 0;
    bool found = false;
    for (const auto& h : fw.handles) {
      bool has = std::any_of(h.protocols.begin(), h.protocols.end(),
                             [&](const auto& p) { return same_guid(p.first, g); });
      auto dp = fw.device_paths.find(h.handle);
      if (!has || dp == fw.device_paths.end() || dp->second.size() < sizeof(efi_device_path_node)) continue;
      // A stored path includes its End node, which must not take part in the prefix comparison.
      uint64_t len = dp->second.size() - sizeof(efi_device_path_node);
      // The match has to end between two nodes. This also keeps the memcmp below inside the
      // caller's path, since no boundary lies beyond its End node.
      if (std::find(boundaries.begin(), boundaries.end(), len) == boundaries.end()) continue;
      if (std::memcmp(reinterpret_cast<const void*>(path), dp->second.data(), len)) continue;
      // The longest match wins. With nodes of 12 and 8 bytes the boundaries are 0, 12 and 20; a
      // handle matching 12 beats one matching 0, and the caller's pointer moves on by 12. The
      // found flag lets a match of length 0 count.
      if (!found || len > best_len) {
        found = true;
        best = h.handle;
        best_len = len;
      }
    }
    if (!found) return EFI_NOT_FOUND;
    c.put_word(1, path + best_len);
    c.put_word(2, best);
    return EFI_SUCCESS;
  };
  model["InstallConfigurationTable"] = [&fw](sim_efi_call& c) -> efi_status {
    if (!c[0]) return EFI_INVALID_PARAMETER;
    efi_guid_halves g = read_guid(c[0]);
    auto& t = fw.config_tables;
    auto it = std::find_if(t.begin(), t.end(), [&](const auto& e) { return same_guid(e.first, g); });
    // A null table means removal, which needs an existing entry. The lines below then remove,
    // replace or append.
    if (it == t.end() && !c[1]) return EFI_NOT_FOUND;
    if (it != t.end() && !c[1]) t.erase(it);
    else if (it != t.end()) it->second = c[1];
    else t.push_back({g, c[1]});
    fw.write_config_array();
    // Installing a table counts as a change of the memory map here, so a key fetched earlier no
    // longer works.
    fw.bump_key();
    return EFI_SUCCESS;
  };
  model["Exit"] = [&fw](sim_efi_call& c) -> efi_status {
    efi_status s = fw.mixed() ? efi_status_widen(uint32_t(c[1])) : c[1];
    // Exit must not return to its caller. The exception unwinds the code under test up to whoever
    // started it, passing through invoke(), which traces it.
    throw sim_efi_exit{c[0], s};
  };
  model["ExitBootServices"] = [&fw](sim_efi_call& c) -> efi_status {
    // Any allocation or free since the map was fetched has changed the key, and the caller must
    // then start over with GetMemoryMap.
    if (c[1] != fw.map_key) return EFI_INVALID_PARAMETER;
    fw.exited = true;
    return EFI_SUCCESS;
  };
  model["GetVariable"] = [&fw](sim_efi_call& c) -> efi_status {
    if (!c[0] || !c[1] || !c[3]) return EFI_INVALID_PARAMETER;
    const sim_efi_variable* v = fw.variable(read_utf16(c[0]), read_guid(c[1]));
    if (!v) return EFI_NOT_FOUND;
    uint64_t have = c.get_word(3);
    // The size is stored before the check, so a caller with too small a buffer learns how much it
    // needs.
    c.put_word(3, v->data.size());
    if (have < v->data.size()) return EFI_BUFFER_TOO_SMALL;
    // A null buffer is fine only for an empty variable, where nothing would be copied.
    if (!c[4] && !v->data.empty()) return EFI_INVALID_PARAMETER;
    if (!v->data.empty()) std::memcpy(c.ptr(4), v->data.data(), v->data.size());
    if (c[2]) c.put_u32(2, v->attributes);
    return EFI_SUCCESS;
  };
  model["SetVariable"] = [&fw](sim_efi_call& c) -> efi_status {
    if (!c[0] || !c[1]) return EFI_INVALID_PARAMETER;
    std::u16string name = read_utf16(c[0]);
    efi_guid_halves g = read_guid(c[1]);
    if (name.empty()) return EFI_INVALID_PARAMETER;
    // Zero size or zero attributes delete the variable, and deleting one that doesn't exist is an
    // error.
    if (c[3] == 0 || c[2] == 0) {
      auto it = fw.variables.find({name, {g.low, g.high}});
      if (it == fw.variables.end()) return EFI_NOT_FOUND;
      fw.variables.erase(it);
      return EFI_SUCCESS;
    }
    if (!c[4]) return EFI_INVALID_PARAMETER;
    const uint8_t* d = c.ptr<uint8_t>(4);
    fw.set_variable(name, g, uint32_t(c[2]), std::vector<uint8_t>(d, d + c[3]));
    return EFI_SUCCESS;
  };

  auto services = [&](const service_def* defs, unsigned count, unsigned* ids, uint64_t signature) {
    sim_efi_record r;
    r.u64(signature).u32(uint32_t(simulated_revision)).u32(0).u32(0).u32(0);
    for (unsigned i = 0; i < count; ++i) {
      auto m = model.find(defs[i].name);
      r.fn(defs[i].name, defs[i].shape, m == model.end() ? sim_efi_handler{} : m->second);
    }
    // Taken before build(), which registers the functions in the order of the list. Service i
    // therefore has id first + i, and bs() and rt() depend on that.
    unsigned first = unsigned(fns.size());
    uint64_t table = build(r);
    reinterpret_cast<efi_table_header*>(table)->header_size = uint32_t(r.size(width));
    for (unsigned i = 0; i < count; ++i) ids[i] = first + i;
    return table;
  };
  boot_services = services(boot_service_defs, efi_bs_slot_count, bs_ids_, boot_services_signature);
  runtime_services = services(runtime_service_defs, efi_rt_slot_count, rt_ids_, runtime_services_signature);

  // ConOut: simple text output with its mode record.
  sim_efi_record mode;
  // One text mode, with mode 0 active, and a visible cursor in the top left corner.
  mode.u32(1).u32(0).u32(0x07).u32(0).u32(0).u8(1);
  uint64_t mode_at = build(mode);
  sim_efi_record out;
  out.fn("ConOut.Reset", "ww")
      .fn("ConOut.OutputString", "wp",
          [&fw](sim_efi_call& c) -> efi_status {
            if (!c[1]) return EFI_INVALID_PARAMETER;
            std::u16string s = read_utf16(c[1]);
            // Keeps each call as raw UTF-16 as well as the joined UTF-8 text, so tests can check
            // how the output was split.
            fw.conout_calls.push_back(s);
            fw.conout_text += sim_utf16_to_utf8(s);
            return EFI_SUCCESS;
          })
      .fn("ConOut.TestString", "wp")
      .fn("ConOut.QueryMode", "wwoo")
      .fn("ConOut.SetMode", "ww")
      .fn("ConOut.SetAttribute", "ww")
      .fn("ConOut.ClearScreen", "w")
      .fn("ConOut.SetCursorPosition", "www")
      .fn("ConOut.EnableCursor", "ww")
      .word(mode_at);
  con_out = build(out);

  sim_efi_record in;
  // There is no keyboard model, so reading a key needs a hook; the last word is the event to wait
  // on and is null.
  in.fn("ConIn.Reset", "ww").fn("ConIn.ReadKeyStroke", "wp").word(0);
  con_in = build(in);

  // Starts without protocols; a test installs those its code looks up on the image.
  image_handle = new_handle();

  static const char16_t vendor[] = u"Simulated Firmware";
  uint64_t vendor_at = low_utf16(vendor);
  // Forces a new array for the first table, because the old address belonged to the arena before
  // it was wiped.
  config_capacity_ = 0;
  config_array_ = 0;
  if (mixed()) {
    // The pointers are cut to 32 bits below, which works because they all come from the low arena.
    auto* st = static_cast<efi_system_table32*>(low(sizeof(efi_system_table32), 8));
    st->hdr = {efi_system_table_signature, uint32_t(simulated_revision), sizeof(efi_system_table32), 0, 0};
    st->firmware_vendor = uint32_t(vendor_at);
    st->firmware_revision = 0x10000;
    st->console_in_handle = uint32_t(new_handle());
    st->con_in = uint32_t(con_in);
    st->console_out_handle = uint32_t(new_handle());
    st->con_out = uint32_t(con_out);
    // Standard error shares the console, so its text lands in conout_text too.
    st->standard_error_handle = st->console_out_handle;
    st->std_err = uint32_t(con_out);
    st->runtime_services = uint32_t(runtime_services);
    st->boot_services = uint32_t(boot_services);
    systab = uint64_t(uintptr_t(st));
  } else {
    auto* st = static_cast<efi_system_table64*>(low(sizeof(efi_system_table64), 8));
    st->hdr = {efi_system_table_signature, uint32_t(simulated_revision), sizeof(efi_system_table64), 0, 0};
    st->firmware_vendor = vendor_at;
    st->firmware_revision = 0x10000;
    st->console_in_handle = new_handle();
    st->con_in = con_in;
    st->console_out_handle = new_handle();
    st->con_out = con_out;
    st->standard_error_handle = st->console_out_handle;
    st->std_err = con_out;
    st->runtime_services = runtime_services;
    st->boot_services = boot_services;
    systab = uint64_t(uintptr_t(st));
  }
  // Needs systab, so it comes after both branches; with no tables yet, it stores a count of zero
  // and a null pointer.
  write_config_array();
}
