// A simulated UEFI firmware for host tests, with two faces:
//  - native64: the 64-bit layouts; every function slot holds an ms_abi thunk,
//    so the call layer's native path really runs;
//  - mixed32: the 32-bit layouts, all below 4 GiB; function slots hold tokens
//    that the host efi_call_32bit (defined here) dispatches. Out-parameters are
//    written 4 bytes wide, pointer positions must lie in known memory, UINT64
//    values arrive as (low, high) positions, statuses go back as 32 bits.
// One state behind both: memory map and page/pool ledger, page attributes,
// protocol database, configuration tables, variables, ConOut capture,
// ExitBootServices.
//
// How a test uses it (normally through efi_fw_test, tests/unit/efistub/efi_fw_fixture.h):
//
//   struct my_test : efi_fw_test {};               // TestWithParam<efi_width>
//   TEST_P(my_test, reads_rng) {
//     sim_efi_record rng;                           // an interface, laid out in the current width
//     rng.fn("RNG.GetInfo", "wop")                  // no handler: a call fails the test
//        .fn("RNG.GetRNG", "wpwp", [](sim_efi_call& c) {
//          std::memset(c.ptr(3), 0x5a, c[2]); return EFI_SUCCESS; });
//     fw.install_protocol(efi_rng_protocol_guid, fw.build(rng));    // a new handle
//     fw.bs(efi_bs_allocate_pool).fail_call(2, EFI_OUT_OF_RESOURCES);   // fault injection
//     fw.fn("RNG.GetRNG").hook = [](sim_efi_call& c) -> std::optional<efi_status> {
//       if (c[2] > 64) return EFI_DEVICE_ERROR;     // runs first; a value answers the call
//       return std::nullopt; };
//     run([&] { EXPECT_EQ(code_under_test(), EFI_SUCCESS); });         // low stack in mixed32
//     EXPECT_EQ(fw.conout_text, "...");             // ConOut as UTF-8
//     EXPECT_TRUE(fw.live_allocations().empty());   // ledger: nothing leaked (or check live_tags())
//     EXPECT_TRUE(fw.calls_after_exit.empty());     // nothing after ExitBootServices
//   }
//   EFI_BOTH_WIDTHS(my_test);
//
// Filled from the start: AllocatePages, FreePages, GetMemoryMap, AllocatePool,
// FreePool, HandleProtocol, LocateProtocol, LocateHandleBuffer,
// LocateDevicePath, InstallConfigurationTable, Exit (throws sim_efi_exit),
// ExitBootServices, GetVariable, SetVariable and ConOut.OutputString. Every
// other slot is empty until a test fills it (fw.fill(fw.bs(slot), handler)).
// Offered on request: the memory-attribute protocol
// (install_memory_attribute_protocol) and the DXE services' memory-space
// calls (add_dxe_services), both over the page attributes below.
// Set-up without the call layer: fw.allocate_pages/allocate_pool (ledgered),
// fw.low() (test-owned, below 4 GiB), add_config_table, set_variable,
// device_paths, set_revision, set_vendor, add_memory.
//
// Shapes: one letter per UEFI parameter of a function (the interface pointer
// of a protocol member is its first parameter and is written too):
//   'w' UINTN, handle, enum, BOOLEAN or UINT32 by value: one position
//   'p' pointer the function reads or writes (NULL allowed); in mixed32 it must
//       lie in known memory: allocated or non-free RAM, what fw.low() handed
//       out, the low stack, the test program's static data, add_known_region()
//   'o' pointer to a UINTN / pointer / handle variable the function fills; in
//       mixed32 only its low 4 bytes are written, and its upper half must be
//       clear at the call (the caller's duty), else the test fails
//   'u' UINT64 by value: two positions in mixed32, low half first
// Handlers see logical arguments c[0..] in both faces and write out-parameters
// with c.put_word (pointer/UINTN width), c.put_u32 or c.put_u64.
//
// Simulated RAM is "physical == host virtual": sim_efi_ram_base.. (backed,
// MAP_NORESERVE). Free RAM and freed allocations are poisoned for ASan (freed
// ones are also filled with 0xAF), so touching memory the code does not own
// is reported. Test-made structures go in fw.low(), which is below 4 GiB in
// both faces. Descriptors added with add_memory() may describe unbacked ranges
// (above 4 GiB, SP, MORE_RELIABLE...): they are reported, never allocated.
// In mixed32 run() executes its callable on a stack below 4 GiB (ucontext
// with ASan fiber annotations); exceptions (sim_halted, sim_efi_exit) cross it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efistub/efi_call.h"
#include "efistub/efi_protocols.h"
#include "image/efi_records.h"

enum class efi_width : uint8_t { native64, mixed32 };

// Thrown by the simulated Exit(): it does not return to the caller.
struct sim_efi_exit {
  uint64_t image_handle;
  efi_status status;  // widened from 32 bits in mixed32
};

constexpr uint64_t sim_efi_arena_base = 0x0e000000;  // firmware structures, test-made records, low stack
constexpr uint64_t sim_efi_arena_bytes = 0x02000000;
constexpr uint64_t sim_efi_ram_base = 0x10000000;  // backed simulated RAM
constexpr uint64_t sim_efi_ram_bytes = 0x10000000;

struct sim_efi_fn;
struct sim_efi_call {
  sim_efi_fn& fn;
  uint64_t args[10];
  unsigned count;

  uint64_t operator[](unsigned i) const { return args[i]; }
  template <typename T = void>
  T* ptr(unsigned i) const { return reinterpret_cast<T*>(uintptr_t(args[i])); }
  // Writes through pointer argument i: a pointer/UINTN (4 bytes in mixed32).
  void put_word(unsigned i, uint64_t v) const;
  void put_u32(unsigned i, uint32_t v) const;
  void put_u64(unsigned i, uint64_t v) const;
  // Reads the pointer/UINTN that argument i points at (an IN OUT size).
  uint64_t get_word(unsigned i) const;
};

using sim_efi_handler = std::function<efi_status(sim_efi_call&)>;

struct sim_efi_fn {
  std::string name;
  std::string shape;
  sim_efi_handler handler;  // empty: not filled, a call fails the test
  unsigned calls = 0;       // calls so far (the current one included while it runs)
  std::map<unsigned, efi_status> fail_at;  // call number (1-based) -> status answered instead
  // Runs before the handler; a value answers the call.
  std::function<std::optional<efi_status>(sim_efi_call&)> hook;
  // Runs after every answer, with the status.
  std::function<void(sim_efi_call&, efi_status)> after;
  // The firmware's own bookkeeping: runs first on every call, whatever then
  // answers it (an injected failure included).
  std::function<void(sim_efi_call&)> watch;

  sim_efi_fn& fail_call(unsigned n, efi_status s) { fail_at[n] = s; return *this; }
};

// A record (interface, mode block, table) described field by field and laid
// out in the current width with natural alignment.
class sim_efi_record {
 public:
  enum class kind : uint8_t { fn, word, u8, u16, u32, u64, bytes };
  struct field {
    kind k;
    uint64_t value;
    std::string name, shape;
    sim_efi_handler handler;
    std::vector<uint8_t> data;
  };
  // A function slot (pointer wide).
  sim_efi_record& fn(std::string name, std::string shape, sim_efi_handler h = {});
  sim_efi_record& word(uint64_t v);  // pointer / UINTN
  sim_efi_record& u8(uint8_t v);
  sim_efi_record& u16(uint16_t v);
  sim_efi_record& u32(uint32_t v);
  sim_efi_record& u64(uint64_t v);
  sim_efi_record& bytes(const void* p, size_t n);
  // Byte offset of field i in a width (for checks and for filling in later).
  size_t offset_of(size_t i, efi_width w) const;
  size_t size(efi_width w) const;
  const std::vector<field>& fields() const { return fields_; }

 private:
  std::vector<field> fields_;
};

struct sim_efi_alloc {
  uint64_t address;
  uint64_t pages;
  uint64_t bytes;  // pool: the size asked for; pages: pages x 4096
  uint32_t memory_type;
  bool pool;
  unsigned serial;  // order of allocation, from 1
  std::string tag;  // "pages#serial" / "pool#serial" unless the test names it
};

struct sim_efi_freed_pool {
  uint64_t address;
  std::string tag;
  std::vector<uint8_t> contents;  // as they were when freed
};

struct sim_efi_trace_entry {
  std::string name;
  std::vector<uint64_t> args;
  efi_status status;
};

struct sim_efi_region {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
  bool backed;
};

struct sim_efi_variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

class sim_efi_firmware {
 public:
  efi_width width = efi_width::native64;

  // A fresh firmware in a width: tables built, RAM free. sim_efi_attach()
  // then hands it to the call layer (the fixture does both).
  void reset(efi_width w);
  bool mixed() const { return width == efi_width::mixed32; }
  unsigned word_bytes() const { return mixed() ? 4 : 8; }

  // Addresses of the tables in the current face.
  uint64_t systab = 0, boot_services = 0, runtime_services = 0, con_out = 0, con_in = 0;
  uint64_t image_handle = 0;  // a handle with nothing on it yet

  // Services by slot, and any function by name ("AllocatePages", "RNG.GetRNG").
  sim_efi_fn& bs(efi_boot_service slot);
  sim_efi_fn& rt(efi_runtime_service slot);
  sim_efi_fn& fn(const std::string& name);
  // Fills (or replaces) the handler of a function; unfill makes it poison again.
  void fill(sim_efi_fn& f, sim_efi_handler h) { f.handler = std::move(h); }
  void unfill(sim_efi_fn& f) { f.handler = {}; }

  // Lays a record out in low memory in the current width; returns its address.
  uint64_t build(const sim_efi_record& r);
  // Zeroed memory below 4 GiB, in known memory, owned by the test (no ledger).
  void* low(size_t bytes, size_t align = 16);
  template <typename T>
  T* low_of(size_t n = 1) { return static_cast<T*>(low(sizeof(T) * n, alignof(T) < 16 ? 16 : alignof(T))); }
  // A UTF-16 string in low memory.
  uint64_t low_utf16(const std::u16string& s);
  // Marks more host memory as known to the mixed32 pointer check.
  void add_known_region(uint64_t start, uint64_t bytes);
  bool known(uint64_t address) const;

  // --- Memory ---
  // Describes another range, in address order. Outside RAM it is never backed
  // (nor allocated); inside RAM it re-describes free memory (a type and an
  // attribute such as SP or MORE_RELIABLE; conventional stays allocatable).
  void add_memory(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0xf);
  // The map, in address order. Each allocation is a descriptor of its own;
  // freed ranges merge back into the free memory around them.
  std::vector<sim_efi_region> regions;
  uint64_t map_key = 1;                 // changes on every allocation, free and table install
  uint32_t descriptor_size = 48;        // what GetMemoryMap reports (>= 40; padding 0xA5)
  uint32_t descriptor_version = 1;
  // The ledger of live AllocatePages/AllocatePool allocations, by address.
  std::map<uint64_t, sim_efi_alloc> live;
  std::vector<sim_efi_freed_pool> freed_pool;
  std::vector<sim_efi_alloc> live_allocations() const;
  std::vector<std::string> live_tags() const;
  void tag(uint64_t address, std::string name);
  // The same allocators the services use, for test set-up (ledgered).
  efi_status allocate_pages(uint64_t type, uint32_t memory_type, uint64_t pages, uint64_t& address);
  efi_status free_pages(uint64_t address, uint64_t pages);
  efi_status allocate_pool(uint32_t memory_type, uint64_t bytes, uint64_t& address);
  efi_status free_pool(uint64_t address);
  // After the n-th successful GetMemoryMap, allocate one pool buffer (tag
  // "injected"), so that the next ExitBootServices sees a stale key.
  void stale_key_after_map(unsigned n);

  // --- Page attributes ---
  // Cacheability and RP/RO/XP of every page, as the memory-attribute
  // protocol and the DXE memory-space calls read and change them. A page
  // never changed has write-back only, or write-back and XP when its memory
  // type is in nx_memory_types (bit n: type n) at allocation, the firmware's
  // own protection. Attributes outlive FreePages, as on firmware that keeps
  // them: freeing a page that an attribute change of the code under test
  // named (successful or not: a failed call may have changed part of its
  // range) fails the test.
  uint64_t nx_memory_types = 0;
  std::map<uint64_t, uint64_t> page_attributes;  // page -> attributes, where changed
  std::set<uint64_t> changed_by_caller;          // pages named in an attribute change through the call layer
  uint64_t attributes_of(uint64_t page_address) const;
  // The firmware's own change (not the caller's): every page of the range.
  void set_page_attributes(uint64_t start, uint64_t bytes, uint64_t attributes);
  // EFI_MEMORY_ATTRIBUTE_PROTOCOL ("MA.Get", "MA.Set", "MA.Clear") on its
  // own handle; returns the interface.
  uint64_t install_memory_attribute_protocol();
  // The DXE services table ("DXE.GetDescriptor", "DXE.SetAttributes"; the
  // other memory-space services unfilled) as a configuration table; returns
  // it. Its memory space is the map: one descriptor per run of pages of one
  // region with equal attributes, gaps non-existent.
  uint64_t add_dxe_services();

  // --- ExitBootServices ---
  bool exited = false;
  std::vector<std::string> calls_after_exit;  // every firmware call made after it

  // --- Trace of every call, in order ---
  std::vector<sim_efi_trace_entry> trace;
  std::vector<std::string> trace_names() const;

  // --- Protocols: handle -> GUID -> interface, in install order ---
  uint64_t new_handle();
  // Installs on `handle` (0: a new handle); returns the handle.
  uint64_t install_protocol(efi_guid_halves guid, uint64_t iface, uint64_t handle = 0);
  uint64_t install_protocol(const efi_guid& guid, uint64_t iface, uint64_t handle = 0);
  // The device path of a handle (nodes, End node included), for
  // LocateDevicePath: the handle whose path is the longest whole-node prefix
  // of the caller's path wins, and the caller's pointer moves past it.
  std::map<uint64_t, std::vector<uint8_t>> device_paths;
  struct handle_entry {
    uint64_t handle;
    std::vector<std::pair<efi_guid_halves, uint64_t>> protocols;
  };
  std::vector<handle_entry> handles;

  // --- Configuration tables (duplicates allowed when added directly) ---
  void add_config_table(efi_guid_halves guid, uint64_t table);
  void add_config_table(const efi_guid& guid, uint64_t table);
  std::vector<std::pair<efi_guid_halves, uint64_t>> config_tables;

  // --- Variables: (name, GUID) -> attributes, bytes ---
  void set_variable(const std::u16string& name, efi_guid_halves guid, uint32_t attributes,
                    std::vector<uint8_t> data);
  const sim_efi_variable* variable(const std::u16string& name, efi_guid_halves guid) const;
  void set_variable(const std::u16string& name, const efi_guid& guid, uint32_t attributes,
                    std::vector<uint8_t> data);
  const sim_efi_variable* variable(const std::u16string& name, const efi_guid& guid) const;
  std::map<std::pair<std::u16string, std::pair<uint64_t, uint64_t>>, sim_efi_variable> variables;

  // --- System-table fields ---
  void set_revision(uint32_t revision);
  void set_vendor(const std::u16string* vendor);  // nullptr: FirmwareVendor NULL

  // --- ConOut ---
  std::string conout_text;                    // every OutputString as UTF-8
  std::vector<std::u16string> conout_calls;   // the units of each call

  // mixed32: the caller must clear an 'o' variable's upper half (default on).
  bool check_out_upper = true;

  // Runs code under test: on a stack below 4 GiB in mixed32, directly otherwise.
  void run(const std::function<void()>& f);

  // --- Dispatch (the thunks and efi_call_32bit) ---
  uint64_t dispatch64(unsigned id, const uint64_t* a);
  uint32_t dispatch32(uint64_t token, const uint64_t* positions);

  // Functions by id; slot values in both faces.
  std::deque<sim_efi_fn> fns;
  uint64_t slot_value(unsigned id) const;

 private:
  unsigned new_fn(std::string name, std::string shape, sim_efi_handler h);
  efi_status invoke(sim_efi_fn& f, sim_efi_call& c);
  void write_config_array();
  void install_services();
  efi_status allocate_range(uint64_t type, uint32_t memory_type, uint64_t pages, uint64_t& address);
  void release_range(uint64_t address, uint64_t pages);
  void note_caller_change(uint64_t start, uint64_t bytes);
  void bump_key() { ++map_key; }

  std::map<std::string, unsigned> by_name_;
  unsigned bs_ids_[efi_bs_slot_count] = {};
  unsigned rt_ids_[efi_rt_slot_count] = {};
  std::vector<std::pair<uint64_t, uint64_t>> known_;
  uint64_t arena_next_ = 0;
  uint64_t config_array_ = 0;
  unsigned config_capacity_ = 0;
  unsigned serial_ = 0;
  bool in_run_ = false;
  friend struct sim_efi_call;
};

extern sim_efi_firmware sim_efi;

// Sets the call layer's efi_firmware_systab and efi_firmware_is_64bit to the
// simulated firmware. Inline, so that only programs that use the call layer
// reference it.
inline void sim_efi_attach() {
  efi_firmware_systab = reinterpret_cast<void*>(uintptr_t(sim_efi.systab));
  efi_firmware_is_64bit = sim_efi.mixed() ? 0 : 1;
}

// UTF-16 (with surrogates) to UTF-8; a lone surrogate becomes U+FFFD.
std::string sim_utf16_to_utf8(const std::u16string& s);
