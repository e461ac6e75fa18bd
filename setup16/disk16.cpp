// Disk probing: the BIOS's enhanced disk services for the hard disks 0x80 to
// 0x8F give up to six disk records and the MBR signature of every disk.
#include "setup16/options16.h"
#include "setup16/setup16.h"

namespace {

constexpr unsigned first_drive = 0x80;
constexpr unsigned drive_count = 16;
constexpr uint16_t edd_check_in = 0x55AA;
constexpr uint16_t edd_check_out = 0xAA55;
constexpr uint16_t edd_params_bytes = 0x4A;
constexpr unsigned edd_sector_size_offset = 0x18;
constexpr uint32_t default_sector_size = 512;
constexpr uint16_t mbr_signature_offset = 0x1B8;
constexpr uint16_t boot_mark_offset = 0x1FE;
constexpr uint16_t boot_mark = 0xAA55;
constexpr int edd_value_buffer = 8;


void disk_call(uint16_t ax, unsigned drive, bios_reg_block& in, bios_reg_block* out) {
  in.eax = ax;
  in.edx = (in.edx & 0xFF00) | drive;
  bios_interrupt_call(0x13, &in, out);
}

// The first sector of the drive, read into the heap: its signature into the
// drive's slot, and the count up to it when the sector carries the boot mark.
void read_signature(unsigned drive, const disk_info_record& rec) {
  boot_param_page& page = setup16_param_page;
  const boot_protocol_header& hdr = page.boot_protocol_header;
  uint32_t size = bios_get16(rec.edd_params + edd_sector_size_offset);
  if (!size) size = default_sector_size;
  if (!(hdr.load_flag_bits & load_flag_heap_limit_valid)) return;
  // Aligned in linear terms; any size a drive reports, not only powers of two.
  uint32_t base = uint32_t(setup16_ds()) * 16;
  uint32_t linear = (base + setup16_heap_start + size - 1) / size * size;
  uint32_t buffer = linear - base;
  if (buffer + size > hdr.setup_heap_limit) return;
  uint8_t* sector = static_cast<uint8_t*>(setup16_ds_ptr(buffer));
  __builtin_memset(sector, 0, size);
  bios_reg_block in, out;
  bios_regs_init(&in);
  in.ecx = 0x0001;  // cylinder 0, sector 1
  in.ebx = buffer;
  disk_call(0x0201, drive, in, &out);
  if (bios_carry(out)) return;
  unsigned slot = drive - first_drive;
  setup16_copy(&page.disk_signature_list[slot], sector + mbr_signature_offset, 4);
  if (bios_get16(sector + boot_mark_offset) == boot_mark) page.disk_sig_count = uint8_t(slot + 1);
}

}  // namespace

extern "C" void edd_disk_probe() {
  bool records = true, signatures = true;
  char value[edd_value_buffer];
  if (setup16_cmdline_value("edd", value, sizeof value) > 0) {
    if (!setup16_strcmp(value, "skipmbr") || !setup16_strcmp(value, "skip")) signatures = false;
    else if (!setup16_strcmp(value, "off")) records = signatures = false;
  }
  if (!records) return;
  bool quiet = setup16_cmdline_word("quiet") > 0;
  if (!quiet) setup16_puts("Probing EDD (edd=off to disable)... ");

  boot_param_page& page = setup16_param_page;
  for (unsigned d = first_drive; d < first_drive + drive_count; d++) {
    disk_info_record rec;
    __builtin_memset(&rec, 0, sizeof rec);
    bios_reg_block in, out;
    bios_regs_init(&in);
    in.ebx = edd_check_in;
    disk_call(0x4100, d, in, &out);
    if (!bios_carry(out) && bios_lo16(out.ebx) == edd_check_out) {
      rec.bios_drive = uint8_t(d);
      rec.edd_version = bios_hi8(out.eax);
      rec.edd_interface_bits = bios_lo16(out.ecx);
      rec.edd_params[0] = uint8_t(edd_params_bytes);
      bios_regs_init(&in);
      in.esi = setup16_offset(rec.edd_params);
      disk_call(0x4800, d, in, nullptr);  // its carry is not looked at
      bios_regs_init(&in);
      in.es = 0;  // ES:DI = 0:0 works around BIOSes that write there
      disk_call(0x0800, d, in, &out);
      if (!bios_carry(out)) {
        uint8_t cl = bios_lo8(out.ecx), ch = bios_hi8(out.ecx);
        rec.chs_max_cylinder = uint16_t(((cl << 2) & 0x300) + ch);
        rec.chs_max_head = bios_hi8(out.edx);
        rec.chs_sectors_per_track = cl & 0x3F;
      }
      if (page.disk_info_count < disk_info_capacity) page.disk_info_list[page.disk_info_count++] = rec;
    }
    if (signatures) read_signature(d, rec);
  }
  if (!quiet) setup16_puts("ok\n");
}
