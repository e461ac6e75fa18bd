// A 32-bit UEFI application that starts a boot image the way 32-bit
// firmware starts an image through its IA-32 entry record: it reads
// \IMAGE.EFI from its own volume, lays the PE sections out in memory, finds
// the IA-32 record of the .compat section and calls that entry with the
// image handle and the system table, the stack pointer at a chosen value
// mod 16. \LOADER.CFG holds that value on its first line and the command
// line (given to the image as this application's load options) on its
// second. Reports go to COM1, each line starting "ia32loader: ".
//
// Built with clang for i686-unknown-windows and linked by lld-link as an EFI
// application; the UEFI definitions below are written for it.
#include <stddef.h>
#include <stdint.h>

namespace {

using efi_status = uint32_t;
using efi_handle = void*;
constexpr efi_status efi_success = 0;

struct efi_guid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
};
constexpr efi_guid loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid simple_fs_guid = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Takes 24 bytes (8 + 4 * 4), the header size that bs_slot skips in the boot services table.
struct efi_table_header {
  uint64_t signature;
  uint32_t revision, header_size, crc32, reserved;
};

struct efi_system_table {
  efi_table_header hdr;
  char16_t* firmware_vendor;
  uint32_t firmware_revision;
  efi_handle console_in_handle;
  void* con_in;
  efi_handle console_out_handle;
  void* con_out;
  efi_handle standard_error_handle;
  void* std_err;
  void* runtime_services;
  void* boot_services;
  uint32_t number_of_table_entries;
  void* configuration_table;
};
// With 4-byte pointers, nine 4-byte fields follow the 24-byte header: 24 + 36 = 60 = 0x3c. A build
// with 8-byte pointers stops here.
static_assert(offsetof(efi_system_table, boot_services) == 0x3c);

// Boot services by slot, after the 24-byte header.
enum : unsigned { bs_allocate_pages = 2, bs_handle_protocol = 16 };
using allocate_pages_fn = efi_status (*)(uint32_t type, uint32_t memory_type, uint32_t pages, uint64_t* memory);
using handle_protocol_fn = efi_status (*)(efi_handle handle, const efi_guid* guid, void** interface);
constexpr uint32_t allocate_any_pages = 0;
constexpr uint32_t loader_code = 1;
constexpr uint32_t loader_data = 2;

struct efi_loaded_image {
  uint32_t revision;
  efi_handle parent_handle;
  efi_system_table* system_table;
  efi_handle device_handle;
  void* file_path;
  void* reserved;
  uint32_t load_options_size;
  void* load_options;
  void* image_base;
  uint64_t image_size;
  uint32_t image_code_type, image_data_type;
  void* unload;
};
static_assert(offsetof(efi_loaded_image, load_options_size) == 24);
// The fields before image_size end at 36; the 64-bit field is aligned to 8, so four bytes of
// padding bring it to 40.
static_assert(offsetof(efi_loaded_image, image_size) == 40);

struct efi_file;
using file_open_fn = efi_status (*)(efi_file* self, efi_file** out, const char16_t* name, uint64_t mode,
                                    uint64_t attributes);
using file_read_fn = efi_status (*)(efi_file* self, uint32_t* size, void* buffer);
using file_set_position_fn = efi_status (*)(efi_file* self, uint64_t position);
using file_get_position_fn = efi_status (*)(efi_file* self, uint64_t* position);
// Members this loader does not call are plain pointers that only hold their slot, so the order and
// the number of members must stay as they are.
struct efi_file {
  uint64_t revision;
  file_open_fn open;
  void* close;
  void* del;
  file_read_fn read;
  void* write;
  file_get_position_fn get_position;
  file_set_position_fn set_position;
};
static_assert(offsetof(efi_file, open) == 8);
static_assert(offsetof(efi_file, read) == 20);
static_assert(offsetof(efi_file, set_position) == 32);
constexpr uint64_t file_mode_read = 1;

struct efi_simple_fs {
  uint64_t revision;
  efi_status (*open_volume)(efi_simple_fs* self, efi_file** root);
};
static_assert(offsetof(efi_simple_fs, open_volume) == 8);

// Set first thing in efi_main, because bs_slot, and through it allocate, reads it.
efi_system_table* systab;

// Slots are 4-byte pointers here: slot 2 lies at 24 + 2 * 4 = 32, slot 16 at 88.
void* bs_slot(unsigned i) { return reinterpret_cast<void**>(static_cast<char*>(systab->boot_services) + 24)[i]; }

// COM1, as the firmware set it up.
void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
// Waits for the transmitter-empty bit of the line status register, but only for a bounded number
// of polls; then the byte is written anyway, so a stuck port cannot hang the loader.
void put_char(char c) {
  for (int i = 0; i < 100000 && !(inb(0x3fd) & 0x20); ++i) {
  }
  outb(0x3f8, uint8_t(c));
}
void put(const char* s) {
  while (*s) put_char(*s++);
}
// Prints all eight digits, leading zeros included: 0x14c comes out as 0x0000014c.
void put_hex(uint32_t v) {
  put("0x");
  for (int shift = 28; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(v >> shift) & 15]);
}
// Digits come out lowest first and are printed backwards; the do-while makes 0 print as "0". A
// 32-bit value has at most ten digits.
void put_dec(uint32_t v) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) put_char(digits[--n]);
}

// Interrupts are off, so hlt normally does not return; the loop covers a wake-up by a non-maskable
// interrupt.
[[noreturn]] void stop() {
  for (;;) asm volatile("cli; hlt");
}
[[noreturn]] void give_up(const char* what, efi_status status) {
  put("ia32loader: ");
  put(what);
  put(" failed: ");
  put_hex(status);
  put("\n");
  stop();
}

// Rounds up to whole 4 KiB pages, so 0x1001 bytes take two. Does not return on failure, so callers
// need no check. The contents are not cleared.
void* allocate(uint32_t bytes, uint32_t type) {
  uint64_t address = 0;
  efi_status s = reinterpret_cast<allocate_pages_fn>(bs_slot(bs_allocate_pages))(allocate_any_pages, type,
                                                                                  (bytes + 0xfff) >> 12, &address);
  if (s != efi_success) give_up("AllocatePages", s);
  return reinterpret_cast<void*>(uint32_t(address));
}

// The volatile access keeps the compiler from turning the loop into a call of memset, which is
// itself built on fill and would recurse without end.
void fill(void* p, uint8_t v, uint32_t n) {
  auto* b = static_cast<volatile uint8_t*>(p);
  for (uint32_t i = 0; i < n; ++i) b[i] = v;
}
// Copies upwards, with a volatile destination for the same reason as in fill: memcpy below calls
// this function.
void copy(void* dst, const void* src, uint32_t n) {
  auto* d = static_cast<volatile uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  for (uint32_t i = 0; i < n; ++i) d[i] = s[i];
}
// Reads little-endian bytes one at a time, so p needs no alignment. The top byte is widened to
// unsigned before the shift to keep it out of the sign bit.
uint32_t u32_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t u16_at(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

struct file_bytes {
  uint8_t* data;
  uint32_t size;
};

// Finds the size by seeking to position ~0, which UEFI defines as the end of the file, asking for
// the position and rewinding. Any failing step ends in give_up with the text in shown.
file_bytes read_file(efi_file* root, const char16_t* name, const char* shown) {
  efi_file* f = nullptr;
  efi_status s = root->open(root, &f, name, file_mode_read, 0);
  if (s != efi_success) give_up(shown, s);
  uint64_t end = 0;
  if ((s = f->set_position(f, ~0ull)) != efi_success || (s = f->get_position(f, &end)) != efi_success ||
      (s = f->set_position(f, 0)) != efi_success)
    give_up(shown, s);
  uint32_t size = uint32_t(end);
  // The extra byte holds a terminating zero that is not counted in size.
  auto* data = static_cast<uint8_t*>(allocate(size + 1, loader_data));
  // Read takes the buffer size in size and replaces it with the number of bytes read, so the
  // terminator and the returned size follow the actual count.
  if ((s = f->read(f, &size, data)) != efi_success) give_up(shown, s);
  data[size] = 0;
  return {data, size};
}

// A hash that depends on byte order and position, with the multiplication wrapping at 32 bits. It
// serves only to compare the image before and after the call.
uint32_t checksum(const uint8_t* p, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// What call_entry saw when the entry came back.
struct entry_return {
  // call_entry stores these by fixed offsets (0, 4, 8, 12, then 16 for the array), so a change of
  // order or size must be made in the assembly too.
  uint32_t ebx, esi, edi, esp_after;
  uint32_t below[16];  // the 64 bytes below the entry's stack pointer
};

}  // namespace

// Starting from EDX + 12, two pushed arguments and the return address bring ESP to exactly EDX at
// the entry. The old stack is found again through EBP, so the entry must preserve that register. A
// plain return leaves ESP at EDX + 4, and the copy into out starts 68 bytes below that, at EDX -
// 64.
extern "C" uint32_t call_entry(uint32_t entry, efi_handle handle, efi_system_table* st, uint32_t esp_mod16,
                               entry_return* out);

// Calls entry(handle, st) with ESP = esp_mod16 (mod 16) at the entry, the
// 64 bytes below it filled with 0x5a, and known values in EBX, ESI, EDI.
asm(R"(
        .text
        .globl _call_entry
_call_entry:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    %esp, %edx
        andl    $-16, %edx
        subl    $256, %edx
        addl    20(%ebp), %edx          /* EDX = ESP at the entry */
        leal    -64(%edx), %edi
        movl    $16, %ecx
        movl    $0x5a5a5a5a, %eax
        rep stosl
        leal    12(%edx), %esp
        pushl   16(%ebp)
        pushl   12(%ebp)
        movl    8(%ebp), %eax
        movl    $0x1b1b1b1b, %ebx
        movl    $0x5e5e5e5e, %esi
        movl    $0xd1d1d1d1, %edi
        call    *%eax
        movl    24(%ebp), %ecx
        movl    %ebx, 0(%ecx)
        movl    %esi, 4(%ecx)
        movl    %edi, 8(%ecx)
        movl    %esp, 12(%ecx)
        leal    -64(%esp), %esi
        subl    $4, %esi                /* from entry ESP - 64 */
        leal    16(%ecx), %edi
        movl    $16, %ecx
        rep movsl
        leal    -12(%ebp), %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
)");

extern "C" efi_status efi_main(efi_handle handle, efi_system_table* st) {
  systab = st;
  put("ia32loader: started\n");
  auto handle_protocol = reinterpret_cast<handle_protocol_fn>(bs_slot(bs_handle_protocol));
  efi_loaded_image* self = nullptr;
  efi_status s = handle_protocol(handle, &loaded_image_guid, reinterpret_cast<void**>(&self));
  if (s != efi_success) give_up("LOADED_IMAGE", s);
  efi_simple_fs* fs = nullptr;
  s = handle_protocol(self->device_handle, &simple_fs_guid, reinterpret_cast<void**>(&fs));
  if (s != efi_success) give_up("SIMPLE_FILE_SYSTEM", s);
  efi_file* root = nullptr;
  if ((s = fs->open_volume(fs, &root)) != efi_success) give_up("OpenVolume", s);

  // \LOADER.CFG: the alignment, then the command line.
  file_bytes cfg = read_file(root, u"\\LOADER.CFG", "reading LOADER.CFG");
  // For "12\r\nquiet", the digits give 12, the next loop skips the carriage return, and the line
  // starts at "quiet". Without leading digits the value stays 0.
  uint32_t mod16 = 0, i = 0;
  for (; i < cfg.size && cfg.data[i] >= '0' && cfg.data[i] <= '9'; ++i) mod16 = mod16 * 10 + (cfg.data[i] - '0');
  while (i < cfg.size && cfg.data[i] != '\n') ++i;
  // Steps over the newline only if there is one; a file with a single line gives an empty command
  // line.
  if (i < cfg.size) ++i;
  uint32_t line = i;
  while (i < cfg.size && cfg.data[i] != '\n' && cfg.data[i] != '\r') ++i;
  uint32_t line_bytes = i - line;
  // Load options are 16-bit characters with a terminator: "quiet" takes (5 + 1) * 2 = 12 bytes.
  auto* options = static_cast<char16_t*>(allocate((line_bytes + 1) * 2, loader_data));
  for (uint32_t k = 0; k < line_bytes; ++k) options[k] = char16_t(cfg.data[line + k]);
  options[line_bytes] = 0;
  // The image is later entered with this application's own handle, so it finds these options when
  // it asks for its loaded-image record.
  self->load_options = options;
  self->load_options_size = (line_bytes + 1) * 2;

  // The image, laid out by its section table.
  file_bytes file = read_file(root, u"\\IMAGE.EFI", "reading IMAGE.EFI");
  const uint8_t* f = file.data;
  if (file.size < 0x200 || f[0] != 'M' || f[1] != 'Z') give_up("the MZ header", 0);
  uint32_t pe = u32_at(f + 0x3c);
  if (pe + 24 > file.size || u32_at(f + pe) != 0x4550) give_up("the PE header", pe);
  uint32_t sections = u16_at(f + pe + 6);
  uint32_t opt = pe + 24;
  // SizeOfImage and SizeOfHeaders lie at the same offsets in 32-bit and 64-bit optional headers,
  // so the image's own word size does not matter here.
  uint32_t image_size = u32_at(f + opt + 56);
  uint32_t headers_size = u32_at(f + opt + 60);
  uint32_t table = opt + u16_at(f + pe + 20);
  auto* base = static_cast<uint8_t*>(allocate(image_size, loader_code));
  // Clears the whole allocated pages, which zeroes the gaps between sections and the part of a
  // section that has no file data.
  fill(base, 0, (image_size + 0xfff) & ~0xfffu);
  copy(base, f, headers_size < file.size ? headers_size : file.size);
  uint32_t entry_rva = 0;
  for (uint32_t n = 0; n < sections; ++n) {
    const uint8_t* sec = f + table + 40 * n;
    uint32_t vsize = u32_at(sec + 8), va = u32_at(sec + 12), raw = u32_at(sec + 16), at = u32_at(sec + 20);
    // File data may be padded beyond the virtual size, or be shorter: raw 0x400 with vsize 0x312
    // copies 0x312 bytes; raw 0x200 with vsize 0x1000 copies 0x200 and leaves the rest zero.
    uint32_t bytes = raw < vsize ? raw : vsize;
    if (va + vsize > image_size || at + bytes > file.size) give_up("a section", n);
    copy(base + va, f + at, bytes);
    bool compat = sec[0] == '.' && sec[1] == 'c' && sec[2] == 'o' && sec[3] == 'm' && sec[4] == 'p' &&
                  sec[5] == 'a' && sec[6] == 't' && sec[7] == 0;
    for (uint32_t r = 0; compat && r + 8 <= bytes;) {
      const uint8_t* rec = f + at + r;
      // Type 0 ends the list. A length below 8 could not hold the entry field, and a length of 0
      // would keep the loop in place.
      if (rec[0] == 0 || rec[1] < 8) break;
      // Type 1 with machine 0x14c (i386) carries the entry's RVA at offset 4. The walk goes on
      // afterwards, so the last match wins.
      if (rec[0] == 1 && u16_at(rec + 2) == 0x14c) entry_rva = u32_at(rec + 4);
      r += rec[1];
    }
  }
  if (!entry_rva || entry_rva >= image_size) give_up("finding the IA-32 entry", entry_rva);

  // Taken after the last write to the image and before the call, so a difference later comes from
  // the time the entry ran.
  uint32_t before = checksum(base, image_size);
  put("ia32loader: image at ");
  put_hex(uint32_t(reinterpret_cast<uintptr_t>(base)));
  put(", entry at ");
  put_hex(uint32_t(reinterpret_cast<uintptr_t>(base)) + entry_rva);
  put(", ESP mod 16 = ");
  put_dec(mod16 & 15);
  put("\n");
  entry_return r{};
  uint32_t status = call_entry(uint32_t(reinterpret_cast<uintptr_t>(base)) + entry_rva, handle, st, mod16 & 15, &r);

  // Only a refusal comes back: it must leave the callee-saved registers, the
  // stack and the image as they were.
  put("ia32loader: entry returned ");
  put_hex(status);
  put("\n");
  // The entry should pop only its return address: with mod16 = 12, ESP comes back at 16, which is
  // 0 mod 16. An entry that also popped its two arguments would be off by 8.
  bool kept = r.ebx == 0x1b1b1b1b && r.esi == 0x5e5e5e5e && r.edi == 0xd1d1d1d1 && (r.esp_after & 15) == ((mod16 + 4) & 15);
  put(kept ? "ia32loader: registers kept\n" : "ia32loader: registers changed\n");
  // below[15] is the word directly under the entry's stack pointer, where its first push lands;
  // EBX held 0x1b1b1b1b at that moment.
  bool stack_kept = r.below[15] == 0x1b1b1b1b;  // its own slot: the saved EBX
  for (int k = 0; k < 15; ++k) stack_kept = stack_kept && r.below[k] == 0x5a5a5a5a;
  put(stack_kept ? "ia32loader: stack below the entry: only its own slot written\n"
                 : "ia32loader: stack below the entry: other bytes written\n");
  put(checksum(base, image_size) == before ? "ia32loader: image unchanged\n" : "ia32loader: image changed\n");
  stop();
}

// The compiler may call these for loops over memory.
extern "C" void* memset(void* d, int c, size_t n) {
  fill(d, uint8_t(c), uint32_t(n));
  return d;
}
extern "C" void* memcpy(void* d, const void* s, size_t n) {
  copy(d, s, uint32_t(n));
  return d;
}
