#include "extract/zstd_adapter_api.h"

#include "zstd_errors.h"

namespace {
// Results above this are error codes (the library's largest error number is 119).
constexpr uint64_t zstd_last_valid_result = UINT64_MAX - 119;
constexpr uint64_t dstream_fixed_bytes = 0x17718;
constexpr uint64_t dstream_block_max = 0x20000;

// There is no default allocator: both functions or nothing.
bool allocator_complete(const ZSTD_customMem& a) { return a.customAlloc && a.customFree; }
}  // namespace

bool zstd_result_failed(uint64_t result) { return result > zstd_last_valid_result; }

int32_t zstd_result_error_number(uint64_t result) {
  return zstd_result_failed(result) ? -int32_t(uint32_t(result)) : 0;
}

const char* zstd_result_error_text(uint64_t result) {
  return ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(zstd_result_error_number(result)));
}

uint64_t zstd_dctx_workspace_size() { return zstd_dctx_bytes; }

zstd_dctx* zstd_dctx_new_with_allocator(ZSTD_customMem allocator) {
  if (!allocator_complete(allocator)) return nullptr;
  return ZSTD_createDCtx_advanced(allocator);
}

uint64_t zstd_dctx_release(zstd_dctx* ctx) {
  if (!ctx) return 0;
  return ZSTD_freeDCtx(ctx);
}

zstd_ddict* zstd_ddict_new_by_reference(const void* dict, uint64_t size, ZSTD_customMem allocator) {
  if (!allocator_complete(allocator)) return nullptr;
  return ZSTD_createDDict_advanced(dict, size, ZSTD_dlm_byRef, ZSTD_dct_auto, allocator);
}

uint64_t zstd_ddict_release(zstd_ddict* dict) {
  if (dict) ZSTD_freeDDict(dict);
  return 0;
}

zstd_dctx* zstd_dctx_init_in_workspace(void* workspace, uint64_t size) {
  if (!workspace) return nullptr;
  return ZSTD_initStaticDCtx(workspace, size);
}

uint64_t zstd_dctx_one_shot(zstd_dctx* ctx, void* dst, uint64_t capacity, const void* src, uint64_t src_size) {
  return ZSTD_decompressDCtx(ctx, dst, capacity, src, src_size);
}

uint64_t zstd_ddict_one_shot(zstd_dctx* ctx, void* dst, uint64_t capacity, const void* src, uint64_t src_size,
                             const zstd_ddict* dict) {
  return ZSTD_decompress_usingDDict(ctx, dst, capacity, src, src_size, dict);
}

// Context, input block, and an output window of w + block plus one more
// maximal block for the split literal buffer. Below a 128 KiB window that
// last block stays maximal: a smaller workspace makes the stream fail.
uint64_t zstd_dstream_workspace_size(uint64_t max_window) {
  uint64_t block = max_window < dstream_block_max ? max_window : dstream_block_max;
  return dstream_fixed_bytes + max_window + 2 * block + dstream_block_max;
}

ZSTD_DStream* zstd_dstream_init_in_workspace(uint64_t, void* workspace, uint64_t size) {
  if (!workspace) return nullptr;
  return ZSTD_initStaticDStream(workspace, size);
}

uint64_t zstd_dstream_restart(ZSTD_DStream* stream) {
  ZSTD_DCtx_reset(stream, ZSTD_reset_session_only);
  return 0;
}

uint64_t zstd_dstream_step(ZSTD_DStream* stream, ZSTD_outBuffer* out, ZSTD_inBuffer* in) {
  return ZSTD_decompressStream(stream, out, in);
}

uint64_t zstd_first_frame_size(const void* src, uint64_t size) { return ZSTD_findFrameCompressedSize(src, size); }

uint64_t zstd_read_frame_header(ZSTD_frameHeader* header, const void* src, uint64_t size) {
  return ZSTD_getFrameHeader_advanced(header, src, size, ZSTD_f_zstd1);
}
