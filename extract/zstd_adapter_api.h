// The image's thin decompression interface over the zstd library: each
// operation does what one library entry point does and returns its result
// unchanged. Sizes are those of the image's zstd configuration.
#pragma once

#include <cstdint>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

using zstd_dctx = ZSTD_DCtx;
using zstd_ddict = ZSTD_DDict;

constexpr uint64_t zstd_dctx_bytes = 95960;      // 0x176d8
constexpr uint64_t zstd_ddict_record_bytes = 27352;  // 0x6ad8

bool zstd_result_failed(uint64_t result);
int32_t zstd_result_error_number(uint64_t result);
const char* zstd_result_error_text(uint64_t result);
uint64_t zstd_dctx_workspace_size();
zstd_dctx* zstd_dctx_new_with_allocator(ZSTD_customMem allocator);
uint64_t zstd_dctx_release(zstd_dctx* ctx);
zstd_ddict* zstd_ddict_new_by_reference(const void* dict, uint64_t size, ZSTD_customMem allocator);
uint64_t zstd_ddict_release(zstd_ddict* dict);
zstd_dctx* zstd_dctx_init_in_workspace(void* workspace, uint64_t size);
uint64_t zstd_dctx_one_shot(zstd_dctx* ctx, void* dst, uint64_t capacity, const void* src, uint64_t src_size);
uint64_t zstd_ddict_one_shot(zstd_dctx* ctx, void* dst, uint64_t capacity, const void* src, uint64_t src_size,
                             const zstd_ddict* dict);
uint64_t zstd_dstream_workspace_size(uint64_t max_window);
ZSTD_DStream* zstd_dstream_init_in_workspace(uint64_t max_window, void* workspace, uint64_t size);
uint64_t zstd_dstream_restart(ZSTD_DStream* stream);
uint64_t zstd_dstream_step(ZSTD_DStream* stream, ZSTD_outBuffer* out, ZSTD_inBuffer* in);
uint64_t zstd_first_frame_size(const void* src, uint64_t size);
uint64_t zstd_read_frame_header(ZSTD_frameHeader* header, const void* src, uint64_t size);
