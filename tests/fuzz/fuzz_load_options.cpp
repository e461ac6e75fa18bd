// The conversion of UEFI load options into the command line, on options of
// any bytes in an exact-size buffer (at an odd address when the first input
// byte says so), through a small native firmware of its own: pool memory is
// exact-size host memory, so any access past the options or past the command
// line's buffer faults under ASan. A TCG2 protocol, when present, touches
// every measured byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "efistub/efi_call.h"
#include "efistub/efi_load_options.h"
#include "image/efi_records.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

#define EFIAPI __attribute__((ms_abi))

std::map<uint64_t, uint64_t> pool;  // address -> bytes
bool tcg2_present;
const uint8_t* options_begin;
size_t options_bytes;

uint64_t EFIAPI allocate_pool(uint64_t, uint64_t size, uint64_t out) {
  void* p = std::malloc(size ? size : 1);
  uint64_t at = uint64_t(uintptr_t(p));
  std::memcpy(reinterpret_cast<void*>(uintptr_t(out)), &at, 8);
  pool[at] = size;
  return EFI_SUCCESS;
}

uint64_t EFIAPI free_pool(uint64_t p) {
  fuzz_check(pool.erase(p) == 1);
  std::free(reinterpret_cast<void*>(uintptr_t(p)));
  return EFI_SUCCESS;
}

uint64_t EFIAPI hash_log_extend_event(uint64_t, uint64_t flags, uint64_t address, uint64_t size,
                                      uint64_t record) {
  fuzz_check(flags == 0);
  const auto* data = reinterpret_cast<const uint8_t*>(uintptr_t(address));
  fuzz_check(data == options_begin && size == options_bytes);
  volatile uint8_t sum = 0;
  for (uint64_t i = 0; i < size; i++) sum = uint8_t(sum + data[i]);
  fuzz_check(pool.count(record) == 1);
  return EFI_SUCCESS;
}

uint64_t tcg2[3];  // GetCapability, GetEventLog, HashLogExtendEvent

uint64_t EFIAPI locate_protocol(uint64_t guid, uint64_t, uint64_t out) {
  // 607f766c-7455-42be-930b-e4d76db2720f in memory
  static const uint8_t tcg2_guid[16] = {0x6c, 0x76, 0x7f, 0x60, 0x55, 0x74, 0xbe, 0x42,
                                        0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f};
  if (!tcg2_present || std::memcmp(reinterpret_cast<const void*>(uintptr_t(guid)), tcg2_guid, 16) != 0) return EFI_NOT_FOUND;
  uint64_t iface = uint64_t(uintptr_t(tcg2));
  std::memcpy(reinterpret_cast<void*>(uintptr_t(out)), &iface, 8);
  return EFI_SUCCESS;
}

uint64_t EFIAPI output_string(uint64_t, uint64_t text) {
  volatile uint16_t last = 0;
  for (auto* u = reinterpret_cast<const uint16_t*>(uintptr_t(text)); *u != 0; u++) last = *u;
  return EFI_SUCCESS;
}

uint64_t boot_services[3 + efi_bs_slot_count];
uint64_t con_out[2];  // Reset, OutputString
efi_system_table64 systab;

void set_up_firmware() {
  boot_services[3 + efi_bs_allocate_pool] = uint64_t(uintptr_t(&allocate_pool));
  boot_services[3 + efi_bs_free_pool] = uint64_t(uintptr_t(&free_pool));
  boot_services[3 + efi_bs_locate_protocol] = uint64_t(uintptr_t(&locate_protocol));
  con_out[1] = uint64_t(uintptr_t(&output_string));
  tcg2[2] = uint64_t(uintptr_t(&hash_log_extend_event));
  systab.hdr.signature = efi_system_table_signature;
  systab.boot_services = uint64_t(uintptr_t(boot_services));
  systab.con_out = uint64_t(uintptr_t(con_out));
  efi_firmware_systab = &systab;
  efi_firmware_is_64bit = 1;
}

// EFI_LOADED_IMAGE_PROTOCOL, 64-bit layout, up to LoadOptions.
struct loaded_image64 {
  uint8_t head[48];
  uint32_t load_options_size;
  uint32_t pad;
  uint64_t load_options;
};
static_assert(offsetof(loaded_image64, load_options_size) == 48);
static_assert(offsetof(loaded_image64, load_options) == 56);

}  // namespace

// Mixed mode is not reached here.
extern "C" uint32_t efi_call_32bit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t) {
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  set_up_firmware();
  uint8_t mode = data[0];
  size_t shift = mode & 1;           // odd address
  bool null_options = mode & 2;      // NULL with a size
  tcg2_present = mode & 4;
  size_t n = size - 1;
  if (n > 0xffffffffu) return 0;

  auto* block = static_cast<uint8_t*>(std::malloc(n + shift ? n + shift : 1));
  uint8_t* at = block + shift;
  std::memcpy(at, data + 1, n);

  loaded_image64 li{};
  li.load_options_size = uint32_t(null_options && n == 0 ? 3 : n);
  li.load_options = null_options ? 0 : uint64_t(uintptr_t(at));
  options_begin = at;
  options_bytes = n;

  char* line = efi_load_options_to_cmdline(uint64_t(uintptr_t(&li)));
  fuzz_check(line != nullptr);
  fuzz_check(pool.size() == 1 && pool.count(uint64_t(uintptr_t(line))) == 1);
  uint64_t buffer_bytes = pool.begin()->second;
  size_t length = std::strlen(line);  // faults past the buffer when unterminated
  fuzz_check(length < buffer_bytes && buffer_bytes - 1 <= efi_cmdline_limit);
  for (size_t i = 0; i < length; i++) fuzz_check(line[i] != '\n');
  if (null_options) fuzz_check(length == 0);
  free_pool(uint64_t(uintptr_t(line)));
  std::free(block);
  return 0;
}
