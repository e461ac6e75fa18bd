// The image verifier's check, on any file (an exact-size buffer, so a read
// past it faults under ASan). First input byte: bit 0 clear, the zstd
// questions go to libzstd as image_verify asks them; set, they are answered
// by the next 16 bytes (frame length, decoded size; all ones is "no frame"),
// which reaches the checks behind a frame that random bytes never make.
// The rest of the input is the file. Every fault is reported as
// "field: what".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tools/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_input in{data + 1, size - 1};
  frame_query frame_size = zstd_frame_size, decoded_size = zstd_frame_decoded_size;
  if (data[0] & 1) {
    const uint64_t length = in.take(8), decoded = in.take(8);
    // Answers within the area asked about, as a decoder's are.
    frame_size = [length](const uint8_t*, uint64_t area) { return length == ~0ull ? length : length % (area + 1); };
    decoded_size = [decoded](const uint8_t*, uint64_t) { return decoded; };
    if (data[0] & 2) decoded_size = nullptr;
  }
  std::vector<uint8_t> file(in.p, in.p + in.left);
  std::vector<std::string> faults;
  verify_image(file, frame_size, decoded_size, faults);
  for (const std::string& f : faults) {
    const size_t colon = f.find(": ");
    fuzz_check(colon != std::string::npos && colon > 0 && colon + 2 < f.size());
  }
  return 0;
}
