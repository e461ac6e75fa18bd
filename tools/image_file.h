// Building and verifying boot image files: the shared logic of the image
// builder and the image verifier (host code).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "image/image_format.h"

struct image_build_error {
  std::string text;
};

using symbol_table = std::map<std::string, uint64_t>;

bool read_file(const std::string& path, std::vector<uint8_t>& out, image_build_error& err);
bool write_file(const std::string& path, const std::vector<uint8_t>& data, image_build_error& err);
// Reads an `nm` listing ("value type name" per line).
bool read_symbols(const std::string& path, symbol_table& out, image_build_error& err);

// zstd questions (UINT64_MAX: not a frame, or it does not decode).
using frame_query = std::function<uint64_t(const uint8_t* frame, uint64_t size)>;
uint64_t zstd_frame_size(const uint8_t* frame, uint64_t size);          // the first frame's length
uint64_t zstd_frame_margin(const uint8_t* frame, uint64_t size);        // in-place decoding margin
uint64_t zstd_frame_decoded_size(const uint8_t* frame, uint64_t size);  // bytes it decodes to

struct image_build_inputs {
  const std::vector<uint8_t>* pm = nullptr;     // stored bytes of the protected-mode image
  const symbol_table* syms = nullptr;           // its link symbols
  const std::vector<uint8_t>* setup = nullptr;  // the 16-bit setup, or null for none
  std::string version_text;
  frame_query margin;      // in-place decompression margin of a frame
  frame_query frame_size;  // compressed size of the first frame
};

struct image_build_report {
  uint32_t payload_start = 0, payload_bytes = 0, working_size = 0;
};

bool build_image(const image_build_inputs& in, std::vector<uint8_t>& image, image_build_report& report,
                 image_build_error& err);

// The window the kernel needs from the aligned run base, or 0 with a message
// when the kernel cannot fit the format.
struct working_size_inputs {
  uint64_t decompressed_size;  // D
  uint64_t mem_span;           // the kernel's memory span
  uint64_t image_mem_size;     // the protected-mode image in memory
  uint64_t payload_frame_end;  // link offset where the zstd frame ends
  uint64_t code_start;         // link offset of the first code byte
  uint64_t margin;             // in-place decompression margin of the frame
};
uint64_t compute_working_size(const working_size_inputs& w, image_build_error& err);

// Checks an image file against the format; every fault found is one line in
// `faults` (empty: the file is well-formed). `decoded_size` answers the
// decompressed size of a frame (UINT64_MAX when it does not decode).
void verify_image(const std::vector<uint8_t>& file, const frame_query& frame_size, const frame_query& decoded_size,
                  std::vector<std::string>& faults);
