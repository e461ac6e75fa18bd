#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "extract/zstd_adapter_api.h"
#include "zstd_errors.h"

namespace {

std::vector<char> read_fixture(const char* name) {
  std::ifstream f(std::string(EXTRACT_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

struct alloc_log {
  int allocs = 0, frees = 0;
  size_t last_size = 0;
};

void* counting_alloc(void* opaque, size_t size) {
  auto* log = static_cast<alloc_log*>(opaque);
  log->allocs++;
  log->last_size = size;
  return std::malloc(size);
}
void counting_free(void* opaque, void* p) {
  static_cast<alloc_log*>(opaque)->frees++;
  std::free(p);
}

// A guard against a silent change of the zstd build: every boot's workspace
// depends on this number.
TEST(zstd_configuration, context_is_exactly_the_workspace_size) {
  EXPECT_EQ(ZSTD_estimateDCtxSize(), 95960u);
  EXPECT_EQ(zstd_dctx_workspace_size(), ZSTD_estimateDCtxSize());
  EXPECT_EQ(ZSTD_estimateDDictSize(4096, ZSTD_dlm_byRef), zstd_ddict_record_bytes);
  for (uint64_t w : {uint64_t(1) << 10, uint64_t(1) << 16, uint64_t(1) << 17, uint64_t(1) << 20, uint64_t(1) << 27})
    EXPECT_EQ(zstd_dstream_workspace_size(w), ZSTD_estimateDStreamSize(w)) << w;
  EXPECT_EQ(zstd_dstream_workspace_size(1024 * 1024), 1537816u);
  EXPECT_EQ(zstd_dstream_workspace_size(128 * 1024), 96024u + 4 * 131072u);
  // Small windows still need a full block for the split literal buffer.
  EXPECT_EQ(zstd_dstream_workspace_size(64 * 1024), 423704u);
}

TEST(zstd_adapter, result_classification) {
  const uint64_t max = UINT64_MAX;
  EXPECT_FALSE(zstd_result_failed(max - 120 + 1 - 1));  // 2^64 - 120
  EXPECT_TRUE(zstd_result_failed(max - 118));           // 2^64 - 119
  EXPECT_TRUE(zstd_result_failed(max));
  EXPECT_FALSE(zstd_result_failed(0));
  EXPECT_EQ(zstd_result_error_number(max - 63), 64);  // 2^64 - 64
  EXPECT_EQ(zstd_result_error_number(12345), 0);
  EXPECT_STREQ(zstd_result_error_text(max - 63), ZSTD_getErrorName(max - 63));
  EXPECT_STREQ(zstd_result_error_text(12345), ZSTD_getErrorName(12345));
}

TEST(zstd_adapter, allocator_needs_both_functions) {
  alloc_log log;
  EXPECT_EQ(zstd_dctx_new_with_allocator({counting_alloc, nullptr, &log}), nullptr);
  EXPECT_EQ(zstd_dctx_new_with_allocator({nullptr, counting_free, &log}), nullptr);
  EXPECT_EQ(zstd_dctx_new_with_allocator({nullptr, nullptr, nullptr}), nullptr);
  char dict[64] = {};
  EXPECT_EQ(zstd_ddict_new_by_reference(dict, sizeof dict, {counting_alloc, nullptr, &log}), nullptr);
  EXPECT_EQ(log.allocs, 0);
  EXPECT_EQ(log.frees, 0);

  zstd_dctx* ctx = zstd_dctx_new_with_allocator({counting_alloc, counting_free, &log});
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(log.allocs, 1);
  EXPECT_EQ(log.last_size, 95960u);
  EXPECT_EQ(zstd_dctx_release(ctx), 0u);
  EXPECT_EQ(log.frees, 1);
  EXPECT_EQ(zstd_dctx_release(nullptr), 0u);
  EXPECT_EQ(zstd_ddict_release(nullptr), 0u);
}

TEST(zstd_adapter, workspace_context_decodes_and_cannot_be_released) {
  std::vector<char> frame = read_fixture("text.zst"), text = read_fixture("text.bin");
  alignas(8) static unsigned char ws[95960 + 8];
  EXPECT_EQ(zstd_dctx_init_in_workspace(nullptr, sizeof ws), nullptr);
  EXPECT_EQ(zstd_dctx_init_in_workspace(ws + 1, 95960), nullptr);   // not 8-aligned
  EXPECT_EQ(zstd_dctx_init_in_workspace(ws, 95960 - 8), nullptr);   // too small
  zstd_dctx* ctx = zstd_dctx_init_in_workspace(ws, 95960);
  ASSERT_NE(ctx, nullptr);

  EXPECT_EQ(zstd_first_frame_size(frame.data(), frame.size()), frame.size());
  std::vector<char> out(text.size() + 16);
  uint64_t r = zstd_dctx_one_shot(ctx, out.data(), out.size(), frame.data(), frame.size());
  ASSERT_FALSE(zstd_result_failed(r)) << zstd_result_error_text(r);
  ASSERT_EQ(r, text.size());
  EXPECT_EQ(0, std::memcmp(out.data(), text.data(), text.size()));

  // Too small a destination is the library's error, passed through unchanged.
  r = zstd_dctx_one_shot(ctx, out.data(), text.size() - 1, frame.data(), frame.size());
  EXPECT_EQ(zstd_result_error_number(r), ZSTD_error_dstSize_tooSmall);
  // A corrupted checksum is reported.
  std::vector<char> bad = frame;
  bad[bad.size() - 1] ^= 0x55;
  r = zstd_dctx_one_shot(ctx, out.data(), out.size(), bad.data(), bad.size());
  EXPECT_EQ(zstd_result_error_number(r), ZSTD_error_checksum_wrong);

  std::vector<unsigned char> before(ws, ws + sizeof ws);
  EXPECT_EQ(zstd_result_error_number(zstd_dctx_release(ctx)), ZSTD_error_memory_allocation);
  EXPECT_EQ(std::vector<unsigned char>(ws, ws + sizeof ws), before);
}

TEST(zstd_adapter, dictionary_by_reference) {
  std::vector<char> frame = read_fixture("text.dict.zst"), text = read_fixture("text.bin"),
                    dict = read_fixture("dict.bin");
  alloc_log log;
  zstd_ddict* dd = zstd_ddict_new_by_reference(dict.data(), dict.size(), {counting_alloc, counting_free, &log});
  ASSERT_NE(dd, nullptr);
  EXPECT_EQ(log.allocs, 1);  // the record only: the bytes are referenced, not copied
  zstd_dctx* ctx = zstd_dctx_new_with_allocator({counting_alloc, counting_free, &log});
  std::vector<char> out(text.size());
  uint64_t r = zstd_ddict_one_shot(ctx, out.data(), out.size(), frame.data(), frame.size(), dd);
  ASSERT_EQ(r, text.size()) << zstd_result_error_text(r);
  EXPECT_EQ(out, text);
  EXPECT_EQ(zstd_ddict_release(dd), 0u);
  zstd_dctx_release(ctx);
  EXPECT_EQ(log.frees, log.allocs);
}

TEST(zstd_adapter, stream_in_workspace_and_frame_header) {
  std::vector<char> frame = read_fixture("text.zst"), text = read_fixture("text.bin");
  ZSTD_frameHeader h{};
  EXPECT_EQ(zstd_read_frame_header(&h, frame.data(), 2), 5u);  // bytes needed
  ASSERT_EQ(zstd_read_frame_header(&h, frame.data(), frame.size()), 0u);
  EXPECT_EQ(h.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_TRUE(h.checksumFlag);
  EXPECT_EQ(h.windowSize, 256u * 1024);
  uint64_t size = zstd_dstream_workspace_size(h.windowSize);
  char junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ZSTD_frameHeader junk_header{};
  EXPECT_EQ(zstd_result_error_number(zstd_read_frame_header(&junk_header, junk, sizeof junk)),
            ZSTD_error_prefix_unknown);

  std::vector<uint64_t> ws(size / 8 + 1);
  EXPECT_EQ(zstd_dstream_init_in_workspace(h.windowSize, nullptr, size), nullptr);
  ZSTD_DStream* s = zstd_dstream_init_in_workspace(h.windowSize, ws.data(), size);
  ASSERT_NE(s, nullptr);
  for (int round = 0; round < 2; round++) {  // a restart begins a new frame
    std::string out;
    std::vector<char> chunk(1000);
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    uint64_t r;
    do {
      ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
      r = zstd_dstream_step(s, &o, &in);
      ASSERT_FALSE(zstd_result_failed(r)) << zstd_result_error_text(r);
      out.append(chunk.data(), o.pos);
    } while (r != 0);
    EXPECT_EQ(out, std::string(text.begin(), text.end()));
    EXPECT_EQ(zstd_dstream_restart(s), 0u);
  }
}

}  // namespace
