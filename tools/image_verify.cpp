// The image verifier: checks an image file against the format and prints
// every fault it finds, one line each, naming the field.
//   image_verify IMAGE
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <vector>

#include "tools/image_file.h"

namespace {

uint64_t frame_size(const uint8_t* frame, uint64_t size) {
  size_t n = ZSTD_findFrameCompressedSize(frame, size);
  return ZSTD_isError(n) ? UINT64_MAX : n;
}

// Streams the frame through a decoder and counts what comes out.
uint64_t decoded_size(const uint8_t* frame, uint64_t size) {
  ZSTD_DStream* s = ZSTD_createDStream();
  std::vector<uint8_t> out(1 << 20);
  ZSTD_inBuffer in{frame, size, 0};
  uint64_t total = 0;
  size_t r = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    r = ZSTD_decompressStream(s, &o, &in);
    if (ZSTD_isError(r)) break;
    total += o.pos;
    if (r == 0) break;
  }
  while (r != 0 && !ZSTD_isError(r)) {  // flush what the decoder still holds
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    r = ZSTD_decompressStream(s, &o, &in);
    total += o.pos;
    if (o.pos == 0) break;
  }
  ZSTD_freeDStream(s);
  return (ZSTD_isError(r) || r != 0) ? UINT64_MAX : total;
}

}  // namespace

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
  verify_image(file, frame_size, decoded_size, faults);
  for (auto& f : faults) std::printf("%s: %s\n", argv[1], f.c_str());
  if (!faults.empty()) return 1;
  std::printf("%s: a well-formed boot image\n", argv[1]);
  return 0;
}
