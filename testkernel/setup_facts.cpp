// Facts about what the BIOS road put in the page: the screen and the disks.
#include "image/boot_param_page.h"
#include "tk.h"

void tk_report_screen_and_disks(const boot_param_page* p) {
  const screen_block& s = p->screen_block;
  tk_fact("screen", "%x", s.screen_kind);
  tk_fact("text", "%ux%u mode=%x font=%u", s.text_columns, s.text_rows, s.text_mode, s.font_height);
  tk_fact("vgamode", "%x", p->boot_protocol_header.video_mode_request);
  tk_fact("fb", "%ux%u", s.fb_width, s.fb_height);
  // With both dimensions zero there is no frame buffer to describe, and the format line is left
  // out.
  if (s.fb_width || s.fb_height)
    tk_fact("fbformat", "bpp=%u stride=%u base=%x size=%x rgbx=%u:%u,%u:%u,%u:%u,%u:%u", s.fb_bpp, s.fb_stride,
            (uint64_t(s.fb_base_high) << 32) | s.fb_base_low, s.fb_bytes, s.red_bits, s.red_shift, s.green_bits,
            s.green_shift, s.blue_bits, s.blue_shift, s.pad_bits, s.pad_shift);
  tk_fact("disks", "%u", p->disk_info_count);
  // The page's count is reported as found, but the loop also stops at the array's capacity, so a
  // count that is too large cannot lead it past the records.
  for (unsigned i = 0; i < p->disk_info_count && i < disk_info_capacity; ++i) {
    const disk_info_record& d = p->disk_info_list[i];
    // Joined low byte first: the bytes 00 02 give 0x0200, or 512.
    uint16_t bps = uint16_t(d.edd_params[0x18] | (d.edd_params[0x19] << 8));
    tk_print("testkernel: disk%u=drive=%x edd=%x bits=%x chs=%u/%u/%u bps=%u\r\n", i, d.bios_drive, d.edd_version,
             d.edd_interface_bits, d.chs_max_cylinder, d.chs_max_head, d.chs_sectors_per_track, bps);
  }
  // The line is built in pieces: the count, then one value per filled slot, then the line end. A
  // count of zero still gives a complete line.
  tk_print("testkernel: disksig=%u", p->disk_sig_count);
  for (unsigned i = 0; i < p->disk_sig_count && i < disk_signature_slots; ++i)
    tk_print(" %x", p->disk_signature_list[i]);
  tk_puts("\r\n");
}
