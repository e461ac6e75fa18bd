// The zstd questions of the image tools, answered by Debian's libzstd.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <vector>

#include "tools/image_file.h"

uint64_t zstd_frame_size(const uint8_t* frame, uint64_t size) {
  size_t n = ZSTD_findFrameCompressedSize(frame, size);
  return ZSTD_isError(n) ? UINT64_MAX : n;
}

uint64_t zstd_frame_margin(const uint8_t* frame, uint64_t size) {
  size_t m = ZSTD_decompressionMargin(frame, size);
  return ZSTD_isError(m) ? UINT64_MAX : m;
}

// Streams the frame through a decoder and counts what comes out.
uint64_t zstd_frame_decoded_size(const uint8_t* frame, uint64_t size) {
  ZSTD_DStream* s = ZSTD_createDStream();
  std::vector<uint8_t> out(1 << 20);
  ZSTD_inBuffer in{frame, size, 0};
  uint64_t total = 0;
  size_t r;
  do {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    r = ZSTD_decompressStream(s, &o, &in);
    if (ZSTD_isError(r)) break;
    total += o.pos;
    // Done at the frame's end; stuck when no input is left and no output came.
    if (r != 0 && in.pos == in.size && o.pos < o.size) break;
  } while (r != 0);
  ZSTD_freeDStream(s);
  return (ZSTD_isError(r) || r != 0) ? UINT64_MAX : total;
}
