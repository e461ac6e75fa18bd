/*
 * Carries a boot from the firmware's call to the jump into the kernel in one straight run of
 * numbered steps. Each allocation made directly in the entry is noted in a stub_run as it
 * succeeds, so fail and give_back can return it from whichever later step goes wrong. One 64-bit
 * seed feeds both random addresses: its upper half picks the virtual address, its lower half the
 * physical slot. The small functions ahead of the entry hold the arithmetic and text rules it
 * uses. Once boot services have been left, nothing can be given back and an error halts the
 * machine.
 */
#include "efistub/efi_stub.h"

#include "base/active_page.h"
#include "base/cmdline.h"
#include "base/mem_helpers.h"
#include "ccguest/sev_startup.h"
#include "efistub/efi_display.h"
#include "efistub/efi_initrd.h"
#include "efistub/efi_pci_dma.h"
#include "efistub/efi_random_seed.h"
#include "efistub/efi_tpm_log.h"
#include "efistub/efi_unaccepted_table.h"
#include "efistub/efi_boot_data.h"
#include "efistub/efi_exit_boot.h"
#include "efistub/efi_load_options.h"
#include "efistub/efi_memmap.h"
#include "efistub/efi_memory_attributes.h"
#include "efistub/efi_options.h"
#include "efistub/efi_paging_switch.h"
#include "efistub/efi_printer.h"
#include "efistub/efi_random_slot.h"
#include "efistub/efi_secure_boot.h"
#include "efistub/efi_tables.h"
#include "extract/kernel_loader.h"
#include "hw/hw.h"
#include "image/boot_param_page.h"
#include "image/image_format.h"
#include "placement/boot_entropy.h"

uint64_t efi_loaded_image_ptr;
uint64_t efi_dxe_services_ptr;
uint64_t efi_memattr_ptr;
const char* efi_kaslr_disable_option;

// The longest entry has 10 characters plus its NUL; a new word may have at most 13 to fit the
// 14-byte slot.
const char efi_kaslr_disable_words[efi_kaslr_disable_word_count][efi_kaslr_disable_word_bytes] = {
    "mem=", "memmap=", "hugepages="};

namespace {

// Works as a mask because the alignment is a power of two: 0x200000 - 1 is 0x1fffff.
constexpr uint64_t two_mib_mask = efi_kernel_alignment - 1;
constexpr uint64_t all_ones = ~uint64_t(0);

// What this run took from the firmware; everything here goes back when the
// boot fails while boot services still exist. Pages whose attributes the
// firmware was asked to change stay taken: a firmware that keeps attributes
// across FreePages would hand them, read-only or executable, to its next
// user, and their original attributes are not known.
struct stub_run {
  uint64_t handle;
  uint64_t own_page;     // the page allocated on the image path
  uint64_t own_cmdline;  // the command line built from the load options
  uint64_t kernel_base;
  uint64_t kernel_bytes;  // 0 once the kernel's code attributes were asked for
  efi_e820_overflow overflow;
};

// A zero field means "not taken", so this can be called from any step before boot services end. A
// page or command line handed in by the caller is not recorded in the run and therefore stays
// untouched. The trampoline call is unconditional and is also reached from steps before the
// trampoline is set up, so it must cope with there being none. The exit comes last because it does
// not return.
[[noreturn]] void give_back(stub_run& run, efi_status status) {
  if (run.kernel_bytes) efi_release_pages(run.kernel_bytes, run.kernel_base);
  if (run.overflow.node) efi_bs_call(efi_bs_free_pool, efi_word(run.overflow.node));
  efi_give_back_trampoline();
  if (run.own_cmdline) efi_bs_call(efi_bs_free_pool, efi_word(run.own_cmdline));
  if (run.own_page) efi_release_pages(boot_param_page_size, run.own_page);
  efi_exit_to_firmware(run.handle, status);
}

// The message is passed as the format string itself, so it must contain no conversions. With a
// null message the general line alone is printed.
[[noreturn]] void fail(stub_run& run, const char* message, efi_status status) {
  if (message) efi_log_printf(message);
  efi_log_printf(EFI_LOG_MARK "3ERROR: efi_stub_entry() failed!\n");
  give_back(run, status);
}

uint64_t table_signature(uint64_t table) { return *reinterpret_cast<const volatile uint64_t*>(uintptr_t(table)); }

}  // namespace

// Words are tried in table order, not in their order on the line. In "xmem=1 mem=2G" the first
// "mem=" follows an x, so the word does not count and the search moves on to "memmap=". The result
// points into the table, so it stays valid for the log line printed later.
const char* efi_find_kaslr_disable_word(const char* cmdline) {
  for (const auto& word : efi_kaslr_disable_words) {
    const char* q = text_find(cmdline, word);
    if (!q) continue;
    // The test for the start of the line comes first; without it q[-1] would read before the text.
    if (q == cmdline || (char_class_table[uint8_t(q[-1])] & char_space)) return word;
  }
  return nullptr;
}

// Scales the seed's upper 32 bits to the window, so the offset is below efi_virtual_window_top -
// mem_span. With a span of 0x3000000 and an upper half of 0x80000000 the window is 0x3c000000, the
// offset 0x1e000000 and the address 0x1f000000. Rounding down cannot go below the default address,
// which is itself aligned. mem_span must not exceed the window top, or the subtraction wraps.
uint64_t efi_virtual_address_from_seed(uint64_t seed, uint64_t mem_span) {
  uint64_t offset = ((efi_virtual_window_top - mem_span) * (seed >> 32)) >> 32;
  return (efi_default_virtual_address + offset) & ~two_mib_mask;
}

bool efi_vendor_is(uint64_t vendor, const char16_t* expected) {
  if (!vendor) return false;
  const auto* unit = reinterpret_cast<const volatile char16_t*>(uintptr_t(vendor));
  for (;; ++unit, ++expected) {
    // A vendor text that ends early differs here at its terminator, so neither text is read past
    // its end.
    if (*unit != *expected) return false;
    if (!*expected) return true;
  }
}

// A payload of 0x2345678 bytes with a span of 0x2100000 gives 0x2400000.
uint64_t efi_kernel_allocation_size(uint64_t payload_size, uint64_t mem_span) {
  uint64_t size = payload_size > mem_span ? payload_size : mem_span;
  return (size + two_mib_mask) & ~two_mib_mask;
}

efi_status efi_stub_entry(uint64_t image_handle, void* system_table, boot_param_page* page) {
  stub_run run{};
  run.handle = image_handle;

  // 1. A table that is not a system table is never used.
  if (!system_table || table_signature(uint64_t(uintptr_t(system_table))) != efi_system_table_signature) {
    if (page) hw_halt_forever();
    return EFI_INVALID_PARAMETER;
  }
  // The firmware calls below are not passed the system table, so it is stored before the first of
  // them.
  efi_firmware_systab = system_table;

  // 2. The image path builds its own page and command line.
  if (!page) {
    efi_status status = efi_bs_call(efi_bs_handle_protocol, efi_word(image_handle),
                                    efi_ptr(&efi_loaded_image_protocol_guid), efi_out(&efi_loaded_image_ptr));
    if (status != EFI_SUCCESS) {
      efi_log_printf(EFI_LOG_MARK "3ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
      // Nothing has been allocated yet, so this exit and the one after the page allocation bypass
      // give_back.
      efi_exit_to_firmware(image_handle, status);
    }
    uint64_t address = 0;
    status = efi_alloc_pages_below(boot_param_page_size, &address, all_ones);
    if (status != EFI_SUCCESS) efi_exit_to_firmware(image_handle, status);
    run.own_page = address;
    page = reinterpret_cast<boot_param_page*>(uintptr_t(address));
    // Page memory from the firmware has arbitrary contents; the fields not set below must read as
    // zero.
    mem_fill(page, 0, boot_param_page_size);
    boot_protocol_header& hdr = page->boot_protocol_header;
    hdr.root_mount_readonly = root_mount_readonly_value;
    hdr.video_mode_request = video_mode_request_default;
    hdr.loader_id = loader_id_efi_stub;
    hdr.initrd_address_limit = initrd_address_limit_value;
    char* cmdline = efi_load_options_to_cmdline(efi_loaded_image_ptr);
    if (!cmdline) give_back(run, EFI_OUT_OF_RESOURCES);
    run.own_cmdline = uint64_t(uintptr_t(cmdline));
    // The address is split over two fields: 0x123456000 is stored as low 0x23456000 and high 1.
    // Step 7 joins them again.
    hdr.cmdline_address_low = uint32_t(run.own_cmdline);
    page->cmdline_address_high = uint32_t(run.own_cmdline >> 32);
  }
  boot_protocol_header& hdr = page->boot_protocol_header;

  // 3. SEV-SNP features this image cannot serve.
  uint64_t snp_bits = snp_unsupported_status_bits(sev_status_probe());
  if (snp_bits) {
    efi_log_printf(EFI_LOG_MARK "3ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", snp_bits);
    give_back(run, EFI_UNSUPPORTED);
  }

  // 4. DXE services, 5. memory attributes.
  efi_dxe_services_ptr = efi_table_by_guid(efi_dxe_services_table_guid);
  if (efi_dxe_services_ptr && table_signature(efi_dxe_services_ptr) != efi_dxe_services_signature) {
    efi_log_printf(EFI_LOG_MARK "4WARNING: Ignoring DXE services table: invalid signature\n");
    efi_dxe_services_ptr = 0;
  }
  efi_memattr_ptr = efi_locate_protocol(efi_memory_attribute_protocol_guid);

  // 6. The paging trampoline, before the options are known.
  efi_status status = efi_setup_5level_paging();
  if (status != EFI_SUCCESS) fail(run, EFI_LOG_MARK "3ERROR: efi_setup_5level_paging() failed!\n", status);

  // 7. Words that keep the kernel's physical place fixed.
  uint64_t cmdline = uint64_t(page->cmdline_address_high) << 32 | hdr.cmdline_address_low;
  const char* cmdline_text = reinterpret_cast<const char*>(uintptr_t(cmdline));
  if (cmdline) efi_kaslr_disable_option = efi_find_kaslr_disable_word(cmdline_text);

  // 8. Options.
  status = efi_options_from_cmdline(cmdline_text);
  if (status != EFI_SUCCESS) fail(run, EFI_LOG_MARK "3ERROR: Failed to parse options\n", status);
  if (efi_opt_mem_encrypt > 0) hdr.ext_load_flag_bits |= ext_load_flag_mem_encrypt;

  // 9. Sizes; the seed folds the page in, so it is known first.
  uint64_t mem_span = image_layout.mem_span;
  uint64_t alloc_bytes = efi_kernel_allocation_size(image_kernel_payload().decompressed_size, mem_span);
  active_boot_param_page = uint64_t(uintptr_t(page));
  // With randomisation switched off these two values stand: slot seed 0 and the default virtual
  // address.
  uint64_t seed = 0;
  uint64_t virtual_address = efi_default_virtual_address;

  // 10. Randomisation.
  if (!efi_opt_nokaslr) {
    efi_get_rng_bytes(sizeof seed, &seed);
    // A second value is mixed in whether or not the firmware's generator filled the seed.
    seed ^= kaslr_random_u64("EFI");
    virtual_address = efi_virtual_address_from_seed(seed, mem_span);
    if (efi_systab_revision() <= efi_ami_revision_limit && efi_vendor_is(efi_firmware_vendor(), u"American Megatrends")) {
      efi_log_printf(EFI_LOG_MARK "7DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
      // Clears the half that picks the physical slot and leaves the virtual address, already
      // derived from the upper half, random. That is why the randomised-load flag below is set in
      // this case too.
      seed &= ~uint64_t(0xffffffff);
    } else if (efi_kaslr_disable_option) {
      efi_log_printf(EFI_LOG_MARK "6%s detected on the kernel command line - disabling physical KASLR\n", efi_kaslr_disable_option);
      seed &= ~uint64_t(0xffffffff);
    }
    hdr.load_flag_bits |= load_flag_randomised_load;
  }

  // 11. Placement.
  uint64_t maximum = efi_firmware_is_64bit ? all_ones : efi_mixed_mode_maximum;
  uint64_t kernel_base = 0;
  status = efi_place_at_random_slot(alloc_bytes, efi_kernel_alignment, &kernel_base, uint32_t(seed), efi_loader_code,
                                    efi_kernel_minimum, maximum);
  if (status != EFI_SUCCESS) fail(run, EFI_LOG_MARK "3ERROR: Failed to decompress kernel\n", status);
  // From here on a failure also releases the kernel's memory; kernel_bytes is what give_back
  // tests.
  run.kernel_base = kernel_base;
  run.kernel_bytes = alloc_bytes;

  // 12. Unpacking.
  int64_t entry = unpack_kernel_payload(kernel_base, virtual_address, efi_report_decompress_error);
  if (entry == -1) fail(run, EFI_LOG_MARK "3ERROR: Failed to decompress kernel\n", EFI_LOAD_ERROR);

  // 13. The kernel's code becomes executable.
  bool code_attributes_changed = false;
  status = efi_make_range_executable(kernel_base, image_layout.core_code_size, &code_attributes_changed);
  if (status == EFI_SUCCESS)
    status = efi_make_range_executable(kernel_base + image_layout.init_code_offset, image_layout.init_code_size,
                                       &code_attributes_changed);
  // Checked before the status: the second range can fail after the first has already been changed,
  // and the pages must then stay taken.
  if (code_attributes_changed) run.kernel_bytes = 0;
  if (status != EFI_SUCCESS) fail(run, EFI_LOG_MARK "3ERROR: Failed to decompress kernel\n", status);

  // 14. Initial RAM disk.
  efi_initrd_location_table* initrd = nullptr;
  status = efi_obtain_initrd(efi_loaded_image_ptr, hdr.initrd_address_limit, all_ones, &initrd);
  if (status != EFI_SUCCESS) fail(run, nullptr, status);
  // Without a RAM disk from this step the fields are left alone, so values in a page that was
  // handed in survive.
  if (initrd && initrd->initrd_size) {
    hdr.initrd_address_low = uint32_t(initrd->initrd_base);
    page->initrd_address_high = uint32_t(initrd->initrd_base >> 32);
    hdr.initrd_size_low = uint32_t(initrd->initrd_size);
    page->initrd_size_high = uint32_t(initrd->initrd_size >> 32);
  }

  // 15-17. Secure Boot state, seed table, TPM log, display.
  if (page->secure_boot_mode == secure_boot_mode_not_set) page->secure_boot_mode = efi_secure_boot_mode();
  efi_install_random_seed();
  efi_install_tpm_event_log();
  // A page that was handed in may hold old display data, so both areas are cleared before they are
  // filled.
  mem_fill(&page->screen_block, 0, sizeof page->screen_block);
  mem_fill(page->monitor_edid, 0, sizeof page->monitor_edid);
  efi_configure_display(&page->screen_block, page->monitor_edid);

  // 18. Boot data nodes and firmware quirks.
  efi_collect_boot_data(page);

  // 19. Leaving boot services.
  status = efi_prepare_exit(&run.overflow);
  efi_exit_boot_ctx exit_ctx{page, &page->efi_handoff_info};
  if (status == EFI_SUCCESS) status = efi_leave_boot_services(image_handle, &exit_ctx, efi_fill_handoff_info);
  if (status != EFI_SUCCESS) fail(run, EFI_LOG_MARK "3ERROR: exit_boot() failed!\n", status);
  page->e801_mem_kib = efi_e801_mem_kib;
  // Boot services are gone, so fail can no longer be used and halting is what remains.
  if (!efi_convert_map_to_e820(page, run.overflow)) hw_halt_forever();

  // 20-22. The kernel.
  sev_boot_setup(page);
  efi_switch_paging_levels();
  // The unpacker returned the entry as an offset from the load address: base 0x40000000 and entry
  // 0x200 jump to 0x40000200.
  hw_jump_to_kernel(kernel_base + uint64_t(entry), uint64_t(uintptr_t(page)));
}
