// The image verifier: checks an image file against the format and prints
// every fault it finds, one line each, naming the field.
//   image_verify IMAGE
#include <cstdio>
#include <vector>

#include "tools/image_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_verify IMAGE\n");
    return 2;
  }
  std::vector<uint8_t> file;
  image_build_error err;
  if (!read_file(argv[1], file, err)) {
    std::fprintf(stderr, "image_verify: %s\n", err.text.c_str());
    return 1;
  }
  std::vector<std::string> faults;
  verify_image(file, zstd_frame_size, zstd_frame_decoded_size, faults);
  for (auto& f : faults) std::printf("%s: %s\n", argv[1], f.c_str());
  if (!faults.empty()) return 1;
  std::printf("%s: a well-formed boot image\n", argv[1]);
  return 0;
}
