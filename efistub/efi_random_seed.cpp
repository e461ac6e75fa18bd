/*
 * Draws random bytes from the firmware's RNG protocol, either for a caller's buffer or for a seed
 * table installed as a configuration table. That table is one pool block filled front to back: RNG
 * bytes, then the seed variable, then the seed of a table already installed, with got counting the
 * bytes in place. An old seed alone never leads to a new table. Once the block is allocated, a
 * failure wipes and frees it and leaves the previous table as it was.
 */
#include "efistub/efi_random_seed.h"

#include "base/mem_helpers.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_tables.h"
#include "image/efi_records.h"

namespace {

constexpr char16_t seed_variable_name[] = u"RandomSeed";

efi_status locate_rng(uint64_t& iface) {
  efi_guid guid = efi_rng_protocol_guid;
  iface = 0;
  efi_status s = efi_bs_call(efi_bs_locate_protocol, efi_ptr(&guid), efi_word(0), efi_out(&iface));
  // efi_install_random_seed ignores the status and tests iface for zero, so a failed lookup must
  // leave zero here.
  if (s != EFI_SUCCESS) iface = 0;
  return s;
}

// GetRNG(protocol, algorithm or NULL for the default one, size, buffer).
efi_status get_rng(uint64_t rng, const efi_guid* algorithm, uint64_t size, void* buffer) {
  return efi_protocol_call(rng, efi_rng_get_rng, efi_ptr(algorithm), efi_word(size), efi_ptr(buffer));
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? ~uint64_t(0) : a + b; }

// The largest allocation size the firmware's UINTN holds.
uint64_t firmware_word_max() { return efi_firmware_is_64bit ? ~uint64_t(0) : 0xffffffffu; }

}  // namespace

efi_status efi_get_rng_bytes(uint64_t size, void* buffer) {
  uint64_t rng;
  if (efi_status s = locate_rng(rng); s != EFI_SUCCESS) return s;
  // A failing GetRNG may have written part of its buffer: read into a
  // temporary so the caller's bytes stay as they were.
  uint8_t local[64];
  uint8_t* temp = local;
  uint64_t pool = 0;
  // Up to 64 bytes stay on the stack and pool stays 0, which later tells that there is nothing to
  // free.
  if (size > sizeof local) {
    efi_status s = efi_bs_call(efi_bs_allocate_pool, efi_word(efi_loader_data), efi_word(size), efi_out(&pool));
    if (s != EFI_SUCCESS) return s;
    temp = reinterpret_cast<uint8_t*>(uintptr_t(pool));
  }
  efi_status s = get_rng(rng, nullptr, size, temp);
  if (s == EFI_SUCCESS) mem_copy(buffer, temp, size);
  // Wiped on failure too, as a failed call may have left random bytes; this must come before the
  // free.
  mem_fill(temp, 0, size);
  if (pool != 0) efi_bs_call(efi_bs_free_pool, efi_word(pool));
  return s;
}

efi_status efi_install_random_seed() {
  efi_guid table_guid = random_seed_table_guid;
  uint64_t rng;
  locate_rng(rng);

  uint64_t probed = 0;
  // A size probe: with no room offered, the firmware reports the needed size in probed, which
  // stays 0 if the variable does not exist.
  efi_rt_call(efi_rt_get_variable, efi_ptr(seed_variable_name), efi_ptr(&table_guid), efi_word(0),
              efi_out(&probed), efi_word(0));
  if (rng == 0 && probed == 0) return EFI_NOT_FOUND;

  // Sizes from the firmware are capped so that the allocation size below
  // fits the firmware's UINTN (32 bits in mixed mode) without wrapping.
  const uint64_t fixed_max = 4 + random_seed_rng_bytes + random_seed_previous_limit;
  // fixed_max is 4 + 32 + 512 = 548, so 32-bit firmware caps probed at 4294966747 and the full sum
  // just reaches 0xffffffff.
  if (probed > firmware_word_max() - fixed_max) probed = firmware_word_max() - fixed_max;

  uint64_t total = (rng != 0 ? random_seed_rng_bytes : 0) + probed;
  const uint64_t previous_address = efi_table_by_guid(efi_guid_halves_of(random_seed_table_guid));
  auto* previous = reinterpret_cast<random_seed_table*>(uintptr_t(previous_address));
  uint32_t old = 0;
  // For a larger previous seed old stays 0, so that table is neither copied, wiped nor freed
  // below.
  if (previous != nullptr && previous->seed_bytes <= random_seed_previous_limit) {
    old = previous->seed_bytes;
    total += old;
  }
  // The 4 bytes hold seed_bytes. With an RNG, a 32-byte variable and a 32-byte old seed this is 32
  // + 32 + 32 + 4 = 100.
  const uint64_t alloc_bytes = saturating_add(total, 4);

  auto retaining = [&] {
    if (previous != nullptr)
      efi_log_printf(EFI_LOG_MARK "4WARNING: Retaining bootloader-supplied seed only");
  };

  uint64_t address = 0;
  efi_status status = efi_bs_call(efi_bs_allocate_pool, efi_word(efi_acpi_reclaim_memory),
                                  efi_word(alloc_bytes), efi_out(&address));
  if (status != EFI_SUCCESS) {
    efi_log_printf(EFI_LOG_MARK "4WARNING: Failed to allocate memory for RNG seed.\n");
    retaining();
    return status;
  }
  auto* table = reinterpret_cast<random_seed_table*>(uintptr_t(address));

  uint64_t got = 0;
  if (rng != 0) {
    efi_guid raw = efi_rng_algorithm_raw_guid;
    efi_status s = get_rng(rng, &raw, random_seed_rng_bytes, table->seed);
    // Only a missing raw algorithm falls back to the default one. After any other error got stays
    // 0 and the variable's bytes start at the front.
    if (s == EFI_UNSUPPORTED) s = get_rng(rng, nullptr, random_seed_rng_bytes, table->seed);
    if (s == EFI_SUCCESS) got = random_seed_rng_bytes;
  }

  if (probed != 0) {
    uint64_t size = probed;
    uint8_t* at = table->seed + got;
    efi_status s = efi_rt_call(efi_rt_get_variable, efi_ptr(seed_variable_name), efi_ptr(&table_guid),
                               efi_word(0), efi_out(&size), efi_ptr(at));
    if (s == EFI_SUCCESS) {
      // Deleted at once, so these bytes never seed two boots.
      s = efi_rt_call(efi_rt_set_variable, efi_ptr(seed_variable_name), efi_ptr(&table_guid), efi_word(0),
                      efi_word(0), efi_word(0));
    }
    // After a good read s holds the result of the deletion, so bytes that could not be deleted are
    // wiped and not counted.
    if (s == EFI_SUCCESS) {
      got += size < probed ? size : probed;
    } else {
      mem_fill(at, 0, probed);
    }
  }

  if (got == 0) {
    status = EFI_NOT_FOUND;
  } else {
    if (old != 0) {
      mem_copy(table->seed + got, previous->seed, old);
      got += old;
    }
    table->seed_bytes = uint32_t(got);
    status = efi_bs_call(efi_bs_install_configuration_table, efi_ptr(&table_guid), efi_word(address));
    if (status == EFI_SUCCESS) {
      // The old seed may go only now: until the install succeeds, its table is still the one in
      // force.
      if (old != 0) {
        mem_fill(previous->seed, 0, old);
        efi_bs_call(efi_bs_free_pool, efi_word(previous_address));
      }
      return EFI_SUCCESS;
    }
  }

  mem_fill(table, 0, alloc_bytes);
  efi_bs_call(efi_bs_free_pool, efi_word(address));
  efi_log_printf(EFI_LOG_MARK "4WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  retaining();
  return status;
}
