// Writes the stand-in boot image: two setup sectors holding only the boot
// protocol header (fixed values, sizes for the stand-in), then the stand-in
// protected-mode image. Usage: make_standin PROTECTED_IMAGE.bin OUT
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/boot_protocol_header.h"

// Loads the whole protected-mode image before building the header, because the header's size
// fields depend on its padded length. Output is header sectors followed by image, written in one
// go. A wrong argument count returns 2, a file that cannot be opened or written returns 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_standin PROTECTED_IMAGE.bin OUT\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> pm;
  // An int keeps EOF distinct from a 0xff byte.
  for (int c; (c = std::fgetc(in)) != EOF;) pm.push_back(static_cast<unsigned char>(c));
  std::fclose(in);
  // The header counts 16-byte paragraphs, so 100 bytes become 112, or 7 paragraphs.
  pm.resize((pm.size() + 15) / 16 * 16);

  constexpr unsigned setup_sectors = 1;
  // The sector count leaves out the boot sector, hence the + 1: the image starts at byte 1024.
  std::vector<unsigned char> file((setup_sectors + 1) * 512, 0);
  boot_protocol_header h{};
  h.setup_sector_count = setup_sectors;
  h.protected_image_paras = static_cast<uint32_t>(pm.size() / 16);
  h.boot_sector_signature = boot_sector_signature_value;
  h.setup_jump[0] = setup_jump_opcode;
  h.setup_jump[1] = setup_jump_displacement;
  std::memcpy(h.header_magic, "HdrS", 4);
  h.protocol_version = protocol_version_value;
  h.load_flag_bits = load_flag_bits_value;
  h.load_alignment = load_alignment_value;
  h.relocatable_image = relocatable_image_value;
  h.alignment_floor_log2 = alignment_floor_log2_value;
  h.cmdline_limit = cmdline_limit_value;
  h.preferred_load_address = preferred_load_address_value;
  // Rounded up to whole 4 KiB pages: 0x1230 becomes 0x2000.
  h.working_size = static_cast<uint32_t>((pm.size() + 0xfff) & ~size_t(0xfff));
  std::memcpy(file.data() + boot_protocol_header_offset, &h, sizeof h);
  file.insert(file.end(), pm.begin(), pm.end());

  std::FILE* out = std::fopen(argv[2], "wb");
  // Closing flushes buffered data, so a write error may surface only there.
  if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
