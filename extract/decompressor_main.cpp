#include "extract/decompressor_main.h"

#include "base/active_page.h"
#include "ccguest/page_state.h"
#include "ccguest/sev_state.h"
#include "ccguest/unaccepted_table.h"
#include "base/cmdline.h"
#include "base/console.h"
#include "extract/decomp_heap.h"
#include "extract/kernel_loader.h"
#include "base/port_accessors.h"
#include "base/serial_setup.h"
#include "image/boot_param_page.h"
#include "image/image_format.h"
#include "paging/exceptions.h"
#include "placement/acpi_tables.h"
#include "placement/load_address.h"

namespace {

constexpr uint64_t vga_color_memory = 0xb8000, vga_mono_memory = 0xb0000;
constexpr int32_t crtc_color_port = 0x3d4, crtc_mono_port = 0x3b4;
constexpr uint64_t vga_text_window_bytes = 0x8000;

uint64_t align_2mib(uint64_t v) { return (v + kernel_alignment_mask) & ~kernel_alignment_mask; }

}  // namespace

extern "C" uint64_t decompressor_main(boot_param_page* page, uint64_t output) {
  active_boot_param_page = reinterpret_cast<uint64_t>(page);
  page->boot_protocol_header.load_flag_bits &= uint8_t(~load_flag_randomised_load);
  uint64_t phys = output;
  uint64_t virt = default_virtual_load_address;

  // The first occurrences decide: the later of the two words wins.
  int32_t on = cmdline_word_position("mem_encrypt=on");
  int32_t off = cmdline_word_position("mem_encrypt=off");
  if (on > off) page->boot_protocol_header.ext_load_flag_bits |= ext_load_flag_mem_encrypt;

  page = reinterpret_cast<boot_param_page*>(active_boot_param_page);
  boot_param_sanitise(page);

  if (page->screen_block.text_mode == text_mode_monochrome) {
    screen_memory = static_cast<uint8_t*>(hw_phys(vga_mono_memory));
    screen_crtc_port = crtc_mono_port;
  } else {
    screen_memory = static_cast<uint8_t*>(hw_phys(vga_color_memory));
    screen_crtc_port = crtc_color_port;
  }
  screen_rows = page->screen_block.text_rows;
  screen_columns = page->screen_block.text_columns;
  // A loader's nonsense geometry must not take writes beyond the text window.
  if (screen_columns && screen_rows > int32_t(vga_text_window_bytes / 2) / screen_columns)
    screen_rows = int32_t(vga_text_window_bytes / 2) / screen_columns;
  port_accessors_install_defaults();
  if (sev_status_word & sev_status_es) screen_columns = screen_rows = 0;

  serial_console_from_cmdline();
  page->rsdp_address = acpi_rsdp_locate();

  decomp_heap_init();

  kernel_payload_info payload = image_kernel_payload();
  uint64_t size = payload.decompressed_size > image_layout.mem_span ? payload.decompressed_size : image_layout.mem_span;
  size = align_2mib(size);
  choose_load_addresses(payload.compressed, payload.compressed_size, &phys, size, &virt);

  if (phys & kernel_alignment_mask) boot_error("Destination physical address inappropriately aligned");
  if (virt & kernel_alignment_mask) boot_error("Destination virtual address inappropriately aligned");
  if (reinterpret_cast<uint64_t>(decomp_heap_area) >> run_address_limit_shift)
    boot_error("Destination address too large");
  if (virt + size > kernel_virtual_ceiling) boot_error("Destination virtual address is beyond the kernel mapping area");

  if (unaccepted_table_init()) accept_marked_range(phys, size);

  int64_t entry = unpack_kernel_payload(phys, virt, boot_error);

  // Printed while the gates still stand: in an SEV-ES guest every port write
  // is a #VC, and the released table has no gate for it.
  if (ignored_nmi_count) {
    console_write("Spurious early NMIs ignored: ");
    console_write_number(int64_t(int32_t(ignored_nmi_count)), 10, 1);
    console_write("\n");
  }
  boot_traps_release();
  return phys + uint64_t(entry);
}
